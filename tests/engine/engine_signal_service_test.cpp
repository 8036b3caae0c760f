// The engine's signalling client against the reference signalling service (inside the test's own
// network namespace): a device that registers a second time replaces the first registration, and
// the replaced listener stops for good instead of taking the registration back.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/signal_test_support.h"
#include "tests/support/service_process.h"

namespace {

constexpr char kSignalKey[] = "replace-signal-key";
constexpr char kDevice[] = "dev-replaced";

// A device token of the reference form, issued by the service's own code.
std::string device_token(const char *device) {
  const std::string command = "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" + source_path("services") +
                              "'); from signal_service import issue_device_token; "
                              "print(issue_device_token(b'" + kSignalKey + "', '" + device + "', 600))\"";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "";
  char line[512] = {0};
  const bool read = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  std::string token = read ? line : "";
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

std::mutex g_lines_lock;  // leaf: g_lines
std::vector<std::string> g_lines;

void keep_line(const char *text, int) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.push_back(text);
}

size_t lines_with(const char *text) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  size_t count = 0;
  for (const std::string &line : g_lines) count += line.find(text) != std::string::npos;
  return count;
}

bool wait_lines(const char *text, size_t count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (lines_with(text) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SignalService : public EngineTest {
 protected:
  SignalService() : EngineTest(kEngineSignalling) {}
};

TEST_F(SignalService, AReplacedListenerStopsAndLeavesTheNewRegistrationInPlace) {
  ServiceProcess service("services/signal_service.py", {"--signal-key", kSignalKey, "--test-control"});
  ASSERT_TRUE(service.running());
  const std::string url = service.base_url("ws") + "/v1/signal";
  const std::string token = device_token(kDevice);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(api->webrtc_set_log_callback(keep_line, WEBRTC_LOG_VERBOSE), 0);
  SignalLog log(api);
  const char kRegistered[] = "registered (token valid";
  webrtc_signal *first = api->webrtc_signal_listen(url.c_str(), token.c_str(), kDevice, 0, SignalLog::on_event, &log,
                                                   nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(wait_lines(kRegistered, 1, 10000));
  webrtc_signal *second = api->webrtc_signal_listen(url.c_str(), token.c_str(), kDevice, 0, SignalLog::on_event,
                                                    &log, nullptr, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_lines(kRegistered, 2, 10000));
  ASSERT_TRUE(wait_lines("registered elsewhere", 1, 10000)) << "the service told the first listener";
  // A replaced listener that reconnected would register again after about a second, and the
  // two would take the registration from each other from then on.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(lines_with(kRegistered), 2u);
  EXPECT_EQ(lines_with("registered elsewhere"), 1u);
  EXPECT_EQ(api->webrtc_signal_close(first), 0);
  EXPECT_EQ(api->webrtc_signal_close(second), 0);
  ASSERT_EQ(api->webrtc_remove_log_callback(), 0);
}

}  // namespace
