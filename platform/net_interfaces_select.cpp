/*
 * Sets link-local IPv6 addresses aside in one pass, then appends them only if no other
 * non-loopback address turned up.
 */
#include "platform/net_interfaces_select.h"

std::vector<NetInterfaceAddr> net_interfaces_select(const std::vector<NetInterfaceAddr> &up) {
  std::vector<NetInterfaceAddr> kept, link_local6;
  bool other_than_loopback = false;
  for (const NetInterfaceAddr &entry : up) {
    if (entry.addr.family == 6 && net_addr_is_link_local(entry.addr)) {
      link_local6.push_back(entry);
      continue;
    }
    if (!entry.loopback) other_than_loopback = true;
    kept.push_back(entry);
  }
  // Also runs when kept is empty, so a host with only fe80::1 still reports it.
  if (!other_than_loopback) kept.insert(kept.end(), link_local6.begin(), link_local6.end());
  return kept;
}
