// Process-wide transport state: engine start and teardown, the bridge from the engine's log to
// the transport log, and library-wide settings.
#include <string.h>

#include <atomic>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

// Starts and stops the engine for the whole process and holds the settings that outlive a single
// connection. votrp_init brings up library, engine, signalling, factory and listener lock in that
// order and marks the context initialized last; teardown acts only on a context so marked. Log
// level and audio threshold may be set before the engine is loaded: they are stored, then applied
// during votrp_init. The count of incoming connections stands apart from all this and works
// whether or not the engine is up.
votrp_context g_ctx;
webrtc_mutex *g_listener_lock;
votrp_listener *g_live_listeners;

namespace {

constexpr int kDefaultAudioThresholdPercent = 10;
int g_audio_redundancy_loss_threshold_percent = kDefaultAudioThresholdPercent;

// Incoming connections alive in the process. Atomic rather than under g_listener_lock: a
// connection may end after the transport went down and its lock with it.
std::atomic<uint32_t> g_incoming_in_use{0};

int clamp_percent(int percent) { return percent < 0 ? 0 : (percent > 100 ? 100 : percent); }

// A severity outside the four known ones is still logged, at debug level with the tag UNKNOWN. The
// engine's text is passed as an argument, not as the format, so percent signs in it print as they
// are.
void engine_log_handler(const char *text, int severity) {
  const char *tag = "UNKNOWN";
  int level = VOTRP_LOG_DEBUG;
  switch (severity) {
    case WEBRTC_LOG_VERBOSE: tag = "VERBOSE"; level = VOTRP_LOG_DEBUG; break;
    case WEBRTC_LOG_INFO: tag = "INFO"; level = VOTRP_LOG_INFO; break;
    case WEBRTC_LOG_WARNING: tag = "WARN"; level = VOTRP_LOG_WARN; break;
    case WEBRTC_LOG_ERROR: tag = "ERROR"; level = VOTRP_LOG_ERROR; break;
    default: break;
  }
  votrp_log(level, "[WebRTC-%s] %s\n", tag, text ? text : "");
}

void apply_engine_log_level() {
  int level = votrp_log_level();
  // At these levels the callback is removed altogether, so the engine's messages do not reach the
  // bridge.
  if (level <= 2) {
    if (g_engine.webrtc_remove_log_callback) g_engine.webrtc_remove_log_callback();
    return;
  }
  int severity = level == VOTRP_LOG_ERROR  ? WEBRTC_LOG_ERROR
                 : level == VOTRP_LOG_WARN ? WEBRTC_LOG_WARNING
                 : level < VOTRP_LOG_DEBUG ? WEBRTC_LOG_INFO
                                           : WEBRTC_LOG_VERBOSE;
  if (!g_engine.webrtc_set_log_callback) return;
  g_engine.webrtc_set_log_callback(engine_log_handler, severity);
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Updated WebRTC log severity to %d\n", severity);
}

// Called between loading the library and webrtc_init. An engine that lacks or refuses the setting
// is an error only if a value other than the default was asked for: 10 passes silently, 25 is
// logged.
void apply_audio_threshold() {
  int value = clamp_percent(g_audio_redundancy_loss_threshold_percent);
  if (g_engine.webrtc_set_audio_redundancy_loss_threshold &&
      g_engine.webrtc_set_audio_redundancy_loss_threshold(value) >= 0) {
    g_audio_redundancy_loss_threshold_percent = value;
  } else if (g_audio_redundancy_loss_threshold_percent != kDefaultAudioThresholdPercent) {
    votrp_log(VOTRP_LOG_ERROR,
              "VOTRP: WebRTC library does not support the audio redundancy threshold\n");
  }
}

void teardown() {
  // Makes a repeated teardown, or one after a failed votrp_init, do nothing.
  if (!g_ctx.initialized) return;
  // The factory belongs to the running engine, so it goes before signalling and the engine are
  // shut down.
  if (g_ctx.factory) g_engine.webrtc_destroy_pc_factory(g_ctx.factory);
  g_ctx.factory = nullptr;
  if (g_engine.webrtc_remove_log_callback) {
    g_engine.webrtc_remove_log_callback();
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: WebRTC log capture disabled\n");
  }
  g_engine.webrtc_signal_uninit();
  g_engine.webrtc_uninit();
  if (g_listener_lock) {
    // Listeners still open are forgotten, not closed: their owner closes them before teardown.
    g_engine.webrtc_mutex_lock(g_listener_lock);
    g_live_listeners = nullptr;
    g_engine.webrtc_mutex_unlock(g_listener_lock);
    g_engine.webrtc_destroy_mutex(g_listener_lock);
    g_listener_lock = nullptr;
  }
  g_ctx.initialized = 0;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Uninitialized\n");
}

}  // namespace

// Takes a slot without a lock. With limit 4 and 3 in use it tries to store 4; if another thread
// got there first, seen is reloaded as 4 and the next pass returns false. in_use receives the
// count before this take, also on refusal.
bool incoming_slot_take(uint32_t limit, uint32_t *in_use) {
  uint32_t seen = g_incoming_in_use.load();
  do {
    *in_use = seen;
    if (seen >= limit) return false;
  } while (!g_incoming_in_use.compare_exchange_weak(seen, seen + 1));
  return true;
}

// Call exactly once per slot taken. The counter is unsigned, so one return too many at zero would
// wrap it to 4294967295 and every later take would be refused.
void incoming_slot_give_back(void) { g_incoming_in_use.fetch_sub(1); }

uint32_t votrp_incoming_in_use(void) { return g_incoming_in_use.load(); }

char *votrp_strdup(const char *s) { return s ? My_strdup(s) : nullptr; }

const char *votrp_or(const char *s, const char *fallback) { return s ? s : fallback; }

// For bytes without a terminator. Length 0 gives an empty string, not null; null is left for bad
// input or failed allocation. The caller frees the copy with My_free.
char *votrp_copy_bytes_as_text(const char *bytes, int length) {
  if (!bytes || length < 0) return nullptr;
  char *copy = static_cast<char *>(My_malloc((size_t)length + 1));
  if (!copy) return nullptr;
  memcpy(copy, bytes, (size_t)length);
  copy[length] = '\0';
  return copy;
}

void votrp_set_log_level(int value) {
  // The low byte is the level, capped at debug, and bit 8 switches the statistics log: 0x103 means
  // level 3 with that log on.
  int level = value & 0xFF;
  votrp_log_store_levels(level > VOTRP_LOG_DEBUG ? VOTRP_LOG_DEBUG : level, (value >> 8) & 1);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Set log level to %d stat=%d\n", votrp_log_level(),
            votrp_stat_log_enabled());
  // Before initialization the level is only stored; votrp_init passes it to the engine at its end.
  if (g_ctx.initialized && votrp_loader_is_loaded()) apply_engine_log_level();
}

const char *votrp_get_version(void) { return "tag.v1.5.30"; }

int votrp_is_initialized(void) { return g_ctx.initialized; }

// Returns the clamped value, so 130 gives 100, or a negative number on failure. With the library
// loaded, the value is stored only after the engine accepts it, so a refusal keeps the old
// setting.
int votrp_set_audio_redundancy_loss_threshold(int percent) {
  int value = clamp_percent(percent);
  if (votrp_loader_is_loaded()) {
    if (!g_engine.webrtc_set_audio_redundancy_loss_threshold) return -1;
    int rc = g_engine.webrtc_set_audio_redundancy_loss_threshold(value);
    if (rc < 0) return rc;
  }
  g_audio_redundancy_loss_threshold_percent = value;
  return value;
}

// Failure is only logged; callers learn the outcome from votrp_is_initialized. A call while
// initialized is ignored, even with another buffer size.
void votrp_init(size_t buffer_size) {
  if (g_ctx.initialized) return;
  if (votrp_loader_init(nullptr) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to load WebRTC library: %s\n",
              votrp_loader_get_error());
    return;
  }
  apply_audio_threshold();
  if (g_engine.webrtc_init(buffer_size) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to initialize WebRTC\n");
    return;
  }
  // From this step on, each failure shuts down the layers already started, newest first.
  if (g_engine.webrtc_signal_init(0) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to initialize signal\n");
    g_engine.webrtc_uninit();
    return;
  }
  g_engine.webrtc_signal_set_callback_type(0);
  g_ctx.factory = g_engine.webrtc_create_pc_factory();
  if (!g_ctx.factory) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create PeerConnectionFactory\n");
    g_engine.webrtc_signal_uninit();
    g_engine.webrtc_uninit();
    return;
  }
  g_listener_lock = g_engine.webrtc_create_mutex();
  if (!g_listener_lock) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create listener lifecycle mutex\n");
    g_engine.webrtc_destroy_pc_factory(g_ctx.factory);
    g_ctx.factory = nullptr;
    g_engine.webrtc_signal_uninit();
    g_engine.webrtc_uninit();
    votrp_loader_cleanup();
    return;
  }
  g_live_listeners = nullptr;
  g_ctx.buffer_size = buffer_size;
  // Set only now, when factory and lock both exist, so code that sees the flag can rely on them.
  g_ctx.initialized = 1;
  apply_engine_log_level();
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Initialized successfully (buffer size: %zu)\n", buffer_size);
}

void votrp_uninit(void) { teardown(); }

// The result is 0 even when there was nothing to tear down.
int votrp_uninit_sync(void) {
  teardown();
  return 0;
}
