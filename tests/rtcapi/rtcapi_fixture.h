// The real-time API over the whole stack below it: the reference RTC service on loopback, the
// transport, and the scriptable test engine, which the tests drive to open channels, deliver
// messages and report failures.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/testengine/testengine_control.h"
#include "tests/support/json_doc.h"
#include "tests/support/service_process.h"
#include "varIrUZU.h"

struct SA_DynLib;

constexpr char kDevice[] = "dev-1";
constexpr char kSecret[] = "k3y-secret";
constexpr char kAppToken[] = "app-token";
// Two peers whose ids differ only in their 32nd character.
constexpr char kLongPeerA[] = "long-peer-id-sharing-31-chars-xA";
constexpr char kLongPeerB[] = "long-peer-id-sharing-31-chars-xB";

// Everything the application's callback table received, in order, as text lines
// ("video c=<conn> s=3 t=96 f=1 a=16909060 n=5 p=0a0b0c0d0e"). Callbacks may arrive on any thread.
struct AppRecord {
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> disconnected{0};
  std::atomic<LuRtcConn *> last_connected{nullptr};  // the latest handle on_connected received
  void add(const std::string &line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
};
extern AppRecord g_app;
// Lines about conn start with "<tag>: " from now on (for tests with both sides in one process).
void tag_conn(const LuRtcConn *conn, const std::string &tag);
void clear_conn_tags();
// A table with every entry set, recording into g_app.
const LuRtcCallbacks *recording_callbacks();
std::string hex(const void *data, size_t n);

// One connect outcome (LuRtcConnectCb with this as user).
struct ConnectOutcome {
  std::atomic<int> calls{0};
  std::atomic<int> result{1};
  std::atomic<LuRtcConn *> conn{nullptr};
  static void cb(int result, LuRtcConn *conn, void *user);
};

class RtcApiTest : public ::testing::Test {
 protected:
  static std::vector<std::string> service_args();
  void SetUp() override;
  void TearDown() override;

  std::string args(const char *name) const;
  int calls(const char *name) const;
  std::string control(const char *path, const std::string &body);
  JsonDoc received() const;
  // Requests the service received on one path.
  int requests_to(const char *path) const;

  // LuRtcConnect with the app token; the test engine's peer connection number in *pc.
  int connect(ConnectOutcome *out, int *pc, const char *access_token = kAppToken, const char *peer = kDevice);
  // Opens the three channels of pc; their data-channel numbers in dc[0..2].
  void open_channels(int pc, int dc[3]);
  // A connection of this process as caller, ready, with its channels' numbers in dc.
  LuRtcConn *ready_conn(ConnectOutcome *out, int dc[3], int *pc = nullptr, const char *peer = kDevice);
  // Delivers one message on a data channel as the peer would send it.
  void deliver(int dc, const std::vector<uint8_t> &bytes);

  static ServiceProcess service;
  std::string base;
  const te_api *te = nullptr;
  SA_DynLib *engine_ref = nullptr;
};
