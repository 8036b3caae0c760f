// The TURN client against a real coturn on 127.0.0.1 (over UDP and over TCP) with a plain UDP
// socket of the test as the peer, and against a silent server socket for its retransmission
// timers. Runs in a network namespace of its own (run_in_netns.sh).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/webrtc/we_turn_client.h"
#include "platform/net_udp.h"
#include "tests/support/child_reap.h"

namespace {

constexpr uint16_t kTurnPort = 3478;

sockaddr_in to_sockaddr(const NetAddr &a) {
  sockaddr_in s;
  memset(&s, 0, sizeof s);
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  memcpy(&s.sin_addr, a.bytes, 4);
  return s;
}

NetAddr from_sockaddr(const sockaddr_in &s) {
  NetAddr a{};
  a.family = 4;
  memcpy(a.bytes, &s.sin_addr, 4);
  a.port = ntohs(s.sin_port);
  return a;
}

NetAddr local_of(int fd) {
  sockaddr_in s;
  socklen_t length = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr *>(&s), &length);
  return from_sockaddr(s);
}

int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in s = to_sockaddr(net_addr_v4(127, 0, 0, 1, 0));
  if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// coturn on 127.0.0.1 with the long-term credential u:p in realm r, plus any extra options.
class Coturn {
 public:
  explicit Coturn(std::vector<std::string> extra = {}) {
    pidfile_ = "/tmp/engine-turn-test-" + std::to_string(getpid()) + ".pid";
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<std::string> args = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                       "--listening-port=" + std::to_string(kTurnPort), "--lt-cred-mech",
                                       "--user=u:p", "--realm=r", "--no-tls", "--no-dtls", "--no-cli",
                                       "--allow-loopback-peers", "--no-stdout-log", "--log-file=/dev/null",
                                       "--pidfile=" + pidfile_};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char *> argv;
      for (std::string &arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stderr);  // its start-up notes about protocols it cannot open
      execvp("turnserver", argv.data());
      _exit(127);
    }
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      reap_child(pid_);
    }
    unlink(pidfile_.c_str());
  }
  // true once it accepts TCP connections (its UDP listener is up by then too).
  bool wait_ready() {
    for (int waited = 0; waited < 10000; waited += 100) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in s = to_sockaddr(server());
      const bool up = connect(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0;
      close(fd);
      if (up) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  static NetAddr server() { return net_addr_v4(127, 0, 0, 1, kTurnPort); }

 private:
  pid_t pid_ = -1;
  std::string pidfile_;
};

// One TURN client on a real socket to the server, and a peer socket, driven by poll. Time is the
// steady clock plus an offset the test may move forward to bring refreshes due.
class Harness {
 public:
  Harness(TurnTransport transport, const std::string &password, NetAddr server = Coturn::server()) {
    TurnClientConfig config;
    config.server = server;
    config.transport = transport;
    config.username = "u";
    config.password = password;
    TurnClientCallbacks callbacks;
    callbacks.send = [this](const uint8_t *data, size_t size) { send_to_server(data, size); };
    callbacks.on_allocated = [this](const NetAddr &, const NetAddr &) { allocated = true; };
    callbacks.on_failed = [this](const std::string &reason) { failure = reason; };
    callbacks.on_peer_data = [this](const NetAddr &from, const uint8_t *data, size_t size) {
      received.push_back({from, std::string(reinterpret_cast<const char *>(data), size)});
    };
    config_ = config;
    callbacks_ = callbacks;
    client_.reset(new TurnClient(config, callbacks));
    server_ = server;
    tcp_ = transport == TurnTransport::kTcp;
    if (tcp_) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in s = to_sockaddr(server);
      connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0;
    } else {
      fd_ = udp_socket();
      connected_ = fd_ >= 0;
    }
    peer_fd_ = udp_socket();
  }
  ~Harness() {
    client_.reset();
    close(fd_);
    close(peer_fd_);
  }

  uint64_t now() const {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
           offset_ms;
  }

  // Polls the client's socket and the peer's until done() holds or timeout_ms passed.
  bool run_until(const std::function<bool()> &done, int timeout_ms = 5000) {
    const uint64_t until = now() + static_cast<uint64_t>(timeout_ms);
    while (!done()) {
      const uint64_t t = now();
      if (t >= until) return false;
      client_->tick(t);
      const uint64_t deadline = std::min<uint64_t>(client_->next_deadline(), until);
      const int wait = static_cast<int>(std::min<uint64_t>(deadline > t ? deadline - t : 0, 50));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {peer_fd_, POLLIN, 0}};
      if (poll(fds, 2, wait) <= 0) continue;
      if (fds[0].revents) read_server();
      if (fds[1].revents) read_peer();
    }
    return true;
  }

  // The peer sends to address (the relayed one) from its own socket.
  void peer_send(const NetAddr &to, const std::string &text) {
    sockaddr_in s = to_sockaddr(to);
    sendto(peer_fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&s), sizeof s);
  }
  bool client_send(const std::string &text) {
    return client_->send_to_peer(peer(), reinterpret_cast<const uint8_t *>(text.data()), text.size(), now());
  }
  NetAddr peer() const { return local_of(peer_fd_); }
  NetAddr client_local() const { return local_of(fd_); }
  TurnClient &client() { return *client_; }
  bool connected() const { return connected_; }
  // Bytes readable on the client's socket within ms (used after close: nothing must come).
  // Whether the server ends the TCP connection (closed or reset) within ms; bytes before the end
  // are dropped.
  bool server_closed_stream(int ms) {
    pollfd fd = {fd_, POLLIN, 0};
    uint8_t buffer[2048];
    while (poll(&fd, 1, ms) > 0) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
    return false;
  }
  // A new client on the same socket (the same 5-tuple at the server).
  void replace_client() {
    allocated = false;
    failure.clear();
    client_.reset(new TurnClient(config_, callbacks_));
  }

  struct PeerData {
    NetAddr from;
    std::string text;
  };
  bool allocated = false;
  std::string failure;
  std::vector<PeerData> received;       // at the client, from peers through the relay
  std::vector<PeerData> peer_received;  // at the peer socket
  uint64_t offset_ms = 0;

 private:
  void send_to_server(const uint8_t *data, size_t size) {
    if (tcp_) {
      for (size_t sent = 0; sent < size;) {
        const ssize_t n = send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      return;
    }
    sockaddr_in s = to_sockaddr(server_);
    sendto(fd_, data, size, 0, reinterpret_cast<sockaddr *>(&s), sizeof s);
  }
  // Over TCP the bytes go to the client in 3-byte pieces, so that every message and ChannelData
  // header arrives split.
  void read_server() {
    uint8_t buffer[70000];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    const size_t piece = tcp_ ? 3 : static_cast<size_t>(n);
    for (size_t at = 0; at < static_cast<size_t>(n); at += piece)
      client_->receive(buffer + at, std::min(piece, static_cast<size_t>(n) - at), now());
  }
  void read_peer() {
    char buffer[2048];
    sockaddr_in from;
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(peer_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n >= 0) peer_received.push_back({from_sockaddr(from), std::string(buffer, static_cast<size_t>(n))});
  }

  TurnClientConfig config_;
  TurnClientCallbacks callbacks_;
  std::unique_ptr<TurnClient> client_;
  NetAddr server_{};
  bool tcp_ = false;
  bool connected_ = false;
  int fd_ = -1;
  int peer_fd_ = -1;
};

bool has_text(const std::vector<Harness::PeerData> &list, const std::string &text, const NetAddr &from) {
  for (const auto &entry : list)
    if (entry.text == text && entry.from == from) return true;
  return false;
}

class TurnRelay : public ::testing::TestWithParam<TurnTransport> {};

// One allocation's whole life: data both ways by Send indication / Data, then by ChannelData,
// the refreshes (time moved forward past each), and the deletion.
TEST_P(TurnRelay, AllocatesRelaysRefreshesAndCloses) {
  Coturn turn;
  ASSERT_TRUE(turn.wait_ready()) << "turnserver did not start";
  Harness h(GetParam(), "p");
  ASSERT_TRUE(h.connected());
  TurnClient &c = h.client();
  c.start(h.now());
  ASSERT_TRUE(h.run_until([&] { return h.allocated || !h.failure.empty(); })) << "no answer";
  ASSERT_TRUE(h.allocated) << h.failure;
  const NetAddr relayed = c.relayed_address();
  EXPECT_EQ(net_addr_host_text(relayed), "127.0.0.1");
  EXPECT_NE(relayed.port, 0);
  EXPECT_TRUE(c.mapped_address() == h.client_local()) << net_addr_to_text(c.mapped_address());
  EXPECT_GT(c.granted_lifetime_s(), 60u);

  // The first datagram waits for the permission, then goes as a Send indication.
  ASSERT_TRUE(h.client_send("to peer 1"));
  ASSERT_TRUE(h.run_until([&] { return has_text(h.peer_received, "to peer 1", relayed); }));
  EXPECT_GE(c.counters().send_indications, 1u);
  h.peer_send(relayed, "to client 1");
  ASSERT_TRUE(h.run_until([&] { return has_text(h.received, "to client 1", h.peer()); }));

  // Once the channel is bound, both directions use it.
  ASSERT_TRUE(h.run_until([&] { return c.counters().channel_binds >= 1; }));
  const uint32_t indications = c.counters().send_indications;
  ASSERT_TRUE(h.client_send("to peer 2"));
  ASSERT_TRUE(h.run_until([&] { return has_text(h.peer_received, "to peer 2", relayed); }));
  EXPECT_EQ(c.counters().send_indications, indications);
  EXPECT_GE(c.counters().channel_data_sent, 1u);
  h.peer_send(relayed, "to client 2");
  ASSERT_TRUE(h.run_until([&] { return has_text(h.received, "to client 2", h.peer()); }));

  // Past the refresh time of the allocation, the permission and the channel.
  h.offset_ms += (c.granted_lifetime_s() - 59) * 1000ull;
  ASSERT_TRUE(h.run_until([&] {
    return c.counters().refreshes >= 1 && c.counters().permissions >= 2 && c.counters().channel_binds >= 2;
  })) << "refreshes " << c.counters().refreshes << " permissions " << c.counters().permissions << " binds "
      << c.counters().channel_binds;
  EXPECT_EQ(c.state(), TurnState::kAllocated);
  ASSERT_TRUE(h.client_send("to peer 3"));
  ASSERT_TRUE(h.run_until([&] { return has_text(h.peer_received, "to peer 3", relayed); }));
  h.peer_send(relayed, "to client 3");
  ASSERT_TRUE(h.run_until([&] { return has_text(h.received, "to client 3", h.peer()); }));

  // Deleted: the server answers the zero-lifetime Refresh. Over TCP it then closes the connection;
  // over UDP it soon accepts a new allocation from the same 5-tuple (coturn drops a deleted
  // allocation on its next timer round; while the old one lives, for its 600 s, it refuses with 437).
  c.close(h.now());
  ASSERT_TRUE(h.run_until([&] { return c.state() == TurnState::kClosed; }));
  EXPECT_TRUE(h.failure.empty()) << h.failure;
  if (GetParam() == TurnTransport::kTcp) {
    EXPECT_TRUE(h.server_closed_stream(5000));
    return;
  }
  bool allocated_again = false;
  for (int attempt = 0; attempt < 10 && !allocated_again; ++attempt) {
    if (attempt) usleep(500 * 1000);
    h.replace_client();
    h.client().start(h.now());
    ASSERT_TRUE(h.run_until([&] { return h.allocated || !h.failure.empty(); }));
    allocated_again = h.allocated;
  }
  EXPECT_TRUE(allocated_again) << h.failure;
}

// A peer announced ahead of data gets its permission and channel first: its data goes straight
// as ChannelData.
TEST_P(TurnRelay, AddedPeerIsBoundBeforeData) {
  Coturn turn;
  ASSERT_TRUE(turn.wait_ready()) << "turnserver did not start";
  Harness h(GetParam(), "p");
  ASSERT_TRUE(h.connected());
  TurnClient &c = h.client();
  c.start(h.now());
  ASSERT_TRUE(h.run_until([&] { return h.allocated || !h.failure.empty(); }));
  ASSERT_TRUE(h.allocated) << h.failure;
  c.add_peer(h.peer(), h.now());
  ASSERT_TRUE(h.run_until([&] { return c.counters().permissions == 1 && c.counters().channel_binds == 1; }));
  ASSERT_TRUE(h.client_send("bound first"));
  ASSERT_TRUE(h.run_until([&] { return has_text(h.peer_received, "bound first", c.relayed_address()); }));
  EXPECT_EQ(c.counters().send_indications, 0u);
  EXPECT_EQ(c.counters().channel_data_sent, 1u);
}

// Datagrams sent before the permission exists wait for it, at most 8 of them, and then go in order.
TEST_P(TurnRelay, EarlyDatagramsWaitInABoundedQueue) {
  Coturn turn;
  ASSERT_TRUE(turn.wait_ready()) << "turnserver did not start";
  Harness h(GetParam(), "p");
  ASSERT_TRUE(h.connected());
  TurnClient &c = h.client();
  c.start(h.now());
  ASSERT_TRUE(h.run_until([&] { return h.allocated || !h.failure.empty(); }));
  ASSERT_TRUE(h.allocated) << h.failure;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(h.client_send("early " + std::to_string(i))) << i;
  EXPECT_FALSE(h.client_send("one too many"));
  ASSERT_TRUE(h.run_until([&] { return h.peer_received.size() == 8; }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h.peer_received[static_cast<size_t>(i)].text, "early " + std::to_string(i));
}

TEST_P(TurnRelay, WrongPasswordFailsWithTheReason) {
  Coturn turn;
  ASSERT_TRUE(turn.wait_ready()) << "turnserver did not start";
  Harness h(GetParam(), "not-p");
  ASSERT_TRUE(h.connected());
  h.client().start(h.now());
  ASSERT_TRUE(h.run_until([&] { return !h.failure.empty() || h.allocated; }));
  EXPECT_FALSE(h.allocated);
  EXPECT_EQ(h.client().state(), TurnState::kFailed);
  EXPECT_NE(h.failure.find("TURN authentication failed (401"), std::string::npos) << h.failure;
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnRelay, ::testing::Values(TurnTransport::kUdp, TurnTransport::kTcp),
                         [](const ::testing::TestParamInfo<TurnTransport> &info) {
                           return info.param == TurnTransport::kUdp ? "Udp" : "Tcp";
                         });

// coturn with one-second nonces: a request after the nonce went stale gets 438 and is sent again
// with the new nonce.
TEST(TurnClientNonce, StaleNonceIsRetried) {
  Coturn turn({"--stale-nonce=1"});
  ASSERT_TRUE(turn.wait_ready()) << "turnserver did not start";
  Harness h(TurnTransport::kUdp, "p");
  h.client().start(h.now());
  ASSERT_TRUE(h.run_until([&] { return h.allocated || !h.failure.empty(); }));
  ASSERT_TRUE(h.allocated) << h.failure;
  usleep(2100 * 1000);
  const NetAddr relayed = h.client().relayed_address();
  ASSERT_TRUE(h.client_send("after a stale nonce"));
  ASSERT_TRUE(h.run_until([&] { return has_text(h.peer_received, "after a stale nonce", relayed); }));
  EXPECT_GE(h.client().counters().stale_nonces, 1u);
  EXPECT_TRUE(h.failure.empty()) << h.failure;
}

// A server that never answers: Allocate goes at 0, 0.5, 1.5, 3.5 and 7.5 s and fails at 15.5 s
// (time driven by the test, datagrams counted on a real socket).
TEST(TurnClientTimers, UnansweredAllocateIsRetransmittedThenFails) {
  const int silent = udp_socket();
  ASSERT_GE(silent, 0);
  Harness h(TurnTransport::kUdp, "p", local_of(silent));
  TurnClient &c = h.client();
  const uint64_t start = 1000000;
  c.start(start);
  const uint64_t sends_at[] = {500, 1500, 3500, 7500};
  for (uint64_t at : sends_at) {
    EXPECT_EQ(c.next_deadline(), start + at);
    c.tick(start + at - 1);
    c.tick(start + at);
  }
  EXPECT_EQ(c.counters().retransmissions, 4u);
  EXPECT_EQ(c.next_deadline(), start + 15500);
  c.tick(start + 15499);
  EXPECT_TRUE(h.failure.empty());
  c.tick(start + 15500);
  EXPECT_EQ(c.state(), TurnState::kFailed);
  EXPECT_NE(h.failure.find("did not answer"), std::string::npos) << h.failure;

  int datagrams = 0;
  uint8_t buffer[2048];
  std::vector<uint8_t> first;
  for (ssize_t n; (n = recv(silent, buffer, sizeof buffer, MSG_DONTWAIT)) > 0; ++datagrams) {
    if (first.empty()) {
      first.assign(buffer, buffer + n);
      continue;
    }
    // Retransmissions are the same request, byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + n), first);
  }
  EXPECT_EQ(datagrams, 5);
  StunMessage m;
  ASSERT_EQ(stun_parse(first.data(), first.size(), &m), StunParse::kOk);
  EXPECT_EQ(m.method, kTurnAllocate);
  uint8_t transport = 0;
  ASSERT_TRUE(stun_read_requested_transport(m, &transport));
  EXPECT_EQ(transport, kTurnTransportUdp);
  close(silent);
}

// A scripted server without sockets: the client's requests are read from its send callback and
// answered with messages built here, and time is whatever the test says.
class ScriptedServer {
 public:
  ScriptedServer() {
    TurnClientConfig config;
    config.server = net_addr_v4(127, 0, 0, 1, kTurnPort);
    config.username = "u";
    config.password = "p";
    TurnClientCallbacks callbacks;
    callbacks.send = [this](const uint8_t *data, size_t size) { sent.emplace_back(data, data + size); };
    callbacks.on_allocated = [this](const NetAddr &, const NetAddr &) { allocated = true; };
    callbacks.on_failed = [this](const std::string &reason) { failure = reason; };
    client.reset(new TurnClient(config, callbacks));
  }
  // The last request the client sent, parsed (the view points into sent.back()).
  StunMessage last_request() {
    StunMessage m;
    EXPECT_FALSE(sent.empty());
    if (!sent.empty()) {
      EXPECT_EQ(stun_parse(sent.back().data(), sent.back().size(), &m), StunParse::kOk);
    }
    return m;
  }
  // An answer to the last request; fill adds attributes, integrity is added when key is not empty.
  void answer(StunClass answer_class, const std::function<void(StunBuilder &)> &fill, const std::string &key,
              uint64_t now_ms) {
    const StunMessage request = last_request();
    uint8_t buffer[512];
    StunBuilder b(buffer, sizeof buffer, answer_class, request.method, request.transaction_id);
    fill(b);
    if (!key.empty()) b.add_integrity(key);
    ASSERT_TRUE(b.ok());
    client->receive(buffer, b.size(), now_ms);
  }
  void challenge(const std::string &nonce, int code, uint64_t now_ms) {
    answer(StunClass::kError, [&](StunBuilder &b) {
      b.add_error_code(code, code == kStunErrorUnauthorized ? "Unauthorized" : "Stale Nonce");
      b.add_text(kStunAttrRealm, "r");
      b.add_text(kStunAttrNonce, nonce);
    }, "", now_ms);
  }
  void grant(uint32_t lifetime_s, const std::string &key, uint64_t now_ms) {
    answer(StunClass::kSuccess, [&](StunBuilder &b) {
      b.add_xor_address(kStunAttrXorRelayedAddress, net_addr_v4(127, 0, 0, 1, 50000));
      b.add_xor_address(kStunAttrXorMappedAddress, net_addr_v4(127, 0, 0, 1, 40000));
      b.add_u32(kStunAttrLifetime, lifetime_s);
    }, key, now_ms);
  }
  std::string nonce_of_last() {
    std::string nonce;
    stun_read_text(last_request(), kStunAttrNonce, &nonce);
    return nonce;
  }

  std::vector<std::vector<uint8_t>> sent;
  std::unique_ptr<TurnClient> client;
  bool allocated = false;
  std::string failure;
  const std::string key = stun_long_term_key("u", "r", "p");
};

// A success that does not carry the long-term key's integrity is not believed.
TEST(TurnClientScripted, SuccessWithoutTheKeysIntegrityIsIgnored) {
  ScriptedServer s;
  s.client->start(0);
  s.challenge("n1", kStunErrorUnauthorized, 10);
  ASSERT_EQ(s.nonce_of_last(), "n1");
  s.grant(600, "", 20);
  s.grant(600, stun_long_term_key("u", "r", "other password"), 30);
  EXPECT_FALSE(s.allocated);
  EXPECT_EQ(s.client->state(), TurnState::kAllocating);
  s.grant(600, s.key, 40);
  EXPECT_TRUE(s.allocated);
  EXPECT_EQ(net_addr_to_text(s.client->relayed_address()), "127.0.0.1:50000");
  EXPECT_EQ(net_addr_to_text(s.client->mapped_address()), "127.0.0.1:40000");
}

// 438 answers are retried with the new nonce, three in a row at most.
TEST(TurnClientScripted, StaleNoncesAreRetriedAFewTimes) {
  ScriptedServer s;
  s.client->start(0);
  s.challenge("n1", kStunErrorUnauthorized, 0);
  s.challenge("n2", kStunErrorStaleNonce, 0);
  EXPECT_EQ(s.nonce_of_last(), "n2");
  s.grant(600, s.key, 0);
  ASSERT_TRUE(s.allocated);
  EXPECT_EQ(s.client->counters().stale_nonces, 1u);

  ScriptedServer stubborn;
  stubborn.client->start(0);
  stubborn.challenge("n1", kStunErrorUnauthorized, 0);
  for (const char *nonce : {"n2", "n3", "n4"}) {
    stubborn.challenge(nonce, kStunErrorStaleNonce, 0);
    EXPECT_EQ(stubborn.nonce_of_last(), nonce);
  }
  EXPECT_TRUE(stubborn.failure.empty());
  stubborn.challenge("n5", kStunErrorStaleNonce, 0);
  EXPECT_NE(stubborn.failure.find("438"), std::string::npos) << stubborn.failure;
}

// A short lifetime is refreshed at half of it; an allocation whose refreshes go unanswered fails
// when it expires.
TEST(TurnClientScripted, UnansweredRefreshesLetTheAllocationExpire) {
  ScriptedServer s;
  s.client->start(0);
  s.challenge("n1", kStunErrorUnauthorized, 0);
  s.grant(100, s.key, 1000);
  ASSERT_TRUE(s.allocated);
  EXPECT_EQ(s.client->next_deadline(), 1000u + 50 * 1000);
  const size_t before = s.sent.size();
  s.client->tick(1000 + 50 * 1000);
  ASSERT_EQ(s.sent.size(), before + 1);
  const StunMessage refresh = s.last_request();
  EXPECT_EQ(refresh.method, kTurnRefresh);
  EXPECT_EQ(stun_check_integrity(refresh, s.key), StunCheck::kOk);
  // Refresh retransmissions, and a new Refresh after each one gives up, until the 100 s are over.
  for (uint64_t t = 51000; t < 101000; t += 500) s.client->tick(t);
  EXPECT_TRUE(s.failure.empty()) << s.failure;
  EXPECT_GT(s.client->counters().retransmissions, 4u);
  s.client->tick(101000);
  EXPECT_EQ(s.client->state(), TurnState::kFailed);
  EXPECT_NE(s.failure.find("expired"), std::string::npos) << s.failure;
}

}  // namespace
