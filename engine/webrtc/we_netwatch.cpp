#include "engine/webrtc/we_netwatch.h"

#include <nice/interfaces.h>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"

namespace {

// libnice's reading of the interfaces (portable, the one its gathering uses), up ones only.
std::set<std::string> local_addresses(void) {
  std::set<std::string> addresses;
  GList *ips = nice_interfaces_get_local_ips(FALSE);
  for (GList *i = ips; i; i = i->next) addresses.insert((const char *)i->data);
  g_list_free_full(ips, g_free);
  return addresses;
}

bool poll_addresses(NetWatch *watch) {
  std::set<std::string> now = local_addresses();
  if (now == watch->addresses) return true;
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
  watch->timer_source = loop_add_timer(kNetWatchPeriodMs, [watch] { return poll_addresses(watch); });
  return watch->timer_source != 0;
}

void netwatch_stop(NetWatch *watch) {
  loop_remove(watch->timer_source);
  watch->timer_source = 0;
  watch->on_change = nullptr;
}
