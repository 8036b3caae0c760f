#include "platform/net_basic.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int SA_pollfd(SA_socket sock, int *flags, int ms) {
  if (sock < 0) {
    *flags = 0;
    return -EBADF;
  }
  pollfd p{};
  p.fd = sock;
  if (*flags & SA_POLL_READ) p.events |= POLLIN;
  if (*flags & SA_POLL_WRITE) p.events |= POLLOUT;
  if (*flags & SA_POLL_EXCEPT) p.events |= POLLPRI;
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
  // A hang-up or socket error is reported as readable and writable (as select does), so the
  // caller's next read or write returns the error itself.
  int ready = 0;
  bool broken = (p.revents & (POLLERR | POLLHUP)) != 0;
  if ((p.revents & POLLIN) || broken) ready |= SA_POLL_READ;
  if ((p.revents & POLLOUT) || broken) ready |= SA_POLL_WRITE;
  if (p.revents & (POLLPRI | POLLERR)) ready |= SA_POLL_EXCEPT;
  *flags &= ready;
  if (*flags == 0) return 0;
  return 1;
}

int SA_wait_timed(SA_socket sock, int ms) {
  for (;;) {
    int flags = SA_POLL_READ;
    int rc = SA_pollfd(sock, &flags, ms);
    // An interrupted wait is the POSIX form of the would-block failure: wait again.
    if (rc == -EINTR || rc == -SA_EWOULDBLOCK) continue;
    return rc;
  }
}

int SA_wait_timed_w(SA_socket sock, int ms) {
  int flags = SA_POLL_WRITE;
  return SA_pollfd(sock, &flags, ms);
}

int SA_SocketSetNBlk(SA_socket sock, int on) {
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0) return -1;
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return fcntl(sock, F_SETFL, fl) < 0 ? -1 : 0;
}

int SA_setnblk(SA_socket sock, int on) { return SA_SocketSetNBlk(sock, on); }

int SA_socket_errno(void) { return errno; }

void SA_closesocket(SA_socket sock) {
  if (sock != SA_INVALID_SOCKET) close(sock);
}
