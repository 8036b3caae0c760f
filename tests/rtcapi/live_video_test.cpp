// The live-video gate through the API: the send buffer the engine reports, a pause when queued
// video grows too old (key-frame request, rate report, refused frames up to a key frame that the
// queue can take), and what it never holds back. The test engine scripts the channel's buffered
// amount and the round trip in its statistics; the tick counter is moved on by hand.
#include <string.h>

#include <vector>

#include "platform/sync.h"
#include "tests/rtcapi/rtcapi_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Frames of 10000 payload bytes: 10012 on the wire.
constexpr uint32_t kPayload = 10000;
constexpr int kWire = 10012;

class LiveVideoTest : public RtcApiTest {
 protected:
  void SetUp() override {
    RtcApiTest::SetUp();
    ASSERT_EQ(LuRtcStart(nullptr, recording_callbacks()), 0);
    conn = ready_conn(&out, dc);
    ASSERT_NE(conn, nullptr);
    g_app.take();
    // A 100 ms round trip: queued video may wait 400 ms.
    te->set_text("webrtc_get_stats", "{\"ice_state\":2,\"sctp_rtt_ms\":100,\"channels\":3}");
  }
  void TearDown() override {
    SA_TickCountShiftForTest(0);
    RtcApiTest::TearDown();
  }
  void advance(uint32_t ms) { SA_TickCountShiftForTest(shift += ms); }
  void hold(int bytes) { te->set_result("webrtc_dc_get_buffered_amount", bytes); }
  int send(uint8_t stream, bool key) {
    LuRtcFrameHeader hdr = {stream, 96, static_cast<uint8_t>(key ? LURTC_FRAME_FLAG_KEY : 0), 0, 0, kPayload};
    return LuRtcSendVideoStream(conn, &hdr, payload.data());
  }
  // Sends a key frame, and a delta frame 200 ms later with half the key frame acknowledged; 201 ms
  // later three quarters are, and its last byte has waited 401 ms: the pause begins.
  void congest(uint8_t stream) {
    hold(0);
    ASSERT_EQ(send(stream, true), kWire);
    advance(200);
    hold(kWire - kWire / 2);
    ASSERT_EQ(send(stream, false), kWire);
    advance(201);
    hold(2 * kWire - kWire * 3 / 4);
    ASSERT_EQ(send(stream, false), LURTC_E_BUSY);
  }

  ConnectOutcome out;
  int dc[3] = {0, 0, 0};
  LuRtcConn *conn = nullptr;
  uint32_t shift = 0;
  std::vector<uint8_t> payload = std::vector<uint8_t>(kPayload, 0x42);
};

TEST_F(LiveVideoTest, UsedSendBufferComesFromTheEngine) {
  hold(70000);
  EXPECT_EQ(LuRtcGetSendBufferUsed(conn), 70000);
  EXPECT_EQ(args("webrtc_dc_get_buffered_amount"), "dc" + std::to_string(dc[2]));
  hold(-1);
  EXPECT_EQ(LuRtcGetSendBufferUsed(conn), 0);
  // The ceiling counts it: 520000 held + 100 + 16396 pass 524288.
  LogCapture log;
  hold(0);
  EXPECT_EQ(send(1, true), kWire);
  hold(520000);
  LuRtcFrameHeader small = {1, 96, 0, 0, 0, 100};
  EXPECT_EQ(LuRtcSendVideoStream(conn, &small, payload.data()), LURTC_E_BUSY);
  EXPECT_TRUE(log.contains("视频流 1 发送缓冲区满! used=520000/524288")) << log.text();
}

TEST_F(LiveVideoTest, OldQueueAsksForAKeyFrameReportsTheRateAndDropsTheGroup) {
  static std::vector<LuRtcVideoSendEvent> events;
  events.clear();
  auto monitor = [](const LuRtcVideoSendEvent *e, void *) { events.push_back(*e); };
  ASSERT_EQ(LuRtcSetVideoSendMonitor(conn, 1, monitor, nullptr), 0);
  LogCapture log;
  congest(1);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"key_frame_request s=1"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size, 68u);
  EXPECT_EQ(events[0].kind, LURTC_VIDEO_SEND_EVENT_BITRATE);
  EXPECT_EQ(events[0].stream_id, 1);
  EXPECT_EQ(events[0].value, 1u) << "frames dropped so far";
  // 7509 bytes acknowledged in the 301 ms after the first round trip: about 200 kbit/s.
  EXPECT_GT(events[0].expected_bitrate_bps, 170000u);
  EXPECT_LE(events[0].expected_bitrate_bps, 199576u);
  EXPECT_EQ(log.records().size(), 1u) << log.text();
  EXPECT_TRUE(log.contains("视频流 1 发送排队过久! 最早的数据已等待 ")) << log.text();
  EXPECT_TRUE(log.contains("(上限 400 ms, rtt=100 ms)")) << log.text();

  // Delta frames wait for a key frame; audio, messages, commands and other streams go on.
  const int video_sends = calls("webrtc_dc_video_sndv");
  EXPECT_EQ(send(1, false), LURTC_E_BUSY);
  LuRtcFrameHeader as_message = {1, 127, 0, 0, 0, kPayload};
  EXPECT_EQ(LuRtcSendMessageStream(conn, &as_message, payload.data()), LURTC_E_BUSY);
  LuRtcFrameHeader audio = {1, 8, 0, 0, 0, kPayload};
  EXPECT_EQ(LuRtcSendAudioStream(conn, &audio, payload.data()), kWire);
  LuRtcFrameHeader message = {1, LURTC_MEDIA_MESSAGE, 0, 0, 0, kPayload};
  EXPECT_EQ(LuRtcSendMessageStream(conn, &message, payload.data()), kWire);
  EXPECT_EQ(LuRtcSendCommand(conn, 0x2001, payload.data(), 100), 104);
  EXPECT_EQ(calls("webrtc_dc_video_sndv"), video_sends + 1) << "only the message";
  // A key frame the queue cannot take yet (12515 + 10012 bytes at 200 kbit/s) is dropped too.
  advance(40);
  EXPECT_EQ(send(1, true), LURTC_E_BUSY);
  EXPECT_EQ(send(1, false), LURTC_E_BUSY);
  EXPECT_TRUE(g_app.take().empty());
  EXPECT_EQ(events.size(), 1u);
  // Once the queue is empty another key frame is asked for, and it reopens the stream.
  advance(40);
  hold(0);
  EXPECT_EQ(send(1, false), LURTC_E_BUSY);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"key_frame_request s=1"});
  log.clear();
  EXPECT_EQ(send(1, true), kWire);
  EXPECT_EQ(send(1, false), kWire);
  EXPECT_EQ(log.records().size(), 1u) << log.text();
  EXPECT_TRUE(log.contains("视频流 1 发送恢复 (关键帧), 排队时延已回落, 累计丢弃 6 帧")) << log.text();
  EXPECT_EQ(events.size(), 1u);
}

// With bitrate limits the rate reaches on_expected_bitrate, held within the limits; the
// key-frame request comes first.
TEST_F(LiveVideoTest, BitrateLimitsHearTheRateWithinThem) {
  ASSERT_EQ(LuRtcConnSetVideoBitrateParams(conn, 2, 200000, 900000, 400000), 0);
  congest(2);
  EXPECT_EQ(g_app.take(), (std::vector<std::string>{"key_frame_request s=2", "expected_bitrate s=2 200000"}));
}

// Without a monitor or limits only the key-frame request is made; without on_key_frame_request
// nothing is called, and the stream still waits for a key frame.
TEST_F(LiveVideoTest, OnlyInstalledCallbacksAreCalled) {
  congest(3);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"key_frame_request s=3"});
  static LuRtcCallbacks table;
  table = *recording_callbacks();
  table.on_key_frame_request = nullptr;
  ASSERT_EQ(LuRtcStart(nullptr, &table), 0);
  g_app.take();
  congest(4);
  EXPECT_TRUE(g_app.take().empty());
  EXPECT_EQ(send(4, false), LURTC_E_BUSY);
}

}  // namespace
