// Readiness over many sockets with WSAPoll, and the loop's wake-up handle: a UDP socket on the
// loopback address that sends itself a byte (Windows cannot poll anything but sockets).
// WSAPoll reports a refused non-blocking connect as an error only from Windows 10 2004 on; before,
// such a connect never becomes ready, so a connect waited for here needs a time limit of its own.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <new>
#include <vector>

#include "platform/net_udp.h"

int net_poll(NetPollEntry *entries, size_t n, int ms) {
  // WSAPoll fails on an empty set; an empty wait only lets the time pass.
  if (n == 0) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return 0;
  }
  std::vector<WSAPOLLFD> fds(n);
  for (size_t i = 0; i < n; i++) {
    fds[i].fd = static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<intptr_t>(entries[i].sock)));
    fds[i].events = static_cast<SHORT>(((entries[i].flags & SA_POLL_READ) ? POLLRDNORM : 0) |
                                       ((entries[i].flags & SA_POLL_WRITE) ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  int rc = WSAPoll(fds.data(), static_cast<ULONG>(n), ms < 0 ? -1 : ms);
  if (rc == SOCKET_ERROR) return -WSAGetLastError();
  for (size_t i = 0; i < n; i++) {
    SHORT r = fds[i].revents;
    int ready = 0;
    if (r & (POLLRDNORM | POLLRDBAND)) ready |= SA_POLL_READ;
    if (r & POLLWRNORM) ready |= SA_POLL_WRITE;
    if (r & (POLLERR | POLLHUP | POLLNVAL)) ready |= SA_POLL_EXCEPT;
    entries[i].ready = ready;
  }
  return rc;
}

struct NetWakeup {
  SA_socket sock;
  NetAddr self;
  std::atomic<bool> pending{false};  // a byte is on its way: further signals add nothing
};

NetWakeup *net_wakeup_create(void) {
  NetWakeup *w = new (std::nothrow) NetWakeup;
  if (!w) return nullptr;
  if (net_udp_open(net_addr_v4(127, 0, 0, 1, 0), &w->sock) != 0) {
    delete w;
    return nullptr;
  }
  if (net_udp_local_addr(w->sock, &w->self) != 0) {
    SA_closesocket(w->sock);
    delete w;
    return nullptr;
  }
  return w;
}

SA_socket net_wakeup_socket(const NetWakeup *w) { return w->sock; }

void net_wakeup_signal(NetWakeup *w) {
  if (w->pending.exchange(true)) return;
  const uint8_t byte = 1;
  if (net_udp_send_to(w->sock, &byte, 1, w->self) < 0) w->pending = false;
}

void net_wakeup_drain(NetWakeup *w) {
  // Cleared first: a signal from now on sends a new byte, which the next wait sees.
  w->pending = false;
  uint8_t buf[16];
  NetAddr from;
  while (net_udp_recv_from(w->sock, buf, sizeof buf, &from) >= 0) {
  }
}

void net_wakeup_destroy(NetWakeup *w) {
  if (!w) return;
  SA_closesocket(w->sock);
  delete w;
}
