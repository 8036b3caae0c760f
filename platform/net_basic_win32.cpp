// Windows Sockets half of the socket helpers. Readiness waits use select: WSAPoll does not
// report a failed non-blocking connect on every Windows version, select reports it as an
// exceptional condition.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/net_basic.h"
#include "platform/winsock_start.h"

namespace {
// Windows Sockets must be started before the first socket call. The library starts it itself,
// once per process, so an application that did not start it gets working sockets rather than
// WSANOTINITIALISED from every call; the start is counted, so an application's own
// WSAStartup/WSACleanup pair is not disturbed.
std::once_flag g_winsock_once;
int g_winsock_result = 0;

void start_winsock() {
  WSADATA data;
  g_winsock_result = WSAStartup(MAKEWORD(2, 2), &data);
}

bool winsock_ready() {
  std::call_once(g_winsock_once, start_winsock);
  return g_winsock_result == 0;
}
}  // namespace

bool SA_winsock_ready(void) { return winsock_ready(); }

namespace {
SOCKET handle_of(SA_socket sock) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<intptr_t>(sock))); }

timeval *timeval_of(int ms, timeval *tv) {
  if (ms < 0) return nullptr;
  tv->tv_sec = ms / 1000;
  tv->tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The sets select fills, for up to SA_POLL_MANY_MAX sockets (FD_SETSIZE is 64 here).
struct SelectSets {
  fd_set read, write, except;
};

void fill_sets(SelectSets *sets, const SA_socket *socks, int n, int flags) {
  FD_ZERO(&sets->read);
  FD_ZERO(&sets->write);
  FD_ZERO(&sets->except);
  for (int i = 0; i < n; ++i) {
    if (flags & SA_POLL_READ) FD_SET(handle_of(socks[i]), &sets->read);
    if (flags & SA_POLL_WRITE) FD_SET(handle_of(socks[i]), &sets->write);
    // Always watched: a failed connect shows only here.
    FD_SET(handle_of(socks[i]), &sets->except);
  }
}

int ready_flags_of(const SelectSets *sets, SA_socket sock) {
  int ready = 0;
  if (FD_ISSET(handle_of(sock), &sets->read)) ready |= SA_POLL_READ;
  if (FD_ISSET(handle_of(sock), &sets->write)) ready |= SA_POLL_WRITE;
  if (FD_ISSET(handle_of(sock), &sets->except)) ready |= SA_POLL_EXCEPT;
  return ready;
}

// select with no socket in any set fails on Windows; an empty wait only lets the time pass.
int wait_sets(SelectSets *sets, int ms) {
  timeval tv;
  int rc = select(0, &sets->read, &sets->write, &sets->except, timeval_of(ms, &tv));
  return rc == SOCKET_ERROR ? -WSAGetLastError() : rc;
}
}  // namespace

int SA_poll_many(const SA_socket *socks, int n, int flags, int *ready, int ms) {
  if (n < 0 || n > SA_POLL_MANY_MAX) return -SA_EINVAL;
  if (n == 0) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return 0;
  }
  SelectSets sets;
  fill_sets(&sets, socks, n, flags);
  int rc = wait_sets(&sets, ms);
  if (rc < 0) return rc;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    ready[i] = ready_flags_of(&sets, socks[i]);
    if (ready[i]) ++count;
  }
  return count;
}

int SA_pollfd(SA_socket sock, int *flags, int ms) {
  if (sock == SA_INVALID_SOCKET) {
    *flags = 0;
    return -SA_EBADF;
  }
  SelectSets sets;
  fill_sets(&sets, &sock, 1, *flags);
  int rc = wait_sets(&sets, ms);
  if (rc <= 0) {
    *flags = 0;
    return rc;
  }
  // An exceptional condition (a failed connect) is reported as readable and writable too, as
  // the POSIX half does for a hang-up, so the caller's next call returns the error itself.
  int ready = ready_flags_of(&sets, sock);
  if (ready & SA_POLL_EXCEPT) ready |= SA_POLL_READ | SA_POLL_WRITE;
  *flags &= ready;
  return *flags == 0 ? 0 : 1;
}


int SA_SocketSetNBlk(SA_socket sock, int on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(handle_of(sock), FIONBIO, &mode) == 0 ? 0 : -1;
}

int SA_setnblk(SA_socket sock, int on) { return SA_SocketSetNBlk(sock, on); }

int SA_socket_errno(void) { return WSAGetLastError(); }

void SA_closesocket(SA_socket sock) {
  if (sock != SA_INVALID_SOCKET) closesocket(handle_of(sock));
}

SA_socket SA_tcp_socket(void) {
  if (!winsock_ready()) return SA_INVALID_SOCKET;
  // WSA_FLAG_NO_HANDLE_INHERIT: the handle does not leak into processes the application starts.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return SA_INVALID_SOCKET;
  return static_cast<SA_socket>(static_cast<intptr_t>(s));
}

// A blocking connect on Windows ignores the send time-out, so the connect runs non-blocking
// and the wait is bounded here; the socket is blocking again afterwards.
int SA_connect_timed(SA_socket sock, const void *addr, unsigned addr_len, int ms) {
  if (SA_SocketSetNBlk(sock, 1) != 0) return WSAGetLastError();
  int err = 0;
  if (connect(handle_of(sock), static_cast<const sockaddr *>(addr), static_cast<int>(addr_len)) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      int flags = SA_POLL_WRITE | SA_POLL_EXCEPT;
      int rc = SA_pollfd(sock, &flags, ms > 0 ? ms : 1);
      if (rc == 0) {
        err = SA_EINPROGRESS;
      } else if (rc < 0) {
        err = -rc;
      } else {
        err = SA_socket_pending_error(sock);
      }
    }
  }
  if (SA_SocketSetNBlk(sock, 0) != 0 && err == 0) err = WSAGetLastError();
  return err;
}

int SA_socket_set_io_limits(SA_socket sock, int ms) {
  DWORD limit = static_cast<DWORD>(ms);
  BOOL one = TRUE;
  const char *limit_bytes = reinterpret_cast<const char *>(&limit);
  bool ok = setsockopt(handle_of(sock), SOL_SOCKET, SO_RCVTIMEO, limit_bytes, sizeof limit) == 0;
  ok = setsockopt(handle_of(sock), SOL_SOCKET, SO_SNDTIMEO, limit_bytes, sizeof limit) == 0 && ok;
  ok = setsockopt(handle_of(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one) == 0 &&
       ok;
  return ok ? 0 : -1;
}

int SA_socket_pending_error(SA_socket sock) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(handle_of(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) {
    return WSAGetLastError();
  }
  return err;
}

// Windows Sockets never raise a signal: a peer that went away is an error return.
int SA_send(SA_socket sock, const void *data, size_t len) {
  int n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
  return send(handle_of(sock), static_cast<const char *>(data), n, 0);
}

int SA_recv(SA_socket sock, void *buf, size_t len) {
  int n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
  return recv(handle_of(sock), static_cast<char *>(buf), n, 0);
}
