// Ends a forked test child that was asked to quit: waits up to 10 s for it to exit, then kills it,
// so that a hung child neither outlives the test nor blocks it. POSIX only.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

inline void reap_child(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(100000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}
