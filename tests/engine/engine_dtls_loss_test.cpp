// Two peer connections of our engine whose every datagram passes a small UDP relay on loopback.
// When the relay loses the first DTLS datagram (the client's first flight), the handshake must
// recover by its own retransmission, and that must come well before the one second DTLS libraries
// wait by default (RFC 6347): a lost packet at set-up should cost a fraction of a second, not more
// than one. And no datagram may exceed the link MTU, however large the messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectMs = 15000;
// The libraries' own first retransmission comes after 1000 ms; ours must come far sooner. The bound
// leaves most of that second to a slow or loaded machine.
constexpr int kResendBeforeMs = 700;
constexpr int kMessageMs = 20000;
// What every datagram must fit: the engine's DTLS link MTU, which IPv6's minimum carries.
constexpr size_t kLinkMtu = 1200;

bool is_dtls(const uint8_t *data, ssize_t length) { return length > 0 && data[0] >= 20 && data[0] <= 63; }

int bound_udp_socket(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, (sockaddr *)&address, sizeof address) != 0 ||
      getsockname(fd, (sockaddr *)&address, &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool is_stun_answer(const uint8_t *data, ssize_t length) {
  return length >= 20 && data[0] < 4 && (data[0] & 0x01) != 0;  // class bits: success or error answer
}

// A DTLS handshake record carrying a ClientHello (a first fragment, as any ClientHello starts).
bool is_client_hello(const uint8_t *data, ssize_t length) { return length > 13 && data[0] == 22 && data[13] == 1; }

// Stands between two peers on 127.0.0.1: each peer is told that the other lives at one of the
// relay's two ports. What reaches to_a_ from b goes out of to_b_ to a (so a sees b at to_b_),
// and the reverse. Notes the largest datagram and counts ClientHellos; when told to, loses the
// first DTLS datagram and notes when its sender next sent DTLS, or holds back the STUN answers to
// a for a while (so that b's ICE connects first).
class LossyRelay {
 public:
  explicit LossyRelay(bool lose_first_dtls, int delay_answers_to_a_ms = 0)
      : lose_first_dtls_(lose_first_dtls), delay_answers_to_a_(std::chrono::milliseconds(delay_answers_to_a_ms)) {
    to_a_ = bound_udp_socket(&port_to_a_);
    to_b_ = bound_udp_socket(&port_to_b_);
  }
  ~LossyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (to_a_ >= 0) close(to_a_);
    if (to_b_ >= 0) close(to_b_);
  }
  bool ready() const { return to_a_ >= 0 && to_b_ >= 0; }
  uint16_t port_to_a() const { return port_to_a_; }  // b is told a lives here
  uint16_t port_to_b() const { return port_to_b_; }  // a is told b lives here
  void start(uint16_t a, uint16_t b) {
    a_ = a;
    b_ = b;
    thread_ = std::thread([this] { run(); });
  }
  size_t largest_datagram() {
    std::lock_guard<std::mutex> hold(lock_);
    return largest_;
  }
  int client_hellos() {
    std::lock_guard<std::mutex> hold(lock_);
    return client_hellos_;
  }
  // Milliseconds from the lost datagram to its sender's next DTLS datagram; -1 before both.
  long resend_after_ms() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!lost_ || !resent_) return -1;
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(resent_at_ - lost_at_).count();
  }

 private:
  void run() {
    pollfd fds[2] = {{to_a_, POLLIN, 0}, {to_b_, POLLIN, 0}};
    while (!stop_) {
      release_held();
      if (poll(fds, 2, held_.empty() ? 50 : 1) <= 0) continue;
      if (fds[0].revents & POLLIN) pass(to_a_, b_, to_b_, a_);
      if (fds[1].revents & POLLIN) pass(to_b_, a_, to_a_, b_);
    }
  }
  void send(int out, uint16_t to, const uint8_t *data, size_t n) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(to);
    sendto(out, data, n, 0, (sockaddr *)&target, sizeof target);
  }
  void release_held() {
    while (!held_.empty() && held_.front().due <= Clock::now()) {
      send(to_b_, a_, held_.front().bytes.data(), held_.front().bytes.size());
      held_.pop_front();
    }
  }
  // One datagram from `from` arriving at `in`, sent on out of `out` to `to`.
  void pass(int in, uint16_t from, int out, uint16_t to) {
    uint8_t data[2048];
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ssize_t n = recvfrom(in, data, sizeof data, 0, (sockaddr *)&source, &length);
    if (n <= 0 || ntohs(source.sin_port) != from) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      largest_ = std::max(largest_, (size_t)n);
      client_hellos_ += is_client_hello(data, n) ? 1 : 0;
    }
    if (to == a_ && is_stun_answer(data, n) && delay_answers_to_a_.count() > 0) {
      held_.push_back(Held{Clock::now() + delay_answers_to_a_, std::vector<uint8_t>(data, data + n)});
      return;
    }
    if (is_dtls(data, n) && lose_first_dtls_) {
      std::lock_guard<std::mutex> hold(lock_);
      if (!lost_) {
        lost_ = true;
        lost_from_ = from;
        lost_at_ = Clock::now();
        return;
      }
      if (!resent_ && from == lost_from_) {
        resent_ = true;
        resent_at_ = Clock::now();
      }
    }
    send(out, to, data, (size_t)n);
  }

  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  const bool lose_first_dtls_;
  const std::chrono::milliseconds delay_answers_to_a_;
  std::deque<Held> held_;  // the relay thread's only
  int to_a_ = -1, to_b_ = -1;
  uint16_t port_to_a_ = 0, port_to_b_ = 0;
  uint16_t a_ = 0, b_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;  // leaf: the loss record and largest_ below
  size_t largest_ = 0;
  int client_hellos_ = 0;
  bool lost_ = false, resent_ = false;
  uint16_t lost_from_ = 0;
  Clock::time_point lost_at_, resent_at_;
};

// Points every UDP candidate of sdp at port on 127.0.0.1; the port the candidates had (one
// host candidate on loopback) goes to *original. False when sdp has no UDP candidate.
bool redirect_candidates(std::string *sdp, uint16_t port, uint16_t *original) {
  std::istringstream in(*sdp);
  std::string line, out;
  bool found = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 12, "a=candidate:") == 0) {
      // foundation component transport priority address port typ type ...
      std::istringstream fields(line);
      std::string foundation, component, transport, priority, address, old_port, rest;
      fields >> foundation >> component >> transport >> priority >> address >> old_port;
      std::getline(fields, rest);
      if (transport != "UDP" && transport != "udp") continue;
      *original = (uint16_t)std::stoi(old_port);
      line = foundation + " " + component + " " + transport + " " + priority + " 127.0.0.1 " + std::to_string(port) + rest;
      found = true;
    }
    out += line + "\r\n";
  }
  *sdp = out;
  return found;
}

class EngineDtlsLoss : public EngineTest {
 protected:
  // Negotiates a (offering channel "0") with b through relay and waits for the channel on both.
  void connect_through(LossyRelay *relay, TestPeer *a, TestPeer *b) {
    ASSERT_TRUE(relay->ready());
    ASSERT_EQ(api->webrtc_create_data_channel(a->pc(), "0"), 0);
    std::string offer = a->make_description(true);
    uint16_t a_port = 0, b_port = 0;
    ASSERT_TRUE(redirect_candidates(&offer, relay->port_to_a(), &a_port)) << offer;
    ASSERT_EQ(api->webrtc_set_remote_sdp(b->pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0);
    std::string answer = b->make_description(false);
    ASSERT_TRUE(redirect_candidates(&answer, relay->port_to_b(), &b_port)) << answer;
    relay->start(a_port, b_port);
    ASSERT_EQ(api->webrtc_set_remote_sdp(a->pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);
    ASSERT_EQ(a->wait_channels(1, kConnectMs).size(), 1u) << "no channel on the offerer";
    ASSERT_EQ(b->wait_channels(1, kConnectMs).size(), 1u) << "no channel on the answerer";
  }
};

TEST_F(EngineDtlsLoss, ALostFirstHandshakeFlightIsResentWellWithinASecond) {
  LossyRelay relay(true);
  TestPeer a(api, factory), b(api, factory);
  ASSERT_NO_FATAL_FAILURE(connect_through(&relay, &a, &b));
  const long resend_ms = relay.resend_after_ms();
  printf("first DTLS flight lost; resent after %ld ms\n", resend_ms);
  ASSERT_GE(resend_ms, 0) << "the relay lost no DTLS datagram, or its sender never sent again";
  EXPECT_LT(resend_ms, kResendBeforeMs) << "the lost flight waited for the default one-second timer";
}

// The answerer (the DTLS client here) connects first and sends its ClientHello while the answers
// to the offerer's own checks are held back (30 ms, well inside the 100 ms before a first DTLS
// retransmission): the offerer keeps the ClientHello until its side connects, so the handshake
// needs no retransmission.
TEST_F(EngineDtlsLoss, AClientHelloBeforeOurIceConnectedIsKeptNotResent) {
  LossyRelay relay(false, 30);
  TestPeer a(api, factory), b(api, factory);
  ASSERT_NO_FATAL_FAILURE(connect_through(&relay, &a, &b));
  EXPECT_EQ(relay.client_hellos(), 1);
}

// Messages far above the MTU both ways: SCTP must cut them into packets that fit one DTLS record
// each, and every record must fit one datagram of the link MTU.
TEST_F(EngineDtlsLoss, EveryDatagramFitsTheLinkMtu) {
  LossyRelay relay(false);
  TestPeer a(api, factory), b(api, factory);
  ASSERT_NO_FATAL_FAILURE(connect_through(&relay, &a, &b));
  webrtc_data_channel *at_a = a.wait_channels(1, kConnectMs)[0], *at_b = b.wait_channels(1, kConnectMs)[0];
  const std::string message(256 * 1024, 'x');
  ASSERT_EQ(api->webrtc_dc_send(at_a, message.data(), (int32_t)message.size()), (int)message.size());
  ASSERT_EQ(api->webrtc_dc_send(at_b, message.data(), (int32_t)message.size()), (int)message.size());
  ASSERT_EQ(b.wait_messages(at_b, 1, kMessageMs).size(), 1u);
  ASSERT_EQ(a.wait_messages(at_a, 1, kMessageMs).size(), 1u);
  printf("largest datagram %zu bytes\n", relay.largest_datagram());
  EXPECT_LE(relay.largest_datagram(), kLinkMtu);
  EXPECT_GT(relay.largest_datagram(), kLinkMtu - 100) << "the link was not filled: the check proves nothing";
}

}  // namespace
