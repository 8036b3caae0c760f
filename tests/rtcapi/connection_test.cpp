// Calling a device: the parameter cache, channel binding and readiness, failures before and
// after ready, disconnecting, user data, incoming connections on a listening device.
#include <string.h>

#include "platform/sync.h"
#include "rtc/luRTC_state.h"
#include "tests/rtcapi/rtcapi_fixture.h"
#include "tests/support/log_capture.h"

namespace {

class ConnectionTest : public RtcApiTest {
 protected:
  // The signalling token the call of pc was placed with (the call goes out once the offer exists).
  std::string placed_token(int pc) {
    te->complete_sdp(pc, 1, "v=0 offer");
    const std::string a = args("webrtc_signal_call_with_device_type");
    const size_t first = a.find("\",\"");
    return first == std::string::npos ? "" : a.substr(first + 3, a.find('"', first + 3) - first - 3);
  }

  // An app's call reaches the listening device as the service delivers it: the call, then its
  // (empty) TURN list. The session's number; not positive when no listener took the call.
  int call_listening_device() {
    webrtc_signal_payload call;
    memset(&call, 0, sizeof call);
    call.remote_device_id = "app-1";
    call.data = "v=0 offer";
    const int session = te->listen_event(te->last_id(TE_SIGNAL), "call", &call);
    if (session <= 0) return session;
    webrtc_turn_list none = {0, {}, nullptr, nullptr};
    webrtc_signal_payload turn;
    memset(&turn, 0, sizeof turn);
    turn.data = &none;
    te->session_event(session, "turn", &turn);
    return session;
  }
};

TEST_F(ConnectionTest, CachedParametersServeAReconnectUntilTheyExpire) {
  control("/_control/config", "{\"ttl\":2}");
  ConnectOutcome first, second, late;
  int pc = 0;
  ASSERT_EQ(connect(&first, &pc), 0);
  const std::string token = placed_token(pc);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(connect(&second, &pc, nullptr), 0);
  EXPECT_EQ(placed_token(pc), token);
  EXPECT_EQ(requests_to("/v1/connect"), 1) << "the reconnect asked the service";
  SA_Sleep(2100);
  EXPECT_EQ(LuRtcConnect(kDevice, nullptr, ConnectOutcome::cb, &late), LURTC_E_CACHE_EXPIRED);
  EXPECT_EQ(LuRtcConnect(kDevice, nullptr, ConnectOutcome::cb, &late), LURTC_E_CACHE_EXPIRED);
  EXPECT_EQ(late.calls, 0);
}

TEST_F(ConnectionTest, CacheRefusals) {
  ConnectOutcome out;
  EXPECT_EQ(LuRtcConnect(kDevice, nullptr, ConnectOutcome::cb, &out), LURTC_E_CACHE_EXPIRED) << "nothing cached";
  int off = 0;
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_CONN_CACHE, &off), 0);
  int pc = 0;
  ASSERT_EQ(connect(&out, &pc), 0);
  EXPECT_EQ(LuRtcConnect(kDevice, nullptr, ConnectOutcome::cb, &out), LURTC_E_CACHE_EXPIRED) << "cache off";
  int on = 1;
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_CONN_CACHE, &on), 0);
  // Ids longer than the cache compares are not cached: a peer sharing the first 31 characters
  // must not be handed the other's signalling token.
  ASSERT_EQ(connect(&out, &pc, kAppToken, kLongPeerA), 0);
  EXPECT_EQ(LuRtcConnect(kLongPeerB, nullptr, ConnectOutcome::cb, &out), LURTC_E_CACHE_EXPIRED);
  EXPECT_EQ(LuRtcConnect(kLongPeerA, nullptr, ConnectOutcome::cb, &out), LURTC_E_CACHE_EXPIRED);
  EXPECT_EQ(LuRtcConnect(nullptr, kAppToken, ConnectOutcome::cb, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcConnect(kDevice, kAppToken, nullptr, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcConnect(kDevice, "unknown-token", ConnectOutcome::cb, &out), LURTC_E_SERVER_ERROR);
  EXPECT_EQ(out.calls, 0);
}

// Readiness needs the three distinct channels 0..2; anything else is ignored.
TEST_F(ConnectionTest, ReadyOnceWhenChannelsZeroToTwoAreBound) {
  ConnectOutcome out;
  int pc = 0;
  ASSERT_EQ(connect(&out, &pc), 0);
  LogCapture log;
  for (const char *label : {"1", "1", "1", "7", "x", "", "12", "3"}) te->new_channel(pc, label);
  EXPECT_EQ(out.calls, 0) << "ready without channels 0 and 2";
  EXPECT_TRUE(log.contains("duplicate channel label \"1\"")) << log.text();
  te->new_channel(pc, "0");
  EXPECT_EQ(out.calls, 0);
  te->new_channel(pc, "2");
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.result, 0);
  ASSERT_NE(out.conn.load(), nullptr);
  te->new_channel(pc, "2");  // a fourth channel changes nothing
  EXPECT_EQ(out.calls, 1);
  EXPECT_TRUE(g_app.take().empty()) << "on_connected fired although a connect callback was set";
}

TEST_F(ConnectionTest, FailureBeforeReadyReachesOnlyTheConnectCallback) {
  ASSERT_EQ(LuRtcStart(nullptr, recording_callbacks()), 0);
  g_app.take();
  struct Case {
    int event, expected;
  } cases[] = {{-11, LURTC_E_CONN_TIMEOUTCLOSE}, {-40800, LURTC_E_CONN_TIMEOUTCLOSE}, {-8, LURTC_E_CONN_REMOTECLOSE},
               {-9001, LURTC_E_CONN_REMOTECLOSE}, {-5, LURTC_E_TIMEOUTED},           {-30005, LURTC_E_TIMEOUTED},
               {-7, LURTC_E_LACK_OF_RESOURCE},    {-17, LURTC_E_CONN_OTHER_ERROR}};
  for (const Case &k : cases) {
    ConnectOutcome out;
    int pc = 0;
    ASSERT_EQ(connect(&out, &pc), 0);
    te->new_channel(pc, "0");
    te->pc_state(pc, TE_STATE_EVENT, k.event);
    EXPECT_EQ(out.calls, 1) << k.event;
    EXPECT_EQ(out.result, k.expected) << k.event;
    EXPECT_EQ(out.conn.load(), nullptr) << k.event;
    // A failed connection ignores channels that open later.
    te->new_channel(pc, "1");
    te->new_channel(pc, "2");
    EXPECT_EQ(out.calls, 1) << k.event;
  }
  EXPECT_TRUE(g_app.take().empty());
}

TEST_F(ConnectionTest, FailureAfterReadyIsReportedAndStopsSends) {
  ASSERT_EQ(LuRtcStart(nullptr, recording_callbacks()), 0);
  g_app.take();
  ConnectOutcome out;
  int dc[3], pc = 0;
  LuRtcConn *conn = ready_conn(&out, dc, &pc);
  ASSERT_NE(conn, nullptr);
  LuRtcLogSetLevel(6);
  LogCapture log;
  te->pc_state(pc, TE_STATE_EVENT, -8);
  LuRtcLogSetLevel(4);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"conn_error c -40008"});
  EXPECT_TRUE(log.contains(" _on_error hconn=p")) << log.text();
  EXPECT_EQ(out.calls, 1);
  const int sends = calls("webrtc_dc_video_sndv") + calls("webrtc_dc_audio_sndv") + calls("webrtc_dc_data_sndv");
  uint8_t payload[4] = {1, 2, 3, 4};
  LuRtcFrameHeader video = {0, 96, LURTC_FRAME_FLAG_KEY, 0, 0, 4};
  LuRtcFrameHeader audio = {0, 8, 0, 0, 0, 4};
  EXPECT_EQ(LuRtcSendVideoStream(conn, &video, payload), LURTC_E_CONN_REMOTECLOSE);
  EXPECT_EQ(LuRtcSendAudioStream(conn, &audio, payload), LURTC_E_CONN_REMOTECLOSE);
  EXPECT_EQ(LuRtcSendMessageStream(conn, &audio, payload), LURTC_E_CONN_REMOTECLOSE);
  EXPECT_EQ(LuRtcSendCommand(conn, 0x2000, payload, 4), LURTC_E_CONN_REMOTECLOSE);
  EXPECT_EQ(LuRtcRequestKeyFrame(conn, 1), LURTC_E_CONN_REMOTECLOSE);
  EXPECT_EQ(calls("webrtc_dc_video_sndv") + calls("webrtc_dc_audio_sndv") + calls("webrtc_dc_data_sndv"), sends);
  EXPECT_EQ(LuRtcDisconnect(conn), 0);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"disconnected"});
}

// Disconnect claims the record once; a second disconnect, also from inside on_disconnected,
// is refused without touching the freed record's transport.
TEST_F(ConnectionTest, DisconnectOnceAlsoFromInsideOnDisconnected) {
  static std::atomic<int> inner_result{1};
  static LuRtcCallbacks table;
  table = *recording_callbacks();
  table.on_disconnected = [](LuRtcConn *c) {
    g_app.disconnected++;
    inner_result = LuRtcDisconnect(c);
  };
  ASSERT_EQ(LuRtcStart(nullptr, &table), 0);
  ConnectOutcome out;
  int dc[3];
  LuRtcConn *conn = ready_conn(&out, dc);
  ASSERT_NE(conn, nullptr);
  void *value = &out;
  EXPECT_EQ(LuRtcConnSetUserData(conn, value), 0);
  EXPECT_EQ(LuRtcConnGetUserData(conn), value);
  EXPECT_EQ(LuRtcConnGetUserData(nullptr), nullptr);
  EXPECT_EQ(LuRtcConnSetUserData(nullptr, value), LURTC_E_INVALID_HANDLE);
  EXPECT_EQ(LuRtcDisconnect(nullptr), LURTC_E_INVALID_HANDLE);
  EXPECT_EQ(LuRtcDisconnect(conn), 0);  // no session yet: the destroy completes at once
  EXPECT_EQ(g_app.disconnected, 1);
  EXPECT_EQ(inner_result, LURTC_E_INVALID_HANDLE);
}

TEST_F(ConnectionTest, DisconnectWaitsForTheSessionToCloseAndIsRefusedMeanwhile) {
  ASSERT_EQ(LuRtcStart(nullptr, recording_callbacks()), 0);
  ConnectOutcome out;
  int pc = 0, dc[3];
  ASSERT_EQ(connect(&out, &pc), 0);
  te->complete_sdp(pc, 1, "v=0 offer");
  open_channels(pc, dc);
  LuRtcConn *conn = out.conn.load();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(LuRtcDisconnect(conn), 0);
  EXPECT_EQ(LuRtcDisconnect(conn), LURTC_E_INVALID_HANDLE);
  uint8_t byte = 0;
  LuRtcFrameHeader audio = {0, 8, 0, 0, 0, 1};
  EXPECT_EQ(LuRtcSendAudioStream(conn, &audio, &byte), LURTC_E_INVALID_HANDLE) << "send after disconnect";
  EXPECT_EQ(g_app.disconnected, 0);
  te->complete_session_close(te->last_id(TE_SESSION));
  EXPECT_EQ(g_app.disconnected, 1);
}

TEST_F(ConnectionTest, TimeStatsOfAConnection) {
  ConnectOutcome out;
  int dc[3];
  LuRtcConn *conn = ready_conn(&out, dc);
  ASSERT_NE(conn, nullptr);
  votrp_time_stats stats;
  memset(&stats, 0xAB, sizeof stats);
  EXPECT_EQ(LuRtcConnGetTimeStats(nullptr, &stats), LURTC_E_INVALID_HANDLE);
  EXPECT_EQ(LuRtcConnGetTimeStats(conn, nullptr), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcConnGetTimeStats(conn, &stats), 0);
  EXPECT_EQ(stats.groups[0].one_way.count, 0u);
}

// A device listening: a peer's call becomes a connection that is reported through on_connected
// once the peer's channels are open, and frames from the peer reach on_video.
TEST_F(ConnectionTest, IncomingCallOnAListeningDevice) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  g_app.take();
  const int session = call_listening_device();
  ASSERT_GT(session, 0);
  const int pc = te->last_id(TE_PC);
  te->complete_sdp(pc, 1, "v=0 answer");
  int dc[3];
  open_channels(pc, dc);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"connected c"});
  deliver(dc[2], {3, 96, 1, 0, 1, 2, 3, 4, 0, 0, 0, 2, 0xAA, 0xBB});
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"video s=3 t=96 f=1 r=0 a=16909060 n=2 p=aabb"});
}
}  // namespace

namespace {
TEST_F(ConnectionTest, RestrictedNetworkAndLinkFlagReachTheCall) {
  int restricted = 1;
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_RESTRICTED_NETWORK, &restricted), 0);
  ASSERT_EQ(LuRtcSetConnFlag(0x55), 0);
  ConnectOutcome out;
  int pc = 0;
  ASSERT_EQ(connect(&out, &pc), 0);
  te->complete_sdp(pc, 1, "v=0 offer");
  const std::string call = args("webrtc_signal_call_with_device_type");
  EXPECT_NE(call.find(",type=1,"), std::string::npos) << call;
  EXPECT_NE(call.find("\"dev-1\""), std::string::npos) << call;
  EXPECT_NE(call.find(",10000,85,"), std::string::npos) << call;
  LuRtcSetConnFlag(0);
}

// An incoming call that arrives while LuRtcUninit runs gets no record: its transport
// connection is destroyed and the application hears nothing of it.
TEST_F(ConnectionTest, IncomingCallDuringUninitIsRefused) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  g_app.take();
  lurtc::conn_table_refuse_new(true);
  const int session = call_listening_device();
  const int pc = te->last_id(TE_PC);
  te->complete_sdp(pc, 1, "v=0 answer");
  lurtc::conn_table_refuse_new(false);
  int dc[3];
  open_channels(pc, dc);
  EXPECT_EQ(calls("webrtc_session_close"), 1);
  te->complete_session_close(session);
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1);
  EXPECT_TRUE(g_app.take().empty());
}
}  // namespace

namespace {
// An incoming connection failing before its channels are open is destroyed at once: the device's
// application never had its handle and hears nothing.
TEST_F(ConnectionTest, IncomingCallFailingBeforeReadyIsDroppedSilently) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  g_app.take();
  ASSERT_GT(call_listening_device(), 0);
  const int pc = te->last_id(TE_PC);
  te->complete_sdp(pc, 1, "v=0 answer");
  te->new_channel(pc, "0");
  te->pc_state(pc, TE_STATE_EVENT, -8);
  EXPECT_EQ(calls("webrtc_session_close"), 1) << "the record of the failed call stays";
  te->new_channel(pc, "1");
  te->new_channel(pc, "2");
  EXPECT_TRUE(g_app.take().empty());
}
}  // namespace
