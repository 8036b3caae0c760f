/*
 * Derives elapsed and remaining milliseconds from a start tick and a limit.
 */
#include "platform/deadline.h"

#include "platform/sync.h"

Deadline deadline_start(int limit_ms) { return Deadline{SA_GetTickCount(), limit_ms}; }

int deadline_elapsed_ms(const Deadline *d) {
  // Unsigned subtraction survives a tick wrap: start 0xFFFFFFF0 and now 0x10 give 32.
  uint32_t elapsed = SA_GetTickCount() - d->start;
  return elapsed > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)elapsed;
}

int deadline_left_ms(const Deadline *d) {
  if (d->limit_ms < 0) return -1;
  int left = d->limit_ms - deadline_elapsed_ms(d);
  return left < 0 ? 0 : left;
}

bool deadline_expired(const Deadline *d) { return d->limit_ms >= 0 && deadline_left_ms(d) == 0; }
