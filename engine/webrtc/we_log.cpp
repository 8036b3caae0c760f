/*
 * Formats each line on the calling thread and runs the handler with no lock held, so a handler may
 * log or replace itself without deadlock. The count of running calls lets we_log_set_handler wait
 * until the old handler is out of use.
 */
#include "engine/webrtc/we_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

std::mutex g_log_lock;  // leaf: g_handler, g_min_severity, g_calls_running
std::condition_variable g_log_idle;
webrtc_log_handler g_handler = nullptr;
int g_min_severity = WEBRTC_LOG_INFO;
int g_calls_running = 0;
thread_local bool t_in_handler = false;

std::string format_line(const char *format, va_list args) {
  va_list again;
  // The first vsnprintf uses up args; a second pass needs its own copy.
  va_copy(again, args);
  char small[256];
  int n = vsnprintf(small, sizeof small, format, args);
  std::string line;
  if (n < 0) {
    line = "(unformattable log line)";
  } else if ((size_t)n < sizeof small) {
    line.assign(small, (size_t)n);
  } else {
    // One extra byte for the terminator, trimmed afterwards: 255 characters still fit in small,
    // 256 come here.
    line.resize((size_t)n + 1);
    vsnprintf(&line[0], line.size(), format, again);
    line.resize((size_t)n);
  }
  va_end(again);
  return line;
}

}  // namespace

void we_log(int severity, const char *format, ...) {
  webrtc_log_handler handler;
  {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (!g_handler || severity < g_min_severity) return;
    handler = g_handler;
    // Counted under the same lock as the copy of g_handler, so a setter cannot see zero while this
    // call still holds the old pointer.
    g_calls_running++;
  }
  va_list args;
  va_start(args, format);
  std::string line = format_line(format, args);
  va_end(args);
  // A handler that logs comes back here; restoring the flag, not clearing it, keeps the outer call
  // marked.
  bool nested = t_in_handler;
  t_in_handler = true;
  handler(line.c_str(), severity);
  t_in_handler = nested;
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (--g_calls_running == 0) g_log_idle.notify_all();
}

int we_log_set_handler(webrtc_log_handler handler, int min_severity) {
  if (handler && (min_severity < WEBRTC_LOG_VERBOSE || min_severity > WEBRTC_LOG_ERROR)) return -1;
  std::unique_lock<std::mutex> hold(g_log_lock);
  g_handler = handler;
  if (handler) g_min_severity = min_severity;
  // A handler that removes itself cannot wait for its own call to end.
  if (!t_in_handler) g_log_idle.wait(hold, [] { return g_calls_running == 0; });
  return 0;
}
