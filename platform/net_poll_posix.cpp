// Readiness over many sockets with poll, and the loop's wake-up handle: an eventfd on Linux, a
// pipe elsewhere (both are descriptors poll takes like sockets).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <new>
#include <vector>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include "platform/net_udp.h"

int net_poll(NetPollEntry *entries, size_t n, int ms) {
  // Small sets (the usual case) stay on the stack.
  constexpr size_t kOnStack = 32;
  struct pollfd stack_fds[kOnStack];
  std::vector<struct pollfd> heap_fds;
  struct pollfd *fds = stack_fds;
  if (n > kOnStack) {
    heap_fds.resize(n);
    fds = heap_fds.data();
  }
  for (size_t i = 0; i < n; i++) {
    fds[i].fd = entries[i].sock;
    fds[i].events = static_cast<short>(((entries[i].flags & SA_POLL_READ) ? POLLIN : 0) |
                                       ((entries[i].flags & SA_POLL_WRITE) ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  int rc = poll(fds, static_cast<nfds_t>(n), ms < 0 ? -1 : ms);
  if (rc < 0) return -errno;
  for (size_t i = 0; i < n; i++) {
    short r = fds[i].revents;
    int ready = 0;
    if (r & POLLIN) ready |= SA_POLL_READ;
    if (r & POLLOUT) ready |= SA_POLL_WRITE;
    if (r & (POLLERR | POLLHUP | POLLNVAL)) ready |= SA_POLL_EXCEPT;
    entries[i].ready = ready;
  }
  return rc;
}

struct NetWakeup {
  int read_fd;
  int write_fd;  // the same as read_fd for an eventfd
};

NetWakeup *net_wakeup_create(void) {
  NetWakeup *w = new (std::nothrow) NetWakeup;
  if (!w) return nullptr;
#ifdef __linux__
  w->read_fd = w->write_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->read_fd < 0) {
    delete w;
    return nullptr;
  }
#else
  int fds[2];
  if (pipe(fds) != 0) {
    delete w;
    return nullptr;
  }
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  }
  w->read_fd = fds[0];
  w->write_fd = fds[1];
#endif
  return w;
}

SA_socket net_wakeup_socket(const NetWakeup *w) { return w->read_fd; }

void net_wakeup_signal(NetWakeup *w) {
  // A full counter or pipe already wakes the waiter: a failed write loses nothing.
#ifdef __linux__
  uint64_t one = 1;
  ssize_t rc = write(w->write_fd, &one, sizeof one);
#else
  char one = 1;
  ssize_t rc = write(w->write_fd, &one, 1);
#endif
  (void)rc;
}

void net_wakeup_drain(NetWakeup *w) {
  char buf[64];
  while (read(w->read_fd, buf, sizeof buf) > 0) {
  }
}

void net_wakeup_destroy(NetWakeup *w) {
  if (!w) return;
  close(w->read_fd);
  if (w->write_fd != w->read_fd) close(w->write_fd);
  delete w;
}
