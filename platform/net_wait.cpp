// The timed readiness waits, the same on every system: built on SA_pollfd.
#include "platform/deadline.h"
#include "platform/net_basic.h"

namespace {
// An interrupted wait goes on for what is left of its time, never the whole time again: a
// steady stream of signals would otherwise keep a limited call waiting for as long as it lasts.
int wait_for(SA_socket sock, int condition, int ms) {
  const Deadline deadline = deadline_start(ms);
  for (;;) {
    int flags = condition;
    int rc = SA_pollfd(sock, &flags, deadline_left_ms(&deadline));
    if (rc == -SA_EINTR || rc == -SA_EWOULDBLOCK) continue;
    return rc;
  }
}
}  // namespace

int SA_wait_timed(SA_socket sock, int ms) { return wait_for(sock, SA_POLL_READ, ms); }

int SA_wait_timed_w(SA_socket sock, int ms) { return wait_for(sock, SA_POLL_WRITE, ms); }
