// The incoming-connection limit: a listener's calls (answered or not) and WHIP answers share it;
// a call beyond it is hung up as busy before anything is created for it, and a connection that
// ends frees its slot. Also: a closing listener ends the calls it never handed over.
#include <string.h>

#include "tests/transport/transport_fixture.h"

namespace {

constexpr uint32_t kLimit = 2;

class IncomingLimitTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_EQ(votrp_incoming_in_use(), 0u) << "an earlier case left an incoming connection alive";
    listener = votrp_listener_new(kLimit);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(votrp_listener_bind(listener, "wss://sig.local", "tok", "dev-1", AppSide::on_new_conn, &app), 0);
    ASSERT_EQ(votrp_listen(listener), 0);
    signal = te->last_id(TE_SIGNAL);
  }
  void TearDown() override {
    for (votrp_connection *c : app.new_conns) votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr);
    for (votrp_connection *c : whips) votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr);
    if (listener) {
      votrp_close(listener, nullptr, nullptr);
      te->complete_signal_close(signal);
    }
    TransportTest::TearDown();
    EXPECT_EQ(votrp_incoming_in_use(), 0u) << "a slot outlived its connection";
  }

 public:  // the case tables below drive these
  const te_api *engine() const { return te; }

  // A peer's call; with turn, the TURN list follows (the answer is then being made).
  int call(bool turn) {
    webrtc_signal_payload payload = make_payload("caller-7", "v=0 offer");
    const int session = te->listen_event(signal, "call", &payload);
    if (turn) {
      webrtc_turn_list none = {0, {}, nullptr, nullptr};
      webrtc_signal_payload t = make_payload(nullptr, &none);
      te->session_event(session, "turn", &t);
    }
    return session;
  }
  // A call answered and handed to the application.
  int answered_call() {
    const int session = call(true);
    te->complete_sdp(te->last_id(TE_PC), 1, "v=0 answer");
    return session;
  }
  votrp_connection *whip_answer() {
    int busy = -1;
    votrp_connection *c = votrp_connection_whip_accept_new(kLimit, &busy);
    if (c) whips.push_back(c);
    last_whip_busy = busy;
    return c;
  }
  // A call that must be refused: hung up (its session closed) with no peer connection made.
  void expect_call_refused(const char *what) {
    const int pcs = calls("webrtc_create_peer_connection");
    const int closes = calls("webrtc_session_close");
    const int conn_stats = calls("webrtc_lurtc_create_conn_stat");
    const int session = call(false);
    EXPECT_EQ(calls("webrtc_create_peer_connection"), pcs) << what;
    EXPECT_EQ(calls("webrtc_lurtc_create_conn_stat"), conn_stats) << what << ": a connection was built";
    EXPECT_EQ(calls("webrtc_session_close"), closes + 1) << what;
    EXPECT_EQ(args("webrtc_session_close"), "sess" + std::to_string(session) + ",ptr,NULL") << what;
    te->complete_session_close(session);
  }
  // A call that must be taken: it gets a peer connection.
  void expect_call_taken(const char *what) {
    const int pcs = calls("webrtc_create_peer_connection");
    call(false);
    EXPECT_EQ(calls("webrtc_create_peer_connection"), pcs + 1) << what;
  }

  AppSide app;
  votrp_listener *listener = nullptr;
  int signal = 0;
  std::vector<votrp_connection *> whips;
  int last_whip_busy = -1;
};

// Whatever holds the slots — calls with no TURN yet, calls whose answer is being made, answered
// calls, WHIP answers — the next call is hung up as busy and the next WHIP offer is refused.
TEST_F(IncomingLimitTest, CallsAndWhipAnswersBeyondTheLimitAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char *name;
    void (*fill)(IncomingLimitTest *t);
  } cases[] = {
      {"two calls without TURN", [](IncomingLimitTest *t) { t->call(false), t->call(false); }},
      {"two calls being answered", [](IncomingLimitTest *t) { t->call(true), t->call(true); }},
      {"an answered call and a pending one", [](IncomingLimitTest *t) { t->answered_call(), t->call(false); }},
      {"a WHIP answer and a pending call", [](IncomingLimitTest *t) { t->whip_answer(), t->call(false); }},
      {"two WHIP answers", [](IncomingLimitTest *t) { t->whip_answer(), t->whip_answer(); }},
  };
  for (const Case &c : cases) {
    c.fill(this);
    ASSERT_EQ(votrp_incoming_in_use(), kLimit) << c.name;
    log.clear();
    expect_call_refused(c.name);
    EXPECT_TRUE(log.contains("VOTRP: [LISTEN] Busy: 2 of 2 connections in use, refusing call from caller-7\n"))
        << c.name;
    EXPECT_TRUE(log.contains("votrp stat conn-create-failed role=callee reason=busy ")) << c.name;
    const int pcs = calls("webrtc_create_peer_connection");
    EXPECT_EQ(whip_answer(), nullptr) << c.name;
    EXPECT_EQ(last_whip_busy, 1) << c.name;
    EXPECT_EQ(calls("webrtc_create_peer_connection"), pcs) << c.name;
    EXPECT_TRUE(log.contains("VOTRP: [WHIP] Busy: 2 of 2 connections in use, refusing offer\n")) << c.name;
    // Everything ends: the pending calls as the service ends them, the rest by their owners.
    for (votrp_connection *w : whips) votrp_connection_destroy(w, nullptr, nullptr, nullptr, nullptr);
    whips.clear();
    for (votrp_connection *a : app.new_conns) votrp_connection_destroy(a, nullptr, nullptr, nullptr, nullptr);
    app.new_conns.clear();
    for (int id = 1; id <= te->last_id(TE_SESSION); id++) te->session_event(id, "timeout", nullptr);
    for (int id = 1; id <= te->last_id(TE_SESSION); id++) te->complete_session_close(id);
    EXPECT_EQ(votrp_incoming_in_use(), 0u) << c.name;
  }
}

// At the limit, each way a connection ends frees its slot for the next call.
TEST_F(IncomingLimitTest, AConnectionThatEndsFreesItsSlot) {
  struct Case {
    const char *name;
    int (*take)(IncomingLimitTest *t);  // takes the second slot; a session number or 0
    void (*end)(IncomingLimitTest *t, int session);
  } cases[] = {
      {"the application destroys an answered call", [](IncomingLimitTest *t) { return t->answered_call(); },
       [](IncomingLimitTest *t, int session) {
         votrp_connection *c = t->app.new_conns.back();
         t->app.new_conns.pop_back();
         votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr);
         t->engine()->complete_session_close(session);
       }},
      {"an unanswered call times out", [](IncomingLimitTest *t) { return t->call(false); },
       [](IncomingLimitTest *t, int session) {
         t->engine()->session_event(session, "timeout", nullptr);
         t->engine()->complete_session_close(session);
       }},
      {"the answer cannot be made", [](IncomingLimitTest *t) { return t->call(true); },
       [](IncomingLimitTest *t, int session) {
         t->engine()->complete_sdp(t->engine()->last_id(TE_PC), 0, "no codecs");
         t->engine()->complete_session_close(session);
       }},
      {"a WHIP answer is destroyed", [](IncomingLimitTest *t) { return t->whip_answer() ? 0 : -1; },
       [](IncomingLimitTest *t, int) {
         votrp_connection *w = t->whips.back();
         t->whips.pop_back();
         votrp_connection_destroy(w, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  for (const Case &c : cases) {
    call(false);  // the first slot stays taken throughout
    const int session = c.take(this);
    ASSERT_GE(session, 0) << c.name;
    ASSERT_EQ(votrp_incoming_in_use(), kLimit) << c.name;
    expect_call_refused(c.name);
    c.end(this, session);
    EXPECT_EQ(votrp_incoming_in_use(), kLimit - 1) << c.name;
    expect_call_taken(c.name);
    for (int id = 1; id <= te->last_id(TE_SESSION); id++) te->session_event(id, "timeout", nullptr);
    for (int id = 1; id <= te->last_id(TE_SESSION); id++) te->complete_session_close(id);
    ASSERT_EQ(votrp_incoming_in_use(), 0u) << c.name;
  }
}

// Closing the listener ends the calls it never handed over, in every state before the hand-over;
// the connections it handed over live on.
TEST_F(IncomingLimitTest, ClosingTheListenerEndsItsUnansweredCalls) {
  const int answered = answered_call();
  const int ringing = call(false);
  ASSERT_EQ(app.new_conns.size(), 1u);
  votrp_close(listener, nullptr, nullptr);
  te->complete_signal_close(signal);
  listener = nullptr;
  EXPECT_EQ(args("webrtc_session_close"), "sess" + std::to_string(ringing) + ",ptr,ptr");
  EXPECT_EQ(calls("webrtc_session_close"), 1) << "the handed-over call was closed too";
  te->complete_session_close(ringing);
  EXPECT_EQ(votrp_incoming_in_use(), 1u);
  votrp_connection_destroy(app.new_conns[0], nullptr, nullptr, nullptr, nullptr);
  app.new_conns.clear();
  te->complete_session_close(answered);
  EXPECT_EQ(votrp_incoming_in_use(), 0u);
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 2);
}

}  // namespace
