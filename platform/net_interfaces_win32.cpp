// The host's interface addresses from GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/net_interfaces_select.h"
#include "platform/net_udp.h"

std::vector<NetInterfaceAddr> net_local_addresses(void) {
  std::vector<NetInterfaceAddr> up;
  const ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only by asking; it may grow between the two calls, hence the retries.
  std::vector<uint8_t> buffer(16 * 1024);
  // Starts as an overflow so that the loop condition lets the first attempt run.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()),
                              &size);
    // The call has put the size it needs into size: if 20000 bytes are needed, the 16384-byte
    // buffer grows to 20000 and the next attempt uses that.
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  // A third overflow ends here too, as does a host with no addresses; both give an empty list.
  if (rc != NO_ERROR) return up;
  // The nodes and the strings they point to lie inside buffer, so it must stay alive and unresized
  // during the walk.
  for (IP_ADAPTER_ADDRESSES *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
      NetInterfaceAddr entry;
      if (!u->Address.lpSockaddr || !net_addr_from_sockaddr(u->Address.lpSockaddr, &entry.addr)) continue;
      entry.addr.port = 0;
      entry.interface_name = a->AdapterName ? a->AdapterName : "";
      entry.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || net_addr_is_loopback(entry.addr);
      up.push_back(entry);
    }
  }
  return net_interfaces_select(up);
}
