// A fresh path in the system's temporary folder, removed with the object. Nothing is created:
// the code under test makes the file.
#pragma once
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

class TempPath {
 public:
  explicit TempPath(const char *stem) {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = (std::filesystem::temp_directory_path() /
             (std::string(stem) + "_" + std::to_string(now) + "_" + std::to_string(counter++)))
                .string();
  }
  ~TempPath() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempPath(const TempPath &) = delete;
  TempPath &operator=(const TempPath &) = delete;

  const char *c_str() const { return path_.c_str(); }
  const std::string &str() const { return path_; }

 private:
  std::string path_;
};
