#include "engine/webrtc/we_signal_client.h"

#include <mutex>
#include <set>
#include <string>

#include "engine/webrtc/we_signal_listener.h"
#include "engine/webrtc/we_signal_session.h"
#include "engine/webrtc/we_signal_socket.h"

// Every listener and session of the client runs on the engine's one loop thread, whichever
// handle a caller passes: a created handle names the work for the caller's bookkeeping only.
struct webrtc_rtc_thread {
  std::string name;
};

namespace {

uint64_t g_next_request_id = 0;  // loop thread only

webrtc_rtc_thread g_internal_thread{"engine loop"};
std::mutex g_threads_lock;  // leaf: g_threads
std::set<webrtc_rtc_thread *> g_threads;

}  // namespace

bool signal_client_start(void) { return signal_socket_module_start(); }

void signal_client_stop(void) {
  listener_drop_all();
  session_drop_all();
  signal_socket_module_stop();
}

uint64_t signal_next_request_id(void) { return ++g_next_request_id; }

webrtc_rtc_thread *signal_internal_thread(void) { return &g_internal_thread; }

webrtc_rtc_thread *signal_thread_create(const char *name) {
  auto *thread = new (std::nothrow) webrtc_rtc_thread();
  if (!thread) return nullptr;
  thread->name = name ? name : "";
  std::lock_guard<std::mutex> hold(g_threads_lock);
  g_threads.insert(thread);
  return thread;
}

bool signal_thread_destroy(webrtc_rtc_thread *thread) {
  {
    std::lock_guard<std::mutex> hold(g_threads_lock);
    if (!g_threads.erase(thread)) return false;
  }
  delete thread;
  return true;
}

bool signal_thread_is_usable(const webrtc_rtc_thread *thread) {
  if (!thread || thread == &g_internal_thread) return true;
  std::lock_guard<std::mutex> hold(g_threads_lock);
  return g_threads.count(const_cast<webrtc_rtc_thread *>(thread)) != 0;
}
