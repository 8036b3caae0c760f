/*
 * Makes a port on which connects hang, using a listener that never accepts. The constructor binds
 * and listens, then fill_backlog occupies the queue with connects whose descriptors stay open
 * until the destructor, which keeps it full.
 */
#include "tests/support/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in address_of(const char *ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}
}  // namespace

std::vector<int> fill_backlog(uint16_t port, const char *ip) {
  std::vector<int> fillers;
  const sockaddr_in sa = address_of(ip, port);
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    fillers.push_back(fd);
    // The connect does not block, so its outcome shows here: a finished handshake makes the socket
    // writable, while a dropped SYN leaves it pending and poll returns 0 after 200 ms.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
  }
  return fillers;
}

BlackHole::BlackHole(uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = address_of("127.0.0.1", port);
  ready_ = bind(listen_fd_, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 && listen(listen_fd_, 0) == 0;
  if (ready_) fillers_ = fill_backlog(port);
}

BlackHole::~BlackHole() {
  for (int fd : fillers_) close(fd);
  close(listen_fd_);
}
