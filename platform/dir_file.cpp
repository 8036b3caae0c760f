/*
 * Checks the arguments of a durable write, then either uses up one injected fault or calls the
 * operating system's half.
 */
#include "platform/dir_file.h"

#include <atomic>

namespace {
std::atomic<int> g_fault_result{0};
std::atomic<int> g_fault_count{0};
}  // namespace

void SA_FileInjectWriteFault(int result, int count) {
  g_fault_result = result;
  g_fault_count = count > 0 ? count : 0;
}

int SA_FileWriteDurable(const char *path, const char *tmp_path, const SA_FilePart *parts, int count) {
  if (!path || !tmp_path || count < 0 || (count > 0 && !parts)) return SA_FILE_ERROR;
  int left = g_fault_count.load();
  while (left > 0) {
    // A failed exchange reloads left, so concurrent writers cannot use up more faults than were
    // set.
    if (g_fault_count.compare_exchange_weak(left, left - 1)) return g_fault_result.load();
  }
  return sa_file_write_durable_os(path, tmp_path, parts, count);
}
