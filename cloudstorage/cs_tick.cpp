#include "cloudstorage/cs_tick.h"

#include <atomic>
#include <chrono>

#include "platform/sync.h"

namespace {
// The last value handed out. Its low 32 bits are the platform reading it came from, so the next
// reading's distance from it is a plain 32-bit difference, wrap or not.
std::atomic<uint64_t> g_last_tick{0};
constexpr uint32_t kHalfRange = 0x80000000u;
}  // namespace

uint64_t cs_tick_now(void) {
  const uint32_t raw = SA_GetTickCount();
  uint64_t last = g_last_tick.load(std::memory_order_acquire);
  for (;;) {
    if (last == 0) {
      // First reading of the process: start the 64-bit scale above zero so 0 can mean "unset".
      const uint64_t first = (1ull << 32) | raw;
      if (g_last_tick.compare_exchange_weak(last, first, std::memory_order_acq_rel)) return first;
      continue;
    }
    const uint32_t forward = raw - static_cast<uint32_t>(last);
    // A reading just behind the last value comes from a thread that was overtaken between its
    // platform read and this exchange: time does not go back, the last value stands.
    if (forward >= kHalfRange) return last;
    const uint64_t next = last + forward;
    if (g_last_tick.compare_exchange_weak(last, next, std::memory_order_acq_rel)) return next;
  }
}

uint64_t cs_wall_now_ms(void) {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}
