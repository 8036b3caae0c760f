// Frames and commands: what each send hands the transport, the checks before it, the receive
// dispatch of peer input, the video gate and the video send events.
#include <string.h>

#include <vector>

#include "tests/rtcapi/rtcapi_fixture.h"
#include "tests/support/log_capture.h"

namespace {

class StreamTest : public RtcApiTest {
 protected:
  void SetUp() override {
    RtcApiTest::SetUp();
    // Started before the connection is made; the take that follows drops any lines the start
    // produced, so they do not mix with a test's own.
    ASSERT_EQ(LuRtcStart(nullptr, recording_callbacks()), 0);
    g_app.take();
    conn = ready_conn(&out, dc);
    ASSERT_NE(conn, nullptr);
  }
  // Matches how the engine writes a channel in its recorded arguments, for example "dc3" for
  // number 3.
  std::string dc_name(int index) const { return "dc" + std::to_string(dc[index]); }
  // Sums the three send functions the tests look at, so 0 means that a refused call reached none
  // of them.
  int sends() const { return calls("webrtc_dc_video_sndv") + calls("webrtc_dc_audio_sndv") + calls("webrtc_dc_data_sndv"); }

  ConnectOutcome out;
  int dc[3] = {0, 0, 0};
  LuRtcConn *conn = nullptr;
};

// A frame is a 12-byte header plus its payload, handed over as separate pieces: 5 payload bytes
// return 17 and record "[12 5],2". The recorded number after the stream is 0 for a key frame, 1
// for another video frame and 5 for a message.
TEST_F(StreamTest, FramesGoToTheirChannelWithTheirKind) {
  const uint8_t payload[5] = {10, 11, 12, 13, 14};
  LuRtcFrameHeader key = {3, 96, LURTC_FRAME_FLAG_KEY, 0, 0x01020304, 5};
  EXPECT_EQ(LuRtcSendVideoStream(conn, &key, payload), 17);
  EXPECT_EQ(args("webrtc_dc_video_sndv"), dc_name(2) + ",3,0,[12 5],2");
  // Media type 127 still counts as video, so the message call sends it on the video channel dc[2],
  // not on dc[1].
  LuRtcFrameHeader other = {3, 127, 0, 0, 0, 5};
  EXPECT_EQ(LuRtcSendMessageStream(conn, &other, payload), 17);
  EXPECT_EQ(args("webrtc_dc_video_sndv"), dc_name(2) + ",3,1,[12 5],2");
  LuRtcFrameHeader message = {4, LURTC_MEDIA_MESSAGE, 0, 0, 0, 5};
  EXPECT_EQ(LuRtcSendMessageStream(conn, &message, payload), 17);
  EXPECT_EQ(args("webrtc_dc_video_sndv"), dc_name(1) + ",4,5,[12 5],2");
  // With length 0 there is no payload piece: the record shows one piece of 12 bytes, and a null
  // payload is accepted. Stream 15 is the highest valid one.
  LuRtcFrameHeader audio = {15, 64, 0, 0, 0, 0};
  EXPECT_EQ(LuRtcSendAudioStream(conn, &audio, nullptr), 12);
  EXPECT_EQ(args("webrtc_dc_audio_sndv"), dc_name(1) + ",15,[12],1");
  // The same header with a non-null payload also returns 12, because the length in the header
  // decides, not the pointer.
  EXPECT_EQ(LuRtcSendMessageStream(conn, &audio, payload), 12);
}

TEST_F(StreamTest, FrameChecksRefuseBeforeTheTransport) {
  LogCapture log;
  const uint8_t payload[4] = {};
  // Header values run stream, media type, flags, reserved, app value, length. The length
  // 0x7FFFFFF4 is 2147483636; adding the 12 header bytes gives 2147483648, one more than
  // INT32_MAX, so the total and not just the payload has to fit.
  struct Case {
    const char *name;
    int (*send)(LuRtcConn *, const LuRtcFrameHeader *, const void *);
    LuRtcFrameHeader hdr;
    bool null_payload;
    int expected;
  } cases[] = {
      {"audio as video", LuRtcSendVideoStream, {0, 64, 1, 0, 0, 4}, false, LURTC_E_INVALID_PARAMETER},
      {"invalid as video", LuRtcSendVideoStream, {0, 128, 1, 0, 0, 4}, false, LURTC_E_INVALID_PARAMETER},
      {"message as audio", LuRtcSendAudioStream, {0, 0, 0, 0, 0, 4}, false, LURTC_E_INVALID_PARAMETER},
      {"video as audio", LuRtcSendAudioStream, {0, 65, 0, 0, 0, 4}, false, LURTC_E_INVALID_PARAMETER},
      {"invalid media", LuRtcSendMessageStream, {0, 200, 0, 0, 0, 4}, false, LURTC_E_INVALID_PARAMETER},
      {"stream 16", LuRtcSendMessageStream, {16, 8, 0, 0, 0, 4}, false, LURTC_E_INVALID_PARAMETER},
      {"stream 16 video", LuRtcSendVideoStream, {16, 96, 1, 0, 0, 4}, false, LURTC_E_INVALID_PARAMETER},
      {"NULL payload with length", LuRtcSendAudioStream, {0, 8, 0, 0, 0, 4}, true, LURTC_E_INVALID_PARAMETER},
      {"length past INT32_MAX", LuRtcSendAudioStream, {0, 8, 0, 0, 0, 0x7FFFFFF4u}, false, LURTC_E_INVALID_PARAMETER},
      {"negative length", LuRtcSendMessageStream, {0, 0, 0, 0, 0, 0xFFFFFFFFu}, false, LURTC_E_INVALID_PARAMETER},
  };
  for (const Case &k : cases)
    EXPECT_EQ(k.send(conn, &k.hdr, k.null_payload ? nullptr : payload), k.expected) << k.name;
  // Checked after the whole table, so a single row that slipped through to the transport fails
  // here.
  EXPECT_EQ(sends(), 0);
  EXPECT_TRUE(log.contains("LuRtcSendMessageStream stream_id 16 超出范围 (0~15)")) << log.text();
  // This header is valid for audio, so the null handle is the only reason left for the refusal.
  LuRtcFrameHeader audio = {0, 8, 0, 0, 0, 4};
  EXPECT_EQ(LuRtcSendAudioStream(nullptr, &audio, payload), LURTC_E_INVALID_HANDLE);
  EXPECT_EQ(LuRtcSendMessageStream(conn, nullptr, payload), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcSendVideoStream(conn, nullptr, payload), LURTC_E_INVALID_PARAMETER);
}

TEST_F(StreamTest, CommandsAndTheirCodeRules) {
  LogCapture log;
  // 0x1FFF is the last refused code and 0x2000, sent below, the first accepted one.
  EXPECT_EQ(LuRtcSendCommand(conn, 0x1FFF, nullptr, 0), LURTC_E_INVALID_PARAMETER);
  EXPECT_TRUE(log.contains("LuRtcSendCommand cmdw 必须大于 0x2000")) << log.text();
  EXPECT_EQ(LuRtcSendCommand(conn, 0x2000, "abc", -1), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(sends(), 0);
  // The code takes 4 bytes and goes out alone when there is no data, as one piece.
  EXPECT_EQ(LuRtcSendCommand(conn, 0x2000, nullptr, 0), 4);
  EXPECT_EQ(args("webrtc_dc_data_sndv"), dc_name(0) + ",0,[4],1");
  // Code and data are separate pieces: 4 + 3 bytes return 7.
  EXPECT_EQ(LuRtcSendCommand(conn, 0x2001, "abc", 3), 7);
  EXPECT_EQ(args("webrtc_dc_data_sndv"), dc_name(0) + ",0,[4 3],2");
  struct Control {
    int (*send)(LuRtcConn *, uint8_t);
  } controls[] = {{LuRtcRequestKeyFrame}, {LuRtcSubscribeVideo}, {LuRtcUnsubscribeVideo}, {LuRtcSubscribeAudio},
                  {LuRtcUnsubscribeAudio}};
  // Each control call sends the 4-byte code and one stream byte, 5 in all. Stream 15 passes and 16
  // is refused, as for frames.
  for (const Control &c : controls) {
    EXPECT_EQ(c.send(conn, 15), 5);
    EXPECT_EQ(args("webrtc_dc_data_sndv"), dc_name(0) + ",0,[4 1],2");
    EXPECT_EQ(c.send(conn, 16), LURTC_E_INVALID_PARAMETER);
    EXPECT_EQ(c.send(nullptr, 1), LURTC_E_INVALID_HANDLE);
  }
}

// Peer frames are outside input: each row is one message exactly as received on its channel.
TEST_F(StreamTest, ReceivedFramesAreCheckedAgainstWhatArrived) {
  // The app value and length arrive big-endian: bytes 1, 2, 3, 4 read as 0x01020304, printed as
  // 16909060. A declared length below what arrived cuts the payload, so 2 of 4 bytes are
  // delivered, while one above it drops the frame. The reserved byte is passed on, not checked: 7
  // arrives as r=7. A message shorter than the header or with an invalid media type is dropped
  // without a log line.
  struct Case {
    const char *name;
    int channel;
    std::vector<uint8_t> bytes;
    const char *delivered;  // "" when dropped
    const char *logged;     // nullptr when nothing must be logged
  } cases[] = {
      {"video", 2, {3, 96, 1, 0, 1, 2, 3, 4, 0, 0, 0, 5, 10, 11, 12, 13, 14},
       "video s=3 t=96 f=1 r=0 a=16909060 n=5 p=0a0b0c0d0e", nullptr},
      {"audio", 1, {2, 8, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 0xEE}, "audio s=2 t=8 f=0 r=7 a=9 n=1 p=ee", nullptr},
      {"message", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "message s=0 t=0 f=0 r=0 a=0 n=0 p=", nullptr},
      {"shorter declared length", 1, {1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 3, 4}, "audio s=1 t=8 f=0 r=0 a=0 n=2 p=0102",
       nullptr},
      {"11 bytes", 2, {3, 96, 1, 0, 1, 2, 3, 4, 0, 0, 0}, "", nullptr},
      {"media type 200", 2, {3, 200, 1, 0, 1, 2, 3, 4, 0, 0, 0, 0}, "", nullptr},
      {"stream 16", 2, {16, 96, 1, 0, 1, 2, 3, 4, 0, 0, 0, 0}, "", "对端帧的 stream_id 16 非法 (0~15), 丢弃"},
      {"declared past what arrived", 2, {3, 96, 1, 0, 0, 0, 0, 0, 0, 0, 0, 6, 1, 2, 3, 4, 5}, "",
       "frame declares 6 bytes, 5 arrived, dropped"},
      {"declared 4 GiB", 1, {3, 8, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, "", "frame declares 4294967295 bytes"},
  };
  for (const Case &k : cases) {
    // A new capture for each row ties the logged text to that row alone.
    LogCapture log;
    deliver(dc[k.channel], k.bytes);
    // take also empties the record, so a line left by one row cannot satisfy the next.
    const std::vector<std::string> seen = g_app.take();
    if (k.delivered[0])
      EXPECT_EQ(seen, std::vector<std::string>{k.delivered}) << k.name;
    else
      EXPECT_TRUE(seen.empty()) << k.name;
    if (k.logged)
      EXPECT_TRUE(log.contains(k.logged)) << k.name << ": " << log.text();
    else
      EXPECT_EQ(log.text(), "") << k.name;
  }
}

TEST_F(StreamTest, ReceivedCommands) {
  // The code is little-endian, unlike the frame fields: 0x01, 0x20 is 0x2001. Codes from 0x2000 go
  // to the application with their data. The library's own codes are compared without the low bit,
  // so 0x0401 acts as 0x0400, and they are logged shifted right by one: 0x0402 appears as 0x201.
  // Unknown codes and messages under 4 bytes are ignored silently, but a missing or invalid stream
  // is logged.
  struct Case {
    std::vector<uint8_t> bytes;
    const char *delivered;  // "" when ignored
    const char *logged;
  } cases[] = {
      {{0x01, 0x20, 0, 0, 'h', 'i'}, "command 0x2001 6869", nullptr},
      {{0x00, 0x20, 0, 0}, "command 0x2000 ", nullptr},
      {{0x00, 0x04, 0, 0, 7}, "key_frame_request s=7", nullptr},
      {{0x01, 0x04, 0, 0, 2}, "key_frame_request s=2", nullptr},  // the low bit is ignored
      {{0x02, 0x04, 0, 0, 1}, "subscribe_video s=1", nullptr},
      {{0x04, 0x04, 0, 0, 1}, "unsubscribe_video s=1", nullptr},
      {{0x06, 0x04, 0, 0, 1}, "subscribe_audio s=1", nullptr},
      {{0x08, 0x04, 0, 0, 15}, "unsubscribe_audio s=15", nullptr},
      {{0x0A, 0x04, 0, 0, 1}, "", nullptr},
      {{0xFF, 0x1F, 0, 0, 1}, "", nullptr},
      {{0x00, 0x20, 0}, "", nullptr},
      {{0x02, 0x04, 0, 0}, "", "对端命令 0x201 缺少 stream_id, 丢弃"},
      {{0x02, 0x04, 0, 0, 16}, "", "对端命令 0x201 的 stream_id 16 非法 (0~15), 丢弃"},
  };
  for (const Case &k : cases) {
    LogCapture log;
    deliver(dc[0], k.bytes);
    const std::vector<std::string> seen = g_app.take();
    if (k.delivered[0])
      EXPECT_EQ(seen, std::vector<std::string>{k.delivered}) << hex(k.bytes.data(), k.bytes.size());
    else
      EXPECT_TRUE(seen.empty()) << hex(k.bytes.data(), k.bytes.size());
    // The expected text may be part of a longer log, but a row without one demands that nothing at
    // all was logged.
    if (k.logged) EXPECT_TRUE(log.contains(k.logged)) << log.text();
    else EXPECT_EQ(log.text(), "") << hex(k.bytes.data(), k.bytes.size());
  }
}

TEST_F(StreamTest, GateWaitsForAKeyFrameAtStartAndAfterAFullBuffer) {
  // Larger than the 524288-byte ceiling by itself, so a non-key frame of this size is refused even
  // with nothing buffered, which is why the log shows used=0.
  std::vector<uint8_t> big(600000, 0x5A);
  LuRtcFrameHeader other = {1, 96, 0, 0, 0, 100};
  LuRtcFrameHeader key = {1, 96, LURTC_FRAME_FLAG_KEY, 0, 0, 100};
  LuRtcFrameHeader big_other = {1, 96, 0, 0, 0, static_cast<uint32_t>(big.size())};
  {
    LogCapture log;
    // Waiting for the first key frame is a normal state: the call returns busy, but nothing is
    // logged, as the empty log below confirms.
    EXPECT_EQ(LuRtcSendVideoStream(conn, &other, big.data()), LURTC_E_BUSY) << "a stream starts with a key frame";
    EXPECT_GT(LuRtcSendVideoStream(conn, &key, big.data()), 0);
    EXPECT_GT(LuRtcSendVideoStream(conn, &other, big.data()), 0);
    EXPECT_EQ(log.text(), "");
  }
  {
    LogCapture log;
    // The first oversized frame pauses the stream and writes the log line; the second is refused
    // without another.
    EXPECT_EQ(LuRtcSendVideoStream(conn, &big_other, big.data()), LURTC_E_BUSY);
    EXPECT_EQ(LuRtcSendVideoStream(conn, &big_other, big.data()), LURTC_E_BUSY);
    // This frame is only 100 bytes and would fit, so the refusal comes from the pause and not from
    // its size.
    EXPECT_EQ(LuRtcSendVideoStream(conn, &other, big.data()), LURTC_E_BUSY) << "paused until a key frame";
    EXPECT_EQ(log.records().size(), 1u) << log.text();
    EXPECT_TRUE(log.contains("视频流 1 发送缓冲区满! used=0/524288")) << log.text();
    // Another stream, audio and messages are not held back.
    LuRtcFrameHeader stream2 = {2, 96, LURTC_FRAME_FLAG_KEY, 0, 0, 100};
    // The pause belongs to one stream: stream 2 starts with its own key frame while stream 1 still
    // waits.
    EXPECT_GT(LuRtcSendVideoStream(conn, &stream2, big.data()), 0);
    // Audio and messages skip the gate altogether, so the same 600000 bytes pass even on stream 1.
    LuRtcFrameHeader audio = {1, 8, 0, 0, 0, static_cast<uint32_t>(big.size())};
    EXPECT_GT(LuRtcSendAudioStream(conn, &audio, big.data()), 0);
    LuRtcFrameHeader message = {1, 0, 0, 0, 0, static_cast<uint32_t>(big.size())};
    EXPECT_GT(LuRtcSendMessageStream(conn, &message, big.data()), 0);
  }
  LogCapture log;
  // A key frame lifts the pause and logs the recovery, after which small non-key frames pass
  // again.
  EXPECT_GT(LuRtcSendVideoStream(conn, &key, big.data()), 0);
  EXPECT_TRUE(log.contains("视频流 1 发送恢复 (关键帧), 缓冲区已释放")) << log.text();
  EXPECT_GT(LuRtcSendVideoStream(conn, &other, big.data()), 0);
}

// A key frame the gate let through but that was not sent leaves the stream waiting.
TEST_F(StreamTest, UnsentKeyFrameKeepsTheStreamPaused) {
  const uint8_t payload[8] = {};
  LuRtcFrameHeader key = {5, 100, LURTC_FRAME_FLAG_KEY, 0, 0, 8};
  LuRtcFrameHeader other = {5, 100, 0, 0, 0, 8};
  // Makes the transport call itself fail, so the key frame gets past the gate and is lost only
  // behind it.
  te->set_result("webrtc_dc_video_sndv", -1);
  EXPECT_LT(LuRtcSendVideoStream(conn, &key, payload), 0);
  // Clears the forced failure; the busy result that follows therefore comes from the gate, not
  // from the engine.
  te->reset();
  EXPECT_EQ(LuRtcSendVideoStream(conn, &other, payload), LURTC_E_BUSY);
  // The first key frame that is really sent opens the stream: 12 + 8 bytes return 20, for it and
  // for the non-key frame after it.
  EXPECT_EQ(LuRtcSendVideoStream(conn, &key, payload), 20);
  EXPECT_EQ(LuRtcSendVideoStream(conn, &other, payload), 20);
}

// With the smallest ceiling no non-key frame fits next to the slack: every one is refused.
TEST_F(StreamTest, SmallestCeilingRefusesEveryNonKeyFrame) {
  // The option is changed between uninit and init, so the connection from SetUp is given up and
  // conn and dc are filled again below.
  LuRtcUninit();
  int smallest = 16384;
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_MAX_SEND_BUFFER, &smallest), 0);
  ASSERT_EQ(LuRtcInit(), 0);
  conn = ready_conn(&out, dc);
  ASSERT_NE(conn, nullptr);
  // Both frames are empty, so only the 12 header bytes count; even that is too much for a non-key
  // frame at this ceiling. A null payload is allowed because the length is 0.
  LuRtcFrameHeader key = {0, 96, LURTC_FRAME_FLAG_KEY, 0, 0, 0};
  LuRtcFrameHeader other = {0, 96, 0, 0, 0, 0};
  // Repeated to show that each refusal leaves the stream able to take the next key frame, and that
  // a sent key frame does not help the frame after it.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(LuRtcSendVideoStream(conn, &key, nullptr), 12);
    EXPECT_EQ(LuRtcSendVideoStream(conn, &other, nullptr), LURTC_E_BUSY);
  }
}

TEST_F(StreamTest, BitrateParametersAndSendEvents) {
  // The last figure, 400000, lies below the first, 500000, and is refused. The next call has
  // figures in a valid order, 1, 3, 2, and fails on stream 16 alone.
  EXPECT_EQ(LuRtcConnSetVideoBitrateParams(conn, 0, 500000, 900000, 400000), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcConnSetVideoBitrateParams(conn, 16, 1, 3, 2), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcConnSetVideoBitrateParams(nullptr, 0, 1, 3, 2), LURTC_E_INVALID_HANDLE);
  // All refusals happen before the engine is asked to configure anything.
  EXPECT_EQ(calls("webrtc_dc_set_video_bitrate_config"), 0);
  EXPECT_EQ(LuRtcConnSetVideoBitrateParams(conn, 0, 100000, 900000, 400000), 0);
  EXPECT_EQ(args("webrtc_dc_set_video_bitrate_config"), "pc1," + dc_name(2) + ",0,100000,900000,400000");
  EXPECT_EQ(LuRtcConnSetVideoBitrateParams(conn, 0, 100000, 800000, 400000), LURTC_E_INVALID_PARAMETER)
      << "the event handler is registered once";
  webrtc_video_send_event event;
  memset(&event, 0, sizeof event);
  event.kind = LURTC_VIDEO_SEND_EVENT_KEY_FRAME;
  te->video_send_event(dc[2], 0, &event);
  event.kind = LURTC_VIDEO_SEND_EVENT_BITRATE;
  event.expected_bitrate_bps = 640000;
  te->video_send_event(dc[2], 0, &event);
  // A kind the library does not know adds no line, so the take below holds just the two events
  // before it.
  event.kind = 9;
  te->video_send_event(dc[2], 0, &event);
  EXPECT_EQ(g_app.take(), (std::vector<std::string>{"key_frame_request s=0", "expected_bitrate s=0 640000"}));

  // The raw monitor of another stream gets the event as it came; the first registration wins.
  static std::vector<int> kinds;
  // Static because the lambda below captures nothing, as a plain function pointer requires;
  // cleared since it keeps its contents if the test is repeated in one process.
  kinds.clear();
  auto monitor = [](const LuRtcVideoSendEvent *e, void *user) {
    kinds.push_back(e->kind);
    EXPECT_EQ(user, &kinds);
  };
  EXPECT_EQ(LuRtcSetVideoSendMonitor(conn, 3, monitor, &kinds), 0);
  // Stream 0 already has the handler that the bitrate call registered, so a monitor is refused
  // there, while stream 3 is still free.
  EXPECT_EQ(LuRtcSetVideoSendMonitor(conn, 0, monitor, &kinds), -1);
  EXPECT_EQ(LuRtcSetVideoSendMonitor(conn, 16, monitor, &kinds), LURTC_E_INVALID_PARAMETER);
  event.kind = LURTC_VIDEO_SEND_EVENT_KEY_FRAME;
  event.stream_id = 3;
  te->video_send_event(dc[2], 3, &event);
  EXPECT_EQ(kinds, std::vector<int>{LURTC_VIDEO_SEND_EVENT_KEY_FRAME});
  EXPECT_TRUE(g_app.take().empty()) << "a monitored event was interpreted";
  // A null handle reads as 0 bytes used, the same as an idle connection, and not as an error code.
  EXPECT_EQ(LuRtcGetSendBufferUsed(conn), 0);
  EXPECT_EQ(LuRtcGetSendBufferUsed(nullptr), 0);
}

// Without on_expected_bitrate the library does not interpret send events at all.
TEST_F(StreamTest, SendEventsNeedTheBitrateCallback) {
  // Static storage keeps the table valid through TearDown, which runs after this function has
  // returned. It is a copy because the recording table is const.
  static LuRtcCallbacks table;
  table = *recording_callbacks();
  table.on_expected_bitrate = nullptr;
  // A second start without a stop in between is accepted and puts the reduced table in place for
  // the existing connection.
  ASSERT_EQ(LuRtcStart(nullptr, &table), 0);
  g_app.take();
  // Three equal figures are a valid range, and setting them succeeds even though the bitrate
  // callback is missing.
  ASSERT_EQ(LuRtcConnSetVideoBitrateParams(conn, 1, 1000, 1000, 1000), 0);
  webrtc_video_send_event event;
  memset(&event, 0, sizeof event);
  event.kind = LURTC_VIDEO_SEND_EVENT_KEY_FRAME;
  event.stream_id = 1;
  // The key frame callback is still set in the table, yet the event produces no line: the missing
  // bitrate callback switches off both kinds.
  te->video_send_event(dc[2], 1, &event);
  EXPECT_TRUE(g_app.take().empty());
}
}  // namespace
