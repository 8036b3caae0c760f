/*
 * Starts a Python service as a child process and learns its port from the child's standard output,
 * read through a pipe. The constructor blocks until the port is known, the output ends or the time
 * is up. The destructor terminates the child and reaps it.
 */
#include "tests/support/service_process.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

ServiceProcess::ServiceProcess(const std::string &script, const std::vector<std::string> &args,
                               int start_timeout_s) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> argv_text = {"/usr/bin/python3", source_path(script)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char *> argv;
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read would not report end of file when the
  // child exits.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return;
  }
  child_ = pid;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start_timeout_s);
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    size_t at = seen.find("LISTENING ");
    // The port is parsed only once its line is complete, since a read may end in the middle of the
    // number.
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) port_ = atoi(seen.c_str() + at + 10);
  }
  close(out[0]);
}

ServiceProcess::~ServiceProcess() {
  if (child_ <= 0) return;
  kill(static_cast<pid_t>(child_), SIGTERM);
  int status = 0;
  waitpid(static_cast<pid_t>(child_), &status, 0);
}
