// Watches the host's own addresses from the loop: a device whose address changes (an interface
// down or up, a new lease) learns it here, so that it can check its long-lived connections at
// once rather than when they time out. Loop thread only.
#pragma once
#include <stdint.h>

#include <functional>
#include <set>
#include <string>

// How often the address set is read: a change is seen within this time.
constexpr uint32_t kNetWatchPeriodMs = 1000;

struct NetWatch {
  std::set<std::string> addresses;  // numeric, loopback left out
  std::function<void()> on_change;
  uint32_t timer_source = 0;
};

// Records the current addresses and calls on_change from the loop whenever the set differs from
// the one read before; false when the timer could not be added. Restarts a running watch.
bool netwatch_start(NetWatch *watch, std::function<void()> on_change);
// Stops the watch; no call follows. Safe on a watch never started.
void netwatch_stop(NetWatch *watch);
