// Incoming connections of a listening device: LURTC_OPT_MAX_CONNECTIONS bounds calls and WHIP
// accepts together, LuRtcUninit releases every call whatever state it is in, and what a peer
// sends reaches the log escaped.
#include <string.h>

#include <mutex>
#include <thread>

#include "platform/sync.h"
#include "tests/rtcapi/rtcapi_fixture.h"
#include "transport/votrp_impl.h"

namespace {

class IncomingTest : public RtcApiTest {
 protected:
  void TearDown() override {
    RtcApiTest::TearDown();
    int five = 5;
    LuRtcSetOption(LURTC_OPT_MAX_CONNECTIONS, &five);
  }

 public:  // the case table below drives these
  std::string all_calls_text() const {
    const int need = te->calls(nullptr, 0);
    std::string out(static_cast<size_t>(need), '\0');
    te->calls(&out[0], need);
    out.resize(strlen(out.c_str()));
    return out;
  }
  // An app's call reaching the listening device; with turn its (empty) TURN list follows.
  int call(bool turn) {
    webrtc_signal_payload payload;
    memset(&payload, 0, sizeof payload);
    payload.remote_device_id = "app-1";
    payload.data = "v=0 offer";
    const int session = te->listen_event(te->last_id(TE_SIGNAL), "call", &payload);
    if (session > 0 && turn) {
      webrtc_turn_list none = {0, {}, nullptr, nullptr};
      webrtc_signal_payload t;
      memset(&t, 0, sizeof t);
      t.data = &none;
      te->session_event(session, "turn", &t);
    }
    return session;
  }
  // A call answered: the device's record waits for the peer's channels.
  int answered() {
    const int session = call(true);
    te->complete_sdp(te->last_id(TE_PC), 1, "v=0 answer");
    return session;
  }
  // A call whose channels opened: the device reported it connected.
  int connected() {
    const int session = answered();
    int dc[3];
    open_channels(te->last_id(TE_PC), dc);
    return session;
  }
  // A connected call the device disconnected; its session close has not finished.
  int closing() {
    const int session = connected();
    LuRtcDisconnect(g_app.last_connected.load());
    return session;
  }
  // LuRtcUninit with the engine finishing the listener's close on its own thread meanwhile.
  void uninit() {
    std::thread engine([this] {
      for (int i = 0; i < 6000 && calls("webrtc_signal_close_ex") == 0; i++) SA_Sleep(5);
      te->complete_signal_close(te->last_id(TE_SIGNAL));
    });
    EXPECT_EQ(LuRtcUninit(), 0);
    engine.join();
  }
};

TEST_F(IncomingTest, LimitBoundsCallsAndWhipAcceptsTogether) {
  int one = 1;
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_MAX_CONNECTIONS, &one), 0);
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  const int first = call(false);
  ASSERT_GT(first, 0);
  const int pcs = calls("webrtc_create_peer_connection");
  const int second = call(false);
  EXPECT_EQ(calls("webrtc_create_peer_connection"), pcs) << "a peer connection for a call beyond the limit";
  EXPECT_EQ(args("webrtc_session_close"), "sess" + std::to_string(second) + ",ptr,NULL") << "not hung up";
  ConnectOutcome whip;
  EXPECT_EQ(LuRtcWhipAccept("v=0 offer", 9, nullptr, [](const char *, int, void *) {}, ConnectOutcome::cb, &whip),
            LURTC_E_BUSY);
  EXPECT_EQ(calls("webrtc_create_peer_connection"), pcs);
  // The first call ends: its slot goes to the next comer, here a WHIP offer, which then holds it.
  te->session_event(first, "timeout", nullptr);
  te->complete_session_close(first);
  EXPECT_EQ(LuRtcWhipAccept("v=0 offer", 9, nullptr, [](const char *, int, void *) {}, ConnectOutcome::cb, &whip),
            LURTC_OK);
  const int third = call(false);
  EXPECT_EQ(args("webrtc_session_close"), "sess" + std::to_string(third) + ",ptr,NULL");
}

// An accepted WHIP offer that never connects fails at the connection time-out and gives its slot
// back, so offers that go nowhere cannot keep the device busy.
TEST_F(IncomingTest, AWhipAcceptThatNeverConnectsGivesItsSlotBack) {
  int one = 1;
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_MAX_CONNECTIONS, &one), 0);
  auto no_answer = [](const char *, int, void *) {};
  ConnectOutcome stuck, next;
  ASSERT_EQ(LuRtcWhipAccept("v=0 offer", 9, nullptr, no_answer, ConnectOutcome::cb, &stuck), LURTC_OK);
  const int pc = te->last_id(TE_PC);
  EXPECT_EQ(LuRtcWhipAccept("v=0 offer", 9, nullptr, no_answer, ConnectOutcome::cb, &next), LURTC_E_BUSY);
  te->advance_time(VOTRP_DEFAULT_TIMEOUT_MS - 1);
  te->timer(pc);
  EXPECT_EQ(stuck.calls, 0);
  te->advance_time(1);
  te->timer(pc);
  EXPECT_EQ(stuck.calls, 1);
  EXPECT_NE(stuck.result, 0);
  int rc = LURTC_E_BUSY;
  for (int i = 0; i < 400 && rc == LURTC_E_BUSY; ++i) {
    rc = LuRtcWhipAccept("v=0 offer", 9, nullptr, no_answer, ConnectOutcome::cb, &next);
    if (rc == LURTC_E_BUSY) SA_Sleep(5);
  }
  EXPECT_EQ(rc, LURTC_OK);
}

// A device stopped with a call in each state releases every one of them: each session is closed,
// each peer connection destroyed and each connection statistic ended, and no slot stays taken.
TEST_F(IncomingTest, UninitReleasesACallInEveryState) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  struct State {
    const char *name;
    int (*make)(IncomingTest *t);
    int session;
  } states[] = {
      {"called, no TURN yet", [](IncomingTest *t) { return t->call(false); }, 0},
      {"TURN, answer being made", [](IncomingTest *t) { return t->call(true); }, 0},
      {"answered", [](IncomingTest *t) { return t->answered(); }, 0},
      {"connected", [](IncomingTest *t) { return t->connected(); }, 0},
      {"closing", [](IncomingTest *t) { return t->closing(); }, 0},
  };
  for (State &s : states) {
    s.session = s.make(this);
    ASSERT_GT(s.session, 0) << s.name;
  }
  ASSERT_EQ(votrp_incoming_in_use(), 5u);
  uninit();
  char closed[64];
  for (const State &s : states) {
    snprintf(closed, sizeof closed, "webrtc_session_close(sess%d,", s.session);
    EXPECT_NE(all_calls_text().find(closed), std::string::npos) << s.name << ": its session was never closed";
    te->complete_session_close(s.session);
  }
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), calls("webrtc_create_peer_connection"));
  EXPECT_EQ(calls("webrtc_lurtc_destroy_conn_stat"), calls("webrtc_lurtc_create_conn_stat"));
  EXPECT_EQ(votrp_incoming_in_use(), 0u);
}

// Every record the log callback received.
struct LogRecords {
  std::mutex lock;  // leaf: lines
  std::vector<std::string> lines;
} g_log;

void keep_record(const char *text, int length) {
  std::lock_guard<std::mutex> hold(g_log.lock);
  g_log.lines.emplace_back(text, static_cast<size_t>(length));
}

// The record without the log's own colour sequences and line ends: what is left must hold no
// control byte.
std::string forged_bytes(std::string record) {
  for (const char *colour : {"\x1b[1;31m", "\x1b[1;33m", "\x1b[1;32m", "\x1b[1;34m", "\x1b[0m"})
    for (size_t at; (at = record.find(colour)) != std::string::npos;) record.erase(at, strlen(colour));
  if (!record.empty() && record.front() == '\n') record.erase(0, 1);
  if (!record.empty() && record.back() == '\n') record.pop_back();
  std::string found;
  for (unsigned char c : record)
    if (c < 0x20 || c == 0x7f) found += "\\x" + std::to_string(c) + " ";
  return found;
}

// A peer that puts line breaks and terminal escapes into its id, its call text, its candidates
// and its channel labels forges no log line: each reaches the log escaped, on the line it
// belongs to.
TEST_F(IncomingTest, PeerTextReachesTheLogEscaped) {
  {
    std::lock_guard<std::mutex> hold(g_log.lock);
    g_log.lines.clear();
  }
  LuRtcLogSetCallback(keep_record);
  LuRtcLogSetLevel(10 + 7 + 0x100);  // every transport line, stat lines included
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  static const char kForged[] = "app\n[12-18 00:00:00.000] [luRTC] forged\x1b[2J";
  webrtc_signal_payload payload;
  memset(&payload, 0, sizeof payload);
  payload.remote_device_id = kForged;
  payload.text2 = kForged;
  payload.data = "v=0 offer";
  const int session = te->listen_event(te->last_id(TE_SIGNAL), "call", &payload);
  ASSERT_GT(session, 0);
  webrtc_turn_list none = {0, {}, nullptr, nullptr};
  webrtc_signal_payload turn;
  memset(&turn, 0, sizeof turn);
  turn.data = &none;
  te->session_event(session, "turn", &turn);
  webrtc_signal_payload candidate;
  memset(&candidate, 0, sizeof candidate);
  candidate.data = "{\"candidate\":\"candidate:1 1 udp 1 10.0.0.1 9 typ host\\n\\u001b[2J\",\"sdpMid\":\"0\n\"}";
  te->session_event(session, "candidate", &candidate);
  const int pc = te->last_id(TE_PC);
  te->complete_sdp(pc, 1, "v=0 answer");
  te->new_channel(pc, "0\nforged\x1b[2J");
  te->new_channel(pc, "0\nforged\x1b[2J");  // a duplicate: the RTC API says so
  LuRtcLogSetLevel(4);
  LuRtcLogSetCallback(nullptr);

  std::lock_guard<std::mutex> hold(g_log.lock);
  std::string all;
  for (const std::string &line : g_log.lines) {
    EXPECT_EQ(forged_bytes(line), "") << "a raw control byte in: " << line;
    all += line;
  }
  const std::string escaped = "app\\x0A[12-18 00:00:00.000] [luRTC] forged\\x1B[2J";
  EXPECT_NE(all.find("Incoming call from device: " + escaped), std::string::npos) << all;
  EXPECT_NE(all.find("remote=" + escaped), std::string::npos) << "stat lines";
  EXPECT_NE(all.find("sdpMid\":\"0\\x0A"), std::string::npos) << "the candidate";
  EXPECT_NE(all.find("label='0\\x0Aforged\\x1B[2J'"), std::string::npos);
  EXPECT_NE(all.find("duplicate channel label \"0\\x0Aforged\\x1B[2J\""), std::string::npos);
}

}  // namespace
