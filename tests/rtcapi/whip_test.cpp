// WHIP: the offering side through the RTC service or the WHIP endpoint it names, and the
// answering side for offers the application received itself.
#include <string.h>

#include <thread>

#include "platform/sync.h"
#include "tests/rtcapi/rtcapi_fixture.h"
#include "tests/support/log_capture.h"

namespace {
constexpr char kOffer[] = "v=0\r\ns=whip offer\r\n";

// The tests check two sides: te counts and scripts the engine calls, and received() gives the
// requests that reached the reference service.
class WhipTest : public RtcApiTest {
 protected:
  // Plays the engine while LuRtcWhipConnect waits: once the offer is asked for, it is created
  // and gathering completes.
  std::thread engine_gathers() {
    // The wait is bounded at 2000 rounds of 5 ms, about 10 s, so the thread ends even if no offer
    // is ever asked for. It looks for a count other than 0, so a second connect in one test needs
    // te->reset() first, or the loop would end at once on the earlier offer.
    return std::thread([this] {
      for (int i = 0; i < 2000 && calls("webrtc_create_offer") == 0; i++) SA_Sleep(5);
      const int pc = te->last_id(TE_PC);
      te->complete_sdp(pc, 1, kOffer);
      te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
    });
  }
  // The engine thread has to run before the call, which blocks until the offer is there. Joining
  // it before returning means that nothing else drives te while the test reads its counts.
  int whip_connect(ConnectOutcome *out) {
    std::thread engine = engine_gathers();
    const int rc = LuRtcWhipConnect(kDevice, kAppToken, ConnectOutcome::cb, out);
    engine.join();
    return rc;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    JsonDoc all = received();
    const cJSON *item;
    cJSON_ArrayForEach(item, all.doc) out.push_back(cJSON_GetObjectItemCaseSensitive(item, "path")->valuestring);
    return out;
  }
  // The index counts requests from 0, in the order paths() lists them. A missing request or header
  // gives "", because the cJSON getters pass a null item on and cJSON_IsString refuses it.
  std::string header_of(size_t index, const char *name) {
    JsonDoc all = received();
    const cJSON *headers = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(all.doc, (int)index), "headers");
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(headers, name);
    return cJSON_IsString(value) ? value->valuestring : "";
  }
  std::string body_of(size_t index) {
    JsonDoc all = received();
    return cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(all.doc, (int)index), "body")->valuestring;
  }
};

TEST_F(WhipTest, OfferGoesToTheEndpointTheServiceNamesAndTimingIsLoggedOnce) {
  ConnectOutcome out;
  ASSERT_EQ(whip_connect(&out), 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/whipconnect", "/whip/endpoint"}));
  EXPECT_EQ(header_of(1, "Content-Type"), "application/sdp");
  EXPECT_EQ(body_of(1), kOffer);
  EXPECT_NE(args("webrtc_set_remote_sdp").find("reference-answer"), std::string::npos) << args("webrtc_set_remote_sdp");
  // A return of 0 means only that the answer was applied; the callback waits until the channels
  // open.
  EXPECT_EQ(out.calls, 0);
  LogCapture log;
  int dc[3];
  open_channels(te->last_id(TE_PC), dc);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.result, 0);
  // Opening channel "2" once more, after the connection is ready, must not log the timing line
  // again.
  te->new_channel(te->last_id(TE_PC), "2");
  int timing_lines = 0;
  for (const std::string &r : log.records())
    if (r.find("_on_channel WHIP_TIMING local_init_ms=") != std::string::npos) timing_lines++;
  EXPECT_EQ(timing_lines, 1) << log.text();
}

TEST_F(WhipTest, AnswerFromTheServiceOrThroughTheFallbackPath) {
  struct Case {
    const char *name;
    const char *script;
    // The exact requests expected, in order: one when the service returns the answer itself, three
    // when its 404 leads through /v1/connect to the endpoint.
    std::vector<std::string> paths;
    const char *answer;
  } cases[] = {
      {"answer_sdp", R"({"path":"/v1/whipconnect","status":200,"body":"{\"code\":200,\"data\":{\"answer_sdp\":\"v=0 scripted answer\"},\"message\":\"ok\"}"})",
       {"/v1/whipconnect"}, "scripted answer"},
      {"404 fallback", R"({"path":"/v1/whipconnect","status":404,"body":"not here"})",
       {"/v1/whipconnect", "/v1/connect", "/whip/endpoint"}, "reference-answer"},
  };
  for (const Case &k : cases) {
    // Both sides start afresh for each case: paths() compares the whole list of requests, and
    // engine_gathers() must see the offer count at 0.
    control("/_control/reset", "{}");
    control("/_control/script", k.script);
    te->reset();
    ConnectOutcome out;
    ASSERT_EQ(whip_connect(&out), 0) << k.name;
    EXPECT_EQ(paths(), k.paths) << k.name;
    EXPECT_NE(args("webrtc_set_remote_sdp").find(k.answer), std::string::npos) << k.name;
  }
}

TEST_F(WhipTest, ConnectFailuresDestroyTheTransportWithoutTheCallback) {
  ConnectOutcome out;
  EXPECT_EQ(LuRtcWhipConnect(nullptr, kAppToken, ConnectOutcome::cb, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcWhipConnect(kDevice, nullptr, ConnectOutcome::cb, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcWhipConnect(kDevice, kAppToken, nullptr, &out), LURTC_E_INVALID_PARAMETER);
  control("/_control/script", R"({"path":"/v1/whipconnect","status":500,"body":"down"})");
  // The three refused calls above need no engine thread, as they return before any offer. The
  // count of 1 below therefore belongs to this connect alone.
  EXPECT_EQ(whip_connect(&out), LURTC_E_SERVER_ERROR);
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1);
  // This clears the destroy count, so the next 1 is the second failure's own. The test relies on
  // the scripted 500 being used up by the first connect, since this one has to get as far as the
  // answer.
  te->reset();
  te->set_result("webrtc_set_remote_sdp", -1);
  EXPECT_EQ(whip_connect(&out), LURTC_E_INTERNAL_ERROR) << "answer refused by the transport";
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1);
  EXPECT_EQ(out.calls, 0);
}

// An offer that cannot be taken (here one of 8192 bytes, which the transport refuses) never
// arrives: the call gives up after about ten seconds and the connection is destroyed.
TEST_F(WhipTest, OfferThatNeverArrivesEndsTheCallAfterTheGatheringLimit) {
  te->set_text("webrtc_get_local_sdp", std::string(8192, 'o').c_str());
  ConnectOutcome out;
  const uint32_t start = SA_GetTickCount();
  EXPECT_EQ(whip_connect(&out), LURTC_E_INTERNAL_ERROR);
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 gives
  // 512.
  const uint32_t took = SA_GetTickCount() - start;
  // The lower bound leaves 100 ms of slack below ten seconds for coarse ticks; the upper one is
  // wide so that a slow machine still passes.
  EXPECT_GE(took, 9900u);
  EXPECT_LT(took, 30000u);
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1);
  EXPECT_TRUE(paths().empty());
  EXPECT_EQ(out.calls, 0);
}

TEST_F(WhipTest, AcceptAnswersAnOfferAndReportsReadiness) {
  // Static, so that the lambda can reach it without a capture and still convert to a plain
  // function pointer.
  static std::string answer;
  auto answer_cb = [](const char *sdp, int length, void *) { answer.assign(sdp, (size_t)length); };
  ConnectOutcome out;
  // Each of these five calls has one bad argument: zero length, negative length, no offer, no
  // answer callback, no connect callback.
  EXPECT_EQ(LuRtcWhipAccept(kOffer, 0, nullptr, answer_cb, ConnectOutcome::cb, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcWhipAccept(kOffer, -5, nullptr, answer_cb, ConnectOutcome::cb, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcWhipAccept(nullptr, 5, nullptr, answer_cb, ConnectOutcome::cb, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcWhipAccept(kOffer, 5, nullptr, nullptr, ConnectOutcome::cb, &out), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcWhipAccept(kOffer, 5, nullptr, answer_cb, nullptr, &out), LURTC_E_INVALID_PARAMETER);
  te->set_result("webrtc_set_remote_sdp", -1);
  // The result expected is the very -1 that the engine call was set to return.
  EXPECT_EQ(LuRtcWhipAccept(kOffer, (int)strlen(kOffer), nullptr, answer_cb, ConnectOutcome::cb, &out), -1);
  EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1);
  te->reset();

  answer.clear();
  ASSERT_EQ(LuRtcWhipAccept(kOffer, (int)strlen(kOffer), "127.0.0.9", answer_cb, ConnectOutcome::cb, &out), 0);
  const int pc = te->last_id(TE_PC);
  te->complete_sdp(pc, 1, "v=0\r\na=candidate:1 1 udp 1 10.0.0.1 5000 typ host\r\n");
  te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
  EXPECT_EQ(answer, "v=0\r\na=candidate:1 1 udp 1 127.0.0.9 5000 typ host\r\n");
  int dc[3];
  open_channels(pc, dc);
  // The refused accepts above were given the same out, so a count of 1 also shows that none of
  // them called back.
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.result, 0);
  EXPECT_NE(out.conn.load(), nullptr);
}
}  // namespace

namespace {
// An accept whose answer is still pending when the library goes down: LuRtcUninit takes the
// connection with it (LeakSanitizer checks that nothing of it stays behind), and an answer the
// engine produces afterwards reaches neither the answer nor the connect callback.
TEST_F(WhipTest, AcceptPendingAtUninitEndsWithTheLibrary) {
  static std::atomic<int> answers{0};
  auto answer_cb = [](const char *, int, void *) { answers++; };
  for (const bool answer_after_uninit : {false, true}) {
    answers = 0;
    ConnectOutcome out;
    ASSERT_EQ(LuRtcWhipAccept(kOffer, (int)strlen(kOffer), nullptr, answer_cb, ConnectOutcome::cb, &out), 0);
    // Taken before LuRtcUninit, so the late events below can still name the connection that was
    // destroyed.
    const int pc = te->last_id(TE_PC);
    ASSERT_EQ(LuRtcUninit(), 0);
    EXPECT_EQ(calls("webrtc_destroy_peer_connection"), 1) << answer_after_uninit;
    if (answer_after_uninit) {
      te->complete_sdp(pc, 1, "v=0\r\n");
      te->pc_state(pc, TE_STATE_GATHERING, WEBRTC_GATHERING_COMPLETE);
    }
    EXPECT_EQ(answers.load(), 0) << answer_after_uninit;
    EXPECT_EQ(out.calls, 0) << answer_after_uninit;
    // The second round needs the library running again and a destroy count back at 0.
    ASSERT_EQ(LuRtcInit(), 0);
    te->reset();
  }
}
}  // namespace
