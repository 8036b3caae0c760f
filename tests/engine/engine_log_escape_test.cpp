// Text a peer or a signalling server chose (call ids, error codes and messages, data-channel
// labels) reaches the engine's log only escaped: a newline or a terminal escape in it must not
// forge a log line or rewrite the reader's terminal.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/signal_test_support.h"

namespace {

constexpr int kStepMs = 5000;
const char kOffer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

std::mutex g_lines_lock;  // leaf: g_lines
std::vector<std::string> g_lines;

void keep_line(const char *text, int) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.push_back(text);
}

// Waits until a kept line holds fragment; false on time-out.
bool wait_for_line(const std::string &fragment, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    {
      std::lock_guard<std::mutex> hold(g_lines_lock);
      for (const std::string &line : g_lines)
        if (line.find(fragment) != std::string::npos) return true;
    }
    usleep(20 * 1000);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

class EngineLogEscaping : public EngineTest {
 protected:
  EngineLogEscaping() : EngineTest(kEnginePeers | kEngineSignalling) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    {
      std::lock_guard<std::mutex> hold(g_lines_lock);
      g_lines.clear();
    }
    ASSERT_EQ(api->webrtc_set_log_callback(keep_line, WEBRTC_LOG_VERBOSE), 0);
  }
  void TearDown() override {
    EngineTest::TearDown();  // the engine's last lines are checked as well
    EXPECT_EQ(api->webrtc_remove_log_callback(), 0);
    std::lock_guard<std::mutex> hold(g_lines_lock);
    EXPECT_FALSE(g_lines.empty());
    for (const std::string &line : g_lines)
      for (char c : line)
        ASSERT_FALSE((unsigned char)c < 0x20 || c == 0x7f) << "raw control byte in a log line: " << line;
  }
};

// Each message comes from the scripted service to a registered listener (or, from "accepted"
// on, to a call placed through it) and carries a newline and an escape sequence (JSON \u001b) in
// a text the engine logs; the line must show the escaped form.
TEST_F(EngineLogEscaping, ServerTextsAreEscapedInLogLines) {
  struct Case {
    const char *name;
    const char *message;   // JSON sent by the service; "%ID%" is the pending request's id
    const char *expected;  // the escaped form in the log line
  } cases[] = {
      {"call id of an incoming call",
       "{\"type\":\"call\",\"call_id\":\"c1\\nFORGED\\u001b[31m\",\"from\":\"app-1\",\"sdp\":\"v=0\"}",
       "call c1\\x0AFORGED\\x1B[31m from app-1"},
      {"error code and message",
       "{\"type\":\"error\",\"code\":\"busy\\n\\u001b[2J\",\"message\":\"no\\r\\nERROR forged\\u001b[0m\"}",
       "error busy\\x0A\\x1B[2J no\\x0D\\x0AERROR forged\\x1B[0m"},
      {"call id of an accepted call", "{\"type\":\"accepted\",\"id\":%ID%,\"call_id\":\"c2\\n\\u001b]0;t\\u0007\"}",
       "accepted as c2\\x0A\\x1B]0;t\\x07"},
      {"hang-up reason of that call",
       "{\"type\":\"hangup\",\"call_id\":\"c2\\n\\u001b]0;t\\u0007\",\"reason\":\"gone\\n\\u001b[1m\"}",
       "ends as timeout: hangup (gone\\x0A\\x1B[1m)"},
  };
  SignalLog log(api);
  SignalPeer peer("script");
  ASSERT_TRUE(peer.started());
  webrtc_signal *l = api->webrtc_signal_listen(peer.url().c_str(), "tok-1", "dev-1", 0, SignalLog::on_event, &log,
                                               nullptr, api->webrtc_get_internal_rtc_thread());
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(peer.next_message_of("register", kStepMs));
  webrtc_session *call = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = c.message;
    size_t at = message.find("%ID%");
    if (at != std::string::npos) {
      call = api->webrtc_signal_call(peer.url().c_str(), "tok-a", "app-1", "dev-9", kOffer, SignalLog::on_event, &log,
                                     10000, 0, 0, api->webrtc_get_internal_rtc_thread());
      ASSERT_NE(call, nullptr);
      Json request = peer.next_message_of("call", kStepMs);
      ASSERT_TRUE(request);
      message.replace(at, 4, std::to_string((long long)json_number(request.get(), "id")));
    }
    ASSERT_TRUE(peer.send(message));
    EXPECT_TRUE(wait_for_line(c.expected, kStepMs)) << "no line shows " << c.expected;
  }
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(api->webrtc_session_close(call, nullptr, nullptr), 0);
  EXPECT_EQ(api->webrtc_signal_close(l), 0);
}

// The label travels in the peer's DCEP OPEN: the answering side logs the channel it was given.
TEST_F(EngineLogEscaping, DataChannelLabelFromThePeerIsEscaped) {
  TestPeer a(api, factory), b(api, factory);
  ASSERT_EQ(api->webrtc_create_data_channel(a.pc(), "chat\n\x1b[31mFORGED\\"), 0);
  std::string offer = a.make_description(true);
  ASSERT_FALSE(offer.empty());
  ASSERT_EQ(api->webrtc_set_remote_sdp(b.pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0);
  std::string answer = b.make_description(false);
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(api->webrtc_set_remote_sdp(a.pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);
  ASSERT_EQ(b.wait_channels(1, 15000).size(), 1u);
  char expected[128];
  snprintf(expected, sizeof expected, "pc %llu: channel \"chat\\x0A\\x1B[31mFORGED\\x5C\" on stream",
           (unsigned long long)api->webrtc_get_pc_log_id(b.pc()));
  EXPECT_TRUE(wait_for_line(expected, kStepMs)) << "no line shows " << expected;
}

}  // namespace
