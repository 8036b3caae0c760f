// A device and an app in one process, through the whole stack: the reference RTC service, the
// transport and the test engine, which pairs the app's call with the device's listener and
// carries every send to the other side. Wire bytes are read from the engine's capture.
#include <string.h>

#include <algorithm>
#include <functional>

#include "platform/sync.h"
#include "tests/rtcapi/rtcapi_fixture.h"
#include "tests/support/log_capture.h"

namespace {

bool wait_for(const std::function<bool()> &done, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (done()) return true;
    SA_Sleep(5);
  }
  return done();
}

class PairedTest : public RtcApiTest {
 protected:
  void SetUp() override {
    RtcApiTest::SetUp();
    ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
    g_app.take();
  }

  // The app calls the listening device; both handles once both sides report ready.
  bool pair_up(ConnectOutcome *out) {
    if (LuRtcConnect(kDevice, kAppToken, ConnectOutcome::cb, out) != 0) return false;
    if (!wait_for([&] { return out->calls == 1 && g_app.last_connected.load() != nullptr; })) return false;
    app = out->conn;
    dev = g_app.last_connected;
    tag_conn(app, "app");
    tag_conn(dev, "dev");
    const int pair = te->last_pair();
    app_pc = te->pair_pc(pair, TE_SIDE_CALLER);
    dev_pc = te->pair_pc(pair, TE_SIDE_CALLEE);
    g_app.take();
    return app != nullptr && app != dev;
  }
  // The last message sent on pc's channel label: its bytes as hex, with what carried it.
  std::string last_sent(int pc, const char *label, te_sent_info *info) {
    const int dc = te->channel_of(pc, label, 0);
    uint8_t buffer[256];
    const int n = te->sent_message(dc, 0, info, buffer, sizeof buffer);
    return n < 0 ? "none" : hex(buffer, (size_t)std::min(n, (int)sizeof buffer));
  }
  // Waits until the application has seen n lines; all of them.
  std::vector<std::string> lines(size_t n) {
    std::vector<std::string> seen;
    wait_for([&] {
      for (const std::string &l : g_app.take()) seen.push_back(l);
      return seen.size() >= n;
    });
    return seen;
  }

  LuRtcConn *app = nullptr;
  LuRtcConn *dev = nullptr;
  int app_pc = 0, dev_pc = 0;
};

TEST_F(PairedTest, FramesAndCommandsCrossTheWholeStackByteExact) {
  ConnectOutcome out;
  ASSERT_TRUE(pair_up(&out));
  EXPECT_EQ(out.result, 0);
  te_sent_info info;

  const uint8_t payload[5] = {10, 11, 12, 13, 14};
  LuRtcFrameHeader video = {3, 96, LURTC_FRAME_FLAG_KEY, 0, 0x01020304, 5};
  ASSERT_EQ(LuRtcSendVideoStream(app, &video, payload), 17);
  EXPECT_EQ(lines(1), std::vector<std::string>{"dev: video s=3 t=96 f=1 r=0 a=16909060 n=5 p=0a0b0c0d0e"});
  EXPECT_EQ(last_sent(app_pc, "2", &info), "0360010001020304000000050a0b0c0d0e");
  EXPECT_EQ(info.media, TE_MEDIA_VIDEO);
  EXPECT_EQ(info.stream, 3);
  EXPECT_EQ(info.ft, 0);

  LuRtcFrameHeader audio = {15, 64, 0x80, 0x7F, 0xFFFFFFFE, 2};
  ASSERT_EQ(LuRtcSendAudioStream(dev, &audio, payload), 14);
  EXPECT_EQ(lines(1), std::vector<std::string>{"app: audio s=15 t=64 f=128 r=127 a=4294967294 n=2 p=0a0b"});
  EXPECT_EQ(last_sent(dev_pc, "1", &info), "0f40807ffffffffe000000020a0b");
  EXPECT_EQ(info.media, TE_MEDIA_AUDIO);

  LuRtcFrameHeader message = {0, LURTC_MEDIA_MESSAGE, 0, 0, 7, 3};
  ASSERT_EQ(LuRtcSendMessageStream(app, &message, "abc"), 15);
  EXPECT_EQ(lines(1), std::vector<std::string>{"dev: message s=0 t=0 f=0 r=0 a=7 n=3 p=616263"});
  EXPECT_EQ(last_sent(app_pc, "1", &info), "000000000000000700000003616263");
  EXPECT_EQ(info.ft, 5);

  ASSERT_EQ(LuRtcSendCommand(dev, 0x12345, "hi", 2), 6);
  EXPECT_EQ(lines(1), std::vector<std::string>{"app: command 0x12345 6869"});
  EXPECT_EQ(last_sent(dev_pc, "0", &info), "452301006869");
  EXPECT_EQ(info.media, TE_MEDIA_DATA);

  ASSERT_EQ(LuRtcSendCommand(app, 0x2000, nullptr, 0), 4);
  EXPECT_EQ(lines(1), std::vector<std::string>{"dev: command 0x2000 "});
  EXPECT_EQ(last_sent(app_pc, "0", &info), "00200000");

  struct Control {
    int (*send)(LuRtcConn *, uint8_t);
    const char *wire;
    const char *seen;
  } controls[] = {{LuRtcRequestKeyFrame, "0004000007", "dev: key_frame_request s=7"},
                  {LuRtcSubscribeVideo, "0204000007", "dev: subscribe_video s=7"},
                  {LuRtcUnsubscribeVideo, "0404000007", "dev: unsubscribe_video s=7"},
                  {LuRtcSubscribeAudio, "0604000007", "dev: subscribe_audio s=7"},
                  {LuRtcUnsubscribeAudio, "0804000007", "dev: unsubscribe_audio s=7"}};
  for (const Control &c : controls) {
    ASSERT_EQ(c.send(app, 7), 5);
    EXPECT_EQ(lines(1), std::vector<std::string>{c.seen});
    EXPECT_EQ(last_sent(app_pc, "0", &info), c.wire);
  }
}

// Either side disconnects: its on_disconnected fires, the other side sees a remote close (not a
// heartbeat time-out), and that side's own disconnect then ends it.
TEST_F(PairedTest, DisconnectReachesThePeerAsRemoteClose) {
  struct Case {
    const char *closer;
    const char *survivor;
  } cases[] = {{"app", "dev"}, {"dev", "app"}};
  for (const Case &k : cases) {
    g_app.last_connected = nullptr;
    ConnectOutcome out;
    ASSERT_TRUE(pair_up(&out)) << k.closer;
    LuRtcConn *closer = strcmp(k.closer, "app") == 0 ? app : dev;
    LuRtcConn *survivor = closer == app ? dev : app;
    ASSERT_EQ(LuRtcDisconnect(closer), 0);
    std::vector<std::string> seen = lines(2);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> wanted = {std::string(k.closer) + ": disconnected",
                                       std::string(k.survivor) + ": conn_error c -40008"};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(seen, wanted) << k.closer << " closed";
    uint8_t byte = 1;
    LuRtcFrameHeader audio = {0, 8, 0, 0, 0, 1};
    EXPECT_EQ(LuRtcSendAudioStream(survivor, &audio, &byte), LURTC_E_CONN_REMOTECLOSE) << k.closer << " closed";
    ASSERT_EQ(LuRtcDisconnect(survivor), 0);
    EXPECT_EQ(lines(1), std::vector<std::string>{std::string(k.survivor) + ": disconnected"});
    clear_conn_tags();
  }
}

TEST_F(PairedTest, FailureBeforeReadyReachesOnlyTheConnectCallback) {
  const std::string addr = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/signal";
  te->pair_knob(addr.c_str(), kDevice, TE_KNOB_ERROR_BEFORE_READY, TE_SIDE_CALLER, nullptr, -11);
  ConnectOutcome failed;
  ASSERT_EQ(LuRtcConnect(kDevice, kAppToken, ConnectOutcome::cb, &failed), 0);
  ASSERT_TRUE(wait_for([&] { return failed.calls == 1; }));
  EXPECT_EQ(failed.result, LURTC_E_CONN_TIMEOUTCLOSE);
  EXPECT_EQ(failed.conn.load(), nullptr);
  // The app's failure reaches no other callback (the device side may see its own end of it).
  te->drain();
  for (const std::string &line : g_app.take()) EXPECT_EQ(line.find("-40007"), std::string::npos) << line;
}

TEST_F(PairedTest, FailureAfterReadyReachesOnConnError) {
  const std::string addr = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/signal";
  te->pair_knob(addr.c_str(), kDevice, TE_KNOB_ERROR_AFTER_READY, TE_SIDE_CALLER, nullptr, -40800);
  ConnectOutcome ready;
  ASSERT_EQ(LuRtcConnect(kDevice, kAppToken, ConnectOutcome::cb, &ready), 0);
  ASSERT_TRUE(wait_for([&] { return ready.calls == 1; }));
  EXPECT_EQ(ready.result, 0);
  // The handle reached the application before the error, which is reported with it.
  auto is_app_error = [](const std::string &l) {
    const std::string wanted = "conn_error c -40007";
    return l.size() >= wanted.size() && l.compare(l.size() - wanted.size(), wanted.size(), wanted) == 0;
  };
  std::vector<std::string> seen;
  wait_for([&] {
    for (const std::string &l : g_app.take()) seen.push_back(l);
    return std::find_if(seen.begin(), seen.end(), is_app_error) != seen.end();
  });
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), is_app_error), seen.end()) << (seen.empty() ? "nothing" : seen.front());
  EXPECT_EQ(LuRtcDisconnect(ready.conn), 0);
}

TEST_F(PairedTest, DuplicateLabelDoesNotMakeAConnectionReady) {
  const std::string addr = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/signal";
  te->pair_knob(addr.c_str(), kDevice, TE_KNOB_DROP_CHANNEL, TE_SIDE_BOTH, "0", 1);
  te->pair_knob(addr.c_str(), kDevice, TE_KNOB_EXTRA_CHANNEL, TE_SIDE_BOTH, "1", 0);
  ConnectOutcome out;
  ASSERT_EQ(LuRtcConnect(kDevice, kAppToken, ConnectOutcome::cb, &out), 0);
  ASSERT_TRUE(wait_for([&] { return te->channel_of(te->pair_pc(te->last_pair(), TE_SIDE_CALLER), "1", 1) != 0; }));
  te->drain();
  SA_Sleep(50);
  EXPECT_EQ(out.calls, 0) << "ready with channel 0 missing";
  EXPECT_EQ(g_app.last_connected.load(), nullptr);
}

// Uninit while both sides are live: no callback reaches the application on either side.
TEST_F(PairedTest, UninitWithBothSidesLiveIsSilent) {
  ConnectOutcome out;
  ASSERT_TRUE(pair_up(&out));
  // Whatever the engine delivers before uninit is allowed: let it arrive, then forget it.
  te->drain();
  g_app.take();
  EXPECT_EQ(LuRtcUninit(), 0);
  te->drain();
  SA_Sleep(50);
  const std::vector<std::string> after = g_app.take();
  EXPECT_TRUE(after.empty()) << "after uninit: " << after.front();
  EXPECT_EQ(g_app.disconnected, 0);
}
}  // namespace
