// Process-wide transport state: engine start and teardown, the transport log with its engine
// bridge and stat lines, and library-wide settings.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

votrp_context g_ctx;
webrtc_mutex *g_listener_lock;
votrp_listener *g_live_listeners;

namespace {

// Read without a lock by every logging thread; a change races only with which sink or level a
// concurrent line sees.
std::atomic<int> g_log_level{0};
std::atomic<int> g_stat_log_enabled{0};
std::atomic<votrp_log_sink> g_log_callback{nullptr};
int g_audio_redundancy_loss_threshold_percent = 10;

void write_line(const char *format, va_list args) {
  votrp_log_sink sink = g_log_callback.load(std::memory_order_relaxed);
  if (sink) {
    sink(format, args);
  } else {
    vfprintf(stderr, format, args);
  }
}

int clamp_percent(int percent) { return percent < 0 ? 0 : (percent > 100 ? 100 : percent); }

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
  int level = g_log_level.load(std::memory_order_relaxed);
  if (level <= 2) {
    if (VE.webrtc_remove_log_callback) VE.webrtc_remove_log_callback();
    return;
  }
  int severity = level == 3 ? 3 : level == 4 ? 2 : level <= 6 ? 1 : 0;
  if (!VE.webrtc_set_log_callback) return;
  VE.webrtc_set_log_callback(engine_log_handler, severity);
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Updated WebRTC log severity to %d\n", severity);
}

void apply_audio_threshold() {
  int value = clamp_percent(g_audio_redundancy_loss_threshold_percent);
  if (VE.webrtc_set_audio_redundancy_loss_threshold &&
      VE.webrtc_set_audio_redundancy_loss_threshold(value) >= 0) {
    g_audio_redundancy_loss_threshold_percent = value;
  } else if (g_audio_redundancy_loss_threshold_percent != 10) {
    votrp_log(VOTRP_LOG_ERROR,
              "VOTRP: WebRTC library does not support the audio redundancy threshold\n");
  }
}

void teardown() {
  if (!g_ctx.initialized) return;
  if (g_ctx.factory) VE.webrtc_destroy_pc_factory(g_ctx.factory);
  g_ctx.factory = nullptr;
  if (VE.webrtc_remove_log_callback) {
    VE.webrtc_remove_log_callback();
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: WebRTC log capture disabled\n");
  }
  VE.webrtc_signal_uninit();
  VE.webrtc_uninit();
  if (g_listener_lock) {
    // Listeners still open are forgotten, not closed: their owner closes them before teardown.
    VE.webrtc_mutex_lock(g_listener_lock);
    g_live_listeners = nullptr;
    VE.webrtc_mutex_unlock(g_listener_lock);
    VE.webrtc_destroy_mutex(g_listener_lock);
    g_listener_lock = nullptr;
  }
  g_ctx.initialized = 0;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Uninitialized\n");
}

}  // namespace

void votrp_copy_text(char *dst, size_t cap, const char *src) {
  if (cap == 0) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

char *votrp_strdup(const char *s) { return s ? My_strdup(s) : nullptr; }

const char *votrp_or(const char *s, const char *fallback) { return s ? s : fallback; }

void votrp_log(int level, const char *format, ...) {
  int current = g_log_level.load(std::memory_order_relaxed);
  if (current <= 0 || level > current) return;
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void votrp_stat_log(const char *format, ...) {
  if (g_stat_log_enabled.load(std::memory_order_relaxed) != 1) return;
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void votrp_set_log_callback(votrp_log_sink fn) { g_log_callback.store(fn); }

void votrp_set_log_level(int value) {
  g_stat_log_enabled.store((value >> 8) & 1);
  int level = value & 0xFF;
  g_log_level.store(level > 7 ? 7 : level);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Set log level to %d stat=%d\n", g_log_level.load(),
            g_stat_log_enabled.load());
  if (g_ctx.initialized && votrp_loader_is_loaded()) apply_engine_log_level();
}

const char *votrp_get_version(void) { return "tag.v1.5.30"; }

int votrp_is_initialized(void) { return g_ctx.initialized; }

int votrp_set_audio_redundancy_loss_threshold(int percent) {
  int value = clamp_percent(percent);
  if (votrp_loader_is_loaded()) {
    if (!VE.webrtc_set_audio_redundancy_loss_threshold) return -1;
    int rc = VE.webrtc_set_audio_redundancy_loss_threshold(value);
    if (rc < 0) return rc;
  }
  g_audio_redundancy_loss_threshold_percent = value;
  return value;
}

void votrp_init(size_t buffer_size) {
  if (g_ctx.initialized) return;
  if (votrp_loader_init(nullptr) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to load WebRTC library: %s\n",
              votrp_loader_get_error());
    return;
  }
  apply_audio_threshold();
  if (VE.webrtc_init(buffer_size) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to initialize WebRTC\n");
    return;
  }
  if (VE.webrtc_signal_init(0) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to initialize signal\n");
    VE.webrtc_uninit();
    return;
  }
  VE.webrtc_signal_set_callback_type(0);
  g_ctx.factory = VE.webrtc_create_pc_factory();
  if (!g_ctx.factory) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create PeerConnectionFactory\n");
    VE.webrtc_signal_uninit();
    VE.webrtc_uninit();
    return;
  }
  g_listener_lock = VE.webrtc_create_mutex();
  if (!g_listener_lock) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create listener lifecycle mutex\n");
    VE.webrtc_destroy_pc_factory(g_ctx.factory);
    g_ctx.factory = nullptr;
    VE.webrtc_signal_uninit();
    VE.webrtc_uninit();
    votrp_loader_cleanup();
    return;
  }
  g_live_listeners = nullptr;
  g_ctx.buffer_size = buffer_size;
  g_ctx.initialized = 1;
  apply_engine_log_level();
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Initialized successfully (buffer size: %zu)\n", buffer_size);
}

void votrp_uninit(void) { teardown(); }

int votrp_uninit_sync(void) {
  teardown();
  return 0;
}
