// Captures every log record delivered to the library log's callback while an instance lives.
// One capture at a time: the callback is process-wide.
#pragma once
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> records() const;
  // All records joined, for substring checks.
  std::string text() const;
  bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
  void clear();
};
