/*
 * Holds log lines back in a per-thread list until the thread can emit them without a lock.
 * Formatting happens at the deferring call, so the arguments need not outlive it; flushing then
 * hands the finished text to cs_log. Being thread-local, the list needs no lock, but each thread
 * must flush its own.
 */
#include "cloudstorage/cs_deferred_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "cloudstorage/cs_module.h"

namespace {
constexpr size_t kMaxWaiting = 64;
constexpr size_t kLineSize = 512;  // as cs_log's own line

struct Pending {
  std::vector<std::pair<int, std::string>> lines;
  unsigned dropped = 0;
};

thread_local Pending t_pending;
}  // namespace

void cs_log_deferred(int level, const char *fmt, ...) {
  if (t_pending.lines.size() >= kMaxWaiting) {
    ++t_pending.dropped;
    return;
  }
  char line[kLineSize];
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(line, sizeof line, fmt, args);  // longer text is cut, as cs_log does
  va_end(args);
  if (n < 0) return;
  t_pending.lines.emplace_back(level, line);
}

void cs_log_flush_deferred(void) {
  if (t_pending.lines.empty() && t_pending.dropped == 0) return;
  // The list is emptied before the first line goes out, so a callback that defers or flushes again
  // does not disturb this loop.
  std::vector<std::pair<int, std::string>> lines;
  lines.swap(t_pending.lines);
  const unsigned dropped = t_pending.dropped;
  t_pending.dropped = 0;
  // The text goes through "%s" because a percent sign in it must not be read as a format.
  for (const auto &line : lines) cs_log(line.first, "%s", line.second.c_str());
  if (dropped) cs_log(4, "%u log lines dropped while a service lock was held", dropped);
}
