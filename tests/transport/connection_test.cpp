// Outgoing calls and the connection core: the call sequence, the timer's timeout codes, the
// one-shot error, the tunnel, and destruction with and without a session.
#include <string.h>

#include "tests/transport/transport_fixture.h"

namespace {

// Cases that go through the helpers record errors and finished destroys in the shared app. Cases
// that loop over rows, or need the callback set at another moment, use their own AppSide, so that
// one row's codes cannot appear in the next row's checks.
class ConnectionTest : public TransportTest {
 protected:
  votrp_connection *new_caller() {
    votrp_connection *c = votrp_connection_new();
    if (c) votrp_connection_set_on_error(c, AppSide::on_error, &app);
    return c;
  }
  // The finish callback gets app, so app.finished counts completed destroys. With an open session
  // it rises only after te->complete_session_close(), otherwise before this returns.
  void destroy(votrp_connection *c) {
    votrp_connection_destroy(c, nullptr, nullptr, AppSide::on_finish, &app);
  }
  // Delivers a list with one TURN server and the tunnel enabled. The entry is static, so it is
  // cleared first to drop what an earlier call left; the fields not set here stay empty, which
  // gives the two empty strings after the server URL in the ICE check.
  void turn_event(int session, uint16_t link = 0) {
    static webrtc_turn_entry entry;
    memset(&entry, 0, sizeof entry);
    strcpy(entry.host, "turn.local");
    entry.port = 3478;
    entry.kind = WEBRTC_TURN_KIND_TURN;
    webrtc_turn_list list = {1, {}, &entry, "list"};
    webrtc_signal_payload p = make_payload(nullptr, &list);
    p.ext.link_param = link;
    p.ext.tunnel = 1;
    te->session_event(session, "turn", &p);
  }
  AppSide app;
};

// The offer is sent first but set locally only once TURN has arrived, because setting the local
// description starts ICE gathering and the servers must be configured by then. The answer then
// becomes the remote description.
TEST_F(ConnectionTest, CallSequenceSetsOfferAfterTurnAndAnswerAsType1) {
  votrp_connection *c = new_caller();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(votrp_connection_set_opt(c, 3, 1), 0);
  int pc = 0;
  int session = placed_call(c, &pc);
  ASSERT_GT(session, 0);
  EXPECT_EQ(args("webrtc_signal_call_with_device_type"),
            "\"wss://sig.local\",\"tok\",\"enh-client\",\"dev-9\",sdp_len=9,type=1,caps=1,10000,0,0,thr1");
  EXPECT_EQ(args("webrtc_lurtc_add_app_event_stat"), "\"enh-client\",10,\"tag.v1.5.30\"");
  EXPECT_EQ(votrp_connection_set_opt(c, 3, 0), -1);  // too late: the call has run
  EXPECT_EQ(calls("webrtc_set_local_sdp"), 0);
  turn_event(session, 7);
  EXPECT_EQ(args("webrtc_config_add_ice_server"), "cfg1,\"turn:turn.local:3478?transport=udp\",\"\",\"\"");
  EXPECT_EQ(args("webrtc_config_set_tcp_candidate_policy"), "cfg1,0");
  EXPECT_EQ(args("webrtc_set_local_sdp"), "pc1,\"v=0 offer\",0");
  webrtc_signal_payload answer = make_payload(nullptr, "v=0 answer");
  te->session_event(session, "answer", &answer);
  EXPECT_EQ(args("webrtc_set_remote_sdp_with_completion"), "pc1,\"v=0 answer\",1,ptr");
  te->complete_remote_sdp(pc, 0);
  EXPECT_EQ(calls("webrtc_pc_start_signal_ice_datagram"), 1);  // the TURN event enabled the tunnel
  destroy(c);
  // Destroy has only started the session's close here, so the finish callback must not have run
  // yet.
  EXPECT_EQ(app.finished, 0);
  te->complete_session_close(session);
  EXPECT_EQ(app.finished, 1);
  EXPECT_TRUE(app.errors.empty());
}

TEST_F(ConnectionTest, EngineWithoutEnhancedAppidCallsWithTheGivenOne) {
  te->set_result("webrtc_generate_enhanced_appid", -1);
  votrp_connection *c = new_caller();
  int pc = 0;
  placed_call(c, &pc);
  EXPECT_EQ(args("webrtc_lurtc_create_conn_stat"), "\"client\",\"client\",\"dev-9\"");
  destroy(c);
}

// Each row drives a connection to a state and lets the timer run past the limit.
TEST_F(ConnectionTest, TimeoutCodeFollowsProgress) {
  struct Case {
    const char *name;
    int gathering, ice;
    // The code names the furthest stage reached. In the last row gathering and checking were both
    // reported, so -40005 must win over -30005; with neither flag only the sent call counts,
    // giving -10005.
    int expected;
  } cases[] = {{"call sent", 0, 0, -10005}, {"gathering", 1, 0, -30005}, {"checking", 1, 1, -40005}};
  for (const Case &k : cases) {
    AppSide seen;
    votrp_connection *c = votrp_connection_new();
    votrp_connection_set_on_error(c, AppSide::on_error, &seen);
    int pc = 0;
    placed_call(c, &pc);
    if (k.gathering) te->pc_state(pc, TE_STATE_GATHERING, 1);
    if (k.ice) te->pc_state(pc, TE_STATE_ICE, 1);
    // The limit is inclusive: at 9999 ms nothing is reported, and one more millisecond makes 10000
    // and brings the timeout.
    te->advance_time(9999);
    te->timer(pc);
    EXPECT_TRUE(seen.errors.empty()) << k.name;
    te->advance_time(1);
    te->timer(pc);
    EXPECT_EQ(seen.errors, std::vector<int>{k.expected}) << k.name;
    EXPECT_EQ(te->timer(pc), 0) << k.name;  // the transport stopped its own timer work
    // On a connection that had reported nothing yet, this state would give -40800; the unchanged
    // size shows that the timeout used up the single report.
    te->pc_state(pc, TE_STATE_ICE, WEBRTC_ICE_FAILED);
    EXPECT_EQ(seen.errors.size(), 1u) << k.name << ": no second error after a timeout";
    votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr);
  }
}

TEST_F(ConnectionTest, FailedCallReportsMinusOneOnceAndUnreportedStartTimesOutAsMinus5) {
  te->set_result("webrtc_signal_call_with_device_type", -1);
  votrp_connection *c = new_caller();
  int pc = 0;
  placed_call(c, &pc);
  EXPECT_EQ(app.errors, std::vector<int>{-1});
  te->advance_time(10000);
  te->timer(pc);
  EXPECT_EQ(app.errors.size(), 1u);
  destroy(c);
  EXPECT_EQ(app.finished, 1);  // no session: finished before destroy returned

  // Without an error callback at the failure nothing was reported; the timer then names the
  // stage that was never passed.
  AppSide late;
  // Made without new_caller(), so no error callback exists when placed_call() fails; the engine
  // result is still -1 from above. The callback set afterwards hears only from the timer, which
  // gives -5 where a call that was sent would give -10005.
  votrp_connection *d = votrp_connection_new();
  placed_call(d, &pc);
  votrp_connection_set_on_error(d, AppSide::on_error, &late);
  te->advance_time(10000);
  te->timer(pc);
  EXPECT_EQ(late.errors, std::vector<int>{-5});
  votrp_connection_destroy(d, nullptr, nullptr, nullptr, nullptr);
}

// The callee's limit is 25000 ms, the same value the listener passes to
// webrtc_session_set_timeout. The application first sees the connection at the hand-over, so its
// error callback can be set only after the answer.
TEST_F(ConnectionTest, CalleeTimesOutWithMinus20005AfterTheAnswer) {
  int signal = 0;
  AppSide dev;
  votrp_listener *l = listening_listener(&dev, &signal);
  ASSERT_GT(incoming_call(signal, "caller", "v=0 offer"), 0);
  int pc = te->last_id(TE_PC);
  te->complete_sdp(pc, 1, "v=0 answer");
  ASSERT_EQ(dev.new_conns.size(), 1u);
  votrp_connection_set_on_error(dev.new_conns[0], AppSide::on_error, &dev);
  te->advance_time(25000);
  te->timer(pc);
  EXPECT_EQ(dev.errors, std::vector<int>{-20005});
  votrp_connection_destroy(dev.new_conns[0], nullptr, nullptr, nullptr, nullptr);
  votrp_close(l, nullptr, nullptr);
}

TEST_F(ConnectionTest, ZeroTimeoutAndOpenChannelNeverTimeOut) {
  votrp_connection *c = new_caller();
  // The peer connection is made by votrp_connection_new(), so its number can be read before the
  // call is placed.
  int pc = te->last_id(TE_PC);
  votrp_connection_call(c, "cfg", nullptr, "client", "dev", 0, 0);
  te->complete_sdp(pc, 1, "v=0");
  te->advance_time(1000000);
  te->timer(pc);
  EXPECT_TRUE(app.errors.empty());
  destroy(c);

  c = new_caller();
  placed_call(c, &pc);
  // A channel makes the transport stop the engine's timer, so te->timer() gives -1 below. After a
  // timeout it gives 0 instead, because there the engine timer still runs.
  te->new_channel(pc, "0");
  EXPECT_EQ(args("webrtc_pc_stop_timer"), "pc" + std::to_string(pc));
  te->advance_time(1000000);
  EXPECT_EQ(te->timer(pc), -1);  // stopped in the engine
  EXPECT_TRUE(app.errors.empty());
  destroy(c);
}

// Failed ICE and failed peer states share -40800, while a negative event is passed on unchanged:
// -17 stays -17. No call is placed, so the state callbacks must work from creation on.
TEST_F(ConnectionTest, StateCallbacksReportFailureAndNegativeEventsOnce) {
  struct Case {
    int which, state, expected;
  } cases[] = {{TE_STATE_ICE, WEBRTC_ICE_FAILED, -40800},
               {TE_STATE_PEER, WEBRTC_PEER_FAILED, -40800},
               {TE_STATE_EVENT, -17, -17}};
  for (const Case &k : cases) {
    AppSide seen;
    votrp_connection *c = votrp_connection_new();
    votrp_connection_set_on_error(c, AppSide::on_error, &seen);
    int pc = te->last_id(TE_PC);
    te->pc_state(pc, k.which, k.state);
    te->pc_state(pc, k.which, k.state);
    EXPECT_EQ(seen.errors, std::vector<int>{k.expected});
    votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr);
  }
}

TEST_F(ConnectionTest, ConnectedIceReportsLinkAndSelectedPairIsBounded) {
  votrp_connection *c = new_caller();
  int pc = 0;
  placed_call(c, &pc);
  te->pc_state(pc, TE_STATE_ICE, WEBRTC_ICE_CONNECTED);
  EXPECT_EQ(calls("webrtc_session_report_p2p_link_success"), 1);
  // Of the 100 digits 39 are kept, which with a terminator makes 40 bytes. The short remote
  // address comes through whole, so each address is bounded separately.
  std::string long_addr(100, '9');
  te->selected_pair(pc, long_addr.c_str(), "1.2.3.4:5");
  EXPECT_EQ(args("webrtc_lurtc_add_device_event_stat"),
            "\"enh-client\",8,\"local=" + std::string(39, '9') + ",remote=1.2.3.4:5\"");
  te->new_candidate(pc, "{\"candidate\":\"c1\"}");
  EXPECT_EQ(args("webrtc_signal_send_candidates"), "sess1,[\"{\"candidate\":\"c1\"}\"],1");
  destroy(c);
}

TEST_F(ConnectionTest, TunnelDatagramsPassBothWaysUntilSilenced) {
  votrp_connection *c = new_caller();
  int pc = 0;
  int session = placed_call(c, &pc);
  EXPECT_EQ(te->ice_datagram_send(pc, "abc", 3), 3);
  EXPECT_EQ(args("webrtc_session_send_ice_datagram"), "sess1,\"abc\",3");
  webrtc_datagram dg = {2, {}, "xy"};
  webrtc_signal_payload p = make_payload(nullptr, &dg);
  te->session_event(session, "ice_datagram", &p);
  EXPECT_EQ(args("webrtc_pc_input_signal_ice_datagram"), "pc1,\"xy\",2");
  // The pointer is valid and only the length is 0, so the length itself has to be checked. With
  // the null payload below, the input count must stay at 1.
  webrtc_datagram empty = {0, {}, "xy"};
  p.data = &empty;
  te->session_event(session, "ice_datagram", &p);
  te->session_event(session, "ice_datagram", nullptr);
  EXPECT_EQ(calls("webrtc_pc_input_signal_ice_datagram"), 1);
  turn_event(session);
  // A negative tunnel state, read on the timer tick, makes the transport remove its send callback;
  // the same three bytes that were accepted earlier are then refused with -1.
  te->set_result("webrtc_pc_get_signal_ice_datagram_state", -1);
  te->timer(pc);
  EXPECT_EQ(args("webrtc_pc_set_signal_ice_datagram_send_callback"), "pc1,NULL,NULL");
  EXPECT_EQ(te->ice_datagram_send(pc, "abc", 3), -1);
  destroy(c);
}

TEST_F(ConnectionTest, DestroyWithoutSessionFinishesBeforeReturning) {
  votrp_connection *c = new_caller();
  int pc = te->last_id(TE_PC);
  te->new_channel(pc, "0");
  struct Stats {
    std::string text;
    static void cb(votrp_connection *, void *user, const char *t, int n) {
      static_cast<Stats *>(user)->text.assign(t, (size_t)n);
    }
  } stats;
  votrp_connection_destroy(c, Stats::cb, &stats, AppSide::on_finish, &app);
  EXPECT_EQ(app.finished, 1);
  EXPECT_EQ(stats.text, "{\"stats\":1}");
  EXPECT_EQ(calls("webrtc_dc_close"), 1);
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1);
  EXPECT_EQ(args("webrtc_lurtc_add_app_event_stat"), "");  // no statistic without a call
}

// If the close cannot be started, no completion will come, so destroy has to finish at once. It
// also clears the session callback, since the session was not closed and could otherwise still
// call into a destroyed connection.
TEST_F(ConnectionTest, DestroyThatCannotCloseTheSessionStillFinishes) {
  votrp_connection *c = new_caller();
  int pc = 0;
  placed_call(c, &pc);
  te->set_result("webrtc_session_close", -1);
  destroy(c);
  EXPECT_EQ(app.finished, 1);
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1);
  EXPECT_EQ(args("webrtc_session_set_callback"), "sess1,NULL,NULL");
}

// The application may destroy a connection from inside its own error callback.
struct DestroyInCallback {
  int finished = 0;
  // Runs while the library is still reporting the error, so library code after the callback must
  // not depend on the connection still existing.
  static void on_error(votrp_connection *c, void *user, int) {
    votrp_connection_destroy(c, nullptr, nullptr, AppSide::on_finish, &static_cast<DestroyInCallback *>(user)->app);
  }
  AppSide app;
};

TEST_F(ConnectionTest, DestroyFromInsideErrorCallbackIsSafe) {
  // Without a session the finish is counted before pc_state() returns. With one, the connection
  // lasts until the session close completes and must tolerate another failure in between.
  for (bool with_session : {false, true}) {
    DestroyInCallback d;
    votrp_connection *c = votrp_connection_new();
    votrp_connection_set_on_error(c, DestroyInCallback::on_error, &d);
    int pc = te->last_id(TE_PC);
    int session = with_session ? placed_call(c, &pc) : 0;
    te->pc_state(pc, TE_STATE_ICE, WEBRTC_ICE_FAILED);
    if (with_session) {
      EXPECT_EQ(d.app.finished, 0);
      te->pc_state(pc, TE_STATE_ICE, WEBRTC_ICE_FAILED);  // still delivered, ignored
      te->complete_session_close(session);
    }
    EXPECT_EQ(d.app.finished, 1) << with_session;
  }
}

TEST_F(ConnectionTest, CallerEventsListFeedsStatistics) {
  votrp_connection *c = new_caller();
  int pc = 0;
  int session = placed_call(c, &pc);
  // The leading number selects the use: 1 supplies the report URL, and 4 becomes a device event
  // with that number, its null text replaced by "empty".
  webrtc_signal_event_entry entries[2] = {{1, 5, 0, "https://report.local"}, {4, 6, 0, nullptr}};
  webrtc_signal_events list = {2, entries};
  webrtc_signal_payload p = make_payload(nullptr, &list);
  te->session_event(session, "events", &p);
  EXPECT_EQ(args("webrtc_lurtc_conn_stat_set_report_url"), "\"enh-client\",\"https://report.local\"");
  EXPECT_EQ(args("webrtc_lurtc_add_device_event_stat"), "\"enh-client\",4,\"empty\"");
  te->session_event(session, "answer", nullptr);  // no SDP: logged, nothing set
  EXPECT_EQ(calls("webrtc_set_remote_sdp_with_completion"), 0);
  destroy(c);
}

TEST_F(ConnectionTest, InvalidCallArgumentsAreRefused) {
  votrp_connection *c = new_caller();
  votrp_connection_call(c, "cfg", "tok", "client", nullptr, 0, 1000);
  votrp_connection_call(nullptr, "cfg", "tok", "client", "dev", 0, 1000);
  EXPECT_EQ(log.count("VOTRP: connection_call invalid parameters\n"), 2);
  EXPECT_EQ(calls("webrtc_create_offer"), 0);
  te->set_result("webrtc_create_offer", -1);
  votrp_connection_call(c, "cfg", "tok", "client", "dev", 0, 1000);
  // Exactly one code is expected, so the refused call above reported no error and left the
  // connection usable; -10006 comes from the offer that could not be created.
  EXPECT_EQ(app.errors, std::vector<int>{-10006});
  destroy(c);
}

}  // namespace

namespace {

TEST_F(ConnectionTest, InformationGettersBoundTheEnginesTexts) {
  votrp_connection *c = new_caller();
  std::string full(64, 'a');  // fills its slot: no terminator inside
  te->set_text("webrtc_get_connection_info", (full + "|remote|relay|udp|" + std::string(64, 'z')).c_str());
  votrp_connection_info info;
  votrp_connection_get_info(c, &info);
  EXPECT_EQ(std::string(info.fields[0]), std::string(39, 'a'));
  EXPECT_STREQ(info.fields[1], "remote");
  EXPECT_EQ(std::string(info.fields[4]), std::string(39, 'z'));
  // info still holds the first result, so a failure must overwrite it and not leave "remote" in
  // the second field.
  te->set_result("webrtc_get_connection_info", -1);
  votrp_connection_get_info(c, &info);
  EXPECT_STREQ(info.fields[0], "unknown");
  EXPECT_STREQ(info.fields[1], "");
  // Eight bytes hold seven characters and the terminator, hence 7 and "transpo". A null connection
  // gives -1 and must still empty the buffer, which held that text.
  char small[8];
  EXPECT_EQ(votrp_connection_get_transport_info(c, small, sizeof small), 7);
  EXPECT_STREQ(small, "transpo");
  EXPECT_EQ(votrp_connection_get_transport_info(nullptr, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  destroy(c);
}

}  // namespace
