// The scriptable test engine: every entry point of webrtc_engine.h, no networking. Calls are
// logged with their arguments, results are chosen by the test, and callbacks are fired on
// request (see testengine_control.h).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/testengine/testengine_control.h"

namespace {

// Base of each handle type. Ending an object only sets its dead flag; it stays in Engine::objects,
// so a handle used too late can still be read and reported as a violation.
struct Obj {
  int kind = 0;
  // Counts from 1 within a kind and restarts at api_reset, so an older object can carry the same
  // number as a newer one.
  int id = 0;
  // Set by end_object and not cleared again; from then on enter() and fire() turn the object down.
  bool dead = false;
  // A count, not a flag: callbacks on one object can nest on a thread or overlap on several.
  int busy = 0;  // callbacks running
  // Virtual because the engine owns objects as unique_ptr<Obj> and so destroys the derived types
  // through this base.
  virtual ~Obj() = default;
};

}  // namespace

// Separate from the engine lock, so a caller may hold it across other entry points.
struct webrtc_mutex : Obj {
  std::mutex m;
};
struct webrtc_pc_factory : Obj {};
struct webrtc_rtc_thread : Obj {};
struct webrtc_rtc_config : Obj {};
struct webrtc_data_channel;
// What the entry points registered on one peer connection, kept until a control call fires it.
// Each slot holds one registration, and a later one replaces it.
struct webrtc_peer_connection : Obj {
  // Copied once at creation and not written afterwards, which is why the control calls read it
  // without the lock.
  webrtc_pc_callbacks cbs{};
  // One-way: nothing turns the timer on again for this peer connection.
  bool timer_stopped = false;
  // Shared by offer and answer: the last start that returned 0 owns the three sdp fields.
  // Completion does not clear them, so a test can complete the same request twice.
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
  // Created on the first webrtc_get_configuration, then handed out again, so a peer connection has
  // one configuration handle.
  webrtc_rtc_config *config = nullptr;
  // Not owning; Engine::objects owns the channels. The list lets the peer connection end its
  // channels along with itself.
  std::vector<webrtc_data_channel *> dcs;
};
struct webrtc_data_channel : Obj {
  webrtc_peer_connection *pc = nullptr;
  // Tells a channel reported with a NULL label from one with an empty label; label is "" in both
  // cases.
  bool has_label = false;
  std::string label;
  // Independent of ex: api_message reaches only this registration and api_message_ex only the
  // other, so a channel may have both.
  webrtc_dc_message_registration plain{};
  webrtc_dc_message_ex_cb ex = nullptr;
  void *ex_user = nullptr;
  // Keyed by stream id, with the callback and its user pointer; registering a NULL callback
  // removes the entry.
  std::map<int, std::pair<webrtc_video_send_event_cb, void *>> video;
};
struct webrtc_signal : Obj {
  webrtc_signal_event_cb event_cb = nullptr;
  void *event_user = nullptr;
  // Stays NULL for listeners created without a token callback; api_token_invalid then returns -1.
  webrtc_token_invalid_cb ti_cb = nullptr;
  void *ti_user = nullptr;
  // Kept by webrtc_signal_close_ex. The listener stays live until api_complete_signal_close ends
  // it and calls this.
  webrtc_finish_cb close_finish = nullptr;
  void *close_user = nullptr;
};
struct webrtc_session : Obj {
  // NULL on an incoming session until webrtc_session_set_callback fills it in. As it can change at
  // any time, it is read under the lock just before use.
  webrtc_signal_event_cb cb = nullptr;
  void *user = nullptr;
  webrtc_signal *signal = nullptr;  // the listener of an incoming session
  webrtc_finish_cb close_finish = nullptr;
  void *close_user = nullptr;
};

namespace {

// Indexed directly by Obj::kind, so the order must follow the te_kind values, with "thr" at index
// 8 for kThreadKind. Index 0 covers an object whose kind was not set. A new kind needs its name at
// its own index.
const char *const kKindNames[] = {"?", "pc", "dc", "sess", "sig", "mtx", "fac", "cfg", "thr"};
constexpr int kThreadKind = 8;

// All state of the engine behind one mutex. The single condition variable serves four waits: the
// worker for jobs, parked callers for a release, end_object for running callbacks and api_drain
// for an idle queue. Hence each change uses notify_all and each wait rechecks its own condition.
struct Engine {
  std::mutex mu;  // guards everything below; never held while calling back
  std::condition_variable cv;
  // Owns the objects for the life of the engine. The unique_ptr indirection keeps raw handles
  // valid when the vector grows, and nothing here erases an entry.
  std::vector<std::unique_ptr<Obj>> objects;
  std::map<int, int> next_id;
  std::map<int, Obj *> latest;
  std::vector<std::pair<std::string, std::string>> calls;
  std::map<std::string, int> results;
  std::map<std::string, std::pair<bool, std::string>> texts;  // has text, text
  // Names of entries at which callers are to be held, while parked counts the callers held there
  // now. api_reset clears only this set, because each woken caller lowers its own parked count.
  std::set<std::string> blocked;
  std::map<std::string, int> parked;
  std::vector<std::string> violations;
  // Moves only through api_advance_time. api_reset leaves it alone, so time does not jump back
  // between tests.
  uint64_t clock_ms = 1000000;
  webrtc_log_handler log_handler = nullptr;
  webrtc_rtc_thread *rtc_thread = nullptr;
  // Worker thread of async mode.
  bool async = false;
  std::deque<std::function<void()>> queue;
  // True while a job taken off the queue is running. An empty queue alone does not mean the work
  // is finished, so api_drain checks both.
  bool worker_busy = false;
  bool stopping = false;
  // Started by the first dispatch in async mode and kept until the engine is destroyed, even when
  // async mode is switched off again.
  std::thread worker;

  // Stops the worker before the members it uses are destroyed. Jobs still queued are dropped,
  // because the worker looks at stopping before it looks at the queue.
  ~Engine() {
    {
      // The flag is set under the lock so that the worker cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> lk(mu);
      stopping = true;
    }
    cv.notify_all();
    // Not joinable when async mode was not used, as no thread was started then.
    if (worker.joinable()) worker.join();
  }
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Engine &E() {
  static Engine engine;
  return engine;
}

// Objects whose callbacks run on this thread (ending them from inside must not wait).
thread_local std::vector<Obj *> t_in_callback;

// Creates an object and hands ownership to the engine; the raw pointer is the handle. The caller
// must hold E().mu, which is not taken here because a std::mutex cannot be locked twice by one
// thread.
template <typename T>
T *make(int kind) {
  Engine &e = E();
  auto obj = std::make_unique<T>();
  obj->kind = kind;
  // A missing entry starts at 0, so the first object of a kind gets number 1. That leaves 0 free
  // for api_last_id to mean "none".
  obj->id = ++e.next_id[kind];
  T *raw = obj.get();
  e.latest[kind] = raw;
  e.objects.push_back(std::move(obj));
  return raw;
}

// Names a handle by kind and number, such as "pc1", so logged text is the same from run to run. It
// works on ended objects too, and needs no lock because kind and id are fixed before the handle is
// given out.
std::string h(const Obj *o) {
  if (!o) return "NULL";
  return std::string(kKindNames[o->kind]) + std::to_string(o->id);
}
// The quotes tell the text NULL from a null pointer, which is logged bare. Nothing inside the text
// is escaped.
std::string q(const char *s) { return s ? "\"" + std::string(s) + "\"" : "NULL"; }
// Logs only whether a pointer was given, since addresses differ between runs and could not be
// compared by a test.
std::string p(const void *ptr) { return ptr ? "ptr" : "NULL"; }
std::string n(long long v) { return std::to_string(v); }

std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string &s : parts) {
    // Tests the text built so far, not the position: an empty first part leaves no leading comma,
    // while an empty later part still gets one. The parts "a" and "" give "a,".
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Logs the call, checks the handle is alive, and parks the caller while the entry is blocked.
void record(const char *name, const std::string &args, const Obj *handle = nullptr) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  // Logged before the blocked check, so a parked call already shows up in api_call_count and
  // api_last_args.
  e.calls.emplace_back(name, args);
  // The misuse is only noted; the call goes on as usual and the test reads the list through
  // api_violations.
  if (handle && handle->dead) e.violations.push_back(std::string(name) + " on ended " + h(handle));
  // The count is raised and announced before waiting, so that api_wait_blocked can see the caller
  // arrive. The wait gives up e.mu, so other threads keep using the engine meanwhile. If the name
  // is blocked again before this thread wakes, it stays parked.
  if (e.blocked.count(name)) {
    e.parked[name]++;
    e.cv.notify_all();
    e.cv.wait(lk, [&] { return !e.blocked.count(name); });
    e.parked[name]--;
  }
}

// A chosen number is not used up by reading it: it applies to each later call of that name until
// it is replaced or api_reset clears it.
int result(const char *name, int fallback) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  auto it = e.results.find(name);
  return it == e.results.end() ? fallback : it->second;
}

// Only a negative chosen number counts as failure. With nothing chosen the value is 0, so creation
// succeeds by default.
bool fails(const char *name) { return result(name, 0) < 0; }

// {has override, is non-NULL, text}
bool text_for(const char *name, bool *present, std::string *text) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  auto it = e.texts.find(name);
  // Leaves *present and *text untouched when nothing was chosen. Callers rely on this: they put
  // their default text in first and ignore the return value.
  if (it == e.texts.end()) return false;
  *present = it->second.first;
  *text = it->second.second;
  return true;
}

// Linear search that also returns ended objects, so the caller has to check dead. The caller must
// hold E().mu; as() is the variant that takes it.
Obj *find(int kind, int id) {
  Engine &e = E();
  // Newest first: numbers restart at reset, and the newest object is the test's own.
  for (auto it = e.objects.rbegin(); it != e.objects.rend(); ++it)
    if ((*it)->kind == kind && (*it)->id == id) return it->get();
  return nullptr;
}

// Runs fn now or on the worker thread.
void dispatch(std::function<void()> fn) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  if (!e.async) {
    // The lock must be released first: fn usually calls enter(), which takes the same mutex.
    lk.unlock();
    fn();
    return;
  }
  // Checked while e.mu is held, so two threads cannot both start a worker. The new thread blocks
  // on the mutex until this call has queued its job and returned.
  if (!e.worker.joinable()) {
    e.worker = std::thread([&e] {
      std::unique_lock<std::mutex> wl(e.mu);
      for (;;) {
        e.cv.wait(wl, [&] { return e.stopping || !e.queue.empty(); });
        // Tested ahead of the queue, so shutdown does not wait for remaining jobs.
        if (e.stopping) return;
        // The job is moved out and popped before unlocking, because other threads may append to
        // the queue as soon as the lock is free.
        auto job = std::move(e.queue.front());
        e.queue.pop_front();
        e.worker_busy = true;
        // Jobs run without the lock so that a callback can call entry points of the engine, which
        // take it themselves.
        wl.unlock();
        job();
        wl.lock();
        e.worker_busy = false;
        // Wakes api_drain, which waits for the queue to be empty and worker_busy to be false.
        e.cv.notify_all();
      }
    });
  }
  e.queue.push_back(std::move(fn));
  e.cv.notify_all();
}

// Pins a live object for one callback; false when it has ended.
bool enter(Obj *o) {
  // Testing dead and raising busy under one lock closes the gap to end_object: either it sees this
  // callback in busy and waits, or this call sees dead and returns false. Each true result needs
  // one leave() on the same thread, since the list of running callbacks is per thread.
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  if (!o || o->dead) return false;
  o->busy++;
  t_in_callback.push_back(o);
  return true;
}

void leave(Obj *o) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  o->busy--;
  // Removes the innermost entry, as callbacks on one object can nest. A reverse iterator's base()
  // points one past its element, hence the std::next. For the list a, b, a and object a, the match
  // is index 2 and std::next(it).base() is index 2 as well.
  auto it = std::find(t_in_callback.rbegin(), t_in_callback.rend(), o);
  if (it != t_in_callback.rend()) t_in_callback.erase(std::next(it).base());
  // end_object may be waiting for busy to drop.
  e.cv.notify_all();
}

// Fires fn on object o (synchronously or on the worker); -1 when o is unknown or ended.
int fire(Obj *o, std::function<void()> fn) {
  {
    // An early check, so that the caller learns at once that the object is gone. It is not enough
    // in async mode, where the object can end while the job is queued, so the job calls enter()
    // again.
    std::lock_guard<std::mutex> lk(E().mu);
    if (!o || o->dead) return -1;
  }
  dispatch([o, fn] {
    if (!enter(o)) return;
    fn();
    leave(o);
  });
  // Means the callback was accepted. In async mode it may still be skipped if the object ends
  // first.
  return 0;
}

// Ends o: no callback starts after this, and running ones on other threads are waited for.
void end_object(Obj *o) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  // Set before waiting: otherwise new callbacks could keep starting and busy might not come down.
  o->dead = true;
  // Callbacks of this object on the current thread cannot finish until this function returns, so
  // they are left out of the wait. With busy at 2 and one of them on this thread, own is 1 and the
  // wait ends when busy reaches 1.
  int own = (int)std::count(t_in_callback.begin(), t_in_callback.end(), o);
  e.cv.wait(lk, [&] { return o->busy <= own; });
}

// The cast is unchecked, so T must be the type that is created under this kind. The lock is
// released on return and the object may end right after; callers go through fire() or enter(),
// which check again.
template <typename T>
T *as(int kind, int id) {
  std::lock_guard<std::mutex> lk(E().mu);
  return static_cast<T *>(find(kind, id));
}

// The result is looked up after record() returns, so a test can park the call, choose its result
// and then release it.
int int_entry(const char *name, const std::string &args, const Obj *handle, int fallback = 0) {
  record(name, args, handle);
  return result(name, fallback);
}

// Copies a chosen text (or fallback) into buffer, bounded and terminated; its length.
int write_text(char *buffer, int size, const std::string &text) {
  if (!buffer || size < 1) return -1;
  // One byte is kept for the terminator and the return value is the number of bytes copied, not
  // the full length. The text "abcdef" with size 4 stores "abc" and returns 3.
  int len = std::min<int>((int)text.size(), size - 1);
  memcpy(buffer, text.data(), (size_t)len);
  buffer[len] = '\0';
  return len;
}

// Pieces with a negative length count as 0 and a NULL array gives 0: lengths 3, -1 and 5 add up to
// 8. The callers are inside TE_OMIT_OPTIONAL blocks, so a build that defines it leaves this
// function and iov_text unused.
[[maybe_unused]] int count_bytes(const webrtc_iovec *iov, int count) {
  int total = 0;
  for (int i = 0; iov && i < count; i++) total += iov[i].length > 0 ? iov[i].length : 0;
  return total;
}

// Logs the sizes of the pieces, not their bytes. They are separated by spaces because commas
// already separate arguments: two pieces of 3 and 5 bytes give "[3 5]".
[[maybe_unused]] std::string iov_text(const webrtc_iovec *iov, int count) {
  std::string out = "[";
  for (int i = 0; iov && i < count; i++) {
    if (i) out += " ";
    out += std::to_string(iov[i].length);
  }
  return out + "]";
}

// ---- control API ----

void api_reset() {
  // Clears what a test scripts and observes. The objects, the clock, the log handler, the internal
  // thread handle, the worker and any queued jobs are kept, so a test that used async mode should
  // drain first if its jobs must not run later.
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  e.calls.clear();
  // Numbers restart so that each test sees its own objects as pc1, sess1, ...
  e.next_id.clear();
  e.latest.clear();
  e.results.clear();
  e.texts.clear();
  // Together with the notify below this frees each parked caller, as its name is no longer in the
  // set.
  e.blocked.clear();
  e.violations.clear();
  e.async = false;
  e.cv.notify_all();
}

int api_call_count(const char *name) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  return (int)std::count_if(e.calls.begin(), e.calls.end(), [&](const auto &c) { return c.first == name; });
}

// Searches from the newest call backwards. It returns the length of the copied text, or -1 when
// the name was not called or there is no buffer to write to.
int api_last_args(const char *name, char *buffer, int size) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  for (auto it = e.calls.rbegin(); it != e.calls.rend(); ++it)
    if (it->first == name) return write_text(buffer, size, it->second);
  return -1;
}

// One line per call, oldest first. The return value is the size needed with the terminator,
// whatever was copied, so a NULL buffer can be used to ask for it: a log holding only
// webrtc_uninit is "webrtc_uninit()" plus a newline, 16 characters, and returns 17.
int api_calls(char *buffer, int size) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  std::string all;
  for (auto &c : e.calls) all += c.first + "(" + c.second + ")\n";
  if (buffer && size > 0) write_text(buffer, size, all);
  return (int)all.size() + 1;
}

void api_set_result(const char *name, int value) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().results[name] = value;
}

// A NULL text is itself a choice, stored as not present with an empty string. It differs from
// choosing nothing, where the entry uses its default.
void api_set_text(const char *name, const char *text) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().texts[name] = {text != nullptr, text ? text : ""};
}

// Holds calls that reach record() from now on; a call already past it is not affected.
void api_block(const char *name) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().blocked.insert(name);
}

// Returns 1 once at least one caller is parked at the entry, at once if one already is, and 0 on
// timeout. This lets a test act while another thread is known to be inside the call.
int api_wait_blocked(const char *name, int timeout_ms) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  return e.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return e.parked[name] > 0; }) ? 1 : 0;
}

void api_release(const char *name) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().blocked.erase(name);
  E().cv.notify_all();
}

// Switching off does not stop the worker: jobs already queued still run there, while new ones run
// on the calling thread. Drain first when their order matters.
void api_set_async(int on) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().async = on != 0;
}

void api_drain() {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  // Must not be called from a job on the worker, since worker_busy stays true until that job
  // returns. A job parked at a blocked entry likewise holds this up until it is released.
  e.cv.wait(lk, [&] { return e.queue.empty() && !e.worker_busy; });
}

// Changes only what webrtc_time_ms returns. No timer fires by itself; api_timer does that.
void api_advance_time(uint64_t ms) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().clock_ms += ms;
}

// The newest number of a kind, ended or not; 0 when none was created since the last reset.
int api_last_id(int kind) {
  std::lock_guard<std::mutex> lk(E().mu);
  auto it = E().latest.find(kind);
  return it == E().latest.end() ? 0 : it->second->id;
}

int api_violations(char *buffer, int size) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  std::string all;
  for (auto &v : e.violations) all += v + "\n";
  if (buffer && size > 0) write_text(buffer, size, all);
  // The number of violations, not a text size as in api_calls; 0 means none was recorded.
  return (int)e.violations.size();
}

// Plays an incoming call: creates a session that points back to the listener and passes it to the
// listener's event callback. Returns the session's number, or -1 when the listener is unknown,
// ended or has no callback.
int api_listen_event(int signal, const char *event, const webrtc_signal_payload *payload) {
  auto *sig = as<webrtc_signal>(TE_SIGNAL, signal);
  if (!sig || !sig->event_cb) return -1;
  webrtc_session *s;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    s = make<webrtc_session>(TE_SESSION);
    s->signal = sig;
  }
  // The event name is copied because in async mode the job can outlive the caller's string, and
  // has_event keeps NULL apart from "". The payload is passed on as a pointer, so it must stay
  // valid until the callback has run.
  std::string ev = event ? event : "";
  bool has_event = event != nullptr;
  if (fire(sig, [=] { sig->event_cb(sig->event_user, s, has_event ? ev.c_str() : nullptr, payload); }) != 0)
    return -1;
  return s->id;
}

int api_session_event(int session, const char *event, const webrtc_signal_payload *payload) {
  auto *s = as<webrtc_session>(TE_SESSION, session);
  if (!s) return -1;
  std::string ev = event ? event : "";
  bool has_event = event != nullptr;
  return fire(s, [=] {
    // Looked up when the job runs, so a callback replaced in the meantime is the one called. It is
    // copied under the lock and called without it. A session with no callback skips the event,
    // though the return value is still 0.
    webrtc_signal_event_cb cb;
    void *user;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      cb = s->cb;
      user = s->user;
    }
    if (cb) cb(user, s, has_event ? ev.c_str() : nullptr, payload);
  });
}

int api_token_invalid(int signal, int report_new) {
  auto *sig = as<webrtc_signal>(TE_SIGNAL, signal);
  if (!sig || !sig->ti_cb) return -1;
  webrtc_signal *reported = sig;
  // The replacement listener takes over all four callback fields, while the old one stays live and
  // is the object the callback is fired on. If sig1 is replaced by sig2, the callback receives
  // sig2 and the return value is 2.
  if (report_new) {
    std::lock_guard<std::mutex> lk(E().mu);
    reported = make<webrtc_signal>(TE_SIGNAL);
    reported->event_cb = sig->event_cb;
    reported->event_user = sig->event_user;
    reported->ti_cb = sig->ti_cb;
    reported->ti_user = sig->ti_user;
  }
  if (fire(sig, [=] { sig->ti_cb(sig->ti_user, reported); }) != 0) return -1;
  return reported->id;
}

// Finishes the offer or answer last started on the peer connection: nonzero ok calls the success
// callback, 0 the failure callback. Returns -1 if no start has stored a success callback.
int api_complete_sdp(int pc, int ok, const char *text) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->sdp_ok) return -1;
  std::string t = text ? text : "";
  bool has = text != nullptr;
  return fire(o, [=] {
    if (ok) {
      o->sdp_ok(o->sdp_user, has ? t.c_str() : nullptr);
    } else {
      o->sdp_fail(o->sdp_user, has ? t.c_str() : nullptr);
    }
  });
}

// Works only after webrtc_set_remote_sdp_with_completion stored a callback; the plain
// webrtc_set_remote_sdp leaves nothing to complete.
int api_complete_remote_sdp(int pc, int res) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->remote_done) return -1;
  return fire(o, [=] { o->remote_done(o->remote_user, res); });
}

int api_pc_state(int pc, int which, int state) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o) return -1;
  return fire(o, [=] {
    const webrtc_pc_callbacks &c = o->cbs;
    // Each kind of state has its own callback. An unknown kind or a callback left NULL does
    // nothing, and the call still returns 0.
    switch (which) {
      case TE_STATE_EVENT: if (c.on_event) c.on_event(c.user, state); break;
      case TE_STATE_GATHERING: if (c.on_gathering_state) c.on_gathering_state(c.user, state); break;
      case TE_STATE_ICE: if (c.on_ice_state) c.on_ice_state(c.user, state); break;
      case TE_STATE_PEER: if (c.on_peer_state) c.on_peer_state(c.user, state); break;
      case TE_STATE_SIGNALING: if (c.on_signaling_state) c.on_signaling_state(c.user, state); break;
      default: break;
    }
  });
}

int api_selected_pair(int pc, const char *local, const char *remote) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_selected_pair) return -1;
  // Copied for the queued job. NULL becomes an empty string here, so the callback does not get a
  // null pointer.
  std::string l = local ? local : "", r = remote ? remote : "";
  return fire(o, [=] { o->cbs.on_selected_pair(o->cbs.user, l.c_str(), r.c_str()); });
}

int api_new_candidate(int pc, const char *candidate) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_new_candidate) return -1;
  std::string c = candidate ? candidate : "";
  return fire(o, [=] { o->cbs.on_new_candidate(o->cbs.user, c.c_str()); });
}

// Plays a channel appearing on the peer connection, which is the only way a channel is created
// here. The callback is fired on the peer connection, so that is the object pinned while it runs.
int api_new_channel(int pc, const char *label) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_new_channel) return -1;
  webrtc_data_channel *dc;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Checked under the same lock that adds the channel, so a peer connection that has ended gets
    // no new one.
    if (o->dead) return -1;
    dc = make<webrtc_data_channel>(TE_DC);
    dc->pc = o;
    dc->has_label = label != nullptr;
    dc->label = label ? label : "";
    o->dcs.push_back(dc);
  }
  if (fire(o, [=] { o->cbs.on_new_channel(o->cbs.user, dc); }) != 0) return -1;
  return dc->id;
}

int api_timer(int pc) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_timer) return -1;
  {
    // Gives the caller -1 when the timer is already stopped. The job tests the flag again, because
    // webrtc_pc_stop_timer may come between queueing and running.
    std::lock_guard<std::mutex> lk(E().mu);
    if (o->timer_stopped) return -1;
  }
  return fire(o, [=] {
    bool stopped;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      stopped = o->timer_stopped;
    }
    if (!stopped) o->cbs.on_timer(o->cbs.user);
  });
}

int api_message(int dc, const void *data, int32_t length) {
  auto *d = as<webrtc_data_channel>(TE_DC, dc);
  if (!d) return -1;
  return fire(d, [=] {
    // The registration is copied under the lock and called after it is released, so the callback
    // may register another one. The message bytes are not copied: in async mode the caller keeps
    // them until the job has run.
    webrtc_dc_message_registration reg;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      reg = d->plain;
    }
    if (reg.callback) reg.callback(reg.user, data, length);
  });
}

int api_message_ex(int dc, uint8_t media, uint8_t stream, int32_t ft, const void *data, int32_t size,
                   const webrtc_recv_info *info) {
  auto *d = as<webrtc_data_channel>(TE_DC, dc);
  if (!d) return -1;
  // Reads ex when the job runs, as api_message does with plain. Both data and info are passed on
  // as pointers and must outlive the job.
  return fire(d, [=] {
    webrtc_dc_message_ex_cb cb;
    void *user;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      cb = d->ex;
      user = d->ex_user;
    }
    if (cb) cb(user, media, stream, ft, data, size, info);
  });
}

int api_video_send_event(int dc, uint8_t stream_id, const webrtc_video_send_event *event) {
  auto *d = as<webrtc_data_channel>(TE_DC, dc);
  if (!d) return -1;
  return fire(d, [=] {
    // Stays empty when no callback is registered for this stream id, and the event is then dropped
    // with a return value of 0.
    std::pair<webrtc_video_send_event_cb, void *> reg{nullptr, nullptr};
    {
      std::lock_guard<std::mutex> lk(E().mu);
      auto it = d->video.find(stream_id);
      if (it != d->video.end()) reg = it->second;
    }
    if (reg.first) reg.first(reg.second, event);
  });
}

int api_pressure(int pc, const webrtc_video_stream_pressure *record) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o) return -1;
  return fire(o, [=] {
    if (o->pressure) o->pressure(o->pressure_user, record);
  });
}

// Second half of webrtc_session_close: ends the session, then calls the finish callback that was
// kept. Returns -1 if no finish callback was given.
int api_complete_session_close(int session) {
  auto *s = as<webrtc_session>(TE_SESSION, session);
  if (!s || !s->close_finish) return -1;
  dispatch([s] {
    {
      std::lock_guard<std::mutex> lk(E().mu);
      // With two completions queued in async mode, the second finds the session ended and does not
      // call finish again.
      if (s->dead) return;
    }
    // Ended before finish is called, so by then no session callback can start and none is running
    // on another thread.
    end_object(s);
    s->close_finish(s->close_user);
  });
  return 0;
}

// The same two steps for a listener closed with webrtc_signal_close_ex. webrtc_signal_close has no
// such second half: it ends the listener at once.
int api_complete_signal_close(int signal) {
  auto *sig = as<webrtc_signal>(TE_SIGNAL, signal);
  if (!sig || !sig->close_finish) return -1;
  dispatch([sig] {
    {
      std::lock_guard<std::mutex> lk(E().mu);
      if (sig->dead) return;
    }
    end_object(sig);
    sig->close_finish(sig->close_user);
  });
  return 0;
}

int api_ice_datagram_send(int pc, const void *data, uint32_t length) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  // Runs on the calling thread even in async mode, since the callback's return value is handed
  // back. It therefore pins the object itself with enter() and leave() instead of using fire().
  if (!o || !o->dgram || !enter(o)) return -1;
  int rc = o->dgram(o->dgram_user, data, length);
  leave(o);
  return rc;
}

int api_log(const char *text, int severity) {
  webrtc_log_handler handler;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Copied so that the handler runs without the engine lock and may call the engine. It is
    // called directly on this thread in both modes.
    handler = E().log_handler;
  }
  if (!handler) return -1;
  handler(text, severity);
  return 0;
}

// Filled by position, so the order must match the members of te_api. Swapping two functions with
// the same signature would still compile.
const te_api kApi = {
    api_reset,         api_call_count,       api_last_args,      api_calls,
    api_set_result,    api_set_text,         api_block,          api_wait_blocked,
    api_release,       api_set_async,        api_drain,          api_advance_time,
    api_last_id,       api_violations,       api_listen_event,   api_session_event,
    api_token_invalid, api_complete_sdp,     api_complete_remote_sdp, api_pc_state,
    api_selected_pair, api_new_candidate,    api_new_channel,    api_timer,
    api_message,       api_message_ex,       api_video_send_event, api_pressure,
    api_complete_session_close, api_complete_signal_close, api_ice_datagram_send, api_log,
};

// Takes E().mu itself, so it must be called without it. The callback is in place before the lock
// is released, so no control call can find the session half filled.
webrtc_session *new_session(webrtc_signal_event_cb cb, void *user) {
  std::lock_guard<std::mutex> lk(E().mu);
  webrtc_session *s = make<webrtc_session>(TE_SESSION);
  s->cb = cb;
  s->user = user;
  return s;
}

// Same locking rule as new_session. Entry points without a token callback pass NULL for ti_cb and
// ti_user.
webrtc_signal *new_signal(webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb ti_cb,
                          void *ti_user) {
  std::lock_guard<std::mutex> lk(E().mu);
  webrtc_signal *s = make<webrtc_signal>(TE_SIGNAL);
  s->event_cb = event_cb;
  s->event_user = event_user;
  s->ti_cb = ti_cb;
  s->ti_user = ti_user;
  return s;
}

}  // namespace

extern "C" {

// The table is static and constant: the caller does not free it.
WEBRTC_EXPORT const te_api *testengine_api(void) { return &kApi; }

// ---- Library ----
WEBRTC_EXPORT int webrtc_init(size_t max_send_buffer) {
  return int_entry("webrtc_init", n((long long)max_send_buffer), nullptr);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_set_audio_redundancy_loss_threshold(int percent) {
  // The percentage asked for is also the default result, as if it had been applied unchanged.
  return int_entry("webrtc_set_audio_redundancy_loss_threshold", n(percent), nullptr, percent);
}
#endif
WEBRTC_EXPORT int webrtc_uninit(void) { return int_entry("webrtc_uninit", "", nullptr); }
#ifndef TE_OMIT_REQUIRED
WEBRTC_EXPORT int webrtc_c_api_version(void) {
  // Reports the version of the header this was built with, unless a test chooses another number to
  // play a mismatched engine.
  return int_entry("webrtc_c_api_version", "", nullptr, WEBRTC_C_API_VERSION);
}
#endif
// Reads the test's clock, not the system's, and is not logged.
WEBRTC_EXPORT uint64_t webrtc_time_ms(void) {
  std::lock_guard<std::mutex> lk(E().mu);
  return E().clock_ms;
}
WEBRTC_EXPORT webrtc_mutex *webrtc_create_mutex(void) {
  // Called before the lock is taken, here and in the other creating entries, because record() and
  // fails() lock E().mu themselves.
  record("webrtc_create_mutex", "");
  if (fails("webrtc_create_mutex")) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  return make<webrtc_mutex>(TE_MUTEX);
}
WEBRTC_EXPORT void webrtc_destroy_mutex(webrtc_mutex *m) {
  record("webrtc_destroy_mutex", h(m), m);
  // Marks the handle as ended; the object itself stays, so a later use with a logged entry shows
  // up in the violations.
  if (m) end_object(m);
}
// Lock and unlock are not logged: they are frequent and say nothing about behaviour.
WEBRTC_EXPORT void webrtc_mutex_lock(webrtc_mutex *m) { m->m.lock(); }
// Must come from the thread that holds the lock, as std::mutex requires.
WEBRTC_EXPORT void webrtc_mutex_unlock(webrtc_mutex *m) { m->m.unlock(); }

// ---- Peer connections ----
WEBRTC_EXPORT webrtc_pc_factory *webrtc_create_pc_factory(void) {
  record("webrtc_create_pc_factory", "");
  if (fails("webrtc_create_pc_factory")) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  return make<webrtc_pc_factory>(TE_FACTORY);
}
WEBRTC_EXPORT void webrtc_destroy_pc_factory(webrtc_pc_factory *factory) {
  record("webrtc_destroy_pc_factory", h(factory), factory);
  if (factory) end_object(factory);
}
WEBRTC_EXPORT webrtc_peer_connection *webrtc_create_peer_connection(webrtc_pc_factory *factory,
                                                                    const webrtc_pc_callbacks *callbacks,
                                                                    const void *config) {
  record("webrtc_create_peer_connection", join({h(factory), p(callbacks), p(config)}), factory);
  // The callbacks are required because they are copied below. The factory and config are only
  // logged, so NULL is accepted for both.
  if (fails("webrtc_create_peer_connection") || !callbacks) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  auto *pc = make<webrtc_peer_connection>(TE_PC);
  pc->cbs = *callbacks;
  return pc;
}
WEBRTC_EXPORT void webrtc_destroy_peer_connection(webrtc_peer_connection *pc) {
  record("webrtc_destroy_peer_connection", h(pc), pc);
  if (!pc) return;
  // Channels end before their peer connection, so on return no callback of either is running on
  // another thread. A channel closed earlier passes through again harmlessly: it is already dead
  // and the call returns once it is idle.
  for (webrtc_data_channel *dc : pc->dcs) end_object(dc);
  end_object(pc);
}
WEBRTC_EXPORT void webrtc_pc_stop_timer(webrtc_peer_connection *pc) {
  record("webrtc_pc_stop_timer", h(pc), pc);
  std::lock_guard<std::mutex> lk(E().mu);
  // Only sets the flag; a timer callback that is already running is not waited for.
  if (pc) pc->timer_stopped = true;
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_pc_set_signal_ice_datagram_send_callback(webrtc_peer_connection *pc,
                                                                  webrtc_ice_datagram_send_cb cb, void *user) {
  record("webrtc_pc_set_signal_ice_datagram_send_callback", join({h(pc), p((void *)cb), p(user)}), pc);
  // The callback is kept whatever result was chosen, unlike start_sdp, which keeps it only on 0.
  if (pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->dgram = cb;
    pc->dgram_user = user;
  }
  return result("webrtc_pc_set_signal_ice_datagram_send_callback", 0);
}
WEBRTC_EXPORT int webrtc_pc_start_signal_ice_datagram(webrtc_peer_connection *pc) {
  return int_entry("webrtc_pc_start_signal_ice_datagram", h(pc), pc);
}
WEBRTC_EXPORT int webrtc_pc_input_signal_ice_datagram(webrtc_peer_connection *pc, const void *data,
                                                      uint32_t length) {
  // Logged as a C string, so the text stops at the first zero byte while the length shows the full
  // size: the bytes 'a', 0, 'b' are logged as "a" with length 3.
  std::string bytes = data ? std::string(static_cast<const char *>(data), length) : "";
  return int_entry("webrtc_pc_input_signal_ice_datagram", join({h(pc), q(bytes.c_str()), n(length)}), pc);
}
WEBRTC_EXPORT int webrtc_pc_get_signal_ice_datagram_state(webrtc_peer_connection *pc) {
  return int_entry("webrtc_pc_get_signal_ice_datagram_state", h(pc), pc, 1);
}
#endif

// ---- SDP ----
static int start_sdp(const char *name, webrtc_peer_connection *pc, webrtc_sdp_success_cb ok,
                     webrtc_sdp_failure_cb fail, void *user) {
  record(name, join({h(pc), p((void *)ok), p((void *)fail), p(user)}), pc);
  int rc = result(name, 0);
  // Only a result of 0 replaces the kept callbacks; a refused start leaves those of an earlier
  // one. Nothing is produced here: the request stays open until api_complete_sdp.
  if (rc == 0 && pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->sdp_ok = ok;
    pc->sdp_fail = fail;
    pc->sdp_user = user;
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_create_offer(webrtc_peer_connection *pc, webrtc_sdp_success_cb ok,
                                      webrtc_sdp_failure_cb fail, void *user) {
  return start_sdp("webrtc_create_offer", pc, ok, fail, user);
}
WEBRTC_EXPORT int webrtc_create_answer(webrtc_peer_connection *pc, webrtc_sdp_success_cb ok,
                                       webrtc_sdp_failure_cb fail, void *user) {
  return start_sdp("webrtc_create_answer", pc, ok, fail, user);
}
WEBRTC_EXPORT int webrtc_set_local_sdp(webrtc_peer_connection *pc, const char *sdp, int type) {
  int rc = int_entry("webrtc_set_local_sdp", join({h(pc), q(sdp), n(type)}), pc);
  // Kept only when accepted, so webrtc_get_local_sdp goes on returning the previous text after a
  // refused call.
  if (rc == 0 && pc && sdp) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->local_sdp = sdp;
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_set_remote_sdp(webrtc_peer_connection *pc, const char *sdp, int type) {
  return int_entry("webrtc_set_remote_sdp", join({h(pc), q(sdp), n(type)}), pc);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_set_remote_sdp_with_completion(webrtc_peer_connection *pc, const char *sdp, int type,
                                                        webrtc_completion_cb done, void *user) {
  // The user pointer is not logged, but it is kept with done for api_complete_remote_sdp.
  int rc = int_entry("webrtc_set_remote_sdp_with_completion", join({h(pc), q(sdp), n(type), p((void *)done)}), pc);
  if (rc == 0 && pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->remote_done = done;
    pc->remote_user = user;
  }
  return rc;
}
#endif
WEBRTC_EXPORT int webrtc_get_local_sdp(webrtc_peer_connection *pc, char *buffer, int size) {
  record("webrtc_get_local_sdp", join({h(pc), p(buffer), n(size)}), pc);
  bool present = true;
  std::string text;
  // A chosen text comes before the one stored on the peer connection. A text chosen as NULL reads
  // as empty here, since present is not looked at.
  if (!text_for("webrtc_get_local_sdp", &present, &text) && pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    text = pc->local_sdp;
  }
  // The terminator needs one byte, so a text of 10 characters needs a size of 11. This return
  // comes before the chosen result is looked up, which therefore cannot hide it.
  if ((int)text.size() > size - 1) return -1;  // does not fit
  int len = write_text(buffer, size, text);
  return result("webrtc_get_local_sdp", len);
}
WEBRTC_EXPORT int webrtc_add_ice_candidate(webrtc_peer_connection *pc, const char *candidate,
                                           const char *sdp_mid, int sdp_mline_index) {
  return int_entry("webrtc_add_ice_candidate", join({h(pc), q(candidate), q(sdp_mid), n(sdp_mline_index)}), pc);
}
WEBRTC_EXPORT int webrtc_get_connection_info(webrtc_peer_connection *pc, char *buffer) {
  record("webrtc_get_connection_info", join({h(pc), p(buffer)}), pc);
  bool present = true;
  std::string text = "local|remote|type|proto|relay";
  text_for("webrtc_get_connection_info", &present, &text);
  // Fields separated by '|' fill their slots; a field as long as its slot stays unterminated.
  static const size_t offsets[5] = {0, 64, 192, 320, 384};
  // Each slot begins where the one before it ends: 0+64=64, 64+128=192, 192+128=320, 320+64=384,
  // and 384+64 is the 448 bytes cleared below. The caller's buffer must hold all of them.
  static const size_t caps[5] = {64, 128, 128, 64, 64};
  memset(buffer, 0, 448);
  size_t start = 0;
  // The default text puts "local" at 0, "remote" at 64, "type" at 192, "proto" at 320 and "relay"
  // at 384. Missing fields stay zero and a sixth is ignored. start may equal the text's length,
  // which makes the field after a trailing bar empty.
  for (int i = 0; i < 5 && start <= text.size(); i++) {
    size_t bar = text.find('|', start);
    std::string field = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    memcpy(buffer + offsets[i], field.data(), std::min(field.size(), caps[i]));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return result("webrtc_get_connection_info", 0);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_get_transport_info(webrtc_peer_connection *pc, char *buffer, int size) {
  record("webrtc_get_transport_info", join({h(pc), p(buffer), n(size)}), pc);
  bool present = true;
  std::string text = "transport=udp";
  text_for("webrtc_get_transport_info", &present, &text);
  // The text is written in any case; a chosen number only replaces the returned length.
  return result("webrtc_get_transport_info", write_text(buffer, size, text));
}
WEBRTC_EXPORT int webrtc_set_on_peer_video_stream_pressure_stats(webrtc_peer_connection *pc,
                                                                 webrtc_pressure_cb cb, void *user) {
  record("webrtc_set_on_peer_video_stream_pressure_stats", join({h(pc), p((void *)cb), p(user)}), pc);
  if (pc) {
    std::lock_guard<std::mutex> lk(E().mu);
    pc->pressure = cb;
    pc->pressure_user = user;
  }
  return result("webrtc_set_on_peer_video_stream_pressure_stats", 0);
}
#endif
WEBRTC_EXPORT int webrtc_get_stats(webrtc_peer_connection *pc, char *buffer, int size) {
  record("webrtc_get_stats", join({h(pc), p(buffer), n(size)}), pc);
  bool present = true;
  std::string text = "{\"stats\":1}";
  text_for("webrtc_get_stats", &present, &text);
  return result("webrtc_get_stats", write_text(buffer, size, text));
}
WEBRTC_EXPORT int webrtc_set_server_ext_data(webrtc_peer_connection *pc, const webrtc_server_ext_data *b,
                                             int source) {
  std::string args = h(pc);
  if (b) {
    // random is read as at most 16 bytes and cut at its first zero, so it may fill its field
    // without a terminator.
    args += ",kcp=" + n(b->kcp_param) + ",encrypt=" + n(b->encrypt_level) + ",random=" +
            std::string(reinterpret_cast<const char *>(b->random), 16).c_str() + ",force_dtls=" +
            n(b->force_dtls) + ",link=" + n(b->link_param) + ",tunnel=" + n(b->tunnel);
  } else {
    args += ",NULL";
  }
  return int_entry("webrtc_set_server_ext_data", args + "," + n(source), pc);
}
WEBRTC_EXPORT webrtc_rtc_config *webrtc_get_configuration(webrtc_peer_connection *pc) {
  record("webrtc_get_configuration", h(pc), pc);
  if (fails("webrtc_get_configuration") || !pc) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  // Created under the lock, so two threads asking at once get the same handle.
  if (!pc->config) pc->config = make<webrtc_rtc_config>(TE_CONFIG);
  return pc->config;
}
WEBRTC_EXPORT int webrtc_set_configuration(webrtc_peer_connection *pc, webrtc_rtc_config *config) {
  return int_entry("webrtc_set_configuration", join({h(pc), h(config)}), pc);
}

// ---- Data channels ----
WEBRTC_EXPORT int webrtc_create_data_channel(webrtc_peer_connection *pc, const char *label) {
  // Only logs the request. The channel appears when the test calls api_new_channel.
  return int_entry("webrtc_create_data_channel", join({h(pc), q(label)}), pc);
}
WEBRTC_EXPORT int webrtc_dc_send(webrtc_data_channel *dc, const void *data, int32_t length) {
  std::string bytes = data && length > 0 ? std::string(static_cast<const char *>(data), (size_t)length) : "";
  // The default result is the length, so a send counts as fully accepted unless a test chooses
  // otherwise.
  return int_entry("webrtc_dc_send", join({h(dc), data ? q(bytes.c_str()) : "NULL", n(length)}), dc, length);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_dc_sendv(webrtc_data_channel *dc, const webrtc_iovec *iov, int count) {
  // Defaults to the sum of the piece lengths, like the other vectored sends below.
  return int_entry("webrtc_dc_sendv", join({h(dc), iov_text(iov, count), n(count)}), dc, count_bytes(iov, count));
}
WEBRTC_EXPORT int webrtc_dc_video_sndv(webrtc_data_channel *dc, uint8_t stream_id, uint32_t frame_param,
                                       const webrtc_iovec *iov, int count) {
  return int_entry("webrtc_dc_video_sndv", join({h(dc), n(stream_id), n(frame_param), iov_text(iov, count), n(count)}),
                   dc, count_bytes(iov, count));
}
WEBRTC_EXPORT int webrtc_dc_audio_sndv(webrtc_data_channel *dc, uint8_t stream_id, const webrtc_iovec *iov,
                                       int count) {
  return int_entry("webrtc_dc_audio_sndv", join({h(dc), n(stream_id), iov_text(iov, count), n(count)}), dc,
                   count_bytes(iov, count));
}
WEBRTC_EXPORT int webrtc_dc_data_sndv(webrtc_data_channel *dc, uint8_t stream_id, const webrtc_iovec *iov,
                                      int count) {
  return int_entry("webrtc_dc_data_sndv", join({h(dc), n(stream_id), iov_text(iov, count), n(count)}), dc,
                   count_bytes(iov, count));
}
WEBRTC_EXPORT int webrtc_dc_set_video_send_event_callback(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                          uint8_t stream_id, webrtc_video_send_event_cb cb,
                                                          void *user) {
  int rc = int_entry("webrtc_dc_set_video_send_event_callback",
                     join({h(pc), h(dc), n(stream_id), p((void *)cb), p(user)}), dc);
  if (rc == 0 && dc) {
    std::lock_guard<std::mutex> lk(E().mu);
    // A NULL callback unregisters the stream. Other streams of the channel keep theirs, and a
    // refused call changes nothing.
    if (cb) {
      dc->video[stream_id] = {cb, user};
    } else {
      dc->video.erase(stream_id);
    }
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_dc_set_video_bitrate_config(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                     uint8_t stream_id, uint32_t min_bps, uint32_t max_bps,
                                                     uint32_t start_bps) {
  return int_entry("webrtc_dc_set_video_bitrate_config",
                   join({h(pc), h(dc), n(stream_id), n(min_bps), n(max_bps), n(start_bps)}), dc);
}
#endif
WEBRTC_EXPORT const char *webrtc_dc_get_label(webrtc_data_channel *dc) {
  record("webrtc_dc_get_label", h(dc), dc);
  // Points into the channel object. It remains readable after the channel has ended, because the
  // object is kept and its label is set only at creation.
  return dc && dc->has_label ? dc->label.c_str() : nullptr;
}
WEBRTC_EXPORT int64_t webrtc_dc_get_buffered_amount(webrtc_data_channel *dc) {
  return int_entry("webrtc_dc_get_buffered_amount", h(dc), dc);
}
WEBRTC_EXPORT int webrtc_dc_close(webrtc_data_channel *dc) {
  record("webrtc_dc_close", h(dc), dc);
  // Waits for callbacks on other threads before returning. A chosen failure changes only the
  // return value: the channel is ended either way.
  if (dc) end_object(dc);
  return result("webrtc_dc_close", 0);
}
WEBRTC_EXPORT int webrtc_dc_set_message_callback(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                 const webrtc_dc_message_registration *reg) {
  int rc = int_entry("webrtc_dc_set_message_callback", join({h(pc), h(dc), p(reg)}), dc);
  // Stored whatever the result is. A NULL reg leaves the earlier registration in place; to remove
  // it, pass one whose callback is NULL.
  if (dc && reg) {
    std::lock_guard<std::mutex> lk(E().mu);
    dc->plain = *reg;
  }
  return rc;
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_dc_set_message_callback_ex(webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                                    webrtc_dc_message_ex_cb cb, void *user) {
  int rc = int_entry("webrtc_dc_set_message_callback_ex", join({h(pc), h(dc), p((void *)cb), p(user)}), dc);
  // A NULL cb is stored as well and so switches the callback off.
  if (dc) {
    std::lock_guard<std::mutex> lk(E().mu);
    dc->ex = cb;
    dc->ex_user = user;
  }
  return rc;
}
#endif
WEBRTC_EXPORT int webrtc_config_add_ice_server(webrtc_rtc_config *config, const char *url, const char *username,
                                               const char *credential) {
  return int_entry("webrtc_config_add_ice_server", join({h(config), q(url), q(username), q(credential)}), config);
}
WEBRTC_EXPORT int webrtc_config_set_tcp_candidate_policy(webrtc_rtc_config *config, int policy) {
  return int_entry("webrtc_config_set_tcp_candidate_policy", join({h(config), n(policy)}), config);
}

// ---- Signalling ----
WEBRTC_EXPORT int webrtc_signal_init(int flags) { return int_entry("webrtc_signal_init", n(flags), nullptr); }
WEBRTC_EXPORT int webrtc_signal_uninit(void) { return int_entry("webrtc_signal_uninit", "", nullptr); }

// The capabilities appear only for the entries that take them. Config "c", token "t", device "d",
// type 1, capabilities 5 and no thread give "c","t","d",1,5,NULL; without capabilities the 5 is
// left out.
static std::string listen_args(const char *config, const char *token, const char *device_id, uint16_t type,
                               const char *caps, webrtc_rtc_thread *thread) {
  std::string a = join({q(config), q(token), q(device_id), n(type)});
  if (caps) a += std::string(",") + caps;
  return a + "," + h(thread);
}
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen(const char *config, const char *token, const char *device_id,
                                                  uint16_t device_type, webrtc_signal_event_cb event_cb,
                                                  void *event_user, void *owner, webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  record("webrtc_signal_listen", listen_args(config, token, device_id, device_type, nullptr, rtc_thread));
  if (fails("webrtc_signal_listen")) return nullptr;
  return new_signal(event_cb, event_user, nullptr, nullptr);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities(const char *config, const char *token,
                                                                    const char *device_id, uint16_t device_type,
                                                                    uint32_t capabilities,
                                                                    webrtc_signal_event_cb event_cb,
                                                                    void *event_user, void *owner,
                                                                    webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  // The c_str() of the temporary is valid here because the temporary lives until the whole
  // record() statement ends.
  record("webrtc_signal_listen_with_capabilities",
         listen_args(config, token, device_id, device_type, n(capabilities).c_str(), rtc_thread));
  if (fails("webrtc_signal_listen_with_capabilities")) return nullptr;
  return new_signal(event_cb, event_user, nullptr, nullptr);
}
#endif
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type,
    webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb ti_cb, void *ti_user, void *owner,
    webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  record("webrtc_signal_listen_with_token_invalid_callback",
         listen_args(config, token, device_id, device_type, nullptr, rtc_thread));
  if (fails("webrtc_signal_listen_with_token_invalid_callback")) return nullptr;
  // The token callback is kept but not logged, so the log line has the same form as that of
  // webrtc_signal_listen.
  return new_signal(event_cb, event_user, ti_cb, ti_user);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities_and_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type, uint32_t capabilities,
    webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb ti_cb, void *ti_user, void *owner,
    webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  record("webrtc_signal_listen_with_capabilities_and_token_invalid_callback",
         listen_args(config, token, device_id, device_type, n(capabilities).c_str(), rtc_thread));
  if (fails("webrtc_signal_listen_with_capabilities_and_token_invalid_callback")) return nullptr;
  return new_signal(event_cb, event_user, ti_cb, ti_user);
}
#endif
WEBRTC_EXPORT int webrtc_signal_refresh_access_token(webrtc_signal *signal, const char *token) {
  return int_entry("webrtc_signal_refresh_access_token", join({h(signal), q(token)}), signal);
}

static std::string call_args(const char *config, const char *token, const char *appid, const char *remote,
                             const char *sdp, const std::string &middle, uint32_t timeout_ms, uint16_t link,
                             int debug_on, webrtc_rtc_thread *thread) {
  // The SDP is logged by length only, with -1 for NULL so that it differs from an empty text,
  // which gives 0.
  std::string a = join({q(config), q(token), q(appid), q(remote), "sdp_len=" + n(sdp ? (long long)strlen(sdp) : -1)});
  if (!middle.empty()) a += "," + middle;
  return a + "," + join({n(timeout_ms), n(link), n(debug_on), h(thread)});
}
WEBRTC_EXPORT webrtc_session *webrtc_signal_call(const char *config, const char *token, const char *appid,
                                                 const char *remote_device_id, const char *sdp,
                                                 webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms,
                                                 uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread) {
  record("webrtc_signal_call",
         call_args(config, token, appid, remote_device_id, sdp, "", timeout_ms, link_param, debug_on, rtc_thread));
  if (fails("webrtc_signal_call")) return nullptr;
  // The session exists as soon as the call returns, but nothing answers it: its events come from
  // api_session_event.
  return new_session(event_cb, user);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_capabilities(
    const char *config, const char *token, const char *appid, const char *remote_device_id, const char *sdp,
    uint32_t capabilities, webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms, uint16_t link_param,
    int debug_on, webrtc_rtc_thread *rtc_thread) {
  record("webrtc_signal_call_with_capabilities",
         call_args(config, token, appid, remote_device_id, sdp, "caps=" + n(capabilities), timeout_ms, link_param,
                   debug_on, rtc_thread));
  if (fails("webrtc_signal_call_with_capabilities")) return nullptr;
  return new_session(event_cb, user);
}
WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_device_type(
    const char *config, const char *token, const char *appid, const char *remote_device_id, const char *sdp,
    uint16_t device_type, uint32_t capabilities, webrtc_signal_event_cb event_cb, void *user,
    uint32_t timeout_ms, uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread) {
  record("webrtc_signal_call_with_device_type",
         call_args(config, token, appid, remote_device_id, sdp,
                   "type=" + n(device_type) + ",caps=" + n(capabilities), timeout_ms, link_param, debug_on,
                   rtc_thread));
  if (fails("webrtc_signal_call_with_device_type")) return nullptr;
  return new_session(event_cb, user);
}
#endif
WEBRTC_EXPORT int webrtc_signal_send_answer(webrtc_session *session, const char *sdp) {
  return int_entry("webrtc_signal_send_answer", join({h(session), q(sdp)}), session);
}
WEBRTC_EXPORT int webrtc_signal_send_candidates(webrtc_session *session, const char *const *candidates, int count) {
  std::string a = h(session) + ",[";
  // Builds a bracketed list, so two candidates "a" and "b" on the first session are logged as
  // sess1,["a","b"],2. With a NULL array the list is empty and the count is logged as given.
  for (int i = 0; candidates && i < count; i++) a += (i ? "," : "") + q(candidates[i]);
  return int_entry("webrtc_signal_send_candidates", a + "]," + n(count), session);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_session_send_ice_datagram(webrtc_session *session, const void *data, uint32_t length) {
  std::string bytes = data ? std::string(static_cast<const char *>(data), length) : "";
  return int_entry("webrtc_session_send_ice_datagram", join({h(session), q(bytes.c_str()), n(length)}), session,
                   (int)length);
}
#endif
WEBRTC_EXPORT int webrtc_signal_close(webrtc_signal *signal) {
  record("webrtc_signal_close", h(signal), signal);
  if (signal) end_object(signal);
  return result("webrtc_signal_close", 0);
}
WEBRTC_EXPORT int webrtc_signal_close_ex(webrtc_signal *signal, webrtc_finish_cb finish, void *user) {
  int rc = int_entry("webrtc_signal_close_ex", join({h(signal), p((void *)finish), p(user)}), signal);
  // An accepted close only keeps the finish callback. The listener can still receive events until
  // api_complete_signal_close, which lets a test place events between the request and its
  // completion.
  if (rc == 0 && signal) {
    std::lock_guard<std::mutex> lk(E().mu);
    signal->close_finish = finish;
    signal->close_user = user;
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_session_close(webrtc_session *session, webrtc_finish_cb finish, void *user) {
  int rc = int_entry("webrtc_session_close", join({h(session), p((void *)finish), p(user)}), session);
  // As with the listener, the session stays live after this returns 0, and
  // api_complete_session_close ends it.
  if (rc == 0 && session) {
    std::lock_guard<std::mutex> lk(E().mu);
    session->close_finish = finish;
    session->close_user = user;
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_session_set_timeout(webrtc_session *session, uint32_t timeout_ms) {
  return int_entry("webrtc_session_set_timeout", join({h(session), n(timeout_ms)}), session);
}
WEBRTC_EXPORT int webrtc_session_set_callback(webrtc_session *session, webrtc_signal_event_cb cb, void *user) {
  int rc = int_entry("webrtc_session_set_callback", join({h(session), p((void *)cb), p(user)}), session);
  // Applies to events that run from now on, including ones already queued, since api_session_event
  // reads the callback only when its job runs.
  if (rc == 0 && session) {
    std::lock_guard<std::mutex> lk(E().mu);
    session->cb = cb;
    session->user = user;
  }
  return rc;
}

static const char *session_text(const char *name, webrtc_session *session) {
  record(name, h(session), session);
  // The text lives in the engine's table until it is set again.
  static std::map<std::string, std::string> kept;
  bool present = true;
  std::string text;
  // Without a chosen text the answer is NULL, the same as for a text chosen as NULL.
  if (!text_for(name, &present, &text) || !present) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  // Stored by entry name, not by session: sessions asked through the same entry share one string.
  // The copy keeps the returned pointer valid after the local text is gone.
  kept[name] = text;
  return kept[name].c_str();
}
WEBRTC_EXPORT const char *webrtc_session_get_callid(webrtc_session *session) {
  return session_text("webrtc_session_get_callid", session);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT const char *webrtc_session_get_deviceid(webrtc_session *session) {
  return session_text("webrtc_session_get_deviceid", session);
}
WEBRTC_EXPORT const char *webrtc_session_get_remote_deviceid(webrtc_session *session) {
  return session_text("webrtc_session_get_remote_deviceid", session);
}
#endif
WEBRTC_EXPORT int webrtc_session_report_p2p_link_success(webrtc_session *session) {
  return int_entry("webrtc_session_report_p2p_link_success", h(session), session);
}
WEBRTC_EXPORT int webrtc_session_report_data_channel_created(webrtc_session *session, const char *label) {
  return int_entry("webrtc_session_report_data_channel_created", join({h(session), q(label)}), session);
}
WEBRTC_EXPORT int webrtc_signal_set_device_type(webrtc_signal *signal, uint16_t device_type) {
  return int_entry("webrtc_signal_set_device_type", join({h(signal), n(device_type)}), signal);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_signal_set_votrp_transport_default(int enable) {
  return int_entry("webrtc_signal_set_votrp_transport_default", n(enable), nullptr);
}
#endif
WEBRTC_EXPORT webrtc_rtc_thread *webrtc_create_rtc_thread(const char *name) {
  record("webrtc_create_rtc_thread", q(name));
  std::lock_guard<std::mutex> lk(E().mu);
  // Only a handle; no thread is started.
  return make<webrtc_rtc_thread>(kThreadKind);
}
WEBRTC_EXPORT void webrtc_destroy_rtc_thread(webrtc_rtc_thread *thread) {
  record("webrtc_destroy_rtc_thread", h(thread), thread);
  if (thread) end_object(thread);
}
WEBRTC_EXPORT webrtc_rtc_thread *webrtc_get_internal_rtc_thread(void) {
  std::lock_guard<std::mutex> lk(E().mu);
  // Created on first request and then shared. It is kept over api_reset, so its number can date
  // from an earlier test.
  if (!E().rtc_thread) E().rtc_thread = make<webrtc_rtc_thread>(kThreadKind);
  return E().rtc_thread;
}

// ---- Statistics ----
WEBRTC_EXPORT int webrtc_lurtc_add_app_event_stat(const char *stat_id, int code, const char *text) {
  return int_entry("webrtc_lurtc_add_app_event_stat", join({q(stat_id), n(code), q(text)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_add_app_elaps_stat(const char *stat_id, int code, uint32_t elapsed_ms) {
  return int_entry("webrtc_lurtc_add_app_elaps_stat", join({q(stat_id), n(code), n(elapsed_ms)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_add_device_event_stat(const char *stat_id, int type, uint32_t timestamp,
                                                     const char *text) {
  (void)timestamp;  // wall-clock seconds: not stable enough to log
  return int_entry("webrtc_lurtc_add_device_event_stat", join({q(stat_id), n(type), q(text)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_add_app_distribution_stat(const char *stat_id, int code, uint32_t value) {
  return int_entry("webrtc_lurtc_add_app_distribution_stat", join({q(stat_id), n(code), n(value)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_reset_app_distribution_stat(const char *stat_id, int code) {
  return int_entry("webrtc_lurtc_reset_app_distribution_stat", join({q(stat_id), n(code)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_create_conn_stat(const char *stat_id, const char *role, const char *remote_id) {
  return int_entry("webrtc_lurtc_create_conn_stat", join({q(stat_id), q(role), q(remote_id)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_destroy_conn_stat(const char *stat_id) {
  return int_entry("webrtc_lurtc_destroy_conn_stat", q(stat_id), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_conn_stat_report_and_reset(const char *stat_id) {
  return int_entry("webrtc_lurtc_conn_stat_report_and_reset", q(stat_id), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_conn_stat_set_report_url(const char *stat_id, const char *url) {
  return int_entry("webrtc_lurtc_conn_stat_set_report_url", join({q(stat_id), q(url)}), nullptr);
}
WEBRTC_EXPORT int webrtc_add_turn_server_ip(webrtc_peer_connection *pc, const char *ip) {
  return int_entry("webrtc_add_turn_server_ip", join({h(pc), q(ip)}), pc);
}
WEBRTC_EXPORT int webrtc_lurtc_signal_events_list(const webrtc_signal_events *list, webrtc_signal_events_cb cb,
                                                  void *user) {
  record("webrtc_lurtc_signal_events_list", join({p(list), p((void *)cb), p(user)}));
  // Calls back directly on this thread, in list order and without the engine lock, before the
  // result is looked up. A NULL list or callback skips the loop.
  for (int i = 0; list && cb && i < list->count; i++) cb(user, &list->entries[i]);
  return result("webrtc_lurtc_signal_events_list", 0);
}

// ---- Log and misc ----
WEBRTC_EXPORT int webrtc_set_log_callback(webrtc_log_handler handler, int severity) {
  record("webrtc_set_log_callback", join({p((void *)handler), n(severity)}));
  std::lock_guard<std::mutex> lk(E().mu);
  // One handler at a time, the newest replacing the last. The severity is logged but not used as a
  // filter: api_log passes each message on.
  E().log_handler = handler;
  return 0;
}
WEBRTC_EXPORT int webrtc_remove_log_callback(void) {
  record("webrtc_remove_log_callback", "");
  std::lock_guard<std::mutex> lk(E().mu);
  E().log_handler = nullptr;
  return 0;
}
WEBRTC_EXPORT int webrtc_signal_set_callback_type(int type) {
  return int_entry("webrtc_signal_set_callback_type", n(type), nullptr);
}
WEBRTC_EXPORT int webrtc_generate_enhanced_appid(const char *appid, char *buffer, int size) {
  record("webrtc_generate_enhanced_appid", join({q(appid), p(buffer), n(size)}));
  bool present = true;
  std::string text = std::string("enh-") + (appid ? appid : "");
  text_for("webrtc_generate_enhanced_appid", &present, &text);
  int rc = result("webrtc_generate_enhanced_appid", 0);
  // The buffer is written only when the result is 0, so a scripted failure leaves it untouched. By
  // default "app" becomes "enh-app", cut to fit the size.
  if (rc == 0) write_text(buffer, size, text);
  return rc;
}
WEBRTC_EXPORT uint64_t webrtc_get_pc_log_id(webrtc_peer_connection *pc) {
  record("webrtc_get_pc_log_id", h(pc), pc);
  // Derived from the number, so pc3 gives 7000000003. The value does not fit in 32 bits, so a
  // caller that narrows it gets a different number; 0 stands for no peer connection.
  return pc ? 7000000000ULL + (uint64_t)pc->id : 0;
}

}  // extern "C"
