// Support for the signalling client's tests: the scripted signalling service (signal_peer.py)
// as a child process, and a recorder of the engine's signalling callbacks.
#pragma once
#include <cjson/cJSON.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/engine_harness.h"

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json json_parse(const std::string &text);
// A member's text ("" when absent or not a string) or number (-1 when absent).
std::string json_text(const cJSON *object, const char *key);
double json_number(const cJSON *object, const char *key);

// The scripted service: every event it prints is one JSON object.
class SignalPeer {
 public:
  // mode "script" or "router"; with a certificate and key it serves wss:// instead of ws://.
  explicit SignalPeer(const char *mode, const std::string &cert = "", const std::string &key = "");
  bool started() const { return port_ > 0; }
  std::string url() const;
  // The next event named ev ("open", "text", "closed", ...), skipping others; NULL on time-out.
  Json next(const char *ev, int timeout_ms);
  // The next text message the engine sent, as an object; NULL on time-out.
  Json next_message(int timeout_ms);
  // Like next_message, skipping messages of other types.
  Json next_message_of(const char *type, int timeout_ms);
  bool command(const std::string &json);
  bool send(const std::string &message_json, int conn = -1);
  bool send_text(const std::string &raw, int conn = -1);

 private:
  ScriptPeer proc_;
  int port_ = 0;
  bool tls_ = false;
};

// One recorded signalling event, with copies of what its payload pointed to.
struct SignalRecord {
  webrtc_session *session = nullptr;
  std::string event, remote, text2, data;
  bool has_data = false;
  std::vector<webrtc_turn_entry> turn;
  std::string turn_text;
  webrtc_server_ext_data ext = {};
  std::vector<webrtc_signal_event_entry> entries;
  std::vector<std::string> entry_data;
};

// Records signalling callbacks; a listener's "call" also routes the new session to this log
// (as the SDK's transport does) unless told otherwise.
class SignalLog {
 public:
  explicit SignalLog(const EngineApi *api) : api_(api) {}
  static void on_event(void *user, webrtc_session *session, const char *event, const webrtc_signal_payload *payload);
  static void on_token_invalid(void *user, webrtc_signal *signal);
  static void on_finish(void *user);

  // Waits until count events were recorded; false on time-out.
  bool wait_events(size_t count, int timeout_ms);
  bool wait_token_invalid(int count, int timeout_ms);
  bool wait_finishes(int count, int timeout_ms);
  std::vector<SignalRecord> events();
  int token_invalid_count();
  webrtc_signal *token_invalid_handle();
  int finishes() const { return finishes_.load(); }
  // Run on the engine's thread inside the next "call" event (after the session is routed).
  void on_next_call(std::function<void(webrtc_session *)> fn);

 private:
  bool wait(int timeout_ms, const std::function<bool()> &done);
  const EngineApi *api_;
  std::mutex lock_;  // leaf: every recorded field below
  std::condition_variable changed_;
  std::vector<SignalRecord> events_;
  int token_invalid_ = 0;
  webrtc_signal *token_invalid_handle_ = nullptr;
  std::function<void(webrtc_session *)> on_call_;
  std::atomic<int> finishes_{0};
};
