// Initialisation, teardown, the log bridge, device registration and the signalling-token
// refresh chain.
#include <string.h>

#include <chrono>
#include <thread>

#include "platform/logfile.h"
#include "platform/sync.h"
#include "rtc/luRTC_config.h"
#include "tests/rtcapi/rtcapi_fixture.h"
#include "tests/support/log_capture.h"
#include "transport/votrp_impl.h"

namespace {
constexpr char kRefreshPath[] = "/v1/refresh-signal-token";

class LifecycleTest : public RtcApiTest {
 protected:
  // Polls until the service has seen n refresh requests or timeout_ms passed; the count.
  int wait_refreshes(int n, int timeout_ms) {
    int seen = 0;
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
      seen = requests_to(kRefreshPath);
      if (seen >= n) break;
      SA_Sleep(50);
    }
    return seen;
  }
  // Polls until the engine entry was called n times or timeout_ms passed (the library hands the
  // new token on after the service's reply, which the service has counted already); the count.
  int wait_calls(const char *entry, int n, int timeout_ms) {
    int seen = 0;
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
      seen = calls(entry);
      if (seen >= n) break;
      SA_Sleep(50);
    }
    return seen;
  }
  void set_ttl(int ttl) { control("/_control/config", "{\"ttl\":" + std::to_string(ttl) + "}"); }
  int listening_signal() { return te->last_id(TE_SIGNAL); }
};

TEST_F(LifecycleTest, StartRefusesBeforeAnyRequest) {
  struct Case {
    const char *name;
    void (*prepare)();
    int expected;
  } cases[] = {
      {"not initialised", [] { LuRtcUninit(); }, LURTC_E_NOT_INITIALIZED},
      {"no secret key", [] { lurtc::_uk.secret_key[0] = '\0'; }, LURTC_E_NO_SECRET_KEY},
      {"4G without ICCID",
       [] {
         int cellular = LURTC_NETWORK_4G;
         LuRtcSetOption(LURTC_OPT_NETWORK_TYPE, &cellular);
       },
       LURTC_E_INVALID_PARAMETER},
  };
  for (const Case &k : cases) {
    k.prepare();
    EXPECT_EQ(LuRtcStart(kDevice, recording_callbacks()), k.expected) << k.name;
    EXPECT_EQ(requests_to("/v1/start"), 0) << k.name;
    EXPECT_EQ(calls("webrtc_signal_listen_with_capabilities_and_token_invalid_callback") +
                  calls("webrtc_signal_listen_with_token_invalid_callback") + calls("webrtc_signal_listen") +
                  calls("webrtc_signal_listen_with_capabilities"),
              0)
        << k.name;
    LuRtcInit();
    LuRtcSetOption(LURTC_OPT_SECRET_KEY, kSecret);
    int wifi = LURTC_NETWORK_WIFI;
    LuRtcSetOption(LURTC_OPT_NETWORK_TYPE, &wifi);
  }
  EXPECT_EQ(LuRtcStart(kDevice, nullptr), LURTC_E_INVALID_PARAMETER);
  EXPECT_TRUE(g_app.take().empty());
}

TEST_F(LifecycleTest, ApplicationStartInstallsCallbacksWithoutAnyRequest) {
  EXPECT_EQ(LuRtcStart(nullptr, recording_callbacks()), 0);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"event 0 0"});
  JsonDoc all = received();
  EXPECT_EQ(cJSON_GetArraySize(all.doc), 0);
  EXPECT_EQ(te->last_id(TE_SIGNAL), 0);
}

TEST_F(LifecycleTest, DeviceStartListensAndStopClosesTheListener) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  EXPECT_EQ(requests_to("/v1/start"), 1);
  EXPECT_EQ(listening_signal(), 1);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"event 0 0"});
  EXPECT_EQ(LuRtcStop(), 0);
  EXPECT_EQ(g_app.take(), std::vector<std::string>{"event 1 0"});
  EXPECT_EQ(calls("webrtc_signal_close") + calls("webrtc_signal_close_ex"), 1);
}

// One listener at a time: the first must not go on accepting calls with its old token.
TEST_F(LifecycleTest, SecondStartClosesTheFirstListener) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  EXPECT_EQ(listening_signal(), 2);
  EXPECT_EQ(calls("webrtc_signal_close") + calls("webrtc_signal_close_ex"), 1);
  webrtc_signal_payload call;
  memset(&call, 0, sizeof call);
  call.remote_device_id = "caller";
  call.data = "v=0 offer";
  const int pcs = te->last_id(TE_PC);
  te->listen_event(1, "call", &call);
  EXPECT_EQ(te->last_id(TE_PC), pcs) << "the old listener still takes calls";
}

TEST_F(LifecycleTest, UninitWithListenerAndLiveConnectionsFiresNoApplicationCallback) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  ConnectOutcome a, b;
  int dc_a[3], dc_b[3];
  // Calls to another device than the listening one: scripted, not paired with the listener.
  ASSERT_NE(ready_conn(&a, dc_a, nullptr, kLongPeerA), nullptr);
  ASSERT_NE(ready_conn(&b, dc_b, nullptr, kLongPeerA), nullptr);
  g_app.take();
  // The engine finishes the listener's close on its own thread while LuRtcUninit waits for it
  // (the wait for the close call is generous: a loaded machine may take seconds to get there).
  std::thread engine([this] {
    for (int i = 0; i < 6000 && calls("webrtc_signal_close") + calls("webrtc_signal_close_ex") == 0; i++) SA_Sleep(5);
    te->complete_signal_close(1);
  });
  EXPECT_EQ(LuRtcUninit(), 0);
  engine.join();
  EXPECT_EQ(calls("webrtc_signal_close") + calls("webrtc_signal_close_ex"), 1);
  // Both calls were placed (an offer is made at once while a listener exists): their sessions close.
  EXPECT_EQ(calls("webrtc_session_close"), 2);
  EXPECT_TRUE(g_app.take().empty());
  EXPECT_EQ(g_app.disconnected, 0);
}

// The locks live for the process: calls between uninit and init are refused, not run on a
// destroyed mutex; a new init brings the transport back with the engine it loaded before.
TEST_F(LifecycleTest, InitUninitInitKeepsLocksAndEngine) {
  ConnectOutcome first;
  int dc[3];
  ASSERT_NE(ready_conn(&first, dc), nullptr);
  ASSERT_EQ(LuRtcUninit(), 0);
  ConnectOutcome refused;
  EXPECT_EQ(LuRtcConnect(kDevice, nullptr, ConnectOutcome::cb, &refused), LURTC_E_NOT_INITIALIZED);
  EXPECT_EQ(LuRtcWhipAccept("v=0", 3, nullptr, [](const char *, int, void *) {}, ConnectOutcome::cb, &refused),
            LURTC_E_NOT_INITIALIZED);
  EXPECT_EQ(LuRtcStart(kDevice, recording_callbacks()), LURTC_E_NOT_INITIALIZED);
  const int inits = calls("webrtc_init");
  ASSERT_EQ(LuRtcInit(), 0);
  EXPECT_EQ(calls("webrtc_init"), inits + 1) << "the same engine instance came up again";
  ConnectOutcome second;
  ASSERT_NE(ready_conn(&second, dc), nullptr);
  EXPECT_EQ(refused.calls, 0);
}

TEST_F(LifecycleTest, LogLevelAndCallbackReachTheTransport) {
  struct Case {
    int level, transport_level, stat;
  } cases[] = {{9, 0, 0}, {14, 4, 0}, {0x10F, 5, 1}};
  for (const Case &k : cases) {
    LuRtcLogSetLevel(k.level);
    EXPECT_EQ(votrp_log_level(), k.transport_level) << k.level;
    EXPECT_EQ(votrp_stat_log_enabled() != 0, k.stat != 0) << k.level;
  }
  LuRtcLogSetLevel(4 + 10 + 1);  // the transport writes lines up to level 5
  LuRtcLogSetCallback(nullptr);  // the bridge is installed whatever the application sink is
  LogCapture capture;
  LogfSetLevel(4);               // the library's own filter does not hold back transport lines
  votrp_log(VOTRP_LOG_INFO, "bridge probe %d\n", 7);
  EXPECT_TRUE(capture.contains("[votrp]")) << capture.text();
  EXPECT_TRUE(capture.contains("bridge probe 7")) << capture.text();
  votrp_set_log_callback(nullptr);
  LuRtcLogSetLevel(4);
}

TEST_F(LifecycleTest, AudioRedundancyThresholdIsClampedByTheTransport) {
  EXPECT_EQ(LuRtcSetAudioRedundancyLossThreshold(150), 100);
  EXPECT_EQ(LuRtcSetAudioRedundancyLossThreshold(-3), 0);
  EXPECT_EQ(LuRtcSetAudioRedundancyLossThreshold(40), 40);
}

// ---- token refresh (short ttls keep these cases to a few seconds) ----

TEST_F(LifecycleTest, Ttl61RefreshesAfterOneSecond) {
  set_ttl(61);
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  SA_Sleep(500);
  EXPECT_EQ(requests_to(kRefreshPath), 0) << "refreshed before its time";
  EXPECT_EQ(wait_refreshes(1, 5000), 1);
  EXPECT_EQ(wait_calls("webrtc_signal_refresh_access_token", 1, 2000), 1);
}

TEST_F(LifecycleTest, Ttl30RefreshesAtOnceThenEverySecond) {
  set_ttl(30);
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  EXPECT_EQ(wait_refreshes(1, 1500), 1);
  SA_Sleep(2500);
  const int later = requests_to(kRefreshPath);
  EXPECT_GE(later, 2);
  EXPECT_LE(later, 5) << "the refresh runs in a loop";
}

TEST_F(LifecycleTest, ServerFailureIsRetriedAndRefusalEndsTheChain) {
  set_ttl(30);
  control("/_control/script",
          std::string("{\"path\":\"") + kRefreshPath + "\",\"status\":503,\"body\":\"busy\",\"times\":1}");
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  EXPECT_EQ(wait_refreshes(2, 5000), 2) << "503 not retried";
  LuRtcStop();
  control("/_control/reset", "{}");
  set_ttl(30);
  control("/_control/script",
          std::string("{\"path\":\"") + kRefreshPath + "\",\"status\":401,\"body\":\"no\",\"times\":10}");
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  EXPECT_EQ(wait_refreshes(1, 1500), 1);
  SA_Sleep(2500);
  EXPECT_EQ(requests_to(kRefreshPath), 1) << "401 retried";
}

TEST_F(LifecycleTest, TokenInvalidReplacesThePendingRunAndAStormIsSpaced) {
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);  // ttl 600: next run in 9 minutes
  const int signal = listening_signal();
  te->token_invalid(signal, 0);
  EXPECT_EQ(wait_refreshes(1, 2000), 1);
  // Every token now answers 4041: a storm of notices must not become a storm of requests.
  control("/_control/invalidate-signal-tokens", "{}");
  for (int i = 0; i < 200; i++) {
    te->token_invalid(signal, 0);
    SA_Sleep(5);
  }
  SA_Sleep(500);
  const int after_storm = requests_to(kRefreshPath);
  EXPECT_GE(after_storm, 2);
  EXPECT_LE(after_storm, 4) << "one refresh per notice";
}

TEST_F(LifecycleTest, StopWaitsForARefreshInFlightAndNoneRunsAfter) {
  set_ttl(30);
  control("/_control/config", "{\"refresh_delay_ms\":1500}");
  ASSERT_EQ(LuRtcStart(kDevice, recording_callbacks()), 0);
  ASSERT_EQ(wait_refreshes(1, 2000), 1);
  EXPECT_EQ(LuRtcStop(), 0);
  EXPECT_EQ(g_app.take(), (std::vector<std::string>{"event 0 0", "event 1 0"}));
  SA_Sleep(2500);
  EXPECT_EQ(requests_to(kRefreshPath), 1);
}
}  // namespace
