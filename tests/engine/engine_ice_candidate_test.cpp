// Candidate lines as peers write them, priorities and pair priorities.
#include <gtest/gtest.h>

#include "engine/webrtc/we_ice_candidate.h"
#include "engine/webrtc/we_ice_checklist.h"

namespace {

// Checks candidate lines, foundations and priorities against fixed expectations, with no network
// involved. A table of lines goes through ice_candidate_parse, and accepted rows are compared
// field by field while refused rows must leave the output as it was. Candidates built in code then
// go through ice_candidate_format and back through the parser, so writer and reader have to agree.
// The remaining cases pin the priority arithmetic to exact numbers and show which inputs change a
// foundation.
struct LineCase {
  const char *name;
  const char *line;
  IceCandidateParse result;
  const char *address;  // "host:port" as NetAddr text, for kOk
  IceCandidateType type;
  IceTransportProtocol protocol;
  const char *related;  // "" when none
};

// In rows that are not kOk, the columns after the result are fillers that no check reads. Several
// rows sit right at a limit: port 65536 is one above the largest 16-bit value, priority 4294967296
// is 2^32, and the refused 33-character foundation contrasts with the accepted 32-character one in
// aiortc_host. A .local name is kSkipped while another host name is kInvalid, so callers can tell
// the two apart. An rport that is not a number costs only the related address, not the candidate.
const LineCase kLines[] = {
    {"chromium_host", "candidate:3046043440 1 udp 2122260223 10.0.0.1 53705 typ host generation 0 ufrag Xy1z "
     "network-id 1 network-cost 10", IceCandidateParse::kOk, "10.0.0.1:53705", IceCandidateType::kHost,
     IceTransportProtocol::kUdp, ""},
    {"chromium_srflx", "a=candidate:842163049 1 udp 1686052607 203.0.113.7 61234 typ srflx raddr 10.0.0.1 rport "
     "53705 generation 0 ufrag Xy1z network-id 1\r\n", IceCandidateParse::kOk, "203.0.113.7:61234",
     IceCandidateType::kServerReflexive, IceTransportProtocol::kUdp, "10.0.0.1:53705"},
    {"libwebrtc_relay_ipv6", "candidate:1 1 UDP 41885439 2001:db8::5 3478 typ relay raddr 2001:db8::9 rport 55000",
     IceCandidateParse::kOk, "[2001:db8::5]:3478", IceCandidateType::kRelayed, IceTransportProtocol::kUdp,
     "[2001:db8::9]:55000"},
    {"aiortc_host", "candidate:c7b1b8b3d0fd3f4d7bd8ad9b9e8e6b9a 1 udp 2130706431 127.0.0.1 40000 typ host",
     IceCandidateParse::kOk, "127.0.0.1:40000", IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"prflx", "candidate:9 1 udp 1845501695 198.51.100.2 5000 typ prflx raddr 0.0.0.0 rport 0",
     IceCandidateParse::kOk, "198.51.100.2:5000", IceCandidateType::kPeerReflexive, IceTransportProtocol::kUdp,
     "0.0.0.0:0"},
    {"tcp_active", "candidate:4 1 tcp 1518280447 10.0.0.1 9 typ host tcptype active generation 0",
     IceCandidateParse::kOk, "10.0.0.1:9", IceCandidateType::kHost, IceTransportProtocol::kTcp, ""},
    {"hidden_related", "candidate:5 1 udp 1686052607 203.0.113.7 1 typ srflx raddr 0.0.0.0 rport nine",
     IceCandidateParse::kOk, "203.0.113.7:1", IceCandidateType::kServerReflexive, IceTransportProtocol::kUdp, ""},
    {"mdns", "candidate:1 1 udp 2122260223 4f1e7a1c-7e39-4b3b-9a55-2d1b3a0f6a11.local 53705 typ host",
     IceCandidateParse::kSkipped, "", IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"hostname", "candidate:1 1 udp 2122260223 example.com 53705 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"no_prefix", "1 1 udp 2122260223 10.0.0.1 53705 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"short", "candidate:1 1 udp 2122260223 10.0.0.1 53705 typ", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"bad_type", "candidate:1 1 udp 2122260223 10.0.0.1 53705 typ local", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"bad_transport", "candidate:1 1 sctp 2122260223 10.0.0.1 53705 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"port_too_big", "candidate:1 1 udp 2122260223 10.0.0.1 65536 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"priority_too_big", "candidate:1 1 udp 4294967296 10.0.0.1 1 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"negative_component", "candidate:1 -1 udp 1 10.0.0.1 1 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"address_with_port", "candidate:1 1 udp 1 10.0.0.1:5 1 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"bracketed_ipv6", "candidate:1 1 udp 1 [::1] 1 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"foundation_not_ice_chars", "candidate:a-b 1 udp 1 10.0.0.1 1 typ host", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"foundation_too_long", "candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 1 typ host",
     IceCandidateParse::kInvalid, "", IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"empty", "", IceCandidateParse::kInvalid, "", IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
    {"junk", "candidate:\x01\xff typ typ typ typ typ typ typ", IceCandidateParse::kInvalid, "",
     IceCandidateType::kHost, IceTransportProtocol::kUdp, ""},
};

TEST(IceCandidateLine, ParsesWhatPeersWrite) {
  for (const LineCase &c : kLines) {
    SCOPED_TRACE(c.name);
    IceCandidate out;
    // A marker value: if the parser wrote the foundation before finding a later error, the check
    // in the branch below would see it change.
    out.foundation = "untouched";
    // The assertion ends the whole test at the first row with a wrong result, so later rows are
    // not tried; the trace above names the row.
    ASSERT_EQ(ice_candidate_parse(c.line, &out), c.result);
    if (c.result != IceCandidateParse::kOk) {
      EXPECT_EQ(out.foundation, "untouched");
      continue;
    }
    EXPECT_EQ(net_addr_to_text(out.address), c.address);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.protocol, c.protocol);
    // A candidate without a related address must give the empty text, which is how rows with ""
    // pass.
    EXPECT_EQ(net_addr_to_text(out.related), c.related);
    // The accepted rows all use component 1, so the table needs no column for it.
    EXPECT_EQ(out.component, 1u);
  }
}

// Uses values that the table does not cover: a foundation containing + and /, and component 2,
// which cannot be mistaken for the default of 1. The tcptype is kept even though the transport is
// udp.
TEST(IceCandidateLine, KeepsTheFieldsThatMatter) {
  IceCandidate c;
  ASSERT_EQ(ice_candidate_parse("candidate:abc+/ 2 udp 1686052607 203.0.113.7 61234 typ srflx raddr 10.0.0.1 "
                                "rport 53705 tcptype passive",
                                &c),
            IceCandidateParse::kOk);
  EXPECT_EQ(c.foundation, "abc+/");
  EXPECT_EQ(c.component, 2u);
  EXPECT_EQ(c.priority, 1686052607u);
  EXPECT_EQ(c.tcp_type, "passive");
}

TEST(IceCandidateLine, WhatWeWriteReadsBackTheSame) {
  IceCandidate host;
  // A host candidate has no server, so an empty NetAddr stands in that place.
  host.foundation = ice_candidate_foundation(IceCandidateType::kHost, net_addr_v4(10, 0, 0, 1, 0), NetAddr{});
  host.priority = ice_candidate_priority(IceCandidateType::kHost, 65535, 1);
  host.address = net_addr_v4(10, 0, 0, 1, 5000);
  // The copy keeps the host's foundation, which is why both expected lines below are built from
  // host.foundation. Component and protocol are left at their defaults, written as "1 udp".
  IceCandidate relay = host;
  relay.type = IceCandidateType::kRelayed;
  // Relayed has type preference 0, so this is 65534 * 256 + 255 = 16776959, the number expected in
  // the formatted line.
  relay.priority = ice_candidate_priority(IceCandidateType::kRelayed, 65534, 1);
  // NetAddr text puts brackets around IPv6, but a candidate line carries the bare address and a
  // separate port. The formatter must drop the brackets, since the parser refuses them.
  ASSERT_TRUE(net_addr_from_text("[2001:db8::1]:3478", &relay.address));
  relay.related = net_addr_v4(203, 0, 113, 7, 61234);
  EXPECT_EQ(ice_candidate_format(host), "candidate:" + host.foundation + " 1 udp 2130706431 10.0.0.1 5000 typ host");
  EXPECT_EQ(ice_candidate_format(relay), "candidate:" + host.foundation +
                                             " 1 udp 16776959 2001:db8::1 3478 typ relay raddr 203.0.113.7 rport 61234");
  for (const IceCandidate &c : {host, relay}) {
    IceCandidate back;
    ASSERT_EQ(ice_candidate_parse(ice_candidate_format(c), &back), IceCandidateParse::kOk);
    EXPECT_EQ(back.foundation, c.foundation);
    EXPECT_EQ(back.priority, c.priority);
    EXPECT_EQ(back.address, c.address);
    // For the host this compares two empty addresses: no raddr is written, and reading the line
    // back must not invent one.
    EXPECT_EQ(back.related, c.related);
    EXPECT_EQ(back.type, c.type);
  }
  EXPECT_EQ(ice_candidate_describe(relay), "[2001:db8::1]:3478 udp relay");
}

// With local preference 65535 and component 1, the lower part is 65535 * 256 + 255 = 16777215.
// Host adds 126 * 2^24 to it, giving 2130706431; peer reflexive uses 110 and server reflexive 100.
TEST(IcePriority, FollowsTheFormulas) {
  // (2^24) type preference + (2^8) local preference + (256 - component)
  EXPECT_EQ(ice_candidate_priority(IceCandidateType::kHost, 65535, 1), 2130706431u);
  EXPECT_EQ(ice_candidate_priority(IceCandidateType::kPeerReflexive, 65535, 1), 1862270975u);
  EXPECT_EQ(ice_candidate_priority(IceCandidateType::kServerReflexive, 65535, 1), 1694498815u);
  // Both preferences are 0 here, leaving only 256 - 1.
  EXPECT_EQ(ice_candidate_priority(IceCandidateType::kRelayed, 0, 1), 255u);
  // 2^32 MIN(G,D) + 2 MAX(G,D) + (G>D ? 1 : 0)
  EXPECT_EQ(ice_pair_priority(10, 20), (10ull << 32) + 40);
  // Swapping the roles keeps the minimum and maximum, so only the last term changes: 40 becomes 41
  // because G is now the larger.
  EXPECT_EQ(ice_pair_priority(20, 10), (10ull << 32) + 41);
  // The full sum is 2^64 + 2^32 - 2, which does not fit in 64 bits; the unsigned expectation wraps
  // to 4294967294, and the function has to give the same.
  EXPECT_EQ(ice_pair_priority(UINT32_MAX, UINT32_MAX), ((uint64_t)UINT32_MAX << 32) + 2ull * UINT32_MAX);
}

// Starts from one server reflexive foundation and changes one input at a time. The base's port
// must not matter, while the type, the base's IP address and the server's IP address each must.
TEST(IceFoundation, SameOnlyForSameTypeBaseAndServer) {
  NetAddr base = net_addr_v4(10, 0, 0, 1, 1000), other_port = net_addr_v4(10, 0, 0, 1, 2000);
  NetAddr server = net_addr_v4(198, 51, 100, 1, 3478);
  std::string f = ice_candidate_foundation(IceCandidateType::kServerReflexive, base, server);
  EXPECT_EQ(f, ice_candidate_foundation(IceCandidateType::kServerReflexive, other_port, server));
  EXPECT_NE(f, ice_candidate_foundation(IceCandidateType::kHost, base, server));
  EXPECT_NE(f, ice_candidate_foundation(IceCandidateType::kServerReflexive, net_addr_v4(10, 0, 0, 2, 1000), server));
  EXPECT_NE(f, ice_candidate_foundation(IceCandidateType::kServerReflexive, base, net_addr_v4(198, 51, 100, 2, 3478)));
  // Sends the generated foundation through the parser, which refuses characters outside its set
  // and foundations that are too long. The type stays at its default because only the foundation
  // matters here.
  IceCandidate c;
  c.foundation = f;
  c.address = base;
  c.priority = 1;
  IceCandidate back;
  EXPECT_EQ(ice_candidate_parse(ice_candidate_format(c), &back), IceCandidateParse::kOk);  // ice-chars only
}

}  // namespace
