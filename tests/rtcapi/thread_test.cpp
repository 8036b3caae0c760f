// Application threads racing engine threads and each other. These cases also run under
// ThreadSanitizer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "tests/rtcapi/rtcapi_fixture.h"

namespace {
constexpr int kRounds = 20;

class ThreadTest : public RtcApiTest {
 protected:
  void SetUp() override {
    RtcApiTest::SetUp();
    ASSERT_EQ(LuRtcStart(nullptr, recording_callbacks()), 0);
    g_app.take();
  }
};

// Senders never use a connection whose destroy started: they get -40002, before and after the
// record is gone.
TEST_F(ThreadTest, SendsRacingDisconnect) {
  for (int round = 0; round < kRounds; round++) {
    ConnectOutcome out;
    int dc[3];
    LuRtcConn *conn = ready_conn(&out, dc);
    ASSERT_NE(conn, nullptr);
    std::atomic<int> refused{0};
    auto sender = [conn, &refused](uint8_t media) {
      uint8_t payload[64] = {};
      LuRtcFrameHeader hdr = {1, media, LURTC_FRAME_FLAG_KEY, 0, 0, sizeof payload};
      for (int i = 0; i < 100000; i++) {
        const int rc = media == 0 ? LuRtcSendCommand(conn, 0x2000, payload, 8) : LuRtcSendMessageStream(conn, &hdr, payload);
        if (rc == LURTC_E_INVALID_HANDLE) {
          refused++;
          return;
        }
        EXPECT_GT(rc, 0);
      }
    };
    std::thread video(sender, 96), audio(sender, 8), command(sender, 0);
    SA_Sleep(2);
    EXPECT_EQ(LuRtcDisconnect(conn), 0);
    video.join();
    audio.join();
    command.join();
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(g_app.disconnected, round + 1);
  }
}

// Video streams of one connection sent from threads of their own share the live gates: while the
// engine acknowledges nothing every stream pauses and asks for a key frame; once it acknowledged
// everything a key frame reopens each one.
TEST_F(ThreadTest, VideoStreamsOnThreadsShareTheLiveGates) {
  ConnectOutcome out;
  int dc[3];
  LuRtcConn *conn = ready_conn(&out, dc);
  ASSERT_NE(conn, nullptr);
  te->set_text("webrtc_get_stats", "{\"sctp_rtt_ms\":20}");
  te->set_result("webrtc_dc_get_buffered_amount", 100000);
  std::atomic<bool> acknowledged{false};
  std::atomic<int> unexpected{0};
  auto sender = [&](uint8_t stream) {
    uint8_t payload[1000] = {};
    bool reopened = false;
    for (int i = 0; !reopened && i < 400; i++) {
      const bool key = i % 10 == 0;
      LuRtcFrameHeader hdr = {stream, 96, static_cast<uint8_t>(key ? LURTC_FRAME_FLAG_KEY : 0), 0, 0, sizeof payload};
      const bool clear = acknowledged.load();
      const int rc = LuRtcSendVideoStream(conn, &hdr, payload);
      if (rc != LURTC_E_BUSY && rc != static_cast<int>(sizeof payload) + 12) unexpected++;
      reopened = clear && key && rc > 0;
      SA_Sleep(5);
    }
    if (!reopened) unexpected++;
  };
  std::thread a(sender, 0), b(sender, 1), c(sender, 2);
  SA_Sleep(600);  // the bound is 250 ms: every stream pauses meanwhile
  te->set_result("webrtc_dc_get_buffered_amount", 0);
  acknowledged = true;
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(unexpected, 0);
  int requests[3] = {0, 0, 0};
  for (const std::string &line : g_app.take())
    for (int s = 0; s < 3; s++)
      if (line == "key_frame_request s=" + std::to_string(s)) requests[s]++;
  for (int s = 0; s < 3; s++) EXPECT_GE(requests[s], 1) << "stream " << s;
}

TEST_F(ThreadTest, TwoConcurrentDisconnectsDestroyOnce) {
  for (int round = 0; round < kRounds; round++) {
    ConnectOutcome out;
    int dc[3];
    LuRtcConn *conn = ready_conn(&out, dc);
    ASSERT_NE(conn, nullptr);
    std::atomic<bool> go{false};
    std::atomic<int> results[2] = {{1}, {1}};
    auto disconnect = [&](int i) {
      while (!go) std::this_thread::yield();
      results[i] = LuRtcDisconnect(conn);
    };
    std::thread a(disconnect, 0), b(disconnect, 1);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(results[0] + results[1], LURTC_E_INVALID_HANDLE) << results[0] << " " << results[1];
    EXPECT_EQ(g_app.disconnected, round + 1);
  }
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), kRounds);
}

// The third channel opening on one engine thread while an error arrives on another: exactly
// one outcome per connect.
TEST_F(ThreadTest, ReadyRacingAnErrorHasOneOutcome) {
  int ready = 0, failed = 0;
  for (int round = 0; round < kRounds * 2; round++) {
    ConnectOutcome out;
    int pc = 0;
    ASSERT_EQ(connect(&out, &pc), 0);
    te->new_channel(pc, "0");
    te->new_channel(pc, "1");
    std::atomic<bool> go{false};
    std::thread opener([&] {
      while (!go) std::this_thread::yield();
      te->new_channel(pc, "2");
    });
    std::thread breaker([&] {
      while (!go) std::this_thread::yield();
      te->pc_state(pc, TE_STATE_EVENT, -8);
    });
    go = true;
    opener.join();
    breaker.join();
    ASSERT_EQ(out.calls, 1) << "round " << round;
    if (out.result == 0) {
      ready++;
      EXPECT_EQ(g_app.take(), std::vector<std::string>{"conn_error c -40008"});
      EXPECT_EQ(LuRtcDisconnect(out.conn), 0);
    } else {
      failed++;
      EXPECT_EQ(out.result, LURTC_E_CONN_REMOTECLOSE);
      EXPECT_EQ(out.conn.load(), nullptr);
    }
    g_app.take();
  }
  EXPECT_EQ(ready + failed, kRounds * 2);
}

// Messages keep arriving on an engine thread while LuRtcUninit runs: none reaches the
// application once it has returned.
TEST_F(ThreadTest, MessagesDuringUninit) {
  ConnectOutcome a, b;
  int dc_a[3], dc_b[3];
  ASSERT_NE(ready_conn(&a, dc_a), nullptr);
  ASSERT_NE(ready_conn(&b, dc_b), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread engine([&] {
    const std::vector<uint8_t> frame = {1, 96, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x42};
    const std::vector<uint8_t> command = {0x00, 0x04, 0, 0, 3};
    while (!stop) {
      deliver(dc_a[2], frame);
      deliver(dc_b[0], command);
      delivered++;
    }
  });
  while (delivered < 50) std::this_thread::yield();
  EXPECT_EQ(LuRtcUninit(), 0);
  g_app.take();
  const int at_uninit = delivered;
  while (delivered < at_uninit + 50) std::this_thread::yield();
  stop = true;
  engine.join();
  EXPECT_TRUE(g_app.take().empty()) << "a callback after LuRtcUninit returned";
}
}  // namespace

namespace {
// The offer is written on an engine thread while LuRtcWhipConnect polls for it on the caller's.
TEST_F(ThreadTest, WhipOfferPublishedFromAnEngineThread) {
  static const char kOffer[] = "v=0\r\ns=threaded offer\r\n";
  for (int round = 0; round < 3; round++) {
    const int offers_before = calls("webrtc_create_offer");
    std::thread engine([&] {
      for (int i = 0; i < 2000 && calls("webrtc_create_offer") == offers_before; i++) SA_Sleep(1);
      const int pc = te->last_id(TE_PC);
      EXPECT_EQ(te->complete_sdp(pc, 1, kOffer), 0);
      te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
    });
    ConnectOutcome out;
    EXPECT_EQ(LuRtcWhipConnect(kDevice, kAppToken, ConnectOutcome::cb, &out), 0);
    engine.join();
    int dc[3];
    open_channels(te->last_id(TE_PC), dc);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.result, 0);
  }
  EXPECT_EQ(requests_to("/whip/endpoint"), 3);
}
}  // namespace
