// Time from LuRtcConnect to the ready callback over loopback: the reference RTC and signalling
// services, the device example listening, our engine on both sides. 100 connects with the
// connection-parameter cache (only the first asks the RTC service) and 100 without it; prints
// p50 and p99 of each and their ratio. Run it in a network namespace of its own:
//   tests/engine/run_in_netns.sh build/…/bench/connect_time_bench [connects]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/service_process.h"
#include "varIrUZU.h"

namespace {

constexpr char kDevice[] = "bench-cam";
constexpr char kDeviceSecret[] = "bench-device-secret";
constexpr char kAppToken[] = "bench-app-token";
constexpr char kSignalKey[] = "bench-signal-key";
constexpr int kConnectLimitMs = 20000;

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::atomic<int> result{1};
  std::atomic<LuRtcConn *> conn{nullptr};
};
std::atomic<int> g_disconnected{0};

void on_connect(int result, LuRtcConn *conn, void *user) {
  auto *o = static_cast<Outcome *>(user);
  o->conn = conn;
  o->result = result;
}

void on_disconnected(LuRtcConn *) { g_disconnected++; }

const LuRtcCallbacks kCallbacks = {nullptr, nullptr, nullptr, on_disconnected, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

bool wait_for(const std::atomic<int> &value, int not_value, int limit_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (value == not_value && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return value != not_value;
}

// The device example as a child process, listening once it says so.
pid_t start_device(const std::string &service_url) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (chdir(LU_WEBRTC_ENGINE_DIR) != 0) _exit(127);
    setenv("LU_DEVICE_SECRET", kDeviceSecret, 1);
    execl(LU_EXAMPLE_DEVICE, LU_EXAMPLE_DEVICE, "--service", service_url.c_str(), "--id", kDevice, (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  char buf[256];
  ssize_t n;
  while (seen.find("listening as") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) seen.append(buf, n);
  if (seen.find("listening as") == std::string::npos) {
    close(out[0]);
    return -1;
  }
  // What the device prints later is read and dropped: a closed pipe would end it with SIGPIPE.
  std::thread([fd = out[0]] {
    char rest[256];
    while (read(fd, rest, sizeof rest) > 0) {
    }
    close(fd);
  }).detach();
  return pid;
}

// One connect to ready and its disconnect; milliseconds to ready, or -1.
double connect_once(const char *token) {
  Outcome o;
  const int disconnected = g_disconnected;
  const auto start = Clock::now();
  if (LuRtcConnect(kDevice, token, on_connect, &o) != 0) return -1;
  if (!wait_for(o.result, 1, kConnectLimitMs) || o.result != 0) return -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (LuRtcDisconnect(o.conn) == 0) wait_for(g_disconnected, disconnected, 5000);
  return ms;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Connects count times; with the cache only the first asks the RTC service for parameters.
bool measure(const char *name, int use_cache, int count, double *p50, double *p99) {
  LuRtcSetOption(LURTC_OPT_CONN_CACHE, &use_cache);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const double ms = connect_once(use_cache && i > 0 ? nullptr : kAppToken);
    if (ms < 0) {
      std::fprintf(stderr, "%s: connect %d failed\n", name, i);
      return false;
    }
    times.push_back(ms);
  }
  *p50 = percentile(times, 0.50);
  *p99 = percentile(times, 0.99);
  std::printf("%-9s connects=%d p50=%.1f ms p99=%.1f ms\n", name, count, *p50, *p99);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  ServiceProcess signalling("services/signal_service.py", {"--port", "0", "--signal-key", kSignalKey});
  if (!signalling.running()) return 1;
  ServiceProcess rtc("services/rtc_service.py",
                     {"--port", "0", "--device", std::string(kDevice) + ":" + kDeviceSecret, "--token",
                      std::string(kAppToken) + ":" + kDevice, "--connect-str-table", LU_CONNECT_STR_TABLE_HEX,
                      "--signal-key", kSignalKey, "--signal-addr",
                      "ws://127.0.0.1:" + std::to_string(signalling.port()) + "/v1/signal"});
  if (!rtc.running()) return 1;
  const pid_t device = start_device(rtc.base_url());
  if (device < 0) return 1;
  int rc = 1;
  if (chdir(LU_WEBRTC_ENGINE_DIR) == 0 && LuRtcInit() == 0) {
    LuRtcLogSetLevel(1);
    LuRtcSetOption(LURTC_OPT_SERVICE_URL, rtc.base_url().c_str());
    LuRtcStart(nullptr, &kCallbacks);
    double cached50, cached99, plain50, plain99;
    if (measure("cache", 1, count, &cached50, &cached99) && measure("no-cache", 0, count, &plain50, &plain99)) {
      std::printf("ratio cache/no-cache: p50 %.2f p99 %.2f\n", cached50 / plain50, cached99 / plain99);
      rc = 0;
    }
    LuRtcUninit();
  }
  kill(device, SIGTERM);
  waitpid(device, nullptr, 0);
  return rc;
}
