// A device whose connection limit is 2, flooded with 40 calls through the reference signalling
// and RTC services and with 40 WHIP offers, over our engine, in a network namespace of its own
// (run_in_netns.sh). The callers are the SDK in a child process, so that what the device holds —
// open descriptors, peer connections — is measured in this process alone. The limit must hold at
// every moment, the refused calls must cost the device nothing that lasts, and afterwards the
// device must still take a call.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"  // the connect-string table the SDK is built with
#include "tests/support/child_reap.h"
#include "tests/support/service_control.h"
#include "tests/support/service_process.h"
#include "varIrUZU.h"

namespace {

constexpr char kDevice[] = "flood-device";
constexpr char kDeviceSecret[] = "flood-device-secret";
constexpr char kAppToken[] = "flood-app-token";
constexpr char kSignalKey[] = "flood-signal-key";
constexpr int kLimit = 2;
constexpr int kCalls = 40;
constexpr int kWhipOffers = 40;
constexpr int kCallerWaitMs = 20000;
// What one taken call may hold at most: its peer connection's sockets and the engine's helpers
// (two sockets on loopback, measured), with room to spare.
constexpr int kDescriptorsPerCall = 5;  // a refused caller learns it from its 10 s call time-out

int open_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (readdir(dir)) n++;
  closedir(dir);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// ---- The callers: the SDK as an app, in a child process, driven over two pipes ----

struct CallerOutcomes {
  std::mutex lock;  // leaf: every field below
  std::condition_variable changed;
  int done = 0, ready = 0;
  std::vector<LuRtcConn *> conns;
  static void on_connect(int result, LuRtcConn *conn, void *user) {
    auto *o = static_cast<CallerOutcomes *>(user);
    std::lock_guard<std::mutex> hold(o->lock);
    o->done++;
    if (result == 0) {
      o->ready++;
      o->conns.push_back(conn);
    }
    o->changed.notify_all();
  }
  bool wait(int done_at_least, int ready_at_least, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return done >= done_at_least && ready >= ready_at_least; });
  }
};

bool read_command(int fd, char *command) { return read(fd, command, 1) == 1; }

void report(int fd, const std::string &line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) _exit(3);
}

// Runs in the child: 'b' places the burst and reports "burst <ready> <done>"; 'e' ends every
// ready call; 'c' places one more call and reports "final <ready>"; 'q' quits.
[[noreturn]] void caller_process(const std::string &rtc_base, int commands, int replies) {
  static const LuRtcCallbacks kNone = {};
  if (chdir(LU_WEBRTC_ENGINE_DIR) != 0) _exit(2);
  LuRtcSetOption(LURTC_OPT_SERVICE_URL, rtc_base.c_str());
  LuRtcInit();
  LuRtcStart(nullptr, &kNone);
  CallerOutcomes burst, last;
  char command;
  while (read_command(commands, &command)) {
    if (command == 'b') {
      // The first call fetches the parameters; the rest take them from the cache at once.
      LuRtcConnect(kDevice, kAppToken, CallerOutcomes::on_connect, &burst);
      for (int i = 1; i < kCalls; i++) LuRtcConnect(kDevice, nullptr, CallerOutcomes::on_connect, &burst);
      burst.wait(kCalls, 0, kCallerWaitMs);
      std::lock_guard<std::mutex> hold(burst.lock);
      report(replies, "burst " + std::to_string(burst.ready) + " " + std::to_string(burst.done));
    } else if (command == 'e') {
      std::lock_guard<std::mutex> hold(burst.lock);
      for (LuRtcConn *c : burst.conns) LuRtcDisconnect(c);
      burst.conns.clear();
    } else if (command == 'c') {
      LuRtcConnect(kDevice, nullptr, CallerOutcomes::on_connect, &last);
      last.wait(1, 0, kCallerWaitMs);
      std::lock_guard<std::mutex> hold(last.lock);
      report(replies, "final " + std::to_string(last.ready));
    } else {
      break;
    }
  }
  LuRtcUninit();
  _exit(0);
}

class Callers {
 public:
  explicit Callers(const std::string &rtc_base) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      caller_process(rtc_base, to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    commands_ = to_child[1];
    replies_ = fdopen(from_child[0], "r");
  }
  ~Callers() {
    if (pid_ <= 0) return;
    send('q');
    close(commands_);
    reap_child(pid_);
    if (replies_) fclose(replies_);
  }
  bool started() const { return pid_ > 0 && replies_; }
  void send(char command) {
    if (write(commands_, &command, 1) != 1) ADD_FAILURE() << "the callers are gone";
  }
  // The child's next report line; "" when it ended.
  std::string reply() {
    char line[128];
    if (!replies_ || !fgets(line, sizeof line, replies_)) return "";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  FILE *replies_ = nullptr;
};

// ---- The device: this process ----

struct DeviceSide {
  std::atomic<int> live{0}, peak_live{0}, connected{0};
  std::atomic<int> peer_connections{0}, refused{0};
  std::mutex lock;  // leaf: log_fault
  std::string log_fault;
} g_device;

void on_device_log(const char *text, int length) {
  const std::string line(text, (size_t)length);
  if (line.find("VOTRP: [LISTEN] PeerConnection created") != std::string::npos) g_device.peer_connections++;
  if (line.find("VOTRP: [LISTEN] Busy: ") != std::string::npos) g_device.refused++;
}

const LuRtcCallbacks kDeviceCallbacks = {
    nullptr,
    [](LuRtcConn *) {
      g_device.connected++;
      const int now = ++g_device.live;
      int peak = g_device.peak_live.load();
      while (now > peak && !g_device.peak_live.compare_exchange_weak(peak, now)) {
      }
    },
    // The caller went away: the device ends its side, as an application does.
    [](LuRtcConn *c, int) { LuRtcDisconnect(c); },
    [](LuRtcConn *) { g_device.live--; },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Samples the descriptor count until stopped; the highest seen.
class DescriptorWatch {
 public:
  DescriptorWatch() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), open_descriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}
  int stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(DeviceUnderFlood, LimitHoldsResourcesStayBoundedAndTheDeviceStaysCallable) {
  ServiceProcess signalling("services/signal_service.py",
                            {"--signal-key", kSignalKey, "--test-control"});
  ASSERT_TRUE(signalling.running());
  const std::string signal_addr = "ws://127.0.0.1:" + std::to_string(signalling.port()) + "/v1/signal";
  ServiceProcess rtc("services/rtc_service.py",
                     {"--device", std::string(kDevice) + ":" + kDeviceSecret, "--token",
                      std::string(kAppToken) + ":" + kDevice, "--connect-str-table", LU_CONNECT_STR_TABLE_HEX,
                      "--signal-key", kSignalKey, "--signal-addr", signal_addr});
  ASSERT_TRUE(rtc.running());
  // Forked before this process starts any thread of the SDK.
  Callers callers(rtc.base_url());
  ASSERT_TRUE(callers.started());

  ASSERT_EQ(chdir(LU_WEBRTC_ENGINE_DIR), 0);  // where the loader finds "./libwebrtc.so"
  LuRtcLogSetCallback(on_device_log);
  LuRtcLogSetLevel(10 + 5);  // the transport's information lines: peer connections and refusals
  const int limit = kLimit;
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_MAX_CONNECTIONS, &limit), 0);
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, rtc.base_url().c_str()), 0);
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SECRET_KEY, kDeviceSecret), 0);
  ASSERT_EQ(LuRtcInit(), 0);
  ASSERT_EQ(LuRtcStart(kDevice, &kDeviceCallbacks), 0);
  const std::string signal_base = signalling.base_url();
  ASSERT_TRUE(wait_until(
      [&] { return control_get(signal_base, "/_control/devices").find("\"callable\": true") != std::string::npos; },
      10000))
      << control_get(signal_base, "/_control/devices");
  const int baseline = open_descriptors();

  // The burst: 40 calls at once, then 40 WHIP offers while the two taken calls hold the slots.
  DescriptorWatch watch;
  callers.send('b');
  const std::string burst = callers.reply();
  int whip_busy = 0;
  static const char kOffer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < kWhipOffers; i++) {
    const int rc = LuRtcWhipAccept(kOffer, (int)strlen(kOffer), nullptr, [](const char *, int, void *) {},
                                   [](int, LuRtcConn *, void *) {}, nullptr);
    if (rc == LURTC_E_BUSY) whip_busy++;
  }
  const int peak_descriptors = watch.stop();

  EXPECT_EQ(burst, "burst 2 40") << "of 40 calls exactly the limit's two are answered, the rest refused";
  EXPECT_EQ(g_device.peer_connections.load(), kLimit) << "peer connections made for refused calls";
  EXPECT_EQ(g_device.refused.load(), kCalls - kLimit);
  EXPECT_EQ(g_device.peak_live.load(), kLimit);
  EXPECT_EQ(whip_busy, kWhipOffers) << "a WHIP offer got past the limit";
  // Two peer connections hold a few descriptors each (two on loopback); had the refused calls
  // each got a peer connection, that would be 76 more.
  printf("descriptors: %d before the burst, %d at its peak\n", baseline, peak_descriptors);
  EXPECT_LE(peak_descriptors - baseline, kLimit * kDescriptorsPerCall)
      << "descriptors: " << baseline << " before, " << peak_descriptors << " at the peak";

  // The callers hang up; the device ends its side and the slots come free.
  callers.send('e');
  ASSERT_TRUE(wait_until([] { return g_device.live.load() == 0; }, 15000)) << g_device.live.load() << " still live";
  callers.send('c');
  EXPECT_EQ(callers.reply(), "final 1") << "the device no longer takes a call";
  EXPECT_TRUE(wait_until([] { return g_device.connected.load() == kLimit + 1; }, 5000));
  EXPECT_EQ(g_device.peer_connections.load(), kLimit + 1);
  callers.send('e');
  EXPECT_EQ(LuRtcUninit(), 0);
  EXPECT_LE(open_descriptors(), baseline + 2) << "descriptors left behind";
}

}  // namespace
