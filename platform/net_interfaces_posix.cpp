// The host's interface addresses from getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>

#include "platform/net_addr.h"
#include "platform/net_interfaces_select.h"
#include "platform/net_udp.h"

std::vector<NetInterfaceAddr> net_local_addresses(void) {
  std::vector<NetInterfaceAddr> up;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return up;
  for (struct ifaddrs *i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be tested before the
    // conversion reads it.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    NetInterfaceAddr entry;
    // Entries of other families, such as link-layer ones, are dropped here.
    if (!net_addr_from_sockaddr(i->ifa_addr, &entry.addr)) continue;
    entry.addr.port = 0;
    entry.interface_name = i->ifa_name ? i->ifa_name : "";
    entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0 || net_addr_is_loopback(entry.addr);
    up.push_back(entry);
  }
  // The entries hold their own copies of the names, so the list can go.
  freeifaddrs(list);
  return net_interfaces_select(up);
}
