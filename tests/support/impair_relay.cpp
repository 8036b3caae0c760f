#include "tests/support/impair_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <queue>
#include <random>
#include <vector>

namespace {

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bounds what the relay holds whatever the link: beyond it a datagram counts as queue-dropped.
constexpr size_t kMaxHeldDatagrams = 65536;
constexpr size_t kMaxDatagram = 65536;
// Large socket buffers: bursts of a fast sender must queue in the relay's model, not in the
// kernel where they would be lost unseen.
constexpr int kSocketBufferBytes = 8 << 20;
// The thread looks at its stop flag at least this often.
constexpr int kMaxPollMs = 10;

struct HeldDatagram {
  int64_t due_us;
  uint64_t order;  // keeps datagrams due at the same time in arrival order
  int direction;
  mutable std::vector<uint8_t> data;  // moved out when sent
  bool operator>(const HeldDatagram &other) const {
    return due_us != other.due_us ? due_us > other.due_us : order > other.order;
  }
};

int open_bound_socket(const sockaddr_in &address, uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int size = kSocketBufferBytes;
  // FORCE passes the system cap when allowed (root in the namespace); the plain call otherwise.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in bound = address;
  socklen_t length = sizeof bound;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(bound.sin_port);
  return fd;
}

}  // namespace

struct ImpairRelay::State {
  struct Way {
    LinkImpairment link;
    std::mt19937_64 random;
    int64_t link_free_us = 0;  // when the bottleneck has serialised everything queued
    int64_t order_floor_us = 0;  // in-order datagrams are never due before the previous one
  };
  Way way[2];
  std::priority_queue<HeldDatagram, std::vector<HeldDatagram>, std::greater<HeldDatagram>> held;
  uint64_t next_order = 0;
  // Guarded by ImpairRelay::lock_.
  sockaddr_in endpoint[2] = {};  // [kAToB] is A, [kBToA] is B
  bool known[2] = {false, false};
  ImpairCounters counters[2];
};

std::string impair_address_text(const sockaddr_in &a) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool impair_address(const std::string &ip, uint16_t port, sockaddr_in *out) {
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

ImpairRelay::ImpairRelay(const std::string &bind_address, const LinkImpairment &a_to_b, const LinkImpairment &b_to_a,
                         uint64_t seed)
    : address_(bind_address), state_(new State) {
  state_->way[kAToB].link = a_to_b;
  state_->way[kBToA].link = b_to_a;
  // Each direction draws from a generator of its own, so one direction's traffic does not
  // change the other's losses.
  state_->way[kAToB].random.seed(seed * 2 + 1);
  state_->way[kBToA].random.seed(seed * 2 + 2);
  sockaddr_in address;
  if (!impair_address(bind_address, 0, &address)) return;
  fd_[kAToB] = open_bound_socket(address, &port_[kAToB]);
  fd_[kBToA] = open_bound_socket(address, &port_[kBToA]);
  if (fd_[kAToB] < 0 || fd_[kBToA] < 0) return;
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

ImpairRelay::~ImpairRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : fd_)
    if (fd >= 0) close(fd);
}

void ImpairRelay::set_endpoints(const sockaddr_in &a, const sockaddr_in &b) {
  std::lock_guard<std::mutex> hold(lock_);
  state_->endpoint[kAToB] = a;
  state_->endpoint[kBToA] = b;
  state_->known[kAToB] = state_->known[kBToA] = true;
}

ImpairCounters ImpairRelay::counters(Direction d) const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_->counters[d];
}

void ImpairRelay::run() {
  while (!stop_) {
    int64_t next_due = send_due(monotonic_us());
    int timeout_ms = kMaxPollMs;
    if (next_due >= 0) {
      // Rounded up: waking early would only spin.
      int64_t wait_us = next_due - monotonic_us();
      timeout_ms = (int)std::min<int64_t>(kMaxPollMs, std::max<int64_t>(0, (wait_us + 999) / 1000));
    }
    pollfd polled[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
    if (poll(polled, 2, timeout_ms) <= 0) continue;
    for (int i = 0; i < 2; i++)
      if (polled[i].revents & POLLIN) receive_all(i);
  }
}

void ImpairRelay::receive_all(int fd_index) {
  // What reaches the port standing for one side came from the other side.
  const Direction d = fd_index == kAToB ? kBToA : kAToB;
  const int source = d;       // endpoint index of the sender: A for kAToB, B for kBToA
  std::vector<uint8_t> buffer(kMaxDatagram);
  for (;;) {
    sockaddr_in from;
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_[fd_index], buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!state_->known[source]) {
        state_->endpoint[source] = from;
        state_->known[source] = true;
      }
      // One path only: datagrams from the side's other addresses (ICE tries every local
      // candidate) go nowhere, so the pair that connects is the one each side was told of.
      const sockaddr_in &expected = state_->endpoint[source];
      bool from_endpoint = from.sin_addr.s_addr == expected.sin_addr.s_addr && from.sin_port == expected.sin_port;
      if (!from_endpoint || !state_->known[1 - source]) {
        state_->counters[d].unroutable++;
        continue;
      }
    }
    admit(d, buffer.data(), (size_t)n, monotonic_us());
  }
}

// The link's model, in the order a datagram meets it: the wire may lose it, the bottleneck
// queues it behind what it has not yet serialised (or drops it when that wait would exceed the
// queue's bound), then it travels the fixed delay plus jitter, unless it is one of the few held
// back to arrive out of order.
void ImpairRelay::admit(Direction d, const uint8_t *data, size_t size, int64_t now_us) {
  State::Way &way = state_->way[d];
  const LinkImpairment &link = way.link;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  bool dropped_by_loss = link.loss > 0 && chance(way.random) < link.loss;
  bool dropped_by_queue = false;
  int64_t leaves_us = now_us;
  if (!dropped_by_loss && link.rate_bps > 0) {
    int64_t starts_us = std::max(now_us, way.link_free_us);
    if (starts_us - now_us > (int64_t)link.queue_ms * 1000 || state_->held.size() >= kMaxHeldDatagrams) {
      dropped_by_queue = true;
    } else {
      way.link_free_us = starts_us + (int64_t)((double)size * 8 * 1e6 / (double)link.rate_bps);
      leaves_us = way.link_free_us;
    }
  } else if (!dropped_by_loss && state_->held.size() >= kMaxHeldDatagrams) {
    dropped_by_queue = true;
  }
  if (dropped_by_loss || dropped_by_queue) {
    std::lock_guard<std::mutex> hold(lock_);
    (dropped_by_loss ? state_->counters[d].lost : state_->counters[d].queue_dropped)++;
    return;
  }
  int64_t due_us = leaves_us + (int64_t)link.delay_ms * 1000;
  if (link.jitter_ms > 0) due_us += std::uniform_int_distribution<int64_t>(0, (int64_t)link.jitter_ms * 1000)(way.random);
  if (link.reorder > 0 && chance(way.random) < link.reorder) {
    due_us += (int64_t)link.reorder_ms * 1000;  // not raising the floor: later datagrams may pass it
  } else {
    due_us = std::max(due_us, way.order_floor_us);
    way.order_floor_us = due_us;
  }
  state_->held.push(HeldDatagram{due_us, state_->next_order++, d, std::vector<uint8_t>(data, data + size)});
}

int64_t ImpairRelay::send_due(int64_t now_us) {
  while (!state_->held.empty() && state_->held.top().due_us <= now_us) {
    const HeldDatagram &next = state_->held.top();
    std::vector<uint8_t> data = std::move(next.data);
    const int d = next.direction;
    state_->held.pop();
    sockaddr_in to;
    {
      std::lock_guard<std::mutex> hold(lock_);
      to = state_->endpoint[1 - d];  // A→B goes to B, B→A to A
    }
    bool sent = sendto(fd_[d], data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
                (ssize_t)data.size();
    std::lock_guard<std::mutex> hold(lock_);
    // A datagram the kernel refused is lost on the wire all the same.
    (sent ? state_->counters[d].forwarded : state_->counters[d].lost)++;
  }
  return state_->held.empty() ? -1 : state_->held.top().due_us;
}
