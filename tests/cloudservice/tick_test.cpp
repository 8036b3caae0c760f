// The service's 64-bit tick keeps counting forward across the wrap of the 32-bit platform tick.
#include <gtest/gtest.h>

#include "cloudstorage/cs_tick.h"
#include "platform/sync.h"

namespace {

// Moves the platform tick forward to target in steps under half the 32-bit range, reading the
// service tick after each, as the service threads do at least once a second.
void advance_platform_tick_to(uint32_t target) {
  for (;;) {
    const uint32_t now = SA_GetTickCount();
    const uint32_t ahead = target - now;
    if (ahead < 1000) return;
    static uint32_t shift = 0;
    const uint32_t step = ahead > 0x40000000u ? 0x40000000u : ahead;
    shift += step;
    SA_TickCountShiftForTest(shift);
    cs_tick_now();
  }
}

TEST(TickTest, CountsForwardAcrossThePlatformWrap) {
  cs_tick_now();
  advance_platform_tick_to(0xFFFFFFFFu - 300);
  const uint64_t before = cs_tick_now();
  ASSERT_GT(SA_GetTickCount(), 0xFFFFFFFFu - 2000);
  SA_Sleep(1500);  // the platform tick wraps meanwhile
  const uint32_t raw_after = SA_GetTickCount();
  const uint64_t after = cs_tick_now();
  ASSERT_LT(raw_after, 100000u) << "the platform tick did not wrap";
  EXPECT_GT(after, before);
  EXPECT_GE(after - before, 1490u);
  EXPECT_LT(after - before, 60000u);
  // A deadline set before the wrap is reached after it, compared as plain 64-bit values.
  EXPECT_GE(after, before + 1400);
  SA_TickCountShiftForTest(0);
}

}  // namespace
