// An impaired link for tests and benchmarks on one machine (these kernels have no netem): a UDP
// relay between two endpoints A and B that delays, jitters, loses, reorders and rate-limits
// datagrams, each direction on its own terms, repeatably from a seed.
//
// It binds two ports on one address. port_a() stands for A towards B and port_b() for B towards
// A: B is told A is at port_a(), A is told B is at port_b(). What reaches port_b() goes out of
// port_a() to B's real address, and the other way round, so each side sees its peer at exactly
// the address it was told and ICE stays consistent. Linux only (test and bench code).
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// One direction of the link.
struct LinkImpairment {
  uint32_t delay_ms = 0;   // fixed one-way delay
  uint32_t jitter_ms = 0;  // uniform extra delay in [0, jitter_ms]; datagrams keep their order
  double loss = 0;         // probability that a datagram is lost on the wire
  double reorder = 0;      // probability that a datagram is held back reorder_ms so later ones pass it
  uint32_t reorder_ms = 10;
  uint64_t rate_bps = 0;   // bottleneck rate; 0 = no cap
  uint32_t queue_ms = 50;  // drop-tail bound of the bottleneck queue, as waiting time at rate_bps
};

struct ImpairCounters {
  uint64_t forwarded = 0;      // handed to the destination
  uint64_t lost = 0;           // dropped by the random loss
  uint64_t queue_dropped = 0;  // dropped at the tail of the full bottleneck queue
  uint64_t unroutable = 0;     // arrived before the destination's address was known, or from
                               // an address other than the sending side's
};

class ImpairRelay {
 public:
  enum Direction { kAToB = 0, kBToA = 1 };

  // Binds two UDP ports on bind_address (an IPv4 address of this host or namespace) and starts
  // its thread; ok() tells whether that worked.
  ImpairRelay(const std::string &bind_address, const LinkImpairment &a_to_b, const LinkImpairment &b_to_a,
              uint64_t seed);
  ~ImpairRelay();  // stops the thread; datagrams still held are discarded
  ImpairRelay(const ImpairRelay &) = delete;
  ImpairRelay &operator=(const ImpairRelay &) = delete;

  bool ok() const { return ok_; }
  const std::string &address() const { return address_; }
  uint16_t port_a() const { return port_[kAToB]; }
  uint16_t port_b() const { return port_[kBToA]; }
  // The real addresses of A and B. An endpoint never set is learned from the first datagram that
  // reaches the port standing for its peer (only that side was told of it). Only datagrams from
  // these two addresses are forwarded.
  void set_endpoints(const sockaddr_in &a, const sockaddr_in &b);
  ImpairCounters counters(Direction d) const;

 private:
  struct State;
  void run();
  void receive_all(int fd_index);
  void admit(Direction d, const uint8_t *data, size_t size, int64_t now_us);
  // Sends what is due by now_us; returns the time the next held datagram is due (or -1).
  int64_t send_due(int64_t now_us);

  bool ok_ = false;
  std::string address_;
  // fd_[kAToB] is port_a: it receives from B and sends what A sent to B; fd_[kBToA] the reverse.
  int fd_[2] = {-1, -1};
  uint16_t port_[2] = {0, 0};
  std::unique_ptr<State> state_;  // only the relay's thread touches it, apart from what lock_ guards
  mutable std::mutex lock_;       // leaf: State::endpoint, State::known, State::counters
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "a.b.c.d:port" of an address, for messages.
std::string impair_address_text(const sockaddr_in &a);
// An IPv4 address from text and a port; false when the text is not an IPv4 address.
bool impair_address(const std::string &ip, uint16_t port, sockaddr_in *out);
