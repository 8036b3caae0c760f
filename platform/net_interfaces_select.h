// The choice among the addresses of the interfaces that are up, the same on every system (the
// per-system files only list them).
#pragma once
#include <vector>

#include "platform/net_udp.h"

// Keeps every address but link-local IPv6 ones, which need their interface named to be reached:
// those stay only when nothing but loopback is left otherwise. Order is kept.
std::vector<NetInterfaceAddr> net_interfaces_select(const std::vector<NetInterfaceAddr> &up);
