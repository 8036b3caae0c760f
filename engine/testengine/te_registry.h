// The test engine's registry: the objects it hands out (numbered per kind, ended like a real
// engine's), the callbacks it fires on them, the call log and the results a test scripts. The
// entry points (te_entries_*.cpp) and the control table (te_control.cpp) both work on it; a new
// engine mode belongs here, next to the state it changes.
#pragma once
#include <stdint.h>

#include <chrono>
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

struct Pair;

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
  // Pairing: labels requested before the link is up, the offer's tag, and the pair and side
  // this peer connection plays once matched.
  std::vector<std::string> requested;
  int offer_tag = 0;
  te::Pair *pair = nullptr;
  int side = 0;
};

namespace te {

// One message as a channel sent it, kept for the capture ring.
struct SentMessage {
  std::string bytes;
  te_sent_info info{};
};

}  // namespace te

struct webrtc_data_channel : te::Obj {
  webrtc_peer_connection *pc = nullptr;
  bool has_label = false;
  std::string label;
  webrtc_dc_message_registration plain{};
  webrtc_dc_message_ex_cb ex = nullptr;
  void *ex_user = nullptr;
  std::map<int, std::pair<webrtc_video_send_event_cb, void *>> video;
  webrtc_data_channel *peer = nullptr;  // the other end of a paired channel
  bool closed = false;                  // ended by webrtc_dc_close or its peer connection
  std::deque<te::SentMessage> sent;     // capture ring, newest last
  uint32_t sent_total = 0;
};
struct webrtc_signal : te::Obj {
  webrtc_signal_event_cb event_cb = nullptr;
  void *event_user = nullptr;
  webrtc_token_invalid_cb ti_cb = nullptr;
  void *ti_user = nullptr;
  webrtc_finish_cb close_finish = nullptr;
  void *close_user = nullptr;
  std::string config, device_id;  // what a caller must name to reach this listener
  bool took_pairing = false;      // closes by itself once it answered a paired call
};
struct webrtc_session : te::Obj {
  webrtc_signal_event_cb cb = nullptr;
  void *user = nullptr;
  webrtc_signal *signal = nullptr;  // the listener of an incoming session
  webrtc_finish_cb close_finish = nullptr;
  void *close_user = nullptr;
  te::Pair *pair = nullptr;  // a paired session; its events come from the peer's calls
  int side = 0;
  std::string local_id, remote_id;
};


namespace te {

constexpr int kThreadKind = 8;  // rtc threads, numbered after the kinds of te_kind
constexpr size_t kCaptureDepth = 16;  // messages kept per channel

// Fault knobs of the calls to one listener (te_api.pair_knob), copied into each pair.
struct Knobs {
  int refuse = 0;
  std::set<std::string> dropped;
  std::map<std::string, int> delay_ms;
  std::vector<std::string> extra;  // further channels, in the order asked
  int error_before_side = -1, error_before_event = 0;
  int error_after_side = -1, error_after_event = 0;
};

// A caller and a listener of this process linked by a call: both sides' objects.
struct Pair {
  int id = 0;
  int offer_tag = 0;
  Knobs knobs;
  webrtc_peer_connection *pc[2] = {nullptr, nullptr};  // by te_side
  webrtc_session *session[2] = {nullptr, nullptr};
  bool connected = false;
  bool closed_notified[2] = {false, false};  // the side was told its peer went away
};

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
  // Worker thread of async mode and of every paired exchange.
  bool async = false;
  std::deque<std::function<void()>> queue;
  // Jobs due later (a delayed channel): due time and order of posting, then the job.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> timed;
  uint64_t timed_seq = 0;
  // Pairing registry: listening signals by address and device id, knobs, pairs.
  std::vector<webrtc_signal *> listeners;
  std::map<std::pair<std::string, std::string>, Knobs> knobs;
  std::vector<std::unique_ptr<Pair>> pairs;  // kept for the process: objects point at them
  size_t pair_base = 0;                      // pairs before the last reset
  int next_offer_tag = 0;
  bool worker_busy = false;
  bool stopping = false;
  std::thread worker;

  ~Engine() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stopping = true;
      timed.clear();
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
// Runs fn on the worker thread, after delay_ms (0: in order with the other posted jobs).
void post(std::function<void()> fn, int delay_ms = 0);
// post, for a callback on object o: skipped when o has ended by then.
void post_on(Obj *o, std::function<void()> fn, int delay_ms = 0);
// Pins a live object for one callback; false when it has ended.
bool enter(Obj *o);
void leave(Obj *o);
// Fires fn on object o (synchronously or on the worker); -1 when o is unknown or ended.
int fire(Obj *o, std::function<void()> fn);
// Ends o: no callback starts after this, and running ones on other threads are waited for.
void end_object(Obj *o);
// Ends o unless another thread already did; true for the one caller that ended it. A close may be
// finished by the engine's own pairing and by a test's control call at once: only one may finish.
bool end_object_once(Obj *o);

// New signalling objects with their callbacks (they take E().mu themselves).
webrtc_session *new_session(webrtc_signal_event_cb cb, void *user);
webrtc_signal *new_signal(webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb ti_cb,
                          void *ti_user);

// ---- pairing (te_pairing.cpp) ----
// Every listener is registered; closing or ending it unregisters it. E().mu not held.
void pairing_listen(webrtc_signal *sig, const char *config, const char *device_id);
void pairing_unlisten(webrtc_signal *sig);
// A listener reported under a new handle (its token was refused) is matched by that handle
// only: the old one is no longer the listener's, and nobody will close it.
void pairing_replace_listener(webrtc_signal *old_sig, webrtc_signal *new_sig);
// Whether a paired listener's close finishes by itself (then it is queued).
bool pairing_close_listener(webrtc_signal *sig, webrtc_finish_cb finish, void *user);
// The offer a caller's peer connection makes by itself when a listener could answer it; false
// leaves the offer to the test.
bool pairing_create_offer(webrtc_peer_connection *pc);
bool pairing_create_answer(webrtc_peer_connection *pc);
// A call matching a listener: the caller's session, or NULL with *matched false (no listener:
// the call is scripted) or true (refused by a knob).
webrtc_session *pairing_call(const char *config, const char *appid, const char *remote, const char *sdp,
                             webrtc_signal_event_cb cb, void *user, bool *matched);
// Remote description of a paired peer connection (links the callee's); after a caller's answer
// the link comes up. done (may be NULL) is completed with 0 on the worker. False: not paired.
bool pairing_set_remote(webrtc_peer_connection *pc, const char *sdp, int type, webrtc_completion_cb done,
                        void *user);
void pairing_set_local(webrtc_peer_connection *pc);
// Session traffic of a paired session: false when the session is not paired.
bool pairing_send_answer(webrtc_session *s, const char *sdp);
bool pairing_send_candidates(webrtc_session *s, const char *const *candidates, int count);
bool pairing_close_session(webrtc_session *s, webrtc_finish_cb finish, void *user);
// A channel asked for: opened at once on a linked pair, else kept for the link.
void pairing_request_channel(webrtc_peer_connection *pc, const char *label);
// Ending a paired object tells its peer as a real one would (remote close event).
void pairing_pc_destroyed(webrtc_peer_connection *pc);
void pairing_dc_closed(webrtc_data_channel *dc);
// The timers of linked peer connections tick when the test moves the clock.
void pairing_clock_moved();
// Device ids of a paired session (empty when not paired).
bool pairing_session_ids(webrtc_session *s, std::string *local, std::string *remote);

// Control table entries of pairing and knobs (testengine_control.h).
int pair_knob(const char *config, const char *device_id, int knob, int side, const char *label, int value);
int last_pair();
int pair_pc(int pair, int side);
int pair_session(int pair, int side);
int channel_of(int pc, const char *label, int nth);
int pair_event(int pair, int side, int event);

// ---- sends, delivery and capture (te_delivery.cpp) ----
// Captures one send on dc and, on a paired channel, delivers it whole to the peer channel.
// fallback: the bytes accepted; the result chosen for name overrides it.
int channel_send(const char *name, const std::string &args, webrtc_data_channel *dc, uint8_t media,
                 uint8_t stream, int32_t ft, const webrtc_iovec *iov, int count, const void *data,
                 int32_t length);
// Control table entries of the capture.
int sent_message(int dc, int back, te_sent_info *info, void *buffer, int size);
int sent_count(int dc);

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
