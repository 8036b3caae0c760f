/*
 * Drops lines below the threshold, formats the rest into a stack buffer and hands them to the
 * installed sink, or to the library log if there is none. The settings are atomics, so logging
 * needs no lock.
 */
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "cloudstorage/cs_module.h"
#include "platform/logfile.h"

namespace {
constexpr int kLineSize = 512;
// Library log level for each module level 0..7: verbose module levels become detail levels.
constexpr int g_level_map[8] = {0, 6, 5, 4, 2, 1, 0, 0};

std::atomic<int> g_log_threshold{3};
std::atomic<LuCloudStorageLogCb> g_on_log{nullptr};
}  // namespace

void cs_log_set_sink(LuCloudStorageLogCb sink) { g_on_log.store(sink, std::memory_order_release); }
void cs_log_set_threshold(int threshold) { g_log_threshold.store(threshold, std::memory_order_relaxed); }

void cs_log(int level, const char *fmt, ...) {
  if (level < g_log_threshold.load(std::memory_order_relaxed)) return;
  char line[kLineSize];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(line, sizeof line, fmt, args);  // longer text is cut
  va_end(args);
  if (n < 0) return;
  // Loaded once so the null test and the call use the same pointer. The sink receives the module
  // level, unmapped.
  if (LuCloudStorageLogCb sink = g_on_log.load(std::memory_order_acquire)) {
    sink(level, line);
    return;
  }
  // Levels outside the table map to 0.
  const int mapped = (level >= 0 && level < 8) ? g_level_map[level] : 0;
  Logf(mapped, "luRTC", "%s", line);
}
