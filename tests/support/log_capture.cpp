/*
 * Keeps records in one process-wide list, which the log callback fills and the methods read or
 * empty under a single lock.
 */
#include "tests/support/log_capture.h"

#include <mutex>

#include "platform/logfile.h"

namespace {
std::mutex g_lock;
std::vector<std::string> g_records;

void on_record(const char *record, int length) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_records.emplace_back(record, static_cast<size_t>(length));
}
}  // namespace

LogCapture::LogCapture() {
  clear();
  LogfSetCallback(on_record);
}

LogCapture::~LogCapture() { LogfSetCallback(nullptr); }

std::vector<std::string> LogCapture::records() const {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_records;
}

std::string LogCapture::text() const {
  std::string all;
  // records() hands back a copy taken under the lock, so joining runs unlocked and on_record can
  // add meanwhile.
  for (const auto &r : records()) all += r;
  return all;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_records.clear();
}
