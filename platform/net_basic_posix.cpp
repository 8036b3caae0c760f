/*
 * Carries the socket calls out with poll, fcntl and the BSD socket functions. Both waits translate
 * flags through the same two helpers, so they judge readiness alike. Errors come back in different
 * forms: the waits return the negated errno, SA_connect_timed and SA_socket_pending_error the
 * plain one, while send, receive and the mode switch return -1 and leave the reason in errno.
 * SA_socket_errno must then be called before another call overwrites it.
 */
#include "platform/net_basic.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>


namespace {
short poll_events_of(int flags) {
  short events = 0;
  if (flags & SA_POLL_READ) events |= POLLIN;
  if (flags & SA_POLL_WRITE) events |= POLLOUT;
  if (flags & SA_POLL_EXCEPT) events |= POLLPRI;
  return events;
}

// A hang-up or socket error is reported as readable and writable (as select does), so the
// caller's next read or write returns the error itself.
int ready_flags_of(short revents) {
  int ready = 0;
  const bool broken = (revents & (POLLERR | POLLHUP)) != 0;
  if ((revents & POLLIN) || broken) ready |= SA_POLL_READ;
  if ((revents & POLLOUT) || broken) ready |= SA_POLL_WRITE;
  if (revents & (POLLPRI | POLLERR)) ready |= SA_POLL_EXCEPT;
  return ready;
}
}  // namespace

int SA_poll_many(const SA_socket *socks, int n, int flags, int *ready, int ms) {
  // The bound protects the fixed array below. On this or a poll failure, ready is not written.
  if (n < 0 || n > SA_POLL_MANY_MAX) return -EINVAL;
  pollfd fds[SA_POLL_MANY_MAX];
  for (int i = 0; i < n; ++i) {
    fds[i].fd = socks[i];
    fds[i].events = poll_events_of(flags);
    fds[i].revents = 0;
  }
  int rc = poll(fds, static_cast<nfds_t>(n), ms < 0 ? -1 : ms);
  if (rc < 0) return -errno;
  // This runs after a time-out as well: revents are then zero, so each ready entry is cleared.
  for (int i = 0; i < n; ++i) {
    ready[i] = (fds[i].revents & POLLNVAL) ? 0 : ready_flags_of(fds[i].revents) & (flags | SA_POLL_EXCEPT);
  }
  return rc;
}

int SA_pollfd(SA_socket sock, int *flags, int ms) {
  // poll() skips negative descriptors and would simply sit out the time-out, so they are refused
  // here.
  if (sock < 0) {
    *flags = 0;
    return -EBADF;
  }
  pollfd p{};
  p.fd = sock;
  p.events = poll_events_of(*flags);
  int rc = poll(&p, 1, ms < 0 ? -1 : ms);
  if (rc < 0 || (rc > 0 && (p.revents & POLLNVAL))) {
    // select() fails on a descriptor that is not open; poll() flags it instead.
    *flags = 0;
    return rc < 0 ? -errno : -EBADF;
  }
  if (rc == 0) {
    *flags = 0;
    return 0;
  }
  *flags &= ready_flags_of(p.revents);
  // The mask keeps only what was asked for: a hang-up maps to READ | WRITE = 3, and a caller
  // waiting for SA_POLL_READ gets 3 & 1 = 1.
  if (*flags == 0) return 0;
  return 1;
}


int SA_SocketSetNBlk(SA_socket sock, int on) {
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0) return -1;
  // The other status flags are read first and written back, since F_SETFL replaces the whole set.
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return fcntl(sock, F_SETFL, fl) < 0 ? -1 : 0;
}

int SA_setnblk(SA_socket sock, int on) { return SA_SocketSetNBlk(sock, on); }

int SA_socket_errno(void) { return errno; }

void SA_closesocket(SA_socket sock) {
  if (sock != SA_INVALID_SOCKET) close(sock);
}

SA_socket SA_tcp_socket(void) {
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the socket.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? SA_INVALID_SOCKET : s;
}

namespace {
void set_timeout_opt(SA_socket s, int opt, int ms) {
  struct timeval tv;
  // 1500 ms becomes 1 s and 500000 us; tv_usec must stay below one million. An ms of 0 means no
  // time limit to the system.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(s, SOL_SOCKET, opt, &tv, sizeof tv);
}
}  // namespace

// Linux bounds a blocking connect by the send timeout and then reports "in progress".
int SA_connect_timed(SA_socket sock, const void *addr, unsigned addr_len, int ms) {
  struct timeval saved;
  socklen_t saved_len = sizeof saved;
  bool have_saved = getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &saved, &saved_len) == 0;
  // At least 1 ms, because a zero timeout would let connect block without this limit.
  set_timeout_opt(sock, SO_SNDTIMEO, ms > 0 ? ms : 1);
  if (connect(sock, static_cast<const struct sockaddr *>(addr), addr_len) != 0) return errno;
  // Once connected, the earlier send timeout returns, so the connect limit does not cut later
  // sends short.
  if (have_saved) setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &saved, sizeof saved);
  return 0;
}

int SA_socket_set_io_limits(SA_socket sock, int ms) {
  set_timeout_opt(sock, SO_RCVTIMEO, ms);
  set_timeout_opt(sock, SO_SNDTIMEO, ms);
  int one = 1;
  return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

int SA_socket_pending_error(SA_socket sock) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a given error is reported once.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int SA_send(SA_socket sock, const void *data, size_t len) {
  // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an EPIPE error. Fewer than len bytes may
  // be taken, so the caller must send the rest.
  return static_cast<int>(send(sock, data, len, MSG_NOSIGNAL));
}

int SA_recv(SA_socket sock, void *buf, size_t len) { return static_cast<int>(recv(sock, buf, len, 0)); }
