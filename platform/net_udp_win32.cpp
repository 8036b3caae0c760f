// UDP sockets, batches and non-blocking TCP connects on Windows Sockets. Windows has no
// sendmmsg/recvmmsg, so a batch is a loop of single sends and receives.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net_udp.h"
#include "platform/winsock_start.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace {
// A negative value is sign-extended before it turns unsigned, so -1 comes out as INVALID_SOCKET.
SOCKET handle_of(SA_socket sock) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<intptr_t>(sock))); }

int family_of(const NetAddr &a) { return a.family == 4 ? AF_INET : a.family == 6 ? AF_INET6 : AF_UNSPEC; }

// A non-blocking socket whose handle child processes do not inherit; INVALID_SOCKET with the
// reason in WSAGetLastError on failure.
SOCKET open_socket(int family, int type, int protocol) {
  // Callers learn the reason only from WSAGetLastError, so a failed start has to leave a code
  // there too.
  if (!SA_winsock_ready()) {
    WSASetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    // closesocket can overwrite the last error, so the code is saved first and put back
    // afterwards.
    int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return s;
}

SA_socket to_sa(SOCKET s) { return static_cast<SA_socket>(static_cast<intptr_t>(s)); }
}  // namespace

// Returns 0 or a negated Winsock code. *out holds a usable socket only on 0.
int net_udp_open(const NetAddr &bind_addr, SA_socket *out) {
  *out = SA_INVALID_SOCKET;
  sockaddr_storage ss;
  unsigned len = net_addr_to_sockaddr(bind_addr, &ss, sizeof ss);
  if (!len) return -WSAEAFNOSUPPORT;
  SOCKET s = open_socket(family_of(bind_addr), SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return -WSAGetLastError();
  DWORD one = 1;
  // IPV6_V6ONLY must be set before bind. It keeps IPv4 traffic off an IPv6 socket, so an IPv4
  // socket can hold the same port. A failure here skips bind, which leaves the error to be read
  // below.
  bool ok = bind_addr.family != 6 ||
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&one), sizeof one) == 0;
  ok = ok && bind(s, reinterpret_cast<const sockaddr *>(&ss), static_cast<int>(len)) == 0;
  if (!ok) {
    int err = WSAGetLastError();
    closesocket(s);
    return -err;
  }
  // Without this, an ICMP "port unreachable" for an earlier send makes the next receive fail
  // with WSAECONNRESET, which a UDP socket serving many peers must not see.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  *out = to_sa(s);
  return 0;
}

// After a bind to port 0 this gives the port the system picked.
int net_udp_local_addr(SA_socket sock, NetAddr *out) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (getsockname(handle_of(sock), reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -WSAGetLastError();
  return net_addr_from_sockaddr(&ss, out) ? 0 : -WSAEAFNOSUPPORT;
}

// A size of zero or less leaves that buffer alone. The receive size is applied first and stays
// applied if the send size is refused.
int net_udp_set_buffers(SA_socket sock, int receive_bytes, int send_bytes) {
  if (receive_bytes > 0 && setsockopt(handle_of(sock), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receive_bytes),
                                      sizeof receive_bytes) != 0)
    return -WSAGetLastError();
  if (send_bytes > 0 && setsockopt(handle_of(sock), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&send_bytes),
                                   sizeof send_bytes) != 0)
    return -WSAGetLastError();
  return 0;
}

int net_udp_send_to(SA_socket sock, const void *data, size_t len, const NetAddr &to) {
  sockaddr_storage ss;
  unsigned ss_len = net_addr_to_sockaddr(to, &ss, sizeof ss);
  if (!ss_len) return -WSAEAFNOSUPPORT;
  // Checked before the narrowing to int. No UDP datagram is longer; one slightly below the limit
  // may still be refused by sendto.
  if (len > 65535) return -WSAEMSGSIZE;
  int n = sendto(handle_of(sock), static_cast<const char *>(data), static_cast<int>(len), 0,
                 reinterpret_cast<const sockaddr *>(&ss), static_cast<int>(ss_len));
  return n == SOCKET_ERROR ? -WSAGetLastError() : n;
}

namespace {
// One datagram; *truncated when it was longer than cap (Windows stores the first cap bytes).
int receive_one(SA_socket sock, void *buf, size_t cap, NetAddr *from, bool *truncated) {
  sockaddr_storage ss;
  int ss_len = sizeof ss;
  // The cap keeps the cast to int in range and still exceeds any UDP datagram.
  int room = cap > 65536 ? 65536 : static_cast<int>(cap);
  int n = recvfrom(handle_of(sock), static_cast<char *>(buf), room, 0, reinterpret_cast<sockaddr *>(&ss), &ss_len);
  *truncated = false;
  if (n == SOCKET_ERROR) {
    int err = WSAGetLastError();
    // WSAEMSGSIZE means a datagram did arrive but was cut, so it counts as success: 1500 bytes
    // into a cap of 1200 return 1200 with *truncated set.
    if (err != WSAEMSGSIZE) return -err;
    *truncated = true;
    n = room;
  }
  if (!net_addr_from_sockaddr(&ss, from)) *from = NetAddr{};
  return n;
}
}  // namespace

// A cut datagram looks the same here as one that exactly fills buf; net_udp_recv_batch reports the
// difference.
int net_udp_recv_from(SA_socket sock, void *buf, size_t cap, NetAddr *from) {
  bool truncated;
  return receive_one(sock, buf, cap, from, &truncated);
}

// Stops at the first failure and returns how many went out, which is also the index of the failed
// one: if the third of five fails, the result is 2 and *error holds its negative code.
size_t net_udp_send_batch(SA_socket sock, const NetAddr &to, const NetDatagram *datagrams, size_t n, int *error) {
  *error = 0;
  for (size_t i = 0; i < n; i++) {
    int rc = net_udp_send_to(sock, datagrams[i].data, datagrams[i].len, to);
    if (rc < 0) {
      *error = rc;
      return i;
    }
  }
  return n;
}

int net_udp_recv_batch(SA_socket sock, NetRecvSlot *slots, size_t n) {
  size_t got = 0;
  while (got < n) {
    NetRecvSlot &slot = slots[got];
    int rc = receive_one(sock, slot.buf, slot.cap, &slot.from, &slot.truncated);
    if (rc < 0) {
      // An error is returned only when nothing was received. After at least one datagram it just
      // ends the batch, as WSAEWOULDBLOCK does once the socket is drained.
      if (got == 0) return rc;
      break;
    }
    slot.len = static_cast<size_t>(rc);
    got++;
  }
  return static_cast<int>(got);
}

// Error codes are positive here, unlike in the UDP calls. Both 0 (connected at once) and
// SA_EINPROGRESS hand the socket to the caller.
int net_tcp_connect_start(const NetAddr &to, SA_socket *out) {
  *out = SA_INVALID_SOCKET;
  sockaddr_storage ss;
  unsigned len = net_addr_to_sockaddr(to, &ss, sizeof ss);
  if (!len) return WSAEAFNOSUPPORT;
  SOCKET s = open_socket(family_of(to), SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
  if (connect(s, reinterpret_cast<const sockaddr *>(&ss), static_cast<int>(len)) != 0) {
    int err = WSAGetLastError();
    // WSAEWOULDBLOCK is how a non-blocking connect reports that it has begun, so the socket must
    // stay open.
    if (err != WSAEWOULDBLOCK) {
      closesocket(s);
      return err;
    }
    *out = to_sa(s);
    return SA_EINPROGRESS;
  }
  *out = to_sa(s);
  return 0;
}
