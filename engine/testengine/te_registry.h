// The test engine's registry: the objects it hands out (numbered per kind, ended like a real
// engine's), the callbacks it fires on them, the call log and the results a test scripts. The
// entry points (te_entries_*.cpp) and the control table (te_control.cpp) both work on it; a new
// engine mode belongs here, next to the state it changes.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/testengine/testengine_control.h"

namespace te {

// What every handle the engine hands out has: its kind and number, whether it ended, and how
// many callbacks on it are running.
struct Obj {
  int kind = 0;
  int id = 0;
  bool dead = false;
  int busy = 0;  // callbacks running
  virtual ~Obj() = default;
};

}  // namespace te

// The engine's handle types (opaque in webrtc_engine.h).
struct webrtc_mutex : te::Obj {
  std::mutex m;
};
struct webrtc_pc_factory : te::Obj {};
struct webrtc_rtc_thread : te::Obj {};
struct webrtc_rtc_config : te::Obj {};
struct webrtc_data_channel;
struct webrtc_peer_connection : te::Obj {
  webrtc_pc_callbacks cbs{};
  bool timer_stopped = false;
  webrtc_sdp_success_cb sdp_ok = nullptr;
  webrtc_sdp_failure_cb sdp_fail = nullptr;
  void *sdp_user = nullptr;
  webrtc_completion_cb remote_done = nullptr;
  void *remote_user = nullptr;
  webrtc_pressure_cb pressure = nullptr;
  void *pressure_user = nullptr;
  webrtc_ice_datagram_send_cb dgram = nullptr;
  void *dgram_user = nullptr;
  std::string local_sdp;
  webrtc_rtc_config *config = nullptr;
  std::vector<webrtc_data_channel *> dcs;
};
struct webrtc_data_channel : te::Obj {
  webrtc_peer_connection *pc = nullptr;
  bool has_label = false;
  std::string label;
  webrtc_dc_message_registration plain{};
  webrtc_dc_message_ex_cb ex = nullptr;
  void *ex_user = nullptr;
  std::map<int, std::pair<webrtc_video_send_event_cb, void *>> video;
};
struct webrtc_signal : te::Obj {
  webrtc_signal_event_cb event_cb = nullptr;
  void *event_user = nullptr;
  webrtc_token_invalid_cb ti_cb = nullptr;
  void *ti_user = nullptr;
  webrtc_finish_cb close_finish = nullptr;
  void *close_user = nullptr;
};
struct webrtc_session : te::Obj {
  webrtc_signal_event_cb cb = nullptr;
  void *user = nullptr;
  webrtc_signal *signal = nullptr;  // the listener of an incoming session
  webrtc_finish_cb close_finish = nullptr;
  void *close_user = nullptr;
};


namespace te {

constexpr int kThreadKind = 8;  // rtc threads, numbered after the kinds of te_kind

struct Engine {
  std::mutex mu;  // guards everything below; never held while calling back
  std::condition_variable cv;
  std::vector<std::unique_ptr<Obj>> objects;
  std::map<int, int> next_id;
  std::map<int, Obj *> latest;
  std::vector<std::pair<std::string, std::string>> calls;
  std::map<std::string, int> results;
  std::map<std::string, std::pair<bool, std::string>> texts;  // has text, text
  std::set<std::string> blocked;
  std::map<std::string, int> parked;
  std::vector<std::string> violations;
  uint64_t clock_ms = 1000000;
  webrtc_log_handler log_handler = nullptr;
  webrtc_rtc_thread *rtc_thread = nullptr;
  // Worker thread of async mode.
  bool async = false;
  std::deque<std::function<void()>> queue;
  bool worker_busy = false;
  bool stopping = false;
  std::thread worker;

  ~Engine() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stopping = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }
};

// The one engine of the process.
Engine &E();

// A new object of kind with the next number; the caller holds E().mu.
template <typename T>
T *make(int kind) {
  Engine &e = E();
  auto obj = std::make_unique<T>();
  obj->kind = kind;
  obj->id = ++e.next_id[kind];
  T *raw = obj.get();
  e.latest[kind] = raw;
  e.objects.push_back(std::move(obj));
  return raw;
}

// The newest object of kind with number id, NULL when none; the caller holds E().mu.
Obj *find(int kind, int id);

template <typename T>
T *as(int kind, int id) {
  std::lock_guard<std::mutex> lk(E().mu);
  return static_cast<T *>(find(kind, id));
}

// Runs fn now, or on the worker thread in async mode.
void dispatch(std::function<void()> fn);
// Pins a live object for one callback; false when it has ended.
bool enter(Obj *o);
void leave(Obj *o);
// Fires fn on object o (synchronously or on the worker); -1 when o is unknown or ended.
int fire(Obj *o, std::function<void()> fn);
// Ends o: no callback starts after this, and running ones on other threads are waited for.
void end_object(Obj *o);

// New signalling objects with their callbacks (they take E().mu themselves).
webrtc_session *new_session(webrtc_signal_event_cb cb, void *user);
webrtc_signal *new_signal(webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb ti_cb,
                          void *ti_user);

// ---- call log and scripted results (te_calls.cpp) ----
// Argument texts of the call log: handles as kind and number, texts quoted, other pointers.
std::string h(const Obj *o);
std::string q(const char *s);
std::string p(const void *ptr);
std::string n(long long v);
std::string join(std::initializer_list<std::string> parts);
// Logs the call, checks the handle is alive, and parks the caller while the entry is blocked.
void record(const char *name, const std::string &args, const Obj *handle = nullptr);
// The result chosen for name, or fallback.
int result(const char *name, int fallback);
bool fails(const char *name);
// Whether a text was chosen for name; then *present (non-NULL) and *text.
bool text_for(const char *name, bool *present, std::string *text);
// record, then result.
int int_entry(const char *name, const std::string &args, const Obj *handle, int fallback = 0);
// Copies text into buffer, bounded and terminated; its length, -1 without a buffer.
int write_text(char *buffer, int size, const std::string &text);
int count_bytes(const webrtc_iovec *iov, int count);
std::string iov_text(const webrtc_iovec *iov, int count);

}  // namespace te
