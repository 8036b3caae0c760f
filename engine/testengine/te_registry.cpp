// The object registry of the test engine: numbering, lookup, liveness and the callbacks it
// fires, synchronously or on its worker thread.
#include <algorithm>
#include <thread>
#include <utility>

#include "engine/testengine/te_registry.h"
#include "platform/dynlib.h"

namespace te {

namespace {

// Objects whose callbacks are running, with the thread each runs on: ending an object from inside
// its own callback must not wait for that callback. Guarded by the engine lock. Not thread_local:
// this library is loaded at run time, and its dynamic thread-local blocks would stay in every
// thread's table after an unload.
std::vector<std::pair<std::thread::id, Obj *>> g_in_callback;

}  // namespace

Engine &E() {
  static Engine engine;
  return engine;
}

Obj *find(int kind, int id) {
  Engine &e = E();
  // Newest first: numbers restart at reset, and the newest object is the test's own.
  for (auto it = e.objects.rbegin(); it != e.objects.rend(); ++it)
    if ((*it)->kind == kind && (*it)->id == id) return it->get();
  return nullptr;
}

namespace {

// Moves the timed jobs that are due into the queue; the caller holds e.mu.
void promote_due(Engine &e) {
  const auto now = std::chrono::steady_clock::now();
  while (!e.timed.empty() && e.timed.begin()->first.first <= now) {
    e.queue.push_back(std::move(e.timed.begin()->second));
    e.timed.erase(e.timed.begin());
  }
}

void worker_loop(Engine &e) {
  std::unique_lock<std::mutex> wl(e.mu);
  for (;;) {
    promote_due(e);
    if (e.stopping) return;
    if (e.queue.empty()) {
      if (e.timed.empty()) {
        e.cv.wait(wl);
      } else {
        e.cv.wait_until(wl, e.timed.begin()->first.first);
      }
      continue;
    }
    auto job = std::move(e.queue.front());
    e.queue.pop_front();
    e.worker_busy = true;
    wl.unlock();
    job();
    wl.lock();
    e.worker_busy = false;
    e.cv.notify_all();
  }
}

// The caller holds e.mu.
void post_locked(Engine &e, std::function<void()> fn, int delay_ms) {
  if (!e.worker.joinable()) {
    // Once the worker exists the library stays loaded: an unload would have to join the worker
    // from the unloading call, which on Windows deadlocks on the loader lock.
    SA_DynLibPinContaining(reinterpret_cast<const void *>(&worker_loop));
    e.worker = std::thread([&e] { worker_loop(e); });
  }
  if (delay_ms > 0) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    e.timed.emplace(std::make_pair(due, ++e.timed_seq), std::move(fn));
  } else {
    e.queue.push_back(std::move(fn));
  }
  e.cv.notify_all();
}

}  // namespace

void dispatch(std::function<void()> fn) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  if (!e.async) {
    lk.unlock();
    fn();
    return;
  }
  post_locked(e, std::move(fn), 0);
}

void post(std::function<void()> fn, int delay_ms) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  post_locked(e, std::move(fn), delay_ms);
}

void post_on(Obj *o, std::function<void()> fn, int delay_ms) {
  post(
      [o, fn] {
        if (!enter(o)) return;
        fn();
        leave(o);
      },
      delay_ms);
}

bool enter(Obj *o) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  if (!o || o->dead) return false;
  o->busy++;
  g_in_callback.emplace_back(std::this_thread::get_id(), o);
  return true;
}

void leave(Obj *o) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  o->busy--;
  const auto entry = std::make_pair(std::this_thread::get_id(), o);
  auto it = std::find(g_in_callback.rbegin(), g_in_callback.rend(), entry);
  if (it != g_in_callback.rend()) g_in_callback.erase(std::next(it).base());
  e.cv.notify_all();
}

int fire(Obj *o, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (!o || o->dead) return -1;
  }
  dispatch([o, fn] {
    if (!enter(o)) return;
    fn();
    leave(o);
  });
  return 0;
}

namespace {
// Caller holds e.mu through lk.
void wait_idle_locked(Engine &e, std::unique_lock<std::mutex> &lk, Obj *o) {
  int own = (int)std::count(g_in_callback.begin(), g_in_callback.end(), std::make_pair(std::this_thread::get_id(), o));
  e.cv.wait(lk, [&] { return o->busy <= own; });
}
}  // namespace

void end_object(Obj *o) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  o->dead = true;
  wait_idle_locked(e, lk, o);
}

bool end_object_once(Obj *o) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  if (o->dead) return false;
  o->dead = true;
  wait_idle_locked(e, lk, o);
  return true;
}

webrtc_session *new_session(webrtc_signal_event_cb cb, void *user) {
  std::lock_guard<std::mutex> lk(E().mu);
  webrtc_session *s = make<webrtc_session>(TE_SESSION);
  s->cb = cb;
  s->user = user;
  return s;
}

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

}  // namespace te
