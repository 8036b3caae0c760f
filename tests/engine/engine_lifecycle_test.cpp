// Sessions of our engine opened and closed many times, and ended at every stage: during the
// ICE checks, when ICE connects (the DTLS handshake starting), and while data flows; and the
// engine itself stopped while work for its loop is queued. None may crash, hang, leak (the
// sanitizer's leak check runs at exit) or call back after its end.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace {

constexpr int kConnectMs = 15000;

class EngineLifecycle : public EngineTest {};

TEST_F(EngineLifecycle, SessionsOpenExchangeAndCloseRepeatedly) {
  for (int cycle = 0; cycle < 20; cycle++) {
    TestPeer a(api, factory), b(api, factory);
    negotiate(&a, &b);
    auto local = a.wait_channels(1, kConnectMs);
    auto remote = b.wait_channels(1, kConnectMs);
    ASSERT_EQ(local.size(), 1u) << "cycle " << cycle;
    ASSERT_EQ(remote.size(), 1u) << "cycle " << cycle;
    ASSERT_EQ(api->webrtc_dc_send(local[0], "ping", 4), 4);
    ASSERT_EQ(b.wait_messages(remote[0], 1, kConnectMs).size(), 1u) << "cycle " << cycle;
  }
}

TEST_F(EngineLifecycle, EndedWhileIceChecks) {
  // The offerer ends itself from its callback the moment its checks start.
  TestPeer a(api, factory), b(api, factory);
  a.destroy_on_ice_state(WEBRTC_ICE_CHECKING);
  negotiate(&a, &b);
  for (int i = 0; i < 200 && !a.destroyed(); i++) usleep(50 * 1000);
  EXPECT_TRUE(a.destroyed());
  // On loopback the whole handshake may finish before the callback is delivered: the answerer then
  // sees its channel open and the session end; otherwise the channel never opens.
  if (!b.wait_channels(1, 1000).empty()) {
    EXPECT_TRUE(b.wait_peer_state(WEBRTC_PEER_FAILED, 5000));
  }
}

TEST_F(EngineLifecycle, EndedDuringTheDtlsHandshake) {
  // Both descriptions are edited to say "active", so each side takes the server role and waits
  // for a ClientHello that never comes: the handshake is open when the sessions end.
  auto a = std::make_unique<TestPeer>(api, factory);
  auto b = std::make_unique<TestPeer>(api, factory);
  auto say_active = [](std::string *sdp) {
    size_t at = sdp->find("a=setup:");
    ASSERT_NE(at, std::string::npos);
    sdp->replace(at, sdp->find("\r\n", at) - at, "a=setup:active");
  };
  ASSERT_EQ(api->webrtc_create_data_channel(a->pc(), "0"), 0);
  std::string offer = a->make_description(true);
  say_active(&offer);
  ASSERT_EQ(api->webrtc_set_remote_sdp(b->pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0);
  std::string answer = b->make_description(false);
  ASSERT_NE(answer.find("a=setup:passive"), std::string::npos);
  say_active(&answer);
  ASSERT_EQ(api->webrtc_set_remote_sdp(a->pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);
  bool connected = false;
  for (int i = 0; i < 200 && !connected; i++) {
    auto states = a->ice_states();
    connected = std::find(states.begin(), states.end(), WEBRTC_ICE_CONNECTED) != states.end();
    if (!connected) usleep(50 * 1000);
  }
  ASSERT_TRUE(connected);
  usleep(500 * 1000);
  EXPECT_TRUE(a->wait_channels(1, 10).empty());
  EXPECT_TRUE(b->wait_channels(1, 10).empty());
  a.reset();
  b.reset();
}

TEST_F(EngineLifecycle, EndedWhileDataFlowsBothWays) {
  auto a = std::make_unique<TestPeer>(api, factory);
  auto b = std::make_unique<TestPeer>(api, factory);
  negotiate(a.get(), b.get());
  auto local = a->wait_channels(1, kConnectMs);
  auto remote = b->wait_channels(1, kConnectMs);
  ASSERT_EQ(local.size(), 1u);
  ASSERT_EQ(remote.size(), 1u);
  // As much as each side takes at once: SCTP's buffer one chunk, the engine's queue (the
  // fixture's 512 KiB bound) two more.
  std::string chunk(200000, 'd');
  for (int i = 0; i < 3; i++) {
    EXPECT_GT(api->webrtc_dc_send(local[0], chunk.data(), (int32_t)chunk.size()), 0);
    EXPECT_GT(api->webrtc_dc_send(remote[0], chunk.data(), (int32_t)chunk.size()), 0);
  }
  EXPECT_GT(api->webrtc_dc_get_buffered_amount(local[0]) + api->webrtc_dc_get_buffered_amount(remote[0]), -1);
  ASSERT_EQ(api->webrtc_dc_close(local[0]), 0);
  a.reset();  // while its messages are still in flight
  EXPECT_TRUE(b->wait_peer_state(WEBRTC_PEER_FAILED, kConnectMs));
  b.reset();
}

// ---- Stopping the engine while work for its loop is queued ----

// Uninit is given this long before the case calls it hung: far beyond the engine's own bound
// for closing ICE agents, so only a stop that never ends trips it.
constexpr auto kUninitHungAfter = std::chrono::seconds(20);

// One round's peer connections and what their callbacks saw. It outlives the engine's stop, so
// a callback that comes late is recorded rather than touching freed memory.
struct UninitRound {
  struct Pc {
    UninitRound *round;
    webrtc_peer_connection *pc;
  };
  const EngineApi *api = nullptr;
  std::vector<Pc> pcs;
  std::atomic<bool> stopped{false};    // webrtc_uninit has returned
  std::atomic<int> late_callbacks{0};  // callbacks that ran after that
  std::atomic<int> callbacks{0};
};

// A remote candidate as signalling delivers them.
constexpr const char *kRemoteCandidate = "candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host";

void note_callback(UninitRound *round) {
  round->callbacks++;
  if (round->stopped) round->late_callbacks++;
}

void on_round_event(void *user, int) { note_callback(static_cast<UninitRound *>(user)); }
void on_round_state(void *user, int) { note_callback(static_cast<UninitRound *>(user)); }
void on_round_candidate(void *user, const char *) { note_callback(static_cast<UninitRound *>(user)); }

// The offer arrives on the engine's loop: like an application handling signalling there, the
// callback calls back into the engine (a remote candidate, and every fourth time a close of
// its own connection) while the stop may already be under way.
void on_round_offer(void *user, const char *) {
  auto *entry = static_cast<UninitRound::Pc *>(user);
  UninitRound *round = entry->round;
  note_callback(round);
  if (round->stopped) return;  // entry->pc may be freed by now: recorded above, not used
  round->api->webrtc_add_ice_candidate(entry->pc, kRemoteCandidate, "0", 0);
  if (round->callbacks % 4 == 0) round->api->webrtc_destroy_peer_connection(entry->pc);
}
void on_round_offer_failed(void *user, const char *) {
  note_callback(static_cast<UninitRound::Pc *>(user)->round);
}
void on_round_finish(void *user) { note_callback(static_cast<UninitRound *>(user)); }
void on_round_signal(void *user, webrtc_session *, const char *, const webrtc_signal_payload *) {
  note_callback(static_cast<UninitRound *>(user));
}

// Nothing listens there inside the test's namespace: the listener's connects fail and it keeps
// rescheduling them on the loop.
constexpr const char *kSilentService = "ws://127.0.0.1:1/signal";

class EngineUninitRace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    api = engine_load(LU_WEBRTC_ENGINE_PATH, &error);
    ASSERT_NE(api, nullptr) << error;
  }
  const EngineApi *api = nullptr;
};

// Each round starts the engine, opens peer connections and floods the loop from four threads
// (offers whose callbacks call back into the engine, remote candidates, closes, signalling
// listeners opened and closed) and stops the engine in the middle of it. Every stop must end,
// no callback may follow it, and every entry made after it must fail rather than wait.
TEST_F(EngineUninitRace, UninitEndsWhateverWorkIsQueued) {
  constexpr int kRounds = 50;
  constexpr int kPcs = 6;
  for (int round_no = 0; round_no < kRounds; round_no++) {
    SCOPED_TRACE("round " + std::to_string(round_no));
    ASSERT_EQ(api->webrtc_init(512 * 1024), 0);
    webrtc_pc_factory *factory = api->webrtc_create_pc_factory();
    ASSERT_NE(factory, nullptr);
    UninitRound round;
    round.api = api;
    round.pcs.reserve(kPcs);  // the callbacks hold pointers into it
    for (int i = 0; i < kPcs; i++) {
      webrtc_pc_callbacks callbacks = {};
      callbacks.on_event = on_round_event;
      callbacks.on_gathering_state = on_round_state;
      callbacks.on_ice_state = on_round_state;
      callbacks.on_peer_state = on_round_state;
      callbacks.on_new_candidate = on_round_candidate;
      callbacks.user = &round;
      webrtc_peer_connection *pc = api->webrtc_create_peer_connection(factory, &callbacks, nullptr);
      ASSERT_NE(pc, nullptr);
      round.pcs.push_back({&round, pc});
    }

    std::atomic<bool> flooding{true};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // offers, each answered on the loop by a call into the engine
      while (flooding)
        for (UninitRound::Pc &entry : round.pcs)
          api->webrtc_create_offer(entry.pc, on_round_offer, on_round_offer_failed, &entry);
    });
    threads.emplace_back([&] {  // remote candidates from a signalling thread
      while (flooding)
        for (UninitRound::Pc &entry : round.pcs) api->webrtc_add_ice_candidate(entry.pc, kRemoteCandidate, "0", 0);
    });
    threads.emplace_back([&] {  // listeners reconnecting, every other one closed, the rest left to the stop
      if (api->webrtc_signal_init(0) != 0) return;
      for (int n = 0; flooding; n++) {
        webrtc_signal *l = api->webrtc_signal_listen(kSilentService, "tok", "dev-1", 0, on_round_signal, &round,
                                                     nullptr, nullptr);
        if (l && n % 2 == 0) api->webrtc_signal_close_ex(l, on_round_finish, &round);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    threads.emplace_back([&] {  // closes, the last ones racing the stop
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round_no % 10));
      for (int i = 0; i < kPcs / 2 && flooding; i++) api->webrtc_destroy_peer_connection(round.pcs[(size_t)i].pc);
    });
    // The stop comes while the callbacks flow: after the first, a little later each round.
    for (int waited = 0; waited < 5000 && round.callbacks == 0; waited++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(round_no % 15));

    // Uninit runs on a thread of its own so that a hung stop fails the case instead of the suite.
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread stopper([&] { result.set_value(api->webrtc_uninit()); });
    if (done.wait_for(kUninitHungAfter) != std::future_status::ready) {
      ADD_FAILURE() << "webrtc_uninit has not returned after " << kUninitHungAfter.count()
                    << " s with work queued for the engine (round " << round_no << ")";
      fflush(stdout);
      _exit(1);  // the hung stop cannot be joined
    }
    stopper.join();
    EXPECT_EQ(done.get(), 0);
    round.stopped = true;

    // Entries made after the stop fail at once; their objects went with the engine.
    EXPECT_LT(api->webrtc_add_ice_candidate(round.pcs.back().pc, kRemoteCandidate, "0", 0), 0);
    EXPECT_LT(api->webrtc_create_offer(round.pcs.back().pc, on_round_offer, on_round_offer_failed, &round.pcs.back()),
              0);
    flooding = false;
    for (std::thread &t : threads) t.join();
    api->webrtc_destroy_pc_factory(factory);
    EXPECT_EQ(round.late_callbacks.load(), 0) << "callbacks ran after webrtc_uninit returned";
    EXPECT_GT(round.callbacks.load(), 0) << "the flood never reached the engine's loop";
  }
}

}  // namespace
