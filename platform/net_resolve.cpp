/*
 * Asks getaddrinfo for both families, converts each result, drops repeats and sorts by family.
 */
#include "platform/net_resolve.h"

#include <algorithm>

#include "platform/net_addr.h"

std::vector<NetAddr> net_resolve_host(const char *host, uint16_t port) {
  std::vector<NetAddr> found;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  if (!host || getaddrinfo(host, nullptr, &hints, &list) != 0) return found;
  for (struct addrinfo *a = list; a; a = a->ai_next) {
    NetAddr addr{};
    if (!a->ai_addr || !net_addr_from_sockaddr(a->ai_addr, &addr)) continue;
    addr.port = port;
    if (std::find(found.begin(), found.end(), addr) == found.end()) found.push_back(addr);
  }
  freeaddrinfo(list);
  // Family 4 sorts before 6, and the stable sort keeps the resolver's own order within each
  // family.
  std::stable_sort(found.begin(), found.end(), [](const NetAddr &a, const NetAddr &b) { return a.family < b.family; });
  return found;
}
