// Entry points of the signalling client, which this engine does not have yet: each fails
// clearly (its failure result and an error log line) rather than pretending. The engine's
// internal thread handle exists, as listen and call take it.
#include "engine/webrtc/we_entries.h"
#include "engine/webrtc/we_log.h"

struct webrtc_rtc_thread {
  int unused;
};

namespace {

webrtc_rtc_thread g_internal_thread;

template <typename T>
T unbuilt(const char *entry, T result) {
  engine_log_unbuilt(entry);
  return result;
}

}  // namespace

// The transport starts the signalling client with the engine; sessions over WHIP need none,
// so starting succeeds and the listen and call entries below report what is missing.
WEBRTC_EXPORT int webrtc_signal_init(int flags) {
  if (flags != 0) return -1;
  we_log(WEBRTC_LOG_INFO, "signalling client not available in this engine: listen and call will fail");
  return 0;
}

WEBRTC_EXPORT int webrtc_signal_uninit(void) { return 0; }

WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen(const char *, const char *, const char *, uint16_t,
                                                  webrtc_signal_event_cb, void *, void *, webrtc_rtc_thread *) {
  return unbuilt<webrtc_signal *>("webrtc_signal_listen", nullptr);
}

WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_token_invalid_callback(
    const char *, const char *, const char *, uint16_t, webrtc_signal_event_cb, void *, webrtc_token_invalid_cb,
    void *, void *, webrtc_rtc_thread *) {
  return unbuilt<webrtc_signal *>("webrtc_signal_listen_with_token_invalid_callback", nullptr);
}

WEBRTC_EXPORT int webrtc_signal_refresh_access_token(webrtc_signal *, const char *) {
  return unbuilt("webrtc_signal_refresh_access_token", -1);
}

WEBRTC_EXPORT webrtc_session *webrtc_signal_call(const char *, const char *, const char *, const char *,
                                                 const char *, webrtc_signal_event_cb, void *, uint32_t, uint16_t,
                                                 int, webrtc_rtc_thread *) {
  return unbuilt<webrtc_session *>("webrtc_signal_call", nullptr);
}

WEBRTC_EXPORT int webrtc_signal_send_answer(webrtc_session *, const char *) {
  return unbuilt("webrtc_signal_send_answer", -1);
}

WEBRTC_EXPORT int webrtc_signal_send_candidates(webrtc_session *, const char *const *, int) {
  return unbuilt("webrtc_signal_send_candidates", -1);
}

WEBRTC_EXPORT int webrtc_signal_close(webrtc_signal *) { return unbuilt("webrtc_signal_close", -1); }

WEBRTC_EXPORT int webrtc_signal_close_ex(webrtc_signal *, webrtc_finish_cb, void *) {
  return unbuilt("webrtc_signal_close_ex", -1);
}

WEBRTC_EXPORT int webrtc_session_close(webrtc_session *, webrtc_finish_cb, void *) {
  return unbuilt("webrtc_session_close", -1);
}

WEBRTC_EXPORT int webrtc_session_set_timeout(webrtc_session *, uint32_t) {
  return unbuilt("webrtc_session_set_timeout", -1);
}

WEBRTC_EXPORT int webrtc_session_set_callback(webrtc_session *, webrtc_signal_event_cb, void *) {
  return unbuilt("webrtc_session_set_callback", -1);
}

WEBRTC_EXPORT const char *webrtc_session_get_callid(webrtc_session *) {
  return unbuilt<const char *>("webrtc_session_get_callid", nullptr);
}

WEBRTC_EXPORT int webrtc_session_report_p2p_link_success(webrtc_session *) {
  return unbuilt("webrtc_session_report_p2p_link_success", -1);
}

WEBRTC_EXPORT int webrtc_session_report_data_channel_created(webrtc_session *, const char *) {
  return unbuilt("webrtc_session_report_data_channel_created", -1);
}

WEBRTC_EXPORT int webrtc_signal_set_device_type(webrtc_signal *, uint16_t) {
  return unbuilt("webrtc_signal_set_device_type", -1);
}

WEBRTC_EXPORT webrtc_rtc_thread *webrtc_create_rtc_thread(const char *) {
  return unbuilt<webrtc_rtc_thread *>("webrtc_create_rtc_thread", nullptr);
}

WEBRTC_EXPORT void webrtc_destroy_rtc_thread(webrtc_rtc_thread *thread) {
  if (thread && thread != &g_internal_thread) engine_log_unbuilt("webrtc_destroy_rtc_thread");
}

WEBRTC_EXPORT webrtc_rtc_thread *webrtc_get_internal_rtc_thread(void) {
  return engine_running() ? &g_internal_thread : nullptr;
}

WEBRTC_EXPORT int webrtc_lurtc_signal_events_list(const webrtc_signal_events *, webrtc_signal_events_cb, void *) {
  return unbuilt("webrtc_lurtc_signal_events_list", -1);
}

WEBRTC_EXPORT int webrtc_generate_enhanced_appid(const char *, char *, int) {
  return unbuilt("webrtc_generate_enhanced_appid", -1);
}
