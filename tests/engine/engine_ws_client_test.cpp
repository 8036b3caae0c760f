// The WebSocket client on the engine's loop against a scripted server on 127.0.0.1 (inside the
// test's own network namespace): pings without pongs end the connection within its bound, frames
// that come with the handshake answer are read, pings are answered, and the close handshake
// echoes the server's code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_ws_client.h"
#include "engine/webrtc/we_ws_frame.h"
#include "engine/webrtc/we_ws_handshake.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStepMs = 5000;

// One accepted connection of the scripted server, with blocking helpers bounded by a poll.
class ServerConn {
 public:
  explicit ServerConn(int fd) : fd_(fd) {}
  ~ServerConn() { close(fd_); }
  // Reads until the request head ends and answers it: 101 with the right accept value, then extra.
  bool upgrade(const std::string &extra = "") {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!fill(&head)) return false;
    }
    const std::string field = "Sec-WebSocket-Key: ";
    size_t at = head.find(field);
    if (at == std::string::npos) return false;
    std::string key = head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
    std::string accept;
    if (!ws_handshake_accept_for(key, &accept)) return false;
    return send_all("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + extra);
  }
  // The next whole client frame (unmasked); false on time-out or end of stream.
  bool read_frame(uint8_t *opcode, std::string *payload, int timeout_ms = kStepMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      WsFrameHeader h;
      uint16_t code = 0;
      const auto *data = reinterpret_cast<const uint8_t *>(pending_.data());
      if (ws_frame_header_parse(data, pending_.size(), true, &h, &code) == WsHeaderResult::kComplete &&
          pending_.size() >= h.header_length + h.payload_length) {
        *opcode = h.opcode;
        payload->clear();
        for (size_t i = 0; i < h.payload_length; i++)
          payload->push_back(static_cast<char>(pending_[h.header_length + i] ^ h.mask[i & 3]));
        pending_.erase(0, h.header_length + h.payload_length);
        return true;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !fill(&pending_, left)) return false;
    }
  }
  bool send_frame(uint8_t opcode, const std::string &payload) {
    std::string frame;
    ws_frame_encode(opcode, true, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), nullptr, &frame);
    return send_all(frame);
  }
  bool send_all(const std::string &bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size(); }
  // true when the client closed its end within timeout_ms (frames before it are skipped).
  bool sees_end(int timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string ignored;
    for (;;) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(std::string *into, int timeout_ms = kStepMs) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into->append(buf, (size_t)n);
    return true;
  }
  int fd_;
  std::string pending_;
};

// Listens on 127.0.0.1 and runs script on the first connection, in a thread of its own.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(ServerConn &)> script) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (bind(fd_, (sockaddr *)&at, sizeof at) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, (sockaddr *)&at, &length) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, script] {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, kStepMs) <= 0) return;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      ServerConn c(conn);
      script(c);
    });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url(const char *host = "127.0.0.1") const {
    return std::string("ws://") + host + ":" + std::to_string(port_) + "/v1/signal";
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Records what the client tells its owner (from the loop thread).
class Recorder : public WsClientOwner {
 public:
  void on_ws_open() override { note("open"); }
  void on_ws_message(const std::string &payload, bool is_text) override {
    note(std::string(is_text ? "text:" : "binary:") + payload);
  }
  void on_ws_closed(bool was_open, int code, const std::string &) override {
    note(std::string(was_open ? "closed:" : "failed:") + std::to_string(code));
  }
  // Waits for the count-th event; "" on time-out.
  std::string wait_event(size_t count, int timeout_ms = kStepMs) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= count; }))
      return "";
    return events_[count - 1];
  }

 private:
  void note(const std::string &event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::mutex lock_;  // leaf: events_
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class WsClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_start()); }
  void TearDown() override {
    loop_call([] { ws_client_drop_all(); });
    loop_stop();
  }
  void open(const std::string &url, const WsClientConfig &config) {
    WsClient *client = nullptr;
    ASSERT_TRUE(loop_call([&] { client = ws_client_open(url.c_str(), config, &recorder_); }));
    ASSERT_NE(client, nullptr);
  }

  Recorder recorder_;
};

WsClientConfig quick_pings() {
  WsClientConfig config;
  config.ping_interval_ms = 100;
  config.unanswered_pings_limit = 2;
  return config;
}

TEST_F(WsClientTest, UnansweredPingsEndTheConnectionWithinTheirBound) {
  int pings_seen = 0;
  {
    ScriptedServer server([&](ServerConn &c) {
      if (!c.upgrade()) return;
      uint8_t opcode = 0;
      std::string payload;
      // Reads and never answers, as a peer behind a dead path would, for a bounded time.
      const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kStepMs);
      while (Clock::now() < until && c.read_frame(&opcode, &payload, 1000))
        if (opcode == kWsPing) pings_seen++;
    });
    open(server.url(), quick_pings());
    ASSERT_EQ(recorder_.wait_event(1), "open");
    const Clock::time_point opened = Clock::now();
    // Two pings go unanswered, the next interval ends it: about 300 ms, far below this bound.
    EXPECT_EQ(recorder_.wait_event(2, 3000), "closed:0");
    EXPECT_LT(Clock::now() - opened, std::chrono::milliseconds(3000));
  }
  EXPECT_EQ(pings_seen, 2);
  EXPECT_EQ(recorder_.wait_event(3, 200), "") << "nothing after the end";
}

TEST_F(WsClientTest, AnsweredPingsKeepTheConnection) {
  int pongs_sent = 0;
  {
    ScriptedServer server([&](ServerConn &c) {
      if (!c.upgrade()) return;
      uint8_t opcode = 0;
      std::string payload;
      const Clock::time_point until = Clock::now() + std::chrono::milliseconds(800);
      while (Clock::now() < until && c.read_frame(&opcode, &payload, 500))
        if (opcode == kWsPing && c.send_frame(kWsPong, payload)) pongs_sent++;
      c.send_frame(kWsText, "still here");
      c.sees_end(kStepMs);
    });
    open(server.url(), quick_pings());
    ASSERT_EQ(recorder_.wait_event(1), "open");
    EXPECT_EQ(recorder_.wait_event(2, 3000), "text:still here") << "the connection outlived eight ping intervals";
    loop_call([] { ws_client_drop_all(); });  // ends the server's wait
  }
  EXPECT_GE(pongs_sent, 4);
}

TEST_F(WsClientTest, FramesWithTheHandshakeAnswerPingsAndTheCloseHandshake) {
  std::string pong, close_payload;
  {
    ScriptedServer server([&](ServerConn &c) {
      std::string first;
      ws_frame_encode(kWsText, true, reinterpret_cast<const uint8_t *>("early"), 5, nullptr, &first);
      if (!c.upgrade(first)) return;
      uint8_t opcode = 0;
      std::string payload;
      c.send_frame(kWsPing, "p-1");
      while (c.read_frame(&opcode, &payload) && opcode != kWsPong) {
      }
      pong = payload;
      c.send_frame(kWsClose, ws_close_payload(1001, "going away"));
      while (c.read_frame(&opcode, &payload) && opcode != kWsClose) {
      }
      close_payload = payload;
      // The server ends the TCP connection first (RFC 6455, 7.1.1): the socket closes here.
    });
    WsClientConfig config;
    open(server.url(), config);
    ASSERT_EQ(recorder_.wait_event(1), "open");
    EXPECT_EQ(recorder_.wait_event(2), "text:early") << "a frame that came with the handshake answer";
    EXPECT_EQ(recorder_.wait_event(3), "closed:1001");
  }
  EXPECT_EQ(pong, "p-1");
  EXPECT_EQ(close_payload, ws_close_payload(1001, nullptr)) << "the close frame echoes the server's code";
}

TEST_F(WsClientTest, AHostNameIsLookedUpOffTheLoopAndConnected) {
  ScriptedServer server([](ServerConn &c) {
    if (!c.upgrade()) return;
    c.send_frame(kWsText, "by name");
    c.sees_end(kStepMs);
  });
  open(server.url("localhost"), WsClientConfig());
  EXPECT_EQ(recorder_.wait_event(1), "open");
  EXPECT_EQ(recorder_.wait_event(2), "text:by name");
  loop_call([] { ws_client_drop_all(); });  // ends the server's wait
}

TEST_F(WsClientTest, ConnectionsThatNeverOpenAreReportedFromTheLoop) {
  ScriptedServer server([](ServerConn &) {});  // accepts, then closes without an answer
  open("ws://127.0.0.1:1/v1/signal", WsClientConfig());  // nobody listens on port 1
  EXPECT_EQ(recorder_.wait_event(1), "failed:0");
  open(server.url(), WsClientConfig());
  EXPECT_EQ(recorder_.wait_event(2), "failed:0");
}

}  // namespace
