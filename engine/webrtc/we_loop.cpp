#include "engine/webrtc/we_loop.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Written by the starting and stopping thread only; the loop thread and the calls it accepted
// see them through the thread's start and g_calls_lock.
GMainContext *g_context = nullptr;
GMainLoop *g_loop = nullptr;
std::thread g_thread;
thread_local bool t_on_loop = false;

struct PendingCall {
  const std::function<void()> *fn;
  std::mutex lock;  // leaf: done
  std::condition_variable finished;
  bool done = false;
};

// Calls from other threads wait here; the hand-over goes through this lock and an eventfd the
// loop watches, never through GLib from another thread: GLib's own locks are invisible to the
// thread sanitizer, ours are not.
std::mutex g_calls_lock;  // leaf: g_calls, g_accepting, g_stopping
std::deque<PendingCall *> g_calls;
bool g_accepting = false;  // loop_call queues work
bool g_stopping = false;   // closed, the thread not yet ended
std::condition_variable g_stopped;
int g_wake_fd = -1;  // written when a call is queued

gboolean run_pending_calls(gint fd, GIOCondition, gpointer) {
  eventfd_t ignored;
  eventfd_read(fd, &ignored);  // non-blocking: a wake-up that raced the drain below reads 0
  for (;;) {
    PendingCall *call;
    {
      std::lock_guard<std::mutex> hold(g_calls_lock);
      if (g_calls.empty()) return G_SOURCE_CONTINUE;
      call = g_calls.front();
      g_calls.pop_front();
    }
    (*call->fn)();
    std::lock_guard<std::mutex> hold(call->lock);
    call->done = true;
    call->finished.notify_all();
  }
}

gboolean run_timer(gpointer data) {
  auto *fn = static_cast<std::function<bool()> *>(data);
  return (*fn)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void free_timer(gpointer data) { delete static_cast<std::function<bool()> *>(data); }

gboolean run_idle(gpointer data) {
  (*static_cast<std::function<void()> *>(data))();
  return G_SOURCE_REMOVE;
}

void free_idle(gpointer data) { delete static_cast<std::function<void()> *>(data); }

guint attach(GSource *source, GSourceFunc fn, gpointer data, GDestroyNotify release) {
  g_source_set_callback(source, fn, data, release);
  guint id = g_source_attach(source, g_context);
  g_source_unref(source);
  return id;
}

}  // namespace

bool loop_start(void) {
  if (g_loop) return true;
  g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g_wake_fd < 0) return false;
  g_context = g_main_context_new();
  g_loop = g_main_loop_new(g_context, FALSE);
  GSource *calls = g_unix_fd_source_new(g_wake_fd, G_IO_IN);
  g_source_set_priority(calls, G_PRIORITY_HIGH);
  attach(calls, G_SOURCE_FUNC(run_pending_calls), nullptr, nullptr);
  std::mutex started_lock;  // leaf: started
  std::condition_variable started_cv;
  bool started = false;
  g_thread = std::thread([&] {
    t_on_loop = true;
    g_main_context_push_thread_default(g_context);
    {
      std::lock_guard<std::mutex> hold(started_lock);
      started = true;
      started_cv.notify_all();
    }
    g_main_loop_run(g_loop);
    // Sources still attached (late idles of closed objects) run once more, then go.
    while (g_main_context_iteration(g_context, FALSE)) {
    }
    g_main_context_pop_thread_default(g_context);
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
  if (!g_loop) return;
  loop_close();
  loop_call_closing([] { g_main_loop_quit(g_loop); });
  g_thread.join();
  g_main_loop_unref(g_loop);
  g_main_context_unref(g_context);
  g_loop = nullptr;
  g_context = nullptr;
  close(g_wake_fd);
  g_wake_fd = -1;
  std::lock_guard<std::mutex> hold(g_calls_lock);
  g_stopping = false;
  g_stopped.notify_all();
}

GMainContext *loop_context(void) { return g_context; }

bool loop_is_current(void) { return t_on_loop; }

namespace {

// Queues fn and waits for it to run. The eventfd is written under g_calls_lock, so it is open:
// the stopping thread closes it only after closing, which takes that lock.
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
    eventfd_write(g_wake_fd, 1);
  }
  std::unique_lock<std::mutex> hold(call.lock);
  call.finished.wait(hold, [&] { return call.done; });
  return true;
}

}  // namespace

bool loop_call(const std::function<void()> &fn) { return queue_and_wait(fn, false); }

bool loop_call_closing(const std::function<void()> &fn) { return queue_and_wait(fn, true); }

guint loop_add_timer(guint period_ms, std::function<bool()> fn) {
  if (!g_context) return 0;
  return attach(g_timeout_source_new(period_ms), run_timer, new std::function<bool()>(std::move(fn)),
                free_timer);
}

guint loop_add_idle(std::function<void()> fn) {
  if (!g_context) return 0;
  return attach(g_idle_source_new(), run_idle, new std::function<void()>(std::move(fn)), free_idle);
}

guint loop_add_urgent(std::function<void()> fn) {
  if (!g_context) return 0;
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  return attach(source, run_idle, new std::function<void()>(std::move(fn)), free_idle);
}

void loop_remove(guint source_id) {
  if (!source_id || !g_context) return;
  GSource *source = g_main_context_find_source_by_id(g_context, source_id);
  if (source) g_source_destroy(source);
}
