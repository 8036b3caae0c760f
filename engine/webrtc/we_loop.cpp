#include "engine/webrtc/we_loop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net_udp.h"

namespace {

// ---- Marshalled calls ----
// Calls from other threads wait here; the hand-over goes through this lock and the wake-up
// handle the loop waits on.
struct PendingCall {
  const std::function<void()> *fn;
  std::mutex lock;  // leaf: done
  std::condition_variable finished;
  bool done = false;
};

std::mutex g_calls_lock;  // leaf: g_calls, g_accepting, g_stopping
std::deque<PendingCall *> g_calls;
bool g_accepting = false;  // loop_call queues work
bool g_stopping = false;   // closed, the thread not yet ended
std::condition_variable g_stopped;
// Written by the starting and stopping thread only: the loop thread and the calls it accepted
// see it through the thread's start and g_calls_lock. Signalled when a call is queued.
NetWakeup *g_wakeup = nullptr;
std::thread g_thread;
thread_local bool t_on_loop = false;

// Runs the calls queued so far; true when there were any.
bool run_pending_calls(void) {
  bool ran = false;
  for (;;) {
    PendingCall *call;
    {
      std::lock_guard<std::mutex> hold(g_calls_lock);
      if (g_calls.empty()) return ran;
      call = g_calls.front();
      g_calls.pop_front();
    }
    ran = true;
    (*call->fn)();
    std::lock_guard<std::mutex> hold(call->lock);
    call->done = true;
    call->finished.notify_all();
  }
}

// ---- Sources: timers, idle and urgent callbacks, socket watches (loop thread only) ----
enum class Kind { kTimer, kIdle, kUrgent, kWatch };

struct Source {
  Kind kind;
  std::function<bool()> timer_fn;
  std::function<void()> once_fn;
  std::function<void(int)> watch_fn;
  int64_t period_us = 0;
  int64_t due_us = 0;
  SA_socket sock = SA_INVALID_SOCKET;
  int flags = 0;
};

// A callback runs holding its own reference, so that removing its source from inside it does not
// destroy the function while it runs.
std::unordered_map<uint32_t, std::shared_ptr<Source>> g_sources;
std::set<std::pair<int64_t, uint32_t>> g_timers;  // (due, id), earliest first
std::vector<uint32_t> g_idles, g_urgents;         // in the order added; removed ones are skipped
std::vector<uint32_t> g_watches;                  // in the order added
uint32_t g_next_id = 1;
bool g_quit = false;

uint32_t add_source(std::shared_ptr<Source> source) {
  if (!loop_is_current()) return 0;
  uint32_t id = g_next_id++;
  if (g_next_id == 0) g_next_id = 1;
  g_sources.emplace(id, std::move(source));
  return id;
}

std::shared_ptr<Source> find_source(uint32_t id) {
  auto it = g_sources.find(id);
  return it == g_sources.end() ? nullptr : it->second;
}

// Runs the one-shot callbacks queued in *queue before this call; true when any ran.
bool run_once_sources(std::vector<uint32_t> *queue) {
  if (queue->empty()) return false;
  std::vector<uint32_t> ids;
  ids.swap(*queue);
  bool ran = false;
  for (uint32_t id : ids) {
    std::shared_ptr<Source> source = find_source(id);
    if (!source) continue;
    g_sources.erase(id);
    ran = true;
    source->once_fn();
  }
  return ran;
}

// Runs the timers due by now; true when any ran.
bool run_due_timers(void) {
  const int64_t now = loop_now_us();
  std::vector<uint32_t> due;
  while (!g_timers.empty() && g_timers.begin()->first <= now) {
    due.push_back(g_timers.begin()->second);
    g_timers.erase(g_timers.begin());
  }
  for (uint32_t id : due) {
    std::shared_ptr<Source> source = find_source(id);
    if (!source) continue;
    bool again = source->timer_fn();
    if (find_source(id) != source) continue;  // removed by its own callback
    if (!again) {
      g_sources.erase(id);
      continue;
    }
    source->due_us = now + source->period_us;
    g_timers.emplace(source->due_us, id);
  }
  return !due.empty();
}

// How long the loop may wait for its own sources: -1 without limit.
int own_timeout_ms(void) {
  if (!g_urgents.empty() || !g_idles.empty()) return 0;
  if (g_timers.empty()) return -1;
  int64_t left = g_timers.begin()->first - loop_now_us();
  if (left <= 0) return 0;
  int64_t ms = (left + 999) / 1000;  // rounded up: waking early would only spin
  return ms > 1000000 ? 1000000 : (int)ms;
}

// One iteration; wait: whether it may wait for something to happen. true when anything ran.
bool iterate(bool wait) {
  static std::vector<NetPollEntry> entries;
  static std::vector<std::pair<uint32_t, int>> ready_watches;
  static std::vector<uint32_t> polled;  // the watches in entries, in order
  entries.clear();
  polled.clear();
  entries.push_back(NetPollEntry{net_wakeup_socket(g_wakeup), SA_POLL_READ, 0});
  const size_t first_watch = entries.size();
  for (uint32_t id : g_watches) {
    const Source &w = *find_source(id);
    if (w.flags == 0) continue;
    entries.push_back(NetPollEntry{w.sock, w.flags, 0});
    polled.push_back(id);
  }
  int rc = net_poll(entries.data(), entries.size(), wait ? own_timeout_ms() : 0);
  if (rc < 0) {
    // An interrupted wait: nothing is ready, the iteration goes on with the timers and the calls.
    for (NetPollEntry &e : entries) e.ready = 0;
  }

  bool ran = false;
  if (entries[0].ready) net_wakeup_drain(g_wakeup);
  // The calls are drained whether or not the wake-up showed: one queued while the loop was
  // between its last drain and this wait has its signal consumed already.
  ran |= run_pending_calls();
  ran |= run_once_sources(&g_urgents);

  bool normal = false;
  ready_watches.clear();
  for (size_t i = 0; i < polled.size(); i++) {
    if (entries[first_watch + i].ready) ready_watches.emplace_back(polled[i], entries[first_watch + i].ready);
  }
  for (const auto &rw : ready_watches) {
    std::shared_ptr<Source> w = find_source(rw.first);
    if (!w) continue;
    int ready = rw.second & (w->flags | SA_POLL_EXCEPT);
    if (!ready || w->flags == 0) continue;
    normal = true;
    w->watch_fn(ready);
  }
  normal |= run_due_timers();
  ran |= normal;
  ran |= run_once_sources(&g_urgents);
  if (!normal) ran |= run_once_sources(&g_idles);
  return ran;
}

void run_loop(void) {
  while (!g_quit) iterate(true);
  // Sources still attached (late idles of closed objects) run once more, then go.
  while (iterate(false)) {
  }
  g_sources.clear();
  g_timers.clear();
  g_idles.clear();
  g_urgents.clear();
  g_watches.clear();
  g_quit = false;
}

}  // namespace

bool loop_start(void) {
  if (g_thread.joinable()) return true;
  g_wakeup = net_wakeup_create();
  if (!g_wakeup) return false;
  std::mutex started_lock;  // leaf: started
  std::condition_variable started_cv;
  bool started = false;
  g_thread = std::thread([&] {
    t_on_loop = true;
    {
      std::lock_guard<std::mutex> hold(started_lock);
      started = true;
      started_cv.notify_all();
    }
    run_loop();
  });
  {
    std::unique_lock<std::mutex> hold(started_lock);
    started_cv.wait(hold, [&] { return started; });
  }
  std::lock_guard<std::mutex> hold(g_calls_lock);
  g_accepting = true;
  return true;
}

void loop_close(void) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  if (!g_accepting) return;
  g_accepting = false;
  g_stopping = true;
}

void loop_stop(void) {
  if (!g_thread.joinable()) return;
  loop_close();
  loop_call_closing([] { g_quit = true; });
  g_thread.join();
  {
    // From here on every call is refused without touching the wake-up.
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_stopping = false;
    g_stopped.notify_all();
  }
  net_wakeup_destroy(g_wakeup);
  g_wakeup = nullptr;
}

bool loop_is_current(void) { return t_on_loop; }

int64_t loop_now_us(void) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Queues fn and waits for it to run. The wake-up is signalled under g_calls_lock, so it exists:
// the stopping thread destroys it only after closing, which takes that lock.
bool queue_and_wait(const std::function<void()> &fn, bool closing) {
  if (loop_is_current()) {
    fn();
    return true;
  }
  PendingCall call;
  call.fn = &fn;
  {
    std::unique_lock<std::mutex> hold(g_calls_lock);
    if (!(closing ? g_stopping : g_accepting)) {
      // Refused while the loop stops: return once it has, so that no callback of an object the
      // caller meant to end still runs after this call.
      if (!closing) g_stopped.wait(hold, [] { return !g_stopping; });
      return false;
    }
    g_calls.push_back(&call);
    net_wakeup_signal(g_wakeup);
  }
  std::unique_lock<std::mutex> hold(call.lock);
  call.finished.wait(hold, [&] { return call.done; });
  return true;
}

}  // namespace

bool loop_call(const std::function<void()> &fn) { return queue_and_wait(fn, false); }

bool loop_call_closing(const std::function<void()> &fn) { return queue_and_wait(fn, true); }

uint32_t loop_add_timer(uint32_t period_ms, std::function<bool()> fn) {
  auto source = std::make_shared<Source>();
  source->kind = Kind::kTimer;
  source->timer_fn = std::move(fn);
  source->period_us = (int64_t)period_ms * 1000;
  source->due_us = loop_now_us() + source->period_us;
  uint32_t id = add_source(source);
  if (id) g_timers.emplace(source->due_us, id);
  return id;
}

uint32_t loop_add_idle(std::function<void()> fn) {
  auto source = std::make_shared<Source>();
  source->kind = Kind::kIdle;
  source->once_fn = std::move(fn);
  uint32_t id = add_source(source);
  if (id) g_idles.push_back(id);
  return id;
}

uint32_t loop_add_urgent(std::function<void()> fn) {
  auto source = std::make_shared<Source>();
  source->kind = Kind::kUrgent;
  source->once_fn = std::move(fn);
  uint32_t id = add_source(source);
  if (id) g_urgents.push_back(id);
  return id;
}

uint32_t loop_watch(SA_socket sock, int flags, std::function<void(int ready)> fn) {
  if (sock == SA_INVALID_SOCKET) return 0;
  auto source = std::make_shared<Source>();
  source->kind = Kind::kWatch;
  source->watch_fn = std::move(fn);
  source->sock = sock;
  source->flags = flags & (SA_POLL_READ | SA_POLL_WRITE);
  uint32_t id = add_source(source);
  if (id) g_watches.push_back(id);
  return id;
}

void loop_watch_set(uint32_t watch_id, int flags) {
  std::shared_ptr<Source> source = find_source(watch_id);
  if (source && source->kind == Kind::kWatch) source->flags = flags & (SA_POLL_READ | SA_POLL_WRITE);
}

void loop_remove(uint32_t source_id) {
  if (!source_id || !loop_is_current()) return;
  std::shared_ptr<Source> source = find_source(source_id);
  if (!source) return;
  g_sources.erase(source_id);
  if (source->kind == Kind::kTimer) g_timers.erase(std::make_pair(source->due_us, source_id));
  if (source->kind == Kind::kWatch) {
    for (auto it = g_watches.begin(); it != g_watches.end(); ++it) {
      if (*it == source_id) {
        g_watches.erase(it);
        break;
      }
    }
  }
}
