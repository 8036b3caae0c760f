// The engine's parsers of peer input: SDP, candidate lines and DCEP messages.
#include <gtest/gtest.h>

#include "engine/webrtc/we_dcep.h"
#include "engine/webrtc/we_sdp.h"

namespace {

// The two media sections carry different ICE credentials, so a test can tell which section they
// were read from. The fingerprint stands only at session level, and the SCTP port is 5001 rather
// than the customary 5000, so a port that was merely defaulted would show.
const char kBrowserOffer[] =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a1 d2\r\n"
    "a=fingerprint:sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a1\r\na=ice-ufrag:audioU\r\na=ice-pwd:audioP\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d2\r\n"
    "a=ice-ufrag:dataU\r\na=ice-pwd:dataPasswordLongEnough\r\na=setup:actpass\r\na=sctp-port:5001\r\n"
    "a=max-message-size:262144\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0 network-id 1\r\n";

TEST(EngineSdp, ReadsTheDataSectionOfABrowserOffer) {
  SdpDescription d;
  std::string error;
  ASSERT_TRUE(sdp_parse(kBrowserOffer, &d, &error)) << error;
  ASSERT_EQ(d.sections.size(), 2u);
  // Sections count from 0 in m= line order: audio is 0, the data section 1.
  EXPECT_EQ(d.data_index, 1);
  EXPECT_EQ(d.ice_ufrag, "dataU");
  EXPECT_EQ(d.setup, "actpass");
  EXPECT_EQ(d.sctp_port, 5001);
  EXPECT_EQ(d.max_message_size, 262144u);
  // The data section has no fingerprint of its own, so this one must come from the session level.
  EXPECT_EQ(d.fingerprint.substr(0, 5), "AB:CD");
  ASSERT_EQ(d.candidates.size(), 1u);
  // Candidates are kept without the leading "a=" of their SDP line.
  EXPECT_EQ(d.candidates[0].substr(0, 12), "candidate:1 ");
  EXPECT_FALSE(d.end_of_candidates);  // more may trickle
}

TEST(EngineSdp, AnswerRejectsMediaSectionsInTheirPlace) {
  SdpDescription offer;
  std::string error;
  ASSERT_TRUE(sdp_parse(kBrowserOffer, &offer, &error));
  SdpLocalParams local{42, "u", "p", "AA:BB", "active", 5000, 16777216, {"candidate:9 1 udp 1 127.0.0.1 1 typ host"}, true};
  // Passing the offer makes the answer follow its m= lines. SDP offer/answer matches sections by
  // position, so the refused audio must stay first, with port 0, instead of being left out.
  std::string answer = sdp_build(local, &offer);
  size_t audio = answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n");
  size_t data = answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
  ASSERT_NE(audio, std::string::npos) << answer;
  ASSERT_NE(data, std::string::npos);
  EXPECT_LT(audio, data);
  // The search starts at the data section, so a mid written under the audio section would not
  // satisfy it.
  EXPECT_NE(answer.find("a=mid:d2\r\n", data), std::string::npos);
  // A rejected section may not stay in the bundle, so a1 is gone from the group.
  EXPECT_NE(answer.find("a=group:BUNDLE d2\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=max-message-size:16777216\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=candidate:9 1 udp"), std::string::npos);
  EXPECT_NE(answer.find("a=end-of-candidates"), std::string::npos);
  // Reading the answer back checks that builder and parser agree, with the usable data section
  // behind a rejected one.
  SdpDescription again;
  ASSERT_TRUE(sdp_parse(answer, &again, &error)) << error;
  EXPECT_EQ(again.setup, "active");
  EXPECT_TRUE(again.end_of_candidates);
}

// Each refused case but the empty one spoils a single part of the complete description, so a
// failure points to the rule that broke.
TEST(EngineSdp, RefusesDescriptionsItCannotUse) {
  const std::string fp = "a=fingerprint:sha-256 AB:CD\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // Where this is inserted decides its level: before the first m= line it belongs to the session,
  // after one to that media section.
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  struct Case {
    const char *name;
    std::string text;
    bool usable;
  } cases[] = {
      {"complete", "v=0\r\n" + data + creds + fp, true},
      {"session-level credentials", "v=0\r\n" + creds + fp + data, true},
      {"no data section", "v=0\r\nm=audio 9 RTP/AVP 0\r\n" + creds + fp, false},
      {"data section rejected", "v=0\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + creds + fp, false},
      {"no credentials", "v=0\r\n" + data + fp, false},
      {"only sha-1", "v=0\r\n" + data + creds + "a=fingerprint:sha-1 AB\r\n", false},
      {"truncated m= line", "v=0\r\nm=application\r\n" + creds + fp, false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    SdpDescription d;
    std::string error;
    EXPECT_EQ(sdp_parse(c.text, &d, &error), c.usable) << c.name << ": " << error;
  }
}

// The username fragment and the password fall back separately: in the last case the section gives
// only the first, and the password still comes from the session.
TEST(EngineSdp, MediaLevelCredentialsOverrideSessionLevelOnes) {
  const std::string head = "v=0\r\na=fingerprint:sha-256 AB:CD\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string session = "a=ice-ufrag:sessionU\r\na=ice-pwd:sessionPasswordLongEnough\r\n";
  const std::string media = "a=ice-ufrag:mediaU\r\na=ice-pwd:mediaPasswordLongEnough\r\n";
  struct Case {
    const char *name;
    std::string text;
    const char *ufrag, *pwd;
  } cases[] = {
      {"both levels", head + session + data + media, "mediaU", "mediaPasswordLongEnough"},
      {"session level only", head + session + data, "sessionU", "sessionPasswordLongEnough"},
      {"media level only", head + data + media, "mediaU", "mediaPasswordLongEnough"},
      {"media ufrag, session pwd", head + session + data + "a=ice-ufrag:mediaU\r\n", "mediaU",
       "sessionPasswordLongEnough"},
  };
  for (const Case &c : cases) {
    SdpDescription d;
    std::string error;
    ASSERT_TRUE(sdp_parse(c.text, &d, &error)) << c.name << ": " << error;
    EXPECT_EQ(d.ice_ufrag, c.ufrag) << c.name;
    EXPECT_EQ(d.ice_pwd, c.pwd) << c.name;
  }
}

TEST(EngineSdp, MaxMessageSizeOutOfRangeKeepsTheDefault) {
  // The base ends inside the data section, so the line each case appends is read as an attribute
  // of that section.
  std::string base = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
                     "a=fingerprint:sha-256 AB\r\n";
  struct Case {
    const char *line;
    // A stated 0 is kept and not taken as missing. A number too big for 64 bits or with trailing
    // characters (12x is not read as 12) leaves the default, while UINT64_MAX itself still fits. A
    // bad value never fails the whole parse.
    uint64_t expected;
  } cases[] = {
      {"", kSdpDefaultMaxMessageSize},
      {"a=max-message-size:0\r\n", 0},
      {"a=max-message-size:99999999999999999999999\r\n", kSdpDefaultMaxMessageSize},
      {"a=max-message-size:12x\r\n", kSdpDefaultMaxMessageSize},
      {"a=max-message-size:18446744073709551615\r\n", UINT64_MAX},
  };
  for (const Case &c : cases) {
    SdpDescription d;
    std::string error;
    ASSERT_TRUE(sdp_parse(base + c.line, &d, &error));
    EXPECT_EQ(d.max_message_size, c.expected) << c.line;
  }
}

TEST(EngineDcep, OpenRoundTripsAndMalformedMessagesAreRefused) {
  // The encoded message is 22 bytes: a 12-byte header, then 5 of label and 5 of protocol. The cuts
  // below follow from this: 11 bytes lose the end of the header, 14 keep just two bytes of the
  // label.
  std::string open = dcep_encode_open("video", "proto");
  DcepMessage m;
  ASSERT_TRUE(dcep_parse((const uint8_t *)open.data(), open.size(), &m));
  EXPECT_EQ(m.type, kDcepOpen);
  EXPECT_EQ(m.channel_type, kDcepReliable);
  EXPECT_EQ(m.label, "video");
  EXPECT_EQ(m.protocol, "proto");
  struct Case {
    const char *name;
    // Literals with zero bytes need an explicit length, or the string would end at the first zero.
    // In the oversized label case the length field says 65535 while two bytes follow the header.
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"one-byte ACK", std::string(1, '\x02'), true},
      {"four-byte ACK", std::string("\x02\0\0\0", 4), true},
      {"OPEN cut in its header", open.substr(0, 11), false},
      {"OPEN cut in its label", open.substr(0, 14), false},
      {"label length past the end", std::string("\x03\0\0\0\0\0\0\0\xff\xff\0\0ab", 14), false},
      {"unknown type", std::string("\x07", 1), false},
      {"empty", std::string(), false},
  };
  // Only the return value is checked, as m is reused and may hold fields from an earlier case.
  for (const Case &c : cases) EXPECT_EQ(dcep_parse((const uint8_t *)c.bytes.data(), c.bytes.size(), &m), c.accepted) << c.name;
}

}  // namespace
