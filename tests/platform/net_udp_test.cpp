// The engine's socket layer on real sockets bound to 127.0.0.1: datagrams one by one and in
// batches, readiness over several sockets, the wake-up handle, non-blocking TCP connects, the
// interface list, and the address type's text and comparisons.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "platform/net_interfaces_select.h"
#include "platform/net_udp.h"
#include "tests/support/loopback_pair.h"

namespace {

// A UDP socket on 127.0.0.1 (any port), closed at the end of the test.
struct UdpSocket {
  SA_socket sock = SA_INVALID_SOCKET;
  NetAddr addr{};
  explicit UdpSocket(NetAddr bind_addr = net_addr_v4(127, 0, 0, 1, 0)) {
    // Port 0 lets the system pick a free port, so the address is read back from the socket; after
    // a failed open addr stays zeroed.
    if (net_udp_open(bind_addr, &sock) == 0) net_udp_local_addr(sock, &addr);
  }
  ~UdpSocket() { SA_closesocket(sock); }
  // A copy would close the same socket a second time.
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;
};

// Waits (bounded) until sock is readable.
bool readable(SA_socket sock, int ms = 5000) {
  NetPollEntry e{sock, SA_POLL_READ, 0};
  return net_poll(&e, 1, ms) == 1 && (e.ready & SA_POLL_READ);
}

// A datagram whose bytes tell its index, so that order and completeness can be checked.
std::vector<uint8_t> datagram(size_t index, size_t len) {
  std::vector<uint8_t> d(len);
  // Byte i is (index * 31 + i) mod 256: datagram 2 starts 62, 63, 64. First bytes repeat only
  // after 256 datagrams, so within a smaller batch each index has its own.
  for (size_t i = 0; i < len; i++) d[i] = static_cast<uint8_t>(index * 31 + i);
  return d;
}

// A port is optional and reads back as 0; if given it must be all digits and at most 65535.
// Brackets belong to IPv6 only, and are needed there to attach a port. Scope suffixes and host
// names are refused.
TEST(NetAddrText, RoundTripsAndRefusesBadForms) {
  struct {
    const char *text;
    bool ok;
    const char *back;  // net_addr_to_text of the parsed address
  } cases[] = {
      {"1.2.3.4:5", true, "1.2.3.4:5"},
      {"255.255.255.255:65535", true, "255.255.255.255:65535"},
      {"10.0.0.1", true, "10.0.0.1:0"},
      {"[::1]:5", true, "[::1]:5"},
      {"[2001:db8::1]:443", true, "[2001:db8::1]:443"},
      {"::1", true, "[::1]:0"},
      {"[::1]", true, "[::1]:0"},
      {"fe80::1:2", true, "[fe80::1:2]:0"},  // unbracketed: all of it is the address
      {"", false, nullptr},
      {"1.2.3", false, nullptr},
      {"1.2.3.4:", false, nullptr},
      {"1.2.3.4:65536", false, nullptr},
      {"1.2.3.4:5x", false, nullptr},
      {"1.2.3.4:-5", false, nullptr},
      {"1.2.3.256:5", false, nullptr},
      {"[::1", false, nullptr},
      {"[::1]5", false, nullptr},
      {"[::1]:", false, nullptr},
      {"[1.2.3.4]:5", false, nullptr},
      {"[]:5", false, nullptr},
      {"fe80::1%eth0", false, nullptr},
      {"host.example:80", false, nullptr},
      {"[::1]:123456", false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // A recognisable start value, so that a refused text that still wrote part of the address
    // would show.
    NetAddr a = net_addr_v4(9, 9, 9, 9, 9);
    const NetAddr before = a;
    ASSERT_EQ(net_addr_from_text(c.text, &a), c.ok);
    if (!c.ok) {
      EXPECT_EQ(a, before);  // untouched
      continue;
    }
    EXPECT_EQ(net_addr_to_text(a), c.back);
    NetAddr again{};
    ASSERT_TRUE(net_addr_from_text(net_addr_to_text(a).c_str(), &again));
    EXPECT_EQ(again, a);
  }
  EXPECT_FALSE(net_addr_from_text(nullptr, nullptr));
  EXPECT_EQ(net_addr_to_text(NetAddr{}), "");
  EXPECT_EQ(net_addr_host_text(net_addr_v4(127, 0, 0, 1, 80)), "127.0.0.1");
}

TEST(NetAddrValue, ComparesAndClassifies) {
  // The two IPv4 addresses differ only in port: equality and order take the port into account,
  // net_addr_same_host ignores it.
  NetAddr v4a = net_addr_v4(10, 0, 0, 1, 5), v4b = net_addr_v4(10, 0, 0, 1, 6), v6{};
  ASSERT_TRUE(net_addr_from_text("[::1]:5", &v6));
  EXPECT_NE(v4a, v4b);
  EXPECT_TRUE(v4a < v4b);
  EXPECT_FALSE(v4b < v4a);
  EXPECT_TRUE(net_addr_same_host(v4a, v4b));
  EXPECT_FALSE(net_addr_same_host(v4a, v6));
  EXPECT_TRUE(v4a < v6);  // ordered by family first

  struct {
    const char *text;
    bool loopback, link_local, any;
  } cases[] = {
      {"127.0.0.1", true, false, false},   {"127.255.0.9", true, false, false},
      {"::1", true, false, false},         {"169.254.3.4", false, true, false},
      {"fe80::1", false, true, false},     {"febf::1", false, true, false},
      {"fec0::1", false, false, false},    {"0.0.0.0", false, false, true},
      {"::", false, false, true},          {"192.168.1.1", false, false, false},
      {"::ffff:127.0.0.1", false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    NetAddr a{};
    ASSERT_TRUE(net_addr_from_text(c.text, &a));
    EXPECT_EQ(net_addr_is_loopback(a), c.loopback);
    EXPECT_EQ(net_addr_is_link_local(a), c.link_local);
    EXPECT_EQ(net_addr_is_any(a), c.any);
  }
  EXPECT_TRUE(net_addr_is_any(net_addr_any(6, 0)));
}

TEST(NetAddrValue, SocketAddressRoundTrip) {
  const char *texts[] = {"192.0.2.7:3478", "[2001:db8::5]:5349"};
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    NetAddr a{}, back{};
    ASSERT_TRUE(net_addr_from_text(text, &a));
    sockaddr_storage ss;
    unsigned len = net_addr_to_sockaddr(a, &ss, sizeof ss);
    ASSERT_GT(len, 0u);
    ASSERT_TRUE(net_addr_from_sockaddr(&ss, &back));
    EXPECT_EQ(back, a);
    EXPECT_EQ(net_addr_to_sockaddr(a, &ss, 8), 0u);  // too small
  }
  sockaddr_storage ss;
  EXPECT_EQ(net_addr_to_sockaddr(NetAddr{}, &ss, sizeof ss), 0u);
}

TEST(NetUdp, SendsAndReceivesWithSourceAndReportsWouldBlock) {
  UdpSocket a, b;
  ASSERT_NE(a.sock, SA_INVALID_SOCKET);
  ASSERT_NE(b.sock, SA_INVALID_SOCKET);
  EXPECT_EQ(a.addr.family, 4);
  EXPECT_NE(a.addr.port, 0);
  EXPECT_EQ(net_udp_set_buffers(b.sock, 256 * 1024, 256 * 1024), 0);

  uint8_t buf[64];
  NetAddr from{};
  // The socket does not block: with nothing queued the call returns at once. Errors come back as
  // negated codes, which keeps them apart from byte counts.
  EXPECT_EQ(net_udp_recv_from(b.sock, buf, sizeof buf, &from), -SA_EWOULDBLOCK);

  ASSERT_EQ(net_udp_send_to(a.sock, "hello", 5, b.addr), 5);
  ASSERT_TRUE(readable(b.sock));
  ASSERT_EQ(net_udp_recv_from(b.sock, buf, sizeof buf, &from), 5);
  EXPECT_EQ(memcmp(buf, "hello", 5), 0);
  EXPECT_EQ(from, a.addr);
  EXPECT_EQ(net_udp_recv_from(b.sock, buf, sizeof buf, &from), -SA_EWOULDBLOCK);
}

TEST(NetUdp, Ipv6Loopback) {
  NetAddr loop6{};
  ASSERT_TRUE(net_addr_from_text("[::1]:0", &loop6));
  UdpSocket a(loop6), b(loop6);
  // Only the first socket decides about skipping: once one IPv6 socket opens, a failure of the
  // second is a real one.
  if (a.sock == SA_INVALID_SOCKET) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_NE(b.sock, SA_INVALID_SOCKET);
  EXPECT_EQ(a.addr.family, 6);
  ASSERT_EQ(net_udp_send_to(a.sock, "v6", 2, b.addr), 2);
  ASSERT_TRUE(readable(b.sock));
  uint8_t buf[8];
  NetAddr from{};
  ASSERT_EQ(net_udp_recv_from(b.sock, buf, sizeof buf, &from), 2);
  EXPECT_EQ(from, a.addr);
  // An IPv6 socket does not take IPv4 destinations.
  EXPECT_LT(net_udp_send_to(a.sock, "x", 1, net_addr_v4(127, 0, 0, 1, b.addr.port)), 0);
}

// Runs of equal sizes (sent segmented where the system can), runs longer than one segmented
// send takes, shorter datagrams ending runs, single ones and a large one: all arrive, in order.
TEST(NetUdp, BatchSendOfMixedSizesArrivesCompleteAndInOrder) {
  UdpSocket a, b;
  ASSERT_NE(b.sock, SA_INVALID_SOCKET);
  // Nothing is read until the whole batch is sent, 84 datagrams with 83801 bytes in all, so the
  // receiving socket needs room for them or some could be dropped.
  net_udp_set_buffers(b.sock, 1 << 20, 0);
  std::vector<size_t> sizes;
  for (int i = 0; i < 5; i++) sizes.push_back(1200);
  // In a segmented send only the last datagram may be shorter, so 700 can close the run of 1200s,
  // while the 1200 after it has to start a new one.
  sizes.push_back(700);
  for (int i = 0; i < 3; i++) sizes.push_back(1200);
  sizes.push_back(1);
  sizes.push_back(9000);
  for (int i = 0; i < 70; i++) sizes.push_back(900);  // more than one segmented send holds
  sizes.push_back(1300);
  sizes.push_back(100);
  sizes.push_back(100);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<NetDatagram> batch;
  for (size_t i = 0; i < sizes.size(); i++) payloads.push_back(datagram(i, sizes[i]));
  // The batch only points into payloads, which is therefore filled first and left unchanged until
  // the send returns; a loop over copies would leave dangling pointers.
  for (const auto &p : payloads) batch.push_back(NetDatagram{p.data(), p.size()});

  // Starts non-zero so that the 0 below shows that success writes it.
  int error = 1;
  ASSERT_EQ(net_udp_send_batch(a.sock, b.addr, batch.data(), batch.size(), &error), batch.size());
  EXPECT_EQ(error, 0);

  std::vector<uint8_t> buf(65536);
  for (size_t i = 0; i < payloads.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(readable(b.sock));
    NetAddr from{};
    // One receive gives one datagram, so a size equal to that of payloads[i] shows that segmented
    // sends were split at the right places.
    int n = net_udp_recv_from(b.sock, buf.data(), buf.size(), &from);
    ASSERT_EQ(n, static_cast<int>(payloads[i].size()));
    EXPECT_EQ(memcmp(buf.data(), payloads[i].data(), payloads[i].size()), 0);
    EXPECT_EQ(from, a.addr);
  }
  NetAddr from{};
  EXPECT_EQ(net_udp_recv_from(b.sock, buf.data(), buf.size(), &from), -SA_EWOULDBLOCK);
}

TEST(NetUdp, BatchSendStopsAtTheFirstFailure) {
  UdpSocket a;
  const uint8_t small[4] = {1, 2, 3, 4};
  static uint8_t huge[70000];  // larger than any datagram
  NetDatagram batch[] = {{small, 4}, {huge, sizeof huge}, {small, 4}};
  UdpSocket b;
  int error = 0;
  // The return value counts the datagrams sent before the failure, here 1, which is also the index
  // of the one that failed. The error is a negated code other than would-block, so a caller can
  // tell a datagram that can never go from a full buffer.
  EXPECT_EQ(net_udp_send_batch(a.sock, b.addr, batch, 3, &error), 1u);
  EXPECT_LT(error, 0);
  EXPECT_NE(error, -SA_EWOULDBLOCK);
}

TEST(NetUdp, BatchReceiveGivesEachDatagramWithItsSource) {
  UdpSocket a, c, b;
  ASSERT_NE(b.sock, SA_INVALID_SOCKET);
  uint8_t store[8][32];
  NetRecvSlot slots[8];
  for (int i = 0; i < 8; i++) slots[i] = NetRecvSlot{store[i], sizeof store[i], 0, NetAddr{}, false};
  EXPECT_EQ(net_udp_recv_batch(b.sock, slots, 8), -SA_EWOULDBLOCK);

  ASSERT_EQ(net_udp_send_to(a.sock, "one", 3, b.addr), 3);
  ASSERT_EQ(net_udp_send_to(c.sock, "two!", 4, b.addr), 4);
  ASSERT_EQ(net_udp_send_to(a.sock, "three", 5, b.addr), 5);
  std::vector<uint8_t> long_one(100, 'x');  // longer than its slot
  ASSERT_EQ(net_udp_send_to(c.sock, long_one.data(), long_one.size(), b.addr), 100);

  struct {
    const char *text;
    size_t len;
    const NetAddr *from;
    bool truncated;
  } expected[] = {{"one", 3, &a.addr, false},
                  {"two!", 4, &c.addr, false},
                  {"three", 5, &a.addr, false},
                  {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 32, &c.addr, true}};
  size_t got = 0;
  while (got < 4) {
    ASSERT_TRUE(readable(b.sock));
    // One call may return fewer datagrams than were sent. Passing slots + got continues behind the
    // filled ones: after a first result of 1 the next call gets slots 1 to 7, so the four
    // datagrams end up in slots 0 to 3 in order.
    int n = net_udp_recv_batch(b.sock, slots + got, 8 - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, 4u);
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].len, expected[i].len);
    EXPECT_EQ(memcmp(slots[i].buf, expected[i].text, expected[i].len), 0);
    EXPECT_EQ(slots[i].from, *expected[i].from);
    EXPECT_EQ(slots[i].truncated, expected[i].truncated);
  }
  // The 68 bytes cut off the long datagram are gone and do not turn up as another one.
  EXPECT_EQ(net_udp_recv_batch(b.sock, slots, 8), -SA_EWOULDBLOCK);
}

TEST(NetPoll, ReportsOnlyTheReadySocketsOfASet) {
  UdpSocket s0, s1, s2;
  // The ready field starts at -1 so that a 0 afterwards shows the poll wrote it for idle sockets
  // too.
  NetPollEntry set[3] = {{s0.sock, SA_POLL_READ, -1}, {s1.sock, SA_POLL_READ, -1}, {s2.sock, SA_POLL_READ, -1}};
  EXPECT_EQ(net_poll(set, 3, 0), 0);
  ASSERT_EQ(net_udp_send_to(s0.sock, "x", 1, s1.addr), 1);
  ASSERT_EQ(net_poll(set, 3, 5000), 1);
  EXPECT_EQ(set[0].ready, 0);
  EXPECT_EQ(set[1].ready, SA_POLL_READ);
  EXPECT_EQ(set[2].ready, 0);
  set[2].flags = SA_POLL_READ | SA_POLL_WRITE;
  // The datagram on s1 was not read, so s1 is still ready; s2 now also asks for write and is
  // writable at once, which makes two. Its ready value leaves out the read bit, which it asked for
  // as well.
  ASSERT_EQ(net_poll(set, 3, 5000), 2);
  EXPECT_EQ(set[2].ready, SA_POLL_WRITE);
}

TEST(NetWakeup, ASignalFromAnotherThreadEndsTheWaitUntilDrained) {
  NetWakeup *w = net_wakeup_create();
  ASSERT_NE(w, nullptr);
  NetPollEntry e{net_wakeup_socket(w), SA_POLL_READ, 0};
  EXPECT_EQ(net_poll(&e, 1, 0), 0);
  std::thread signaller([w] {
    for (int i = 0; i < 3; i++) net_wakeup_signal(w);
  });
  EXPECT_EQ(net_poll(&e, 1, 10000), 1);
  // Joining before the drain makes sure all three signals are in; a late one would make the socket
  // readable again and break the check after the drain.
  signaller.join();
  EXPECT_EQ(net_poll(&e, 1, 0), 1);  // stays readable until drained
  net_wakeup_drain(w);
  EXPECT_EQ(net_poll(&e, 1, 0), 0);
  net_wakeup_signal(w);
  EXPECT_EQ(net_poll(&e, 1, 10000), 1);
  net_wakeup_destroy(w);
}

TEST(NetTcp, NonBlockingConnectReportsItsOutcome) {
  LoopbackListener open_port;
  ASSERT_TRUE(open_port.ok());
  sockaddr_in closed_sa = loopback_address(0);
  {
    LoopbackListener taken;  // a port that was just free and is closed again
    ASSERT_TRUE(taken.ok());
    closed_sa = taken.address();
  }
  NetAddr open_addr{}, closed_addr{};
  sockaddr_in open_sa = open_port.address();
  ASSERT_TRUE(net_addr_from_sockaddr(&open_sa, &open_addr));
  ASSERT_TRUE(net_addr_from_sockaddr(&closed_sa, &closed_addr));
  struct {
    const NetAddr *to;
    int outcome;
  } cases[] = {{&open_addr, 0}, {&closed_addr, SA_ECONNREFUSED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(net_addr_to_text(*c.to));
    SA_socket s = SA_INVALID_SOCKET;
    int rc = net_tcp_connect_start(*c.to, &s);
    // A connect on loopback may finish at once, stay in progress or be refused at once. The codes
    // are positive here, unlike the negated ones of the UDP calls.
    ASSERT_TRUE(rc == 0 || rc == SA_EINPROGRESS || rc == c.outcome) << rc;
    // A refusal at once hands over no socket, so there is nothing to close. The rc != 0 test keeps
    // an immediate success out, as that one does have a socket to close.
    if (rc == c.outcome && rc != 0) {
      EXPECT_EQ(s, SA_INVALID_SOCKET);
      continue;
    }
    ASSERT_NE(s, SA_INVALID_SOCKET);
    if (rc == SA_EINPROGRESS) {
      NetPollEntry e{s, SA_POLL_WRITE, 0};
      // Writability says only that the attempt is over; the pending error tells whether it
      // succeeded.
      ASSERT_EQ(net_poll(&e, 1, 10000), 1);
      rc = SA_socket_pending_error(s);
    }
    EXPECT_EQ(rc, c.outcome);
    SA_closesocket(s);
  }
}

TEST(NetInterfaces, ListsTheLoopbackAddressAsLoopback) {
  bool found = false;
  for (const NetInterfaceAddr &entry : net_local_addresses()) {
    SCOPED_TRACE(net_addr_host_text(entry.addr));
    EXPECT_EQ(entry.addr.port, 0);
    if (net_addr_is_loopback(entry.addr)) {
      EXPECT_TRUE(entry.loopback);
    }
    if (entry.addr == net_addr_v4(127, 0, 0, 1, 0)) found = entry.loopback;
  }
  EXPECT_TRUE(found);
}

// Link-local IPv6 addresses are a last resort: kept only when loopback is all there is besides.
TEST(NetInterfaces, LinkLocalIpv6OnlyWhenNothingElseIsThere) {
  auto entry = [](const char *text, bool loopback) {
    NetInterfaceAddr e;
    EXPECT_TRUE(net_addr_from_text(text, &e.addr)) << text;
    e.loopback = loopback;
    return e;
  };
  struct {
    const char *name;
    std::vector<NetInterfaceAddr> up;
    std::vector<std::string> kept;
  } cases[] = {
      {"global and link-local",
       {entry("127.0.0.1", true), entry("fe80::1", false), entry("10.0.0.2", false), entry("2001:db8::2", false)},
       {"127.0.0.1", "10.0.0.2", "2001:db8::2"}},
      {"link-local IPv4 counts as an address",
       {entry("fe80::1", false), entry("169.254.1.1", false)},
       {"169.254.1.1"}},
      {"only loopback and link-local",
       {entry("::1", true), entry("fe80::1", false), entry("127.0.0.1", true), entry("fe80::2", false)},
       {"::1", "127.0.0.1", "fe80::1", "fe80::2"}},
      {"nothing", {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> kept;
    for (const NetInterfaceAddr &e : net_interfaces_select(c.up)) kept.push_back(net_addr_host_text(e.addr));
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
