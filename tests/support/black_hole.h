// Ports on 127.0.0.1 that swallow connections: a listener whose accept queue is full makes the
// kernel drop every new SYN, so a connect hangs as it does towards a host that is gone.
#pragma once
#include <stdint.h>

#include <vector>

// Fills the accept queue of the listener on ip:port with connects of its own (returned: the
// caller closes them); the last one already hangs.
std::vector<int> fill_backlog(uint16_t port, const char *ip = "127.0.0.1");

// Listens on 127.0.0.1:port with a full queue for as long as it lives.
class BlackHole {
 public:
  explicit BlackHole(uint16_t port);
  ~BlackHole();
  BlackHole(const BlackHole &) = delete;
  BlackHole &operator=(const BlackHole &) = delete;
  bool ready() const { return ready_; }

 private:
  int listen_fd_ = -1;
  bool ready_ = false;
  std::vector<int> fillers_;
};
