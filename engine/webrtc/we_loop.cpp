#include "engine/webrtc/we_loop.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

GMainContext *g_context = nullptr;
GMainLoop *g_loop = nullptr;
std::thread g_thread;
std::thread::id g_thread_id;

struct PendingCall {
  const std::function<void()> *fn;
  std::mutex lock;  // leaf: done
  std::condition_variable finished;
  bool done = false;
};

// Calls from other threads wait here; the hand-over goes through this lock rather than through
// GLib's own, so that every tool sees the order of the two threads.
std::mutex g_calls_lock;  // leaf: g_calls
std::deque<PendingCall *> g_calls;

gboolean run_pending_calls(gpointer) {
  for (;;) {
    PendingCall *call;
    {
      std::lock_guard<std::mutex> hold(g_calls_lock);
      if (g_calls.empty()) return G_SOURCE_REMOVE;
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
  g_context = g_main_context_new();
  g_loop = g_main_loop_new(g_context, FALSE);
  std::mutex started_lock;  // leaf: started
  std::condition_variable started_cv;
  bool started = false;
  g_thread = std::thread([&] {
    g_main_context_push_thread_default(g_context);
    {
      std::lock_guard<std::mutex> hold(started_lock);
      g_thread_id = std::this_thread::get_id();
      started = true;
      started_cv.notify_all();
    }
    g_main_loop_run(g_loop);
    // Sources still attached (late idles of closed objects) run once more, then go.
    while (g_main_context_iteration(g_context, FALSE)) {
    }
    g_main_context_pop_thread_default(g_context);
  });
  std::unique_lock<std::mutex> hold(started_lock);
  started_cv.wait(hold, [&] { return started; });
  return true;
}

void loop_stop(void) {
  if (!g_loop) return;
  g_main_loop_quit(g_loop);
  g_thread.join();
  g_thread_id = std::thread::id();
  g_main_loop_unref(g_loop);
  g_main_context_unref(g_context);
  g_loop = nullptr;
  g_context = nullptr;
}

GMainContext *loop_context(void) { return g_context; }

bool loop_is_current(void) { return g_loop && std::this_thread::get_id() == g_thread_id; }

bool loop_call(const std::function<void()> &fn) {
  if (!g_loop) return false;
  if (loop_is_current()) {
    fn();
    return true;
  }
  PendingCall call;
  call.fn = &fn;
  {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls.push_back(&call);
  }
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  attach(source, run_pending_calls, nullptr, nullptr);
  std::unique_lock<std::mutex> hold(call.lock);
  call.finished.wait(hold, [&] { return call.done; });
  return true;
}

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
