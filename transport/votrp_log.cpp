// The transport's own log and its "votrp stat" lines: one level, one switch and one sink,
// written to by every transport file (the loader included) and by the engine log bridge.
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "transport/votrp_impl.h"

namespace {

// Read without a lock by every logging thread; a change races only with which sink or level a
// concurrent line sees.
std::atomic<int> g_log_level{0};
std::atomic<int> g_stat_log_enabled{0};
// Held in a record: a va_list parameter carries a type attribute on some ABIs (Windows x64)
// that a template argument would drop.
struct LogSinkSlot {
  votrp_log_sink fn;
};
std::atomic<LogSinkSlot> g_log_callback{LogSinkSlot{nullptr}};

void write_line(const char *format, va_list args) {
  votrp_log_sink sink = g_log_callback.load(std::memory_order_relaxed).fn;
  if (sink) {
    sink(format, args);
  } else {
    vfprintf(stderr, format, args);
  }
}

}  // namespace

void votrp_log_store_levels(int level, int stat_enabled) {
  g_stat_log_enabled.store(stat_enabled);
  g_log_level.store(level);
}

int votrp_log_level(void) { return g_log_level.load(std::memory_order_relaxed); }

int votrp_stat_log_enabled(void) { return g_stat_log_enabled.load(std::memory_order_relaxed); }

void votrp_log(int level, const char *format, ...) {
  int current = g_log_level.load(std::memory_order_relaxed);
  if (current <= 0 || level > current) return;
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void votrp_stat_log(const char *format, ...) {
  if (g_stat_log_enabled.load(std::memory_order_relaxed) != 1) return;
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void votrp_set_log_callback(votrp_log_sink fn) { g_log_callback.store(LogSinkSlot{fn}); }
