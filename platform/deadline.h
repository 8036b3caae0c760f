// One time limit for a whole call. A call computes its deadline once and hands every wait only
// what is left of it, so a peer that answers in small pieces cannot stretch the call: each
// piece waits for the remainder, never for the full limit again.
#pragma once
#include <stdint.h>

struct Deadline {
  uint32_t start;  // SA_GetTickCount() when the call began
  int limit_ms;    // negative: no limit
};

// Starts the clock for a call of limit_ms milliseconds (negative: unlimited).
Deadline deadline_start(int limit_ms);
// Milliseconds since the call began (wrap-safe).
int deadline_elapsed_ms(const Deadline *d);
// Milliseconds left: -1 when unlimited, else 0 once the limit has passed.
int deadline_left_ms(const Deadline *d);
// true when a limited call has used up its time.
bool deadline_expired(const Deadline *d);
