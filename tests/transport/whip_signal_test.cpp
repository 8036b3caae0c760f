// WHIP connections (SDP delivery at gathering complete, the candidate address rewrite, the
// force-DTLS rule) and the shared signalling steps (TURN servers, candidate JSON).
#include <string.h>

#include "tests/transport/transport_fixture.h"

namespace {

// Copies the SDP by its length instead of relying on a terminator, and counts deliveries so that a
// test can tell none from one or a repeat.
struct SdpSeen {
  int count = 0;
  std::string sdp;
  static void cb(votrp_connection *, void *user, const char *sdp, int length) {
    auto *s = static_cast<SdpSeen *>(user);
    s->count++;
    s->sdp.assign(sdp, (size_t)length);
  }
};

// Remembers the connections made through whip() so that a test may return early on a failed
// assertion without releasing them itself.
class WhipTest : public TransportTest {
 protected:
  // The connections must go before the base class shuts the transport down.
  void TearDown() override {
    for (votrp_connection *c : conns) votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr);
    TransportTest::TearDown();
  }
  votrp_connection *whip(uint32_t use_dtls) {
    votrp_connection *c = votrp_connection_whip_new(use_dtls);
    if (c) conns.push_back(c);
    return c;
  }
  std::vector<votrp_connection *> conns;
};

// Covers the shapes the rewrite has to cope with: a double space between fields, a raddr that must
// stay as it is, a candidate too short to have an address, mixed CRLF and LF endings, and a last
// line with no line end.
const char kSdp[] =
    "v=0\r\n"
    "a=candidate:1 1 udp  2122260223 192.168.1.20 54321 typ host generation 0\r\n"
    "a=candidate:2 1 udp 1686052607 203.0.113.9 40000 typ srflx raddr 0.0.0.0 rport 0\r\n"
    "a=candidate:3 1 tcp\r\n"
    "a=mid:0\n"
    "a=candidate:4 1 udp 99 10.0.0.1 9 typ host";

// Walks the answering path in order: remote SDP, answer request, SDP created, local SDP set,
// gathering complete. Only the last step may call back.
TEST_F(WhipTest, GatheredAnswerIsDeliveredOnceWithAddressesRewritten) {
  votrp_connection *c = whip(1);
  ASSERT_NE(c, nullptr);
  int pc = te->last_id(TE_PC);
  ASSERT_EQ(votrp_connection_whip_set_remote_sdp(c, "v=0 offer", 9), 0);
  votrp_connection_whip_set_candidate_ip(c, "100.64.0.7");
  SdpSeen seen;
  ASSERT_EQ(votrp_connection_whip_create_answer_sdp(c, SdpSeen::cb, &seen), 0);
  te->complete_sdp(pc, 1, "v=0 answer");
  EXPECT_EQ(args("webrtc_set_local_sdp"), "pc1,\"v=0 answer\",2");
  EXPECT_EQ(seen.count, 0);  // not before gathering completes
  // The delivered text is read back from the engine after gathering, so it differs here from the
  // "v=0 answer" that was created.
  te->set_text("webrtc_get_local_sdp", kSdp);
  te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
  ASSERT_EQ(seen.count, 1);
  EXPECT_EQ(seen.sdp,
            "v=0\r\n"
            "a=candidate:1 1 udp  2122260223 100.64.0.7 54321 typ host generation 0\r\n"
            "a=candidate:2 1 udp 1686052607 100.64.0.7 40000 typ srflx raddr 0.0.0.0 rport 0\r\n"
            "a=candidate:3 1 tcp\r\n"
            "a=mid:0\n"
            "a=candidate:4 1 udp 99 100.64.0.7 9 typ host");
  // A repeated completion finds the callback already used up.
  te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
  EXPECT_EQ(seen.count, 1);
}

// Checks the size limit on both sides, first on the rewrite function alone and then through a
// connection, where a rewrite that does not fit must still deliver an SDP.
TEST_F(WhipTest, RewriteThatDoesNotFitDeliversTheOriginal) {
  std::string big = "a=candidate:1 1 udp 5 10.0.0.1 9 typ host\n";
  while (big.size() < 8000) big += "a=x:" + std::string(60, 'p') + "\n";
  big += std::string(8180 - big.size(), 'z');  // 11 bytes below the limit
  char out[8192];
  EXPECT_EQ(whip_rewrite_candidates(big.c_str(), (int)big.size(), "255.255.255.255", out, sizeof out),
            (int)big.size() + 7);
  std::string long_ip(200, '1');
  // With 200 characters the result would be 8180 + 192 = 8372, which is over the buffer size.
  EXPECT_EQ(whip_rewrite_candidates(big.c_str(), (int)big.size(), long_ip.c_str(), out, sizeof out), -1);

  votrp_connection *c = whip(0);
  int pc = te->last_id(TE_PC);
  // Even cut to 63 characters the address adds 55, giving 8235, so the connection's own rewrite
  // overflows too.
  votrp_connection_whip_set_candidate_ip(c, long_ip.c_str());  // kept to 63 characters
  SdpSeen seen;
  votrp_connection_whip_create_offer_sdp(c, SdpSeen::cb, &seen);
  te->complete_sdp(pc, 1, "v=0 offer");
  te->set_text("webrtc_get_local_sdp", big.c_str());
  te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
  EXPECT_EQ(seen.sdp, big);
}

// A length of 0 or one beyond the buffer must not use up the callback: a later completion with a
// usable length still delivers.
TEST_F(WhipTest, UnreadableLocalSdpKeepsTheCallbackForLater) {
  votrp_connection *c = whip(0);
  int pc = te->last_id(TE_PC);
  SdpSeen seen;
  votrp_connection_whip_create_offer_sdp(c, SdpSeen::cb, &seen);
  te->complete_sdp(pc, 1, "v=0 offer");
  te->set_result("webrtc_get_local_sdp", 0);
  te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
  EXPECT_TRUE(log.contains("VOTRP: [WHIP] webrtc_get_local_sdp returned 0 peer_connection="));
  te->set_result("webrtc_get_local_sdp", 9000);  // claims more than the buffer holds
  te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
  EXPECT_EQ(seen.count, 0);
  te->set_result("webrtc_get_local_sdp", 9);
  te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
  EXPECT_EQ(seen.sdp, "v=0 offer");
}

// Tells the two failing steps apart by code: -20006 when the engine cannot create the SDP, -10006
// when it creates one but refuses to set it as the local SDP.
TEST_F(WhipTest, SdpFailuresReportTheirCodes) {
  struct Case {
    bool created;
    int expected;
  } cases[] = {{false, -20006}, {true, -10006}};
  for (const Case &k : cases) {
    AppSide app;
    SdpSeen seen;
    votrp_connection *c = whip(0);
    votrp_connection_set_on_error(c, AppSide::on_error, &app);
    int pc = te->last_id(TE_PC);
    te->set_result("webrtc_set_local_sdp", -1);
    votrp_connection_whip_create_offer_sdp(c, SdpSeen::cb, &seen);
    te->complete_sdp(pc, k.created ? 1 : 0, nullptr);
    EXPECT_EQ(app.errors, std::vector<int>{k.expected});
    // A positive length is arranged so that a callback still registered would have something to
    // deliver.
    te->set_result("webrtc_get_local_sdp", 5);
    te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
    EXPECT_EQ(seen.count, 0);  // the callback was cleared
  }
  // The first case passes no error text, which the log shows as "unknown".
  EXPECT_TRUE(log.contains("VOTRP: [WHIP] Failed to create SDP: unknown peer_connection="));
}

// Forcing is lifted only when use_dtls is 0 and the peer's SDP has the extension line; use_dtls 1
// keeps it even with that line.
TEST_F(WhipTest, DtlsIsForcedUnlessThePeerAnnouncesTheVendorExtension) {
  struct Case {
    uint32_t use_dtls;
    const char *sdp;
    const char *force;
  } cases[] = {{0, "v=0\r\n", "force_dtls=1"},
               {0, "v=0\r\na=x-votrp-vowebrtc\r\n", "force_dtls=0"},
               {1, "v=0\r\na=x-votrp-vowebrtc\r\n", "force_dtls=1"}};
  for (const Case &k : cases) {
    votrp_connection *c = whip(k.use_dtls);
    ASSERT_EQ(votrp_connection_whip_set_remote_sdp(c, k.sdp, (int)strlen(k.sdp)), 0);
    std::string a = args("webrtc_set_server_ext_data");
    EXPECT_NE(a.find(k.force), std::string::npos) << a;
    // The value after random= is left out of the comparison; only its presence is checked.
    EXPECT_NE(a.find("encrypt=6,random="), std::string::npos) << a;
    EXPECT_EQ(a.substr(a.size() - 2), ",0");
    EXPECT_EQ(args("webrtc_set_remote_sdp"), "pc" + std::to_string(te->last_id(TE_PC)) + ",\"" + k.sdp + "\",0");
  }
  // Not terminated within its length: only length bytes are used.
  votrp_connection *c = whip(0);
  ASSERT_EQ(votrp_connection_whip_set_remote_sdp(c, "v=0XXXX", 3), 0);
  // The loop above made three connections, so this one holds pc4.
  EXPECT_EQ(args("webrtc_set_remote_sdp"), "pc4,\"v=0\",0");
  EXPECT_EQ(votrp_connection_whip_set_remote_sdp(c, "v=0", 0), -1);
}

// Both forms end in the same engine call. The SDP line loses its "a=" and gets mid "0" and index
// 0, while JSON brings its own mid and index.
TEST_F(WhipTest, CandidatesAsSdpLineOrJson) {
  votrp_connection *c = whip(0);
  const char line[] = "a=candidate:1 1 udp 5 10.0.0.1 9 typ host";
  EXPECT_EQ(votrp_connection_whip_add_candidate(c, line, (int)strlen(line)), 0);
  EXPECT_EQ(args("webrtc_add_ice_candidate"), "pc1,\"candidate:1 1 udp 5 10.0.0.1 9 typ host\",\"0\",0");
  const char json[] = "{\"candidate\":\"candidate:2 1 udp 5 h 9 typ host\",\"sdpMid\":\"v\",\"sdpMLineIndex\":1}";
  EXPECT_EQ(votrp_connection_whip_add_candidate(c, json, (int)strlen(json)), 0);
  EXPECT_EQ(args("webrtc_add_ice_candidate"), "pc1,\"candidate:2 1 udp 5 h 9 typ host\",\"v\",1");
  // JSON without a candidate is refused; 14 is the full length of this text.
  EXPECT_EQ(votrp_connection_whip_add_candidate(c, "{\"sdpMid\":\"0\"}", 14), -1);
  te->set_result("webrtc_add_ice_candidate", -3);
  // The caller sees -1 whatever the engine returned; its own code, -3 here, appears only in the
  // log.
  EXPECT_EQ(votrp_connection_whip_add_candidate(c, line, (int)strlen(line)), -1);
  EXPECT_TRUE(log.contains("VOTRP: [WHIP] webrtc_add_ice_candidate returned -3 peer_connection="));
}

// Values that do not fit are emptied, not cut: 511 characters plus terminator fill candidate[512],
// 512 give "", and so do 64 for mid[64]. The scan knows no escapes, so a value ends at the first
// quote even after a backslash. A missing or non-numeric index gives -1.
TEST(CandidateJson, PlainScanWithBoundedValues) {
  std::string c511(511, 'c'), c512(512, 'c');
  struct Case {
    std::string json;
    std::string candidate, mid;
    int index;
  } cases[] = {
      {"{\"candidate\":\"candidate:1 1 udp 5 h 9 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}",
       "candidate:1 1 udp 5 h 9 typ host", "0", 0},
      {"{\"candidate\": \"" + c511 + "\", \"sdpMid\": \"audio\", \"sdpMLineIndex\":   12}", c511, "audio", 12},
      {"{\"candidate\":\"" + c512 + "\",\"sdpMid\":\"0\"}", "", "0", -1},
      {"{\"candidate\":\"a\\\"b\",\"sdpMid\":\"" + std::string(64, 'm') + "\"}", "a\\", "", -1},
      {"{\"candidate\":\"unterminated", "", "", -1},
      {"{\"sdpMLineIndex\":x}", "", "", -1},
      {"", "", "", -1},
  };
  for (const Case &k : cases) {
    char candidate[512], mid[64];
    // Starts at a value no case expects, so a parser that left the index untouched would be
    // noticed.
    int index = 99;
    parse_ice_candidate_json(k.json.c_str(), candidate, mid, &index);
    EXPECT_EQ(candidate, k.candidate) << k.json;
    EXPECT_EQ(mid, k.mid) << k.json;
    EXPECT_EQ(index, k.index) << k.json;
  }
}

// Starts each test with a call already placed and its offer created, so that events can be raised
// on session at once.
class SignalTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    conn = votrp_connection_new();
    int pc = 0;
    session = placed_call(conn, &pc);
  }
  // Destroying a connection with a session is asynchronous; the base TearDown then completes the
  // session close while the engine is still up.
  void TearDown() override {
    votrp_connection_destroy(conn, nullptr, nullptr, nullptr, nullptr);
    TransportTest::TearDown();
  }
  // Copies at most the size of the host field; a shorter host is terminated by the zeroed record.
  static webrtc_turn_entry entry(const char *host, uint16_t port, uint8_t kind, uint8_t transport) {
    webrtc_turn_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.host, host, strnlen(host, sizeof e.host));
    e.port = port;
    e.kind = kind;
    e.transport = transport;
    return e;
  }
  votrp_connection *conn = nullptr;
  int session = 0;
};

// Kind 1 gives a turn: URL and kind 2 a stun: one; transport 20 gives tcp, while 17 and 0 give
// udp. The unterminated username must arrive as 62 characters, and the relay address goes to the
// engine in a separate call.
TEST_F(SignalTest, TurnEntriesBecomeIceServerUrls) {
  webrtc_turn_entry entries[3] = {entry("h", 3478, 1, 20), entry("h", 3478, 2, 17),
                                  entry(std::string(62, 'x').c_str(), 1, 1, 0)};
  memset(entries[0].username, 'u', sizeof entries[0].username);  // no terminator inside the field
  strcpy(entries[0].credential, "pw");
  entries[1].has_relay_ip = 1;
  strcpy(entries[1].relay_ip, "198.51.100.3");
  webrtc_turn_list list = {3, {}, entries, nullptr};
  webrtc_signal_payload p = make_payload(nullptr, &list);
  te->session_event(session, "turn", &p);
  std::string seq = all_calls();
  EXPECT_NE(seq.find("webrtc_config_add_ice_server(cfg1,\"turn:h:3478?transport=tcp\",\"" + std::string(62, 'u') +
                     "\",\"pw\")"),
            std::string::npos);
  EXPECT_NE(seq.find("webrtc_config_add_ice_server(cfg1,\"stun:h:3478?transport=udp\",\"\",\"\")"), std::string::npos);
  EXPECT_NE(seq.find("webrtc_add_turn_server_ip(pc1,\"198.51.100.3\")"), std::string::npos);
  EXPECT_NE(seq.find("\"turn:" + std::string(62, 'x') + ":1?transport=udp\""), std::string::npos);
  EXPECT_EQ(calls("webrtc_config_set_tcp_candidate_policy"), 0);  // link parameter 0
  // args() shows only the last call, which here is another event, so event 27 has to be found in
  // the whole sequence.
  EXPECT_EQ(args("webrtc_lurtc_add_app_event_stat").find(",27,"), std::string::npos);
  EXPECT_NE(seq.find("webrtc_lurtc_add_app_event_stat(\"enh-client\",27,\"\")"), std::string::npos);
}

// Fails the TURN step in three places in turn: setting the configuration, reading it, and the
// event data itself. After each the offer must stay unapplied, which the absence of
// webrtc_set_local_sdp calls shows.
TEST_F(SignalTest, TurnThatCannotBeConfiguredLeavesTheOfferUnset) {
  webrtc_turn_list list = {0, {}, nullptr, nullptr};
  webrtc_signal_payload p = make_payload(nullptr, &list);
  te->set_result("webrtc_set_configuration", -2);
  te->session_event(session, "turn", &p);
  EXPECT_TRUE(log.contains("VOTRP: [CALL] Failed to set configuration: -2 peer_connection="));
  EXPECT_EQ(calls("webrtc_set_local_sdp"), 0);
  te->set_result("webrtc_get_configuration", -1);
  te->session_event(session, "turn", &p);
  EXPECT_TRUE(log.contains("VOTRP: [CALL] Failed to get configuration peer_connection="));
  te->session_event(session, "turn", nullptr);
  EXPECT_TRUE(log.contains("VOTRP: [CALL] Invalid TURN event data\n"));
  EXPECT_EQ(calls("webrtc_set_local_sdp"), 0);
}

TEST_F(SignalTest, RemoteCandidatesNeedCandidateAndMid) {
  struct Case {
    const char *json;
    bool added;
  } cases[] = {{"{\"candidate\":\"candidate:1\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}", true},
               {"{\"candidate\":\"candidate:1\"}", false},
               {nullptr, false}};
  for (const Case &k : cases) {
    // Engine calls add up over the cases, so each case compares against its own starting count.
    int before = calls("webrtc_add_ice_candidate");
    webrtc_signal_payload p = make_payload(nullptr, k.json);
    te->session_event(session, "candidate", &p);
    EXPECT_EQ(calls("webrtc_add_ice_candidate") - before, k.added ? 1 : 0) << (k.json ? k.json : "NULL");
  }
  // Still the first case's arguments, since the two skipped candidates never reached the engine.
  EXPECT_EQ(args("webrtc_add_ice_candidate"), "pc1,\"candidate:1\",\"0\",0");
  EXPECT_EQ(log.count("VOTRP: [CALL] Invalid candidate data, skipping peer_connection="), 2);
}

}  // namespace
