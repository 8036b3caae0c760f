// The TCP connector: sequential connects, address races, resolver hook, no leaked sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_internal.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/black_hole.h"
#include "tests/support/log_capture.h"

using httptest::Peer;
using httptest::ScopedHosts;
using httptest::TestServer;

namespace {

std::string peer_of(SA_socket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

void hold_open(Peer &peer, int) { peer.wait_close(5000); }

bool wait_accepted(const TestServer &s, int n) {
  for (int i = 0; i < 200 && s.accepted() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return s.accepted() >= n;
}

using Connector = int (*)(const char *, unsigned, int, SA_socket *);

TEST(TcpConnector, RefusedAddressBeforeAnAcceptingOne) {
  TestServer server(hold_open);  // listens on 127.0.0.1 only: 127.0.0.2 refuses
  ScopedHosts hosts({{"pair.test", {"127.0.0.2", "127.0.0.1"}}});
  const std::string expect = "127.0.0.1:" + std::to_string(server.port());
  for (Connector connect : {TcpConnect, TcpConnectS, TcpConnectS2}) {
    SA_socket s = SA_INVALID_SOCKET;
    ASSERT_EQ(connect("pair.test", server.port(), 2000, &s), 0);
    EXPECT_EQ(peer_of(s), expect);
    // Connected sockets are blocking with the six-second I/O limits.
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 6);
    SA_closesocket(s);
  }
  // Every address refusing: the refusal is reported as such.
  ScopedHosts refusing({{"none.test", {"127.0.0.2", "127.0.0.3"}}});
  SA_socket s = SA_INVALID_SOCKET;
  LogCapture log;
  EXPECT_EQ(TcpConnect("none.test", server.port(), 2000, &s), HTTP_E_SERVER_DOWN);
  EXPECT_TRUE(log.contains("TcpConnect Connect to none.test(127.0.0.3): -11, EINPROGRESS=")) << log.text();
  EXPECT_EQ(TcpConnectS("none.test", server.port(), 2000, &s), HTTP_E_SERVER_DOWN);
}

TEST(TcpConnector, RacesOnlyTheFirstSixAddresses) {
  TestServer server(hold_open);
  const int before = httptest::OpenFdCount();
  SA_socket s = SA_INVALID_SOCKET;
  const char *seventh_accepts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                   "127.0.0.6", "127.0.0.7", "127.0.0.1"};
  EXPECT_EQ(TcpConnectM(seventh_accepts, 7, server.port(), 1000, &s), HTTP_E_SERVER_DOWN);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.accepted(), 0);

  const char *sixth_accepts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                 "127.0.0.6", "127.0.0.1", "127.0.0.1"};
  EXPECT_EQ(TcpConnectM(sixth_accepts, 7, server.port(), 1000, &s), 5);
  EXPECT_EQ(peer_of(s), "127.0.0.1:" + std::to_string(server.port()));
  SA_closesocket(s);

  // Several ready together: the lowest index wins and the others are closed.
  const char *all_accept[] = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  EXPECT_EQ(TcpConnectM(all_accept, 3, server.port(), 1000, &s), 0);
  SA_closesocket(s);
  // Once the server has seen every client side close, nothing of the race is left open.
  EXPECT_TRUE(httptest::WaitForFdCount(before, 2000));
  EXPECT_EQ(TcpConnectMIp(nullptr, 0, htons(server.port()), 50, &s), HTTP_E_TIMEOUT);
}

TEST(TcpConnector, DoubledRaceUsesTwoAttemptsForOneAddress) {
  TestServer server(hold_open);
  ScopedHosts hosts({{"one.test", {"127.0.0.1"}}});
  SA_socket s = SA_INVALID_SOCKET;
  ASSERT_EQ(TcpConnectS2("one.test", server.port(), 2000, &s), 0);
  EXPECT_TRUE(wait_accepted(server, 2));  // two parallel attempts reached the server
  EXPECT_EQ(server.accepted(), 2);
  SA_closesocket(s);
  ASSERT_EQ(TcpConnectS2("127.0.0.1", server.port(), 2000, &s), 0);  // a literal is doubled too
  EXPECT_TRUE(wait_accepted(server, 4));
  EXPECT_EQ(hosts.lookups(), 1);  // literals are never resolved
  SA_closesocket(s);
}

TEST(TcpConnector, TimedOutConnectsLeaveNoSocketOpen) {
  TestServer stuck(nullptr, nullptr, "127.0.0.1", 0);
  std::vector<int> fillers = fill_backlog(stuck.port());
  const int before = httptest::OpenFdCount();
  SA_socket s = SA_INVALID_SOCKET;
  const char *three[] = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TcpConnectM(three, 3, stuck.port(), 300, &s), HTTP_E_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  EXPECT_EQ(httptest::OpenFdCount(), before);
  EXPECT_EQ(TcpConnect("127.0.0.1", stuck.port(), 300, &s), HTTP_E_TIMEOUT);
  EXPECT_EQ(TcpConnectS2("127.0.0.1", stuck.port(), 300, &s), HTTP_E_TIMEOUT);
  EXPECT_EQ(httptest::OpenFdCount(), before);
  for (int fd : fillers) close(fd);
}

// One limit per connect: a failed address, a slow lookup or a second address never earn the
// others a fresh full wait.
TEST(TcpConnector, OneLimitCoversLookupAndEveryAddress) {
  TestServer stuck(nullptr, nullptr, "127.0.0.1", 0);
  std::vector<int> fillers = fill_backlog(stuck.port());
  const int before = httptest::OpenFdCount();
  ScopedHosts hosts({{"fails-and-hangs.test", {"127.0.0.2", "127.0.0.1"}},
                     {"hangs-twice.test", {"127.0.0.1", "127.0.0.1"}}},
                    700);
  struct {
    const char *name;
    Connector connect;
    const char *host;
  } cases[] = {
      {"race, refused next to silent", TcpConnectS, "fails-and-hangs.test"},
      {"doubled race", TcpConnectS2, "fails-and-hangs.test"},
      {"one address after another", TcpConnect, "hangs-twice.test"},
  };
  for (auto &c : cases) {
    SA_socket s = SA_INVALID_SOCKET;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.connect(c.host, stuck.port(), 1000, &s), HTTP_E_TIMEOUT) << c.name;
    // The lookup takes 700 ms of the 1000; a fresh limit after it would end at 1700 ms.
    EXPECT_LT(httptest::ElapsedMs(t0), 1400) << c.name;
    EXPECT_EQ(httptest::OpenFdCount(), before) << c.name;
  }
  const char *refused_and_silent[] = {"127.0.0.2", "127.0.0.1"};
  SA_socket s = SA_INVALID_SOCKET;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(TcpConnectM(refused_and_silent, 2, stuck.port(), 500, &s), HTTP_E_TIMEOUT);
  EXPECT_LT(httptest::ElapsedMs(t0), 750);
  for (int fd : fillers) close(fd);
}

// A listener on ip:port whose full queue drops new SYNs, closed after close_after_ms: a connect
// started before the close fails only when its SYN is sent again (about 1 s in), with a refusal.
class LateRefusal {
 public:
  LateRefusal(const char *ip, uint16_t port, int close_after_ms) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    bound_ = bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(listen_fd_, 0) == 0;
    if (bound_) fillers_ = fill_backlog(port, ip);
    closer_ = std::thread([this, close_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(close_after_ms));
      close(listen_fd_);
    });
  }
  ~LateRefusal() {
    closer_.join();
    for (int fd : fillers_) close(fd);
  }
  bool ready() const { return bound_; }

 private:
  int listen_fd_ = -1;
  bool bound_ = false;
  std::vector<int> fillers_;
  std::thread closer_;
};

// A race keeps one limit although an attempt fails late: after the failure the others wait only
// for what is left. The lone attempt shows that the failure really comes late, as a refusal.
TEST(TcpConnector, RaceAfterALateFailureWaitsOnlyWhatIsLeft) {
  TestServer stuck(nullptr, nullptr, "127.0.0.1", 0);
  std::vector<int> fillers = fill_backlog(stuck.port());
  const int before = httptest::OpenFdCount();
  struct {
    const char *name;
    std::vector<const char *> ips;
    int limit_ms;
    int expected;
    int max_ms;
  } cases[] = {
      // Refused at the SYN's second sending, well inside the limit.
      {"late refusal alone", {"127.0.0.2"}, 3000, HTTP_E_SERVER_DOWN, 2500},
      // Refused at about 1000 ms next to a silent address: the call ends at 1500 ms, a fresh
      // full wait after the refusal would end at about 2500 ms.
      {"late refusal next to silence", {"127.0.0.2", "127.0.0.1"}, 1500, HTTP_E_TIMEOUT, 2200},
  };
  for (auto &c : cases) {
    SA_socket s = SA_INVALID_SOCKET;
    int rc = 0;
    int took = 0;
    {
      LateRefusal late("127.0.0.2", stuck.port(), 200);
      ASSERT_TRUE(late.ready()) << c.name;
      auto t0 = std::chrono::steady_clock::now();
      rc = TcpConnectM(c.ips.data(), static_cast<int>(c.ips.size()), stuck.port(), c.limit_ms, &s);
      took = httptest::ElapsedMs(t0);
    }
    EXPECT_EQ(rc, c.expected) << c.name;
    EXPECT_LT(took, c.max_ms) << c.name;
    EXPECT_EQ(httptest::OpenFdCount(), before) << c.name;
  }
  for (int fd : fillers) close(fd);
}

TEST(TcpConnector, ResolverHookFailuresAndSlowLookups) {
  TestServer server(hold_open);
  {
    ScopedHosts hosts({{"known.test", {"127.0.0.1"}}});
    SA_socket s = SA_INVALID_SOCKET;
    for (Connector connect : {TcpConnect, TcpConnectS, TcpConnectS2})
      EXPECT_EQ(connect("unknown.test", server.port(), 500, &s), HTTP_E_RESOLVE);
    EXPECT_EQ(TcpConnect("known.test", 0, 500, &s), HTTP_E_CONNECT);  // no such port
  }
  ScopedHosts slow({{"slow.test", {"127.0.0.1"}}}, 300);
  LogCapture log;
  const char *names[] = {"TcpConnect", "TcpConnectS", "TcpConnectS2"};
  Connector connectors[] = {TcpConnect, TcpConnectS, TcpConnectS2};
  for (int i = 0; i < 3; ++i) {
    SA_socket s = SA_INVALID_SOCKET;
    ASSERT_EQ(connectors[i]("slow.test", server.port(), 2000, &s), 0);
    SA_closesocket(s);
    EXPECT_TRUE(log.contains(std::string("[luRTC] ") + names[i] + " Resolve slow.test took ")) << log.text();
  }
}

TEST(TcpConnector, ConnectorSelection) {
  http_set_connector(1);
  EXPECT_EQ(_tcp_connector, &TcpConnectS);
  http_set_connector(7);
  EXPECT_EQ(_tcp_connector, &TcpConnectS);
  http_set_connector(2);
  EXPECT_EQ(_tcp_connector, &TcpConnectS2);
  http_set_connector(0);
  EXPECT_EQ(_tcp_connector, &TcpConnect);
  // The real resolver answers for the loopback name without any hook.
  uint32_t addrs[6];
  int port = 0;
  ASSERT_GE(normal_resolver("localhost:8123", addrs, 6, &port), 1);
  EXPECT_EQ(port, 8123);
  EXPECT_EQ(addrs[0] & 0xff, 127u);
}

}  // namespace
