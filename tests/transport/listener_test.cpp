// Listener: incoming calls answered after TURN, token refresh bookkeeping and the asynchronous,
// callback-safe close.
#include <string.h>

#include <thread>

#include "tests/transport/transport_fixture.h"

namespace {

// Each case starts with a listener that is already listening; signal is its number in the engine,
// through which calls and token events are injected. Connections handed over collect in
// app.new_conns and belong to the application side, so TearDown destroys them.
class ListenerTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    listener = listening_listener(&app, &signal);
    ASSERT_NE(listener, nullptr);
  }
  void TearDown() override {
    for (votrp_connection *c : app.new_conns) votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr);
    close_listener();
    TransportTest::TearDown();
  }
  // Closing is asynchronous: app.closed rises only when the engine reports completion. Cases that
  // call votrp_close() themselves set listener to null, which turns the call from TearDown into a
  // no-op and avoids a second close.
  void close_listener() {
    if (!listener) return;
    votrp_close(listener, AppSide::on_closed, &app);
    te->complete_signal_close(te->last_id(TE_SIGNAL));
    listener = nullptr;
  }
  // An incoming call followed by TURN and a created answer; returns the session.
  int answered_call(const char *answer = "v=0 answer") {
    // The order matters: the call makes the peer connection, TURN lets the answer be created, and
    // complete_sdp() supplies that answer. A list with no entries is enough to move on.
    webrtc_signal_payload call = make_payload("caller-7", "v=0 offer", "call-text");
    int session = te->listen_event(signal, "call", &call);
    webrtc_turn_list list = {0, {}, nullptr, "turns"};
    webrtc_signal_payload turn = make_payload(nullptr, &list);
    te->session_event(session, "turn", &turn);
    te->complete_sdp(te->last_id(TE_PC), 1, answer);
    return session;
  }

  AppSide app;
  votrp_listener *listener = nullptr;
  int signal = 0;
};

TEST_F(ListenerTest, IncomingCallIsAnsweredAfterTurnAndHandedOver) {
  votrp_set_log_level(0x107);
  int session = answered_call();
  ASSERT_GT(session, 0);
  EXPECT_EQ(args("webrtc_session_set_timeout"), "sess1,25000");
  EXPECT_EQ(args("webrtc_lurtc_create_conn_stat"), "\"caller-7\",\"votrp_device\",\"caller-7\"");
  // The last argument is the description type. The callee sets the remote offer as 0 and its own
  // answer as 2, while a caller sets the answer it receives as 1.
  EXPECT_EQ(args("webrtc_set_remote_sdp"), "pc1,\"v=0 offer\",0");
  EXPECT_EQ(args("webrtc_signal_send_answer"), "sess1,\"v=0 answer\"");
  EXPECT_EQ(args("webrtc_set_local_sdp"), "pc1,\"v=0 answer\",2");
  ASSERT_EQ(app.new_conns.size(), 1u);
  EXPECT_STREQ(votrp_connection_get_remote_id(app.new_conns[0]), "caller-7");
  EXPECT_STREQ(votrp_connection_get_local_id(app.new_conns[0]), "dev-1");
  EXPECT_TRUE(log.contains("votrp stat conn-accept "));
  EXPECT_TRUE(log.contains(" connection_num=1 max_connection_num=4 "));
  // The remote offer is set only after TURN configured ICE.
  std::string seq = all_calls();
  // A missing webrtc_set_configuration would be found at npos, the largest position, and fail this
  // comparison too.
  EXPECT_LT(seq.find("webrtc_set_configuration("), seq.find("webrtc_set_remote_sdp("));
}

TEST_F(ListenerTest, CallThatCannotBeTakenClosesItsSession) {
  te->set_result("webrtc_session_set_callback", -1);
  webrtc_signal_payload call = make_payload("caller-7", "v=0 offer");
  te->listen_event(signal, "call", &call);
  EXPECT_TRUE(log.contains("webrtc_session_set_callback not available, aborting"));
  EXPECT_EQ(calls("webrtc_session_close"), 1) << "the engine session is released, not left to time out";
  EXPECT_TRUE(app.new_conns.empty());
  te->set_result("webrtc_session_set_callback", 0);
}

// The refresh is held inside the engine on a second thread while this one closes the listener.
// Waiting for the block first makes sure the refresh is really under way; otherwise the close
// could win the race and the case would test nothing.
TEST_F(ListenerTest, CloseDuringTokenRefreshWaitsForIt) {
  te->block("webrtc_signal_refresh_access_token");
  int rc = 99;
  std::thread refresher([&] { rc = votrp_listener_refresh_token(listener, "fresh"); });
  ASSERT_EQ(te->wait_blocked("webrtc_signal_refresh_access_token", 5000), 1);
  votrp_close(listener, AppSide::on_closed, &app);
  EXPECT_EQ(calls("webrtc_signal_close_ex"), 0);  // the refresh still uses the signal listener
  te->release("webrtc_signal_refresh_access_token");
  refresher.join();
  EXPECT_EQ(rc, 0);
  // The deferred close has been queued by the time the refreshing thread ends, yet app.closed
  // stays 0 until the engine completes it.
  EXPECT_EQ(args("webrtc_signal_close_ex"), "sig1,ptr,ptr");
  EXPECT_EQ(app.closed, 0);
  te->complete_signal_close(signal);
  EXPECT_EQ(app.closed, 1);
  listener = nullptr;
}

// Between votrp_close() and its completion the engine can still deliver events. They must create
// nothing, because no application callback may follow for a listener being closed.
TEST_F(ListenerTest, EventsAfterCloseAreIgnored) {
  votrp_close(listener, AppSide::on_closed, &app);
  webrtc_signal_payload call = make_payload("caller-7", "v=0 offer");
  te->listen_event(signal, "call", &call);  // still delivered: the engine has not finished closing
  te->token_invalid(signal, 1);
  EXPECT_EQ(calls("webrtc_session_set_callback"), 0);
  EXPECT_EQ(calls("webrtc_create_peer_connection"), 0);
  te->complete_signal_close(signal);
  EXPECT_EQ(app.closed, 1);
  votrp_close(listener, AppSide::on_closed, &app);  // unknown now: nothing happens
  EXPECT_EQ(app.closed, 1);
  listener = nullptr;
}

TEST_F(ListenerTest, CloseThatCannotBeQueuedLeavesListenerLive) {
  te->set_result("webrtc_signal_close_ex", -1);
  votrp_close(listener, AppSide::on_closed, &app);
  EXPECT_TRUE(log.contains("VOTRP: Failed to queue listener signal close\n"));
  // The refresh succeeds only if the failed close was undone. The final count of 1 shows that the
  // failed attempt did not report a close.
  EXPECT_EQ(votrp_listener_refresh_token(listener, "again"), 0);  // still live and listening
  te->set_result("webrtc_signal_close_ex", 0);
  close_listener();
  EXPECT_EQ(app.closed, 1);
}

// Lengths 1 to 500 pass: 500 characters are accepted, while 501, an empty token and null give -1.
// The single engine call shows that the bad ones are refused earlier.
TEST_F(ListenerTest, TokenRefreshChecksLengthBeforeTheEngine) {
  std::string max_token(500, 't'), long_token(501, 't');
  struct Case {
    const char *token;
    int expected;
  } cases[] = {{"", -1}, {long_token.c_str(), -1}, {nullptr, -1}, {max_token.c_str(), 0}};
  for (const Case &c : cases) EXPECT_EQ(votrp_listener_refresh_token(listener, c.token), c.expected);
  EXPECT_EQ(calls("webrtc_signal_refresh_access_token"), 1);
}

TEST_F(ListenerTest, TokenBeforeListeningIsUsedByListen) {
  votrp_listener *l = votrp_listener_new(1);
  ASSERT_EQ(votrp_listener_bind(l, "cfg", "old", "dev-2", nullptr, nullptr), 0);
  // Before listening there is no signal to refresh, so the new token replaces the bound "old" and
  // is first used by votrp_listen().
  EXPECT_EQ(votrp_listener_refresh_token(l, "new-token"), 0);
  ASSERT_EQ(votrp_listen(l), 0);
  EXPECT_NE(args("webrtc_signal_listen_with_capabilities_and_token_invalid_callback").find("\"new-token\""),
            std::string::npos);
  AppSide other;
  votrp_close(l, AppSide::on_closed, &other);
  te->complete_signal_close(te->last_id(TE_SIGNAL));
  EXPECT_EQ(other.closed, 1);
}

struct TokenInvalidSeen {
  int count = 0;
  votrp_listener *listener = nullptr;
  static void fn(votrp_listener *l, void *user) {
    auto *seen = static_cast<TokenInvalidSeen *>(user);
    seen->count++;
    seen->listener = l;
  }
};

TEST_F(ListenerTest, TokenInvalidReplacesSignalHandleAndCallbackIsFixedBeforeListen) {
  TokenInvalidSeen seen;
  votrp_listener_set_on_token_invalid(listener, TokenInvalidSeen::fn, &seen);  // after listen: ignored
  // The engine returns the number of the signal that takes over. The refresh below must go to that
  // one, since the listener has to drop its old handle.
  int replacement = te->token_invalid(signal, 1);
  EXPECT_EQ(seen.count, 0);
  votrp_listener_refresh_token(listener, "tok2");
  EXPECT_EQ(args("webrtc_signal_refresh_access_token"), "sig" + std::to_string(replacement) + ",\"tok2\"");

  votrp_listener *l = votrp_listener_new(1);
  votrp_listener_set_on_token_invalid(l, TokenInvalidSeen::fn, &seen);
  ASSERT_EQ(votrp_listener_bind(l, "cfg", "tok", "dev-3", nullptr, nullptr), 0);
  ASSERT_EQ(votrp_listen(l), 0);
  te->token_invalid(te->last_id(TE_SIGNAL), 0);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.listener, l);
  AppSide other;
  votrp_close(l, AppSide::on_closed, &other);
  te->complete_signal_close(te->last_id(TE_SIGNAL));
  EXPECT_EQ(other.closed, 1);
}

// Without an offer the session is kept but has no peer connection, so TURN is only logged. The
// session's timeout then starts the close, and the statistics entry is checked as destroyed after
// that close completes.
TEST_F(ListenerTest, CallWithoutOfferHasNoPeerConnectionAndIsReclaimedAtTimeout) {
  webrtc_signal_payload call = make_payload("caller-7", nullptr);
  int session = te->listen_event(signal, "call", &call);
  EXPECT_TRUE(log.contains("VOTRP: [LISTEN] No offer SDP in call event\n"));
  webrtc_turn_list list = {0, {}, nullptr, nullptr};
  webrtc_signal_payload turn = make_payload(nullptr, &list);
  te->session_event(session, "turn", &turn);
  EXPECT_TRUE(log.contains("VOTRP: [LISTEN] PC not ready when TURN arrived\n"));
  EXPECT_EQ(calls("webrtc_create_peer_connection"), 0);
  te->session_event(session, "timeout", nullptr);
  EXPECT_EQ(args("webrtc_session_close"), "sess1,ptr,ptr");
  te->complete_session_close(session);
  EXPECT_EQ(args("webrtc_lurtc_destroy_conn_stat"), "\"caller-7\"");
  EXPECT_TRUE(app.new_conns.empty());
}

TEST_F(ListenerTest, FailedAnswerNeverReachesTheApplication) {
  struct Case {
    const char *name;
    bool answer_created;
  } cases[] = {{"create", false}, {"send", true}};
  for (const Case &c : cases) {
    te->set_result("webrtc_signal_send_answer", c.answer_created ? -1 : 0);
    int session = incoming_call(signal, "caller-7", "v=0 offer");
    int pc = te->last_id(TE_PC);
    // The text argument has two meanings: the answer when the result is 1, the reason when it is
    // 0, which is how "no codecs" reaches the log. In the other row the answer exists but sending
    // it fails.
    te->complete_sdp(pc, c.answer_created ? 1 : 0, c.answer_created ? "v=0 answer" : "no codecs");
    EXPECT_EQ(args("webrtc_session_close"), "sess" + std::to_string(session) + ",ptr,ptr") << c.name;
    te->complete_session_close(session);
    EXPECT_EQ(args("webrtc_destroy_peer_connection"), "pc" + std::to_string(pc)) << c.name;
    EXPECT_TRUE(app.new_conns.empty()) << c.name;
  }
  EXPECT_TRUE(log.contains("VOTRP: [LISTEN] Failed to create answer: no codecs peer_connection="));
  EXPECT_TRUE(log.contains("VOTRP: [LISTEN] Failed to send answer peer_connection="));
}

TEST_F(ListenerTest, AnswerAfterListenerCloseDropsTheConnection) {
  int session = incoming_call(signal, "caller-7", "v=0 offer");
  close_listener();
  EXPECT_EQ(app.closed, 1);
  te->complete_sdp(te->last_id(TE_PC), 1, "v=0 answer");
  EXPECT_TRUE(app.new_conns.empty());
  // Both the listener's close and the late answer could end this call, so the count checks that
  // its session is closed exactly once.
  EXPECT_EQ(calls("webrtc_session_close"), 1);
  te->complete_session_close(session);
}

TEST_F(ListenerTest, MalformedCallEventsAreLoggedNotTrusted) {
  te->listen_event(signal, "turn", nullptr);
  EXPECT_TRUE(log.contains("VOTRP: [LISTEN] Unexpected event before session rebind: turn\n"));
  te->listen_event(signal, nullptr, nullptr);  // no event name at all
  EXPECT_TRUE(log.contains("VOTRP: [LISTEN] Unexpected event before session rebind: \n"));
  // With no payload there is no caller id, so "unknown" stands in for it in the log and the
  // statistics.
  te->listen_event(signal, "call", nullptr);
  EXPECT_TRUE(log.contains("VOTRP: [LISTEN] Incoming call from device: unknown\n"));
  EXPECT_EQ(args("webrtc_lurtc_create_conn_stat"), "\"unknown\",\"votrp_device\",\"unknown\"");
  // An offer longer than the record's capacity is cut to 8191 characters.
  std::string offer(9000, 'o'), text2(100, 'x');
  incoming_call(signal, "c", offer.c_str(), text2.c_str());
  // 8191 characters and a terminator fill 8192 bytes. The number is pc1 although calls came
  // before, because those had no offer and made no peer connection.
  EXPECT_EQ(args("webrtc_set_remote_sdp"), "pc1,\"" + std::string(8191, 'o') + "\",0");
}

// The rows build on each other, so their order matters. 5 shifted left by two gives 0x14; option 2
// adds 0x02 and option 3 adds 0x01, making 0x17. Setting option 1 to 0 clears only its own bits
// and leaves 0x03, and the unknown option 9 changes nothing. Unlike a connection after its call, a
// listening listener still accepts options.
TEST_F(ListenerTest, OptionsBuildDeviceTypeAndReachListeningEngine) {
  struct Case {
    int opt, value;
    unsigned device_type;
  } cases[] = {{1, 5, 0x14}, {2, 3, 0x16}, {3, 1, 0x17}, {1, 0, 0x03}, {9, 1, 0x03}};
  for (const Case &c : cases) {
    votrp_listener_set_opt(listener, c.opt, c.value);
    // The engine's argument is recorded in decimal, so 0x14 is expected as "sig1,20".
    EXPECT_EQ(args("webrtc_signal_set_device_type"), "sig1," + std::to_string(c.device_type));
  }
}

}  // namespace
