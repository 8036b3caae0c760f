// The impairment relay on 127.0.0.1: each case sends numbered, time-stamped datagrams from A
// through the relay to B and checks what arrived against the configured link. The seed is fixed;
// the margins allow for a loaded machine and a sanitizer build.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/impair_relay.h"

namespace {

constexpr uint64_t kSeed = 7;
// Scheduling of the relay's and the test's threads may add this much to a datagram's trip.
constexpr double kSlackMs = 25;

int64_t monotonic_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A UDP socket on a free port of 127.0.0.1.
class Endpoint {
 public:
  Endpoint() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    impair_address("127.0.0.1", 0, &address_);
    socklen_t length = sizeof address_;
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    bind(fd_, reinterpret_cast<sockaddr *>(&address_), sizeof address_);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address_), &length);
  }
  ~Endpoint() { close(fd_); }
  const sockaddr_in &address() const { return address_; }
  void send_to(uint16_t port, const std::vector<uint8_t> &data) {
    sockaddr_in to;
    impair_address("127.0.0.1", port, &to);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  // The next datagram and the port it came from; false after idle_ms without one.
  bool receive(std::vector<uint8_t> *data, uint16_t *from_port, int idle_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, idle_ms) <= 0) return false;
    data->resize(65536);
    sockaddr_in from;
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, data->data(), data->size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0) return false;
    data->resize((size_t)n);
    *from_port = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_;
};

std::vector<uint8_t> stamped_datagram(uint32_t number, size_t size) {
  std::vector<uint8_t> d(std::max<size_t>(size, 12));
  int64_t now = monotonic_now_us();
  memcpy(d.data(), &number, 4);
  memcpy(d.data() + 4, &now, 8);
  return d;
}

struct Arrivals {
  size_t count = 0;
  double min_latency_ms = 1e9, max_latency_ms = 0;
  size_t late_in_order = 0;     // arrived after a datagram sent later than it
  size_t wrong_source = 0;      // did not come from the port standing for A
  uint64_t bytes = 0;
  int64_t first_us = 0, last_us = 0;
};

struct RelayCase {
  const char *name;
  LinkImpairment link;
  int datagrams;
  size_t bytes;
  int interval_us;
  double min_delivered, max_delivered;  // fractions of what was sent
  double max_latency_ms;                // besides kSlackMs
  size_t min_reordered, max_reordered;
  double rate_bps;                      // the receiving rate to expect (0: not checked)
};

void PrintTo(const RelayCase &c, std::ostream *os) { *os << c.name; }

LinkImpairment link_of(uint32_t delay, uint32_t jitter, double loss, double reorder, uint64_t rate) {
  LinkImpairment l;
  l.delay_ms = delay;
  l.jitter_ms = jitter;
  l.loss = loss;
  l.reorder = reorder;
  l.rate_bps = rate;
  return l;
}

const RelayCase kCases[] = {
    // delay alone: every datagram, in order, after the delay
    {"delay", link_of(40, 0, 0, 0, 0), 100, 200, 2000, 1.0, 1.0, 40, 0, 0, 0},
    // 10 % loss: a binomial count (standard deviation 0.55 % of 3000)
    {"loss", link_of(0, 0, 0.10, 0, 0), 3000, 200, 200, 0.87, 0.93, 0, 0, 0, 0},
    // jitter spreads the delay but keeps the order
    {"jitter", link_of(20, 10, 0, 0, 0), 500, 200, 1000, 1.0, 1.0, 30, 0, 0, 0},
    // 10 % held back 10 ms: about 50 of 500 overtaken (standard deviation 6.7)
    {"reorder", link_of(20, 0, 0, 0.10, 0), 500, 200, 1000, 1.0, 1.0, 30, 25, 75, 0},
    // 4 Mbit/s offered to a 1 Mbit/s cap for 0.8 s: about 100 datagrams pass plus the 50 ms
    // queue, the rest is dropped at its tail; what passes arrives at the cap's rate
    {"rate cap", link_of(0, 0, 0, 0, 1000000), 400, 1000, 2000, 0.22, 0.31, 50 + 8, 0, 0, 1e6},
};

class ImpairRelayCase : public ::testing::TestWithParam<RelayCase> {};

TEST_P(ImpairRelayCase, ProducesTheConfiguredLink) {
  const RelayCase &c = GetParam();
  Endpoint a, b;
  ImpairRelay relay("127.0.0.1", c.link, LinkImpairment(), kSeed);
  ASSERT_TRUE(relay.ok());
  relay.set_endpoints(a.address(), b.address());

  std::thread sender([&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.datagrams; i++) {
      std::this_thread::sleep_until(start + std::chrono::microseconds((int64_t)i * c.interval_us));
      a.send_to(relay.port_b(), stamped_datagram((uint32_t)i, c.bytes));
    }
  });
  Arrivals got;
  uint32_t highest = 0;
  std::vector<uint8_t> d;
  uint16_t from_port = 0;
  const int idle_ms = (int)(c.link.delay_ms + c.link.jitter_ms + c.link.reorder_ms + 500);
  while (b.receive(&d, &from_port, idle_ms)) {
    int64_t now = monotonic_now_us();
    uint32_t number;
    int64_t sent_us;
    memcpy(&number, d.data(), 4);
    memcpy(&sent_us, d.data() + 4, 8);
    double latency_ms = (double)(now - sent_us) / 1000.0;
    got.min_latency_ms = std::min(got.min_latency_ms, latency_ms);
    got.max_latency_ms = std::max(got.max_latency_ms, latency_ms);
    if (got.count > 0 && number < highest) got.late_in_order++;
    highest = std::max(highest, number);
    if (from_port != relay.port_a()) got.wrong_source++;
    if (got.count == 0) got.first_us = now;
    got.last_us = now;
    got.count++;
    got.bytes += d.size();
  }
  sender.join();

  const double delivered = (double)got.count / c.datagrams;
  EXPECT_GE(delivered, c.min_delivered);
  EXPECT_LE(delivered, c.max_delivered);
  EXPECT_GE(got.min_latency_ms, (double)c.link.delay_ms);
  EXPECT_LE(got.max_latency_ms, c.max_latency_ms + kSlackMs);
  EXPECT_GE(got.late_in_order, c.min_reordered);
  EXPECT_LE(got.late_in_order, c.max_reordered);
  EXPECT_EQ(got.wrong_source, 0u) << "B must see A at the port standing for A";
  if (c.rate_bps > 0 && got.count > 1) {
    double rate = (double)(got.bytes - c.bytes) * 8 / ((double)(got.last_us - got.first_us) / 1e6);
    EXPECT_GT(rate, c.rate_bps * 0.85);
    EXPECT_LT(rate, c.rate_bps * 1.10);
  }
  ImpairCounters n = relay.counters(ImpairRelay::kAToB);
  EXPECT_EQ(n.forwarded, got.count);
  EXPECT_EQ(n.forwarded + n.lost + n.queue_dropped, (uint64_t)c.datagrams);
  EXPECT_EQ(n.lost > 0, c.link.loss > 0);
  EXPECT_EQ(n.queue_dropped > 0, c.link.rate_bps > 0);
}

INSTANTIATE_TEST_SUITE_P(Links, ImpairRelayCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RelayCase> &info) {
                           std::string name = info.param.name;
                           for (char &ch : name)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return name;
                         });

// Without set_endpoints the relay learns each side from the first datagram that reaches the port
// standing for its peer and forwards nothing else; each direction keeps its own delay, and each
// side sees the other at the port it was told.
TEST(ImpairRelay, LearnsEndpointsAndKeepsEachDirectionApart) {
  Endpoint a, b;
  ImpairRelay relay("127.0.0.1", link_of(30, 0, 0, 0, 0), link_of(5, 0, 0, 0, 0), kSeed);
  ASSERT_TRUE(relay.ok());
  std::vector<uint8_t> d;
  uint16_t from_port = 0;

  b.send_to(relay.port_a(), stamped_datagram(0, 20));  // A not known yet: nowhere to go
  EXPECT_FALSE(a.receive(&d, &from_port, 200));
  EXPECT_EQ(relay.counters(ImpairRelay::kBToA).unroutable, 1u);

  a.send_to(relay.port_b(), stamped_datagram(1, 20));
  ASSERT_TRUE(b.receive(&d, &from_port, 1000));
  EXPECT_EQ(from_port, relay.port_a());
  int64_t sent_us;
  memcpy(&sent_us, d.data() + 4, 8);
  EXPECT_GE(monotonic_now_us() - sent_us, 30000);

  b.send_to(relay.port_a(), stamped_datagram(2, 20));
  ASSERT_TRUE(a.receive(&d, &from_port, 1000));
  EXPECT_EQ(from_port, relay.port_b());
  memcpy(&sent_us, d.data() + 4, 8);
  int64_t trip_us = monotonic_now_us() - sent_us;
  EXPECT_GE(trip_us, 5000);
  EXPECT_LT(trip_us, 30000) << "B to A has its own, shorter delay";
  EXPECT_EQ(relay.counters(ImpairRelay::kAToB).forwarded, 1u);
  EXPECT_EQ(relay.counters(ImpairRelay::kBToA).forwarded, 1u);

  // Another address of A's side (ICE tries every local candidate) does not get through.
  Endpoint other;
  other.send_to(relay.port_b(), stamped_datagram(3, 20));
  EXPECT_FALSE(b.receive(&d, &from_port, 200));
  EXPECT_EQ(relay.counters(ImpairRelay::kAToB).unroutable, 1u);
}

}  // namespace
