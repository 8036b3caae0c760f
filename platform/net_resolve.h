// Host names to addresses, through the system's resolver.
#pragma once
#include <stdint.h>

#include <vector>

#include "platform/net_udp.h"

// The IPv4 and IPv6 addresses of host (a name or a numeric address) with port set, IPv4 first;
// empty when it does not resolve. Blocks for as long as the system's resolver takes.
std::vector<NetAddr> net_resolve_host(const char *host, uint16_t port);
