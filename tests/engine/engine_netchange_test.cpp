// A device whose address changes in the middle of a session, over our engine, the SDK and the
// reference RTC and signalling services. The test runs in a network namespace of its own
// (run_in_netns.sh) and makes a second one for the device: a veth pair joins them, the services
// and the app stay in the first (the services on 127.0.0.1, reached from the device through a
// TCP forwarder on the veth address), the device (the SDK in a child process) lives in the
// second at 10.77.0.2. Mid-session the device's address moves to 10.77.0.3. The session must end
// on both sides with its reason named (consent lost) within the consent time-out and a margin;
// the device's signalling client must find its socket dead and register again by itself, from
// the new address; and a new call must reach the device there and carry data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr char kDevice[] = "moving-device";
constexpr char kDeviceSecret[] = "moving-device-secret";
constexpr char kAppToken[] = "moving-app-token";
constexpr char kSignalKey[] = "moving-signal-key";
constexpr char kAppSide[] = "10.77.0.1";      // the first namespace's end of the veth pair
constexpr char kDeviceBefore[] = "10.77.0.2";
constexpr char kDeviceAfter[] = "10.77.0.3";
constexpr int kConnectMs = 30000;
// RFC 7675's consent expiry (libnice declares consent lost sooner, after 10 s) and a margin for
// the SDK to hear of it on a loaded machine.
constexpr int kConsentEndMs = 30000 + 10000;
// The device learns of the change within a second, waits up to 5 s for a liveness reply, then
// reconnects after a backoff of about a second.
constexpr int kReRegisterMs = 20000;

bool run(const std::string &command) {
  const int status = system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only loopback: the namespace is the test's own, so creating interfaces touches nothing else.
bool in_own_namespace() {
  struct if_nameindex *names = if_nameindex();
  if (!names) return false;
  bool only_loopback = true;
  for (struct if_nameindex *n = names; n->if_index != 0; n++)
    if (strcmp(n->if_name, "lo") != 0) only_loopback = false;
  if_freenameindex(names);
  return only_loopback;
}

bool write_line(int fd, const std::string &line) {
  const std::string text = line + "\n";
  return write(fd, text.data(), text.size()) == (ssize_t)text.size();
}

// Lines from a pipe, gathered by a thread, waited for by content.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~LineReader() {
    thread_.join();  // ends when the writer's side closes
    close(fd_);
  }
  // Waits until a line at index >= *from contains text; moves *from past it. False on time-out.
  bool wait_for(const std::string &text, size_t *from, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = *from; i < lines_.size(); i++)
        if (lines_[i].find(text) != std::string::npos) {
          *from = i + 1;
          return true;
        }
      return false;
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_.size();
  }
  std::string all() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    for (const std::string &l : lines_) text += "  " + l + "\n";
    return text;
  }

 private:
  void run() {
    std::string pending;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, (size_t)n);
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
  }
  int fd_;
  std::mutex lock_;  // leaf: lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// ---- The device: the SDK in a child process, in a network namespace of its own ----

int g_reply_fd = -1;  // the child's report pipe

// Engine lines that tell what the test waits for, passed to the parent as "log ...".
void on_device_log(const char *text, int length) {
  const std::string line(text, (size_t)length);
  static const char *const kWanted[] = {"consent lost", "registered (token", "checks its socket",
                                        "no reply from the service", "selected pair"};
  for (const char *wanted : kWanted)
    if (line.find(wanted) != std::string::npos) {
      std::string one = line;
      for (char &c : one)
        if (c == '\n' || c == '\r') c = ' ';
      write_line(g_reply_fd, "log " + one);
      return;
    }
}

const LuRtcCallbacks kDeviceCallbacks = {
    nullptr,
    [](LuRtcConn *) { write_line(g_reply_fd, "connected"); },
    [](LuRtcConn *c, int code) {
      write_line(g_reply_fd, "conn_error " + std::to_string(code));
      LuRtcDisconnect(c);
    },
    [](LuRtcConn *) { write_line(g_reply_fd, "disconnected"); },
    nullptr,
    nullptr,
    nullptr,
    [](LuRtcConn *, uint32_t, const uint8_t *data, int length) {
      write_line(g_reply_fd, "command " + std::string((const char *)data, (size_t)length));
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::string read_command(FILE *commands) {
  char line[512];
  if (!fgets(line, sizeof line, commands)) return "";
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Commands: "net" (configure the moved-in interface), "start <rtc url>", "move", "quit".
[[noreturn]] void device_process(int command_fd, int reply_fd) {
  g_reply_fd = reply_fd;
  FILE *commands = fdopen(command_fd, "r");
  if (!commands || unshare(CLONE_NEWNET) != 0) _exit(2);
  write_line(reply_fd, "unshared");
  for (;;) {
    const std::string command = read_command(commands);
    if (command == "net") {
      // No IPv6 link-local address: the sessions must run on the IPv4 addresses the test moves.
      const bool ok = run("ip link set lo up") && run("ip link set nc0 addrgenmode none") &&
                      run(std::string("ip addr add ") + kDeviceBefore + "/24 dev nc0") && run("ip link set nc0 up");
      write_line(reply_fd, ok ? "net ok" : "net failed");
    } else if (command.compare(0, 6, "start ") == 0) {
      if (chdir(LU_WEBRTC_ENGINE_DIR) != 0) _exit(3);
      LuRtcLogSetCallback(on_device_log);
      LuRtcLogSetLevel(10 + 5);  // the engine's information lines come through the transport's
      const bool ok = LuRtcSetOption(LURTC_OPT_SERVICE_URL, command.substr(6).c_str()) == 0 &&
                      LuRtcSetOption(LURTC_OPT_SECRET_KEY, kDeviceSecret) == 0 && LuRtcInit() == 0 &&
                      LuRtcStart(kDevice, &kDeviceCallbacks) == 0;
      write_line(reply_fd, ok ? "started" : "start failed");
    } else if (command == "move") {
      const bool ok = run(std::string("ip addr del ") + kDeviceBefore + "/24 dev nc0") &&
                      run(std::string("ip addr add ") + kDeviceAfter + "/24 dev nc0");
      write_line(reply_fd, ok ? "moved" : "move failed");
    } else {
      break;
    }
  }
  LuRtcUninit();
  _exit(0);
}

class Device {
 public:
  Device() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      device_process(to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    commands_ = to_child[1];
    replies = std::make_unique<LineReader>(from_child[0]);
  }
  ~Device() {
    if (pid_ <= 0) return;
    send("quit");
    close(commands_);
    reap_child(pid_);
    replies.reset();
  }
  pid_t pid() const { return pid_; }
  void send(const std::string &command) {
    if (!write_line(commands_, command)) ADD_FAILURE() << "the device process is gone";
  }
  std::unique_ptr<LineReader> replies;

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
};

// ---- A TCP forwarder: from the veth address to a service on 127.0.0.1 ----

class Forwarder {
 public:
  Forwarder(const char *address, int port) : port_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &at.sin_addr);
    if (bind(listener_, (sockaddr *)&at, sizeof at) != 0 || listen(listener_, 16) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Pair &p : pairs_) {
      close(p.outside);
      close(p.inside);
    }
    if (listener_ >= 0) close(listener_);
  }
  bool ready() const { return listener_ >= 0; }
  // How many connections came from address so far.
  int connections_from(const std::string &address) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const std::string &s : sources_) n += s == address;
    return n;
  }

 private:
  struct Pair {
    int outside, inside;
  };
  void accept_one() {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int outside = accept(listener_, (sockaddr *)&from, &length);
    if (outside < 0) return;
    const int inside = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons((uint16_t)port_);
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(inside, (sockaddr *)&service, sizeof service) != 0) {
      close(outside);
      close(inside);
      return;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    pairs_.push_back({outside, inside});
    std::lock_guard<std::mutex> hold(lock_);
    sources_.push_back(text);
  }
  // Moves what one side has to the other; false once either side is done.
  static bool pump(int from, int to) {
    char buffer[16384];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = write(to, buffer + sent, (size_t)(n - sent));
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const Pair &p : pairs_) {
        fds.push_back({p.outside, POLLIN, 0});
        fds.push_back({p.inside, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); i++) {
        const Pair p = pairs_[i];
        const short ready = POLLIN | POLLHUP | POLLERR;
        bool open = !(fds[1 + 2 * i].revents & ready) || pump(p.outside, p.inside);
        open = open && (!(fds[2 + 2 * i].revents & ready) || pump(p.inside, p.outside));
        if (open) {
          kept.push_back(p);
        } else {
          close(p.outside);
          close(p.inside);
        }
      }
      pairs_.swap(kept);
      if (fds[0].revents & POLLIN) accept_one();
    }
  }

  int port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;  // the forwarding thread's only (and the destructor's after it)
  std::mutex lock_;          // leaf: sources_
  std::vector<std::string> sources_;
  std::thread thread_;
};

// ---- The app: this process ----

struct AppSide {
  std::mutex lock;  // leaf: every field below
  std::condition_variable changed;
  int result = 1;
  LuRtcConn *conn = nullptr;
  int ended = 0, error_code = 0;
  bool wait(const std::function<bool()> &done, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), done);
  }
} g_app;

const LuRtcCallbacks kAppCallbacks = {
    nullptr,
    nullptr,
    [](LuRtcConn *c, int code) {
      {
        std::lock_guard<std::mutex> hold(g_app.lock);
        g_app.error_code = code;
      }
      LuRtcDisconnect(c);
    },
    [](LuRtcConn *) {
      std::lock_guard<std::mutex> hold(g_app.lock);
      g_app.ended++;
      g_app.changed.notify_all();
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void on_app_connect(int result, LuRtcConn *conn, void *) {
  std::lock_guard<std::mutex> hold(g_app.lock);
  g_app.result = result;
  g_app.conn = conn;
  g_app.changed.notify_all();
}

// Calls the device and waits for the outcome; the connection, or NULL.
LuRtcConn *call_device(const char *token) {
  {
    std::lock_guard<std::mutex> hold(g_app.lock);
    g_app.result = 1;
    g_app.conn = nullptr;
  }
  if (LuRtcConnect(kDevice, token, on_app_connect, nullptr) != 0) return nullptr;
  if (!g_app.wait([] { return g_app.result != 1; }, kConnectMs)) return nullptr;
  std::lock_guard<std::mutex> hold(g_app.lock);
  return g_app.result == 0 ? g_app.conn : nullptr;
}

int send_text(LuRtcConn *conn, const std::string &text) {
  return LuRtcSendCommand(conn, LURTC_CMD_APP_MIN, text.data(), (int)text.size());
}

// Ends this process's SDK however the test leaves: its threads must not outlive the test.
struct AppSdk {
  bool initialised = false;
  ~AppSdk() {
    if (initialised) LuRtcUninit();
  }
};

TEST(DeviceAddressChange, SessionEndsWithItsReasonAndTheDeviceIsCalledAgainAtItsNewAddress) {
  ASSERT_TRUE(in_own_namespace()) << "run through run_in_netns.sh: this test makes interfaces";
  ASSERT_TRUE(run("ip link add nc0 type veth peer name nc1"));
  Device device;  // forked before this process starts any thread of the SDK
  ASSERT_GT(device.pid(), 0);
  size_t seen = 0;
  ASSERT_TRUE(device.replies->wait_for("unshared", &seen, 10000));
  ASSERT_TRUE(run("ip link set nc0 netns " + std::to_string(device.pid())));
  ASSERT_TRUE(run("ip link set nc1 addrgenmode none") && run(std::string("ip addr add ") + kAppSide + "/24 dev nc1") &&
              run("ip link set nc1 up"));
  device.send("net");
  ASSERT_TRUE(device.replies->wait_for("net ok", &seen, 10000)) << device.replies->all();

  ServiceProcess signalling("services/signal_service.py", {"--signal-key", kSignalKey, "--test-control"});
  ASSERT_TRUE(signalling.running());
  Forwarder signal_forward(kAppSide, signalling.port());
  const std::string signal_addr = std::string("ws://") + kAppSide + ":" + std::to_string(signalling.port()) +
                                  "/v1/signal";
  ServiceProcess rtc("services/rtc_service.py",
                     {"--device", std::string(kDevice) + ":" + kDeviceSecret, "--token",
                      std::string(kAppToken) + ":" + kDevice, "--connect-str-table", LU_CONNECT_STR_TABLE_HEX,
                      "--signal-key", kSignalKey, "--signal-addr", signal_addr});
  ASSERT_TRUE(rtc.running());
  Forwarder rtc_forward(kAppSide, rtc.port());
  ASSERT_TRUE(signal_forward.ready() && rtc_forward.ready());

  device.send(std::string("start http://") + kAppSide + ":" + std::to_string(rtc.port()));
  ASSERT_TRUE(device.replies->wait_for("started", &seen, 10000)) << device.replies->all();
  ASSERT_TRUE(device.replies->wait_for("registered (token", &seen, 20000)) << device.replies->all();
  ASSERT_EQ(signal_forward.connections_from(kDeviceBefore), 1);

  ASSERT_EQ(chdir(LU_WEBRTC_ENGINE_DIR), 0);  // where the loader finds "./libwebrtc.so"
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, rtc.base_url().c_str()), 0);
  AppSdk app;
  ASSERT_EQ(LuRtcInit(), 0);
  app.initialised = true;
  ASSERT_EQ(LuRtcStart(nullptr, &kAppCallbacks), 0);

  // A session with data flowing.
  LuRtcConn *first = call_device(kAppToken);
  ASSERT_NE(first, nullptr) << device.replies->all();
  ASSERT_TRUE(device.replies->wait_for("connected", &seen, 10000)) << device.replies->all();
  size_t pair_seen = 0;
  EXPECT_TRUE(device.replies->wait_for(std::string("selected pair ") + kDeviceBefore + ":", &pair_seen, 0))
      << device.replies->all();
  ASSERT_GT(send_text(first, "before the move"), 0);
  ASSERT_TRUE(device.replies->wait_for("command before the move", &seen, 10000)) << device.replies->all();

  // The device's address moves; the old pair and the old signalling socket are dead.
  device.send("move");
  ASSERT_TRUE(device.replies->wait_for("moved", &seen, 10000)) << device.replies->all();
  const auto moved_at = std::chrono::steady_clock::now();
  const size_t after_move = seen;

  // Both sides end the session, the device naming the reason, within the consent time-out.
  ASSERT_TRUE(g_app.wait([] { return g_app.ended == 1; }, kConsentEndMs)) << device.replies->all();
  const long app_end_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - moved_at)
                              .count();
  size_t device_end = after_move;
  EXPECT_TRUE(device.replies->wait_for("consent lost", &device_end, kConsentEndMs)) << device.replies->all();
  device_end = after_move;
  EXPECT_TRUE(device.replies->wait_for("disconnected", &device_end, kConsentEndMs)) << device.replies->all();
  int app_error = 0;
  {
    std::lock_guard<std::mutex> hold(g_app.lock);
    app_error = g_app.error_code;
  }
  printf("the app's session ended %ld ms after the move (error %d)\n", app_end_ms, app_error);
  EXPECT_EQ(app_error, LURTC_E_CONN_TIMEOUTCLOSE) << "the app heard of the lost path as a time-out";
  size_t device_error = after_move;
  EXPECT_TRUE(device.replies->wait_for("conn_error " + std::to_string(LURTC_E_CONN_TIMEOUTCLOSE), &device_error, 0))
      << device.replies->all();

  // The device's signalling client finds its socket dead and registers again, from the new address.
  size_t register_seen = after_move;
  EXPECT_TRUE(device.replies->wait_for("no reply from the service", &register_seen, kReRegisterMs))
      << device.replies->all();
  ASSERT_TRUE(device.replies->wait_for("registered (token", &register_seen, kReRegisterMs)) << device.replies->all();
  EXPECT_GE(signal_forward.connections_from(kDeviceAfter), 1);

  // A new call reaches the device at its new address and carries data.
  LuRtcConn *second = call_device(nullptr);
  ASSERT_NE(second, nullptr) << device.replies->all();
  pair_seen = after_move;
  EXPECT_TRUE(device.replies->wait_for(std::string("selected pair ") + kDeviceAfter + ":", &pair_seen, 10000))
      << device.replies->all();
  ASSERT_GT(send_text(second, "after the move"), 0);
  EXPECT_TRUE(device.replies->wait_for("command after the move", &seen, 10000)) << device.replies->all();
  LuRtcDisconnect(second);
  EXPECT_TRUE(g_app.wait([] { return g_app.ended == 2; }, 10000));
  app.initialised = false;
  EXPECT_EQ(LuRtcUninit(), 0);
}

}  // namespace
