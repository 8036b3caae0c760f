// Reconnect delays of a listener whose socket dropped: 1 s doubling to 30 s, each delay moved by
// up to 20 % either way so that devices cut off together do not return together.
#pragma once
#include <stdint.h>

constexpr uint32_t kSignalBackoffFirstMs = 1000;
constexpr uint32_t kSignalBackoffMaxMs = 30000;
constexpr double kSignalBackoffJitter = 0.2;

struct SignalBackoff {
  uint32_t base_ms = kSignalBackoffFirstMs;
};

// The delay before the next attempt (unit_random in [0, 1) picks the jitter); the base doubles
// for the attempt after.
inline uint32_t signal_backoff_next(SignalBackoff *b, double unit_random) {
  double factor = 1.0 - kSignalBackoffJitter + 2.0 * kSignalBackoffJitter * unit_random;
  uint32_t delay = (uint32_t)((double)b->base_ms * factor);
  b->base_ms = b->base_ms >= kSignalBackoffMaxMs / 2 ? kSignalBackoffMaxMs : b->base_ms * 2;
  return delay;
}

// A registration succeeded: the next drop starts from the first delay again.
inline void signal_backoff_reset(SignalBackoff *b) { b->base_ms = kSignalBackoffFirstMs; }
