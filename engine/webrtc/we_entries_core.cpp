// Entry points of the engine itself: start and stop, clock, locks, factory and log.
#include <time.h>

#include <atomic>
#include <mutex>

#include "engine/webrtc/we_entries.h"
#include "engine/webrtc/we_identity.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_peer.h"
#include "engine/webrtc/we_signal_client.h"
#include "engine/webrtc/we_udp_batch.h"

struct webrtc_mutex {
  std::mutex lock;  // the caller's lock; the engine takes none of its own under it
};

struct webrtc_pc_factory {
  int unused;
};

namespace {

// Init and uninit against each other. Never taken on the loop thread, and nothing that runs
// there waits for it: uninit holds it while it waits for the loop.
std::mutex g_lifecycle_lock;
// Read without a lock by every entry, also from callbacks on the loop while uninit waits.
std::atomic<bool> g_running{false};

}  // namespace

bool engine_running(void) { return g_running.load(); }

int engine_call(const char *entry, int fallback, const std::function<int()> &fn) {
  int result = fallback;
  // On the loop the running flag decides (a callback during uninit is refused at once); from
  // another thread loop_call does, and a refusal during uninit returns once the engine stopped.
  if ((loop_is_current() && !engine_running()) || !loop_call([&] {
        result = fn();
        udp_batch_flush_pending();
      })) {
    we_log(WEBRTC_LOG_ERROR, "%s: engine not initialised", entry);
    return fallback;
  }
  return result;
}

WEBRTC_EXPORT int webrtc_init(size_t max_send_buffer) {
  // A callback cannot restart the engine it runs on, nor wait for a stop that waits for it.
  if (loop_is_current()) return engine_running() ? 0 : -1;
  std::lock_guard<std::mutex> hold(g_lifecycle_lock);
  if (g_running) return 0;
  if (!loop_start()) return -1;
  dc_set_send_bound(max_send_buffer);
  // The certificate is made here, once, rather than in the first session's handshake.
  loop_call([] { dtls_identity(); });
  g_running = true;
  we_log(WEBRTC_LOG_INFO, "engine started (send bound %zu)", max_send_buffer);
  return 0;
}

WEBRTC_EXPORT int webrtc_set_audio_redundancy_loss_threshold(int percent) {
  // Data channels carry audio as reliable messages: there is no redundancy to tune, so a valid
  // threshold is accepted and has no effect.
  return percent < 0 ? -1 : 0;
}

WEBRTC_EXPORT int webrtc_uninit(void) {
  if (loop_is_current()) return engine_running() ? -1 : 0;  // the loop cannot stop itself
  std::lock_guard<std::mutex> hold(g_lifecycle_lock);
  if (!g_running) return 0;
  // Entries fail from here on, from callbacks at once and from other threads once the loop has
  // stopped; the work the loop had already accepted runs before the teardown below. No lock of
  // the engine's is held while the loop is waited for.
  g_running = false;
  loop_close();
  loop_call_closing([] {
    pc_teardown_all();
    signal_client_stop();  // listeners and sessions left open would outlive their loop
  });
  loop_stop();
  we_log(WEBRTC_LOG_INFO, "engine stopped");
  return 0;
}

WEBRTC_EXPORT int webrtc_c_api_version(void) { return WEBRTC_C_API_VERSION; }

WEBRTC_EXPORT uint64_t webrtc_time_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

WEBRTC_EXPORT webrtc_mutex *webrtc_create_mutex(void) { return new (std::nothrow) webrtc_mutex(); }
WEBRTC_EXPORT void webrtc_destroy_mutex(webrtc_mutex *m) { delete m; }
WEBRTC_EXPORT void webrtc_mutex_lock(webrtc_mutex *m) {
  if (m) m->lock.lock();
}
WEBRTC_EXPORT void webrtc_mutex_unlock(webrtc_mutex *m) {
  if (m) m->lock.unlock();
}

WEBRTC_EXPORT webrtc_pc_factory *webrtc_create_pc_factory(void) {
  if (!engine_running()) {
    we_log(WEBRTC_LOG_ERROR, "webrtc_create_pc_factory: engine not initialised");
    return nullptr;
  }
  return new (std::nothrow) webrtc_pc_factory();
}

WEBRTC_EXPORT void webrtc_destroy_pc_factory(webrtc_pc_factory *factory) { delete factory; }

WEBRTC_EXPORT int webrtc_set_log_callback(webrtc_log_handler handler, int severity) {
  return we_log_set_handler(handler, severity);
}

WEBRTC_EXPORT int webrtc_remove_log_callback(void) { return we_log_set_handler(nullptr, 0); }

WEBRTC_EXPORT int webrtc_signal_set_callback_type(int type) {
  // Callbacks always run on the engine's own thread.
  return type == 0 ? 0 : -1;
}
