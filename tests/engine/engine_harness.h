// Test harness for our WebRTC engine: loads libwebrtc.so with dlopen as the SDK's loader does,
// resolves the entry points by name, and wraps a peer connection whose callbacks record what
// happened, so that a test can wait for states, channels and messages.
#pragma once
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/include/webrtc_engine.h"

struct EngineApi {
#define ENGINE_HARNESS_SLOT(name, required) decltype(&::name) name;
  WEBRTC_ENGINE_ENTRIES(ENGINE_HARNESS_SLOT)
#undef ENGINE_HARNESS_SLOT
};

// Loads the engine at path once per process; NULL with *error set when it does not load or a
// required entry is missing. Optional entries the library lacks stay NULL.
const EngineApi *engine_load(const char *path, std::string *error);

// A peer script (a stack we did not write) as a child process: SDP travels over its stdin and
// stdout as the description's lines followed by a line holding only ".". Closing its stdin
// tells it to end.
class ScriptPeer {
 public:
  ScriptPeer(const char *script, const char *role);  // /usr/bin/python3 script role
  explicit ScriptPeer(const std::vector<std::string> &argv);  // any program
  ~ScriptPeer();  // ends the script (SIGTERM, then SIGKILL) unless finish did
  bool started() const { return pid_ > 0; }
  bool write_sdp(const std::string &sdp);
  // The next SDP the script printed; "" on time-out or when it ended first.
  std::string read_sdp(int timeout_ms);
  // The next line the script printed, without its end; false on time-out or when it ended first.
  bool read_line(std::string *line, int timeout_ms);
  // Kills it at once (SIGKILL): its stack vanishes without closing anything.
  void vanish();
  // Closes its stdin and returns its exit status (-1 when it did not end in time).
  int finish(int timeout_ms);

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
  std::string pending_;
};

// A peer connection with recorded callbacks. Every wait returns false on time-out.
class TestPeer {
 public:
  TestPeer(const EngineApi *api, webrtc_pc_factory *factory);
  ~TestPeer();
  webrtc_peer_connection *pc() const { return pc_; }

  // Creates the offer (or answer), applies it locally, waits for gathering and returns the
  // local SDP with its candidates; empty on failure.
  std::string make_description(bool offer);
  bool wait_peer_state(int state, int timeout_ms);
  // Waits until count channels were announced (each with a message callback) and returns them.
  std::vector<webrtc_data_channel *> wait_channels(size_t count, int timeout_ms);
  // Waits until count messages arrived on dc and returns them in order.
  std::vector<std::string> wait_messages(webrtc_data_channel *dc, size_t count, int timeout_ms);
  std::vector<int> ice_states();
  std::vector<int> events();
  int candidates_seen();
  int timer_ticks();
  // The next message received ends this peer connection from inside its message callback.
  void destroy_on_next_message();
  // Reaching this ICE state ends this peer connection from inside its ICE-state callback.
  void destroy_on_ice_state(int state);
  bool destroyed();

 private:
  void listen(webrtc_data_channel *dc);
  static void on_event(void *user, int event);
  static void on_new_channel(void *user, webrtc_data_channel *dc);
  static void on_gathering(void *user, int state);
  static void on_ice(void *user, int state);
  static void on_peer(void *user, int state);
  static void on_candidate(void *user, const char *candidate);
  static void on_timer(void *user);
  static void on_message(void *user, const void *data, int32_t length);
  static void on_sdp(void *user, const char *sdp);
  static void on_sdp_failure(void *user, const char *error);
  bool wait(int timeout_ms, const std::function<bool()> &done);

  struct Listener {
    TestPeer *peer;
    webrtc_data_channel *dc;
  };

  const EngineApi *api_;
  webrtc_peer_connection *pc_ = nullptr;
  std::mutex lock_;  // leaf: every recorded field below
  std::condition_variable changed_;
  std::vector<int> peer_states_, ice_states_, events_;
  int gathering_ = 0;
  int candidates_ = 0;
  int timer_ticks_ = 0;
  std::vector<webrtc_data_channel *> channels_;
  std::map<webrtc_data_channel *, std::vector<std::string>> messages_;
  std::vector<Listener *> listeners_;
  std::string sdp_;
  bool sdp_done_ = false;
  bool destroy_on_message_ = false;
  int destroy_on_ice_state_ = -1;
};
