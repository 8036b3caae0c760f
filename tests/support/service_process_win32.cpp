// Windows half of the service launcher. The suite runs under Wine and the reference services
// are Linux programs. Wine starts a Linux executable named in CreateProcess as a plain Linux
// process, but without a process handle and without the standard handles it was given, so the
// service runs under run_service.sh, and the two sides meet in a folder both see: the service's
// output (for its "LISTENING <port>" line) and a stop file that ends it.
#include <windows.h>
#include <stdio.h>

#include <atomic>
#include <chrono>

#include "tests/support/service_process.h"

namespace {
// One argument of a Windows command line, quoted so that the receiving side splits it back
// into exactly this text.
std::string quoted(const std::string &arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string read_whole(const std::string &path) {
  std::string text;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

bool exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The folder both sides use: a Linux path, which Wine's Z: drive shows to this side as well.
std::string new_meeting_dir() {
  static std::atomic<unsigned> counter{0};
  return "/tmp/lu_service_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64()) + "_" +
         std::to_string(counter++);
}
}  // namespace

ServiceProcess::ServiceProcess(const std::string &script, const std::vector<std::string> &args,
                               int start_timeout_s) {
  const std::string dir = new_meeting_dir();
  if (!CreateDirectoryA(dir.c_str(), nullptr)) return;
  std::string command = quoted("/bin/sh") + " " + quoted(source_path("tests/support/run_service.sh")) + " " +
                        quoted(dir) + " " + quoted("/usr/bin/python3") + " " + quoted(source_path(script));
  for (const std::string &a : args) command += " " + quoted(a);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    RemoveDirectoryA(dir.c_str());
    return;
  }
  if (info.hProcess) CloseHandle(info.hProcess);
  if (info.hThread) CloseHandle(info.hThread);
  dir_ = dir;
  child_ = 1;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start_timeout_s);
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string seen = read_whole(dir + "/output");
    size_t at = seen.find("LISTENING ");
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = atoi(seen.c_str() + at + 10);
    } else {
      Sleep(50);
    }
  }
  if (port_ == 0) fprintf(stderr, "%s did not start: %s\n", script.c_str(), read_whole(dir + "/errors").c_str());
}

ServiceProcess::~ServiceProcess() {
  if (child_ == -1) return;
  FILE *stop = fopen((dir_ + "/stop").c_str(), "wb");
  if (stop) fclose(stop);
  // The launcher removes the folder once the service has ended: the wait of the POSIX half.
  for (int i = 0; i < 100 && exists(dir_); ++i) Sleep(50);
}
