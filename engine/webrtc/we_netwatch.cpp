/*
 * Compares the host's non-loopback addresses with the last reading on a repeating loop timer, and
 * calls on_change when the two sets differ.
 */
#include "engine/webrtc/we_netwatch.h"

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "platform/net_udp.h"

namespace {

// The addresses of the interfaces that are up, loopback left out.
std::set<std::string> local_addresses(void) {
  std::set<std::string> addresses;
  for (const NetInterfaceAddr &entry : net_local_addresses()) {
    if (!entry.loopback) addresses.insert(net_addr_host_text(entry.addr));
  }
  return addresses;
}

bool poll_addresses(NetWatch *watch) {
  std::set<std::string> now = local_addresses();
  if (now == watch->addresses) return true;
  // Stored before the callback runs, so on_change sees the new set and one change is reported
  // once.
  watch->addresses.swap(now);
  we_log(WEBRTC_LOG_INFO, "network: the local addresses changed (%zu now)", watch->addresses.size());
  if (watch->on_change) watch->on_change();
  return true;
}

}  // namespace

bool netwatch_start(NetWatch *watch, std::function<void()> on_change) {
  netwatch_stop(watch);
  watch->addresses = local_addresses();
  watch->on_change = std::move(on_change);
  // The timer keeps the raw pointer, so the NetWatch must stay in place until netwatch_stop.
  watch->timer_source = loop_add_timer(kNetWatchPeriodMs, [watch] { return poll_addresses(watch); });
  return watch->timer_source != 0;
}

void netwatch_stop(NetWatch *watch) {
  loop_remove(watch->timer_source);
  watch->timer_source = 0;
  watch->on_change = nullptr;
}
