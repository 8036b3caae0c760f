// Entry points of the signalling client: each validates its arguments, runs its work on the
// engine's loop thread (where every listener, session and socket lives) and returns the result.
// Callbacks run on the loop as well, so a close made from another thread waits for a running
// callback, and one made from inside a callback frees the object only after it has returned.
#include <string.h>

#include <chrono>

#include "engine/webrtc/we_entries.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_signal_call.h"
#include "engine/webrtc/we_signal_client.h"
#include "engine/webrtc/we_signal_listener.h"
#include "engine/webrtc/we_signal_session.h"

namespace {

// A refresh waits this long for the service's reply; the new token is kept either way and the
// next registration carries it.
constexpr int kRefreshReplyLimitMs = 10000;

// Runs fn on the loop and returns its result; fallback when the engine is not running.
template <typename T>
T on_loop(const char *entry, T fallback, const std::function<T()> &fn) {
  // The value travels back through this captured variable, and the int result of engine_call is
  // dropped. If engine_call does not run the lambda, fallback is still in place, so the caller
  // sees NULL and not an unset pointer.
  T result = fallback;
  engine_call(entry, -1, [&] {
    result = fn();
    return 0;
  });
  return result;
}

// The four listen entries differ only in what they pass.
webrtc_signal *listen(const char *entry, const char *config, const char *token, const char *device_id,
                      uint16_t device_type, uint32_t capabilities, webrtc_signal_event_cb event_cb, void *event_user,
                      webrtc_token_invalid_cb token_invalid_cb, void *token_invalid_user, void *owner,
                      webrtc_rtc_thread *thread) {
  ListenerParams p;
  p.url = config;
  p.token = token;
  p.device_id = device_id;
  p.device_type = device_type;
  p.capabilities = capabilities;
  p.event_cb = event_cb;
  p.event_user = event_user;
  p.token_invalid_cb = token_invalid_cb;
  p.token_invalid_user = token_invalid_user;
  p.owner = owner;
  // Tested on the caller's thread, before any work reaches the loop. The handle is checked but not
  // put into p, so listener_start does not learn which thread was named.
  if (!signal_thread_is_usable(thread)) {
    we_log(WEBRTC_LOG_ERROR, "%s: unknown rtc thread", entry);
    return nullptr;
  }
  // signal_client_start runs ahead of each listener, so a caller that skipped webrtc_signal_init
  // still gets a started client. p is captured by reference and lives until on_loop has returned.
  webrtc_signal *l = on_loop<webrtc_signal *>(entry, nullptr, [&]() -> webrtc_signal * {
    return signal_client_start() ? listener_start(p) : nullptr;
  });
  // NULL stands for three cases here: the engine is not running, the client did not start, or
  // listener_start refused the parameters. The return value does not tell them apart.
  if (!l) we_log(WEBRTC_LOG_ERROR, "%s: listening could not start (address, token or device id not usable)", entry);
  return l;
}

// The three call entries differ only in what they pass.
webrtc_session *call(const char *entry, const char *config, const char *token, const char *appid,
                     const char *remote_device_id, const char *sdp, uint16_t device_type, uint32_t capabilities,
                     webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms, uint16_t link_param,
                     int debug_on, webrtc_rtc_thread *thread) {
  CallParams p;
  p.url = config;
  p.token = token;
  p.app_id = appid;
  p.device_id = remote_device_id;
  p.sdp = sdp;
  p.device_type = device_type;
  p.capabilities = capabilities;
  p.event_cb = event_cb;
  p.user = user;
  p.timeout_ms = timeout_ms;
  p.link_param = link_param;
  // Any non-zero value switches it on, so 2 and -1 count the same as 1.
  p.debug = debug_on != 0;
  if (!signal_thread_is_usable(thread)) {
    we_log(WEBRTC_LOG_ERROR, "%s: unknown rtc thread", entry);
    return nullptr;
  }
  webrtc_session *s = on_loop<webrtc_session *>(entry, nullptr, [&]() -> webrtc_session * {
    return signal_client_start() ? call_start(p) : nullptr;
  });
  if (!s) we_log(WEBRTC_LOG_ERROR, "%s: the call could not start (address, ids or offer not usable)", entry);
  return s;
}

// Blocks the calling thread until the reply has set done or the limit has passed. The predicate is
// tested before the first sleep, so a reply that came before this wait is not missed, and a
// spurious wake-up goes back to sleep. It must not run on the loop thread, which has to stay free
// for the reply.
int wait_for_refresh(RefreshWait *wait) {
  std::unique_lock<std::mutex> hold(wait->lock);
  if (!wait->changed.wait_for(hold, std::chrono::milliseconds(kRefreshReplyLimitMs), [&] { return wait->done; })) {
    we_log(WEBRTC_LOG_WARNING, "webrtc_signal_refresh_access_token: no reply within %d ms", kRefreshReplyLimitMs);
    return -1;
  }
  return wait->result;
}

// The session's text, owned by it, or NULL.
const char *session_text(const char *entry, webrtc_session *session, std::string webrtc_session::*field) {
  // The pointer leads into the session's own std::string, so it holds until that field changes or
  // the session is freed; a caller that needs the text for longer must copy it.
  return on_loop<const char *>(entry, nullptr, [&]() -> const char * {
    // Liveness comes first because the field may be read only through a live session. An empty
    // field gives NULL as well, for example the call id of an outgoing call not yet accepted.
    if (!session_is_live(session) || (session->*field).empty()) return nullptr;
    return (session->*field).c_str();
  });
}

// Builds one report message and sends it on the session. It needs the call id, so before an
// outgoing call is accepted it returns -1 and queues nothing, unlike
// webrtc_signal_send_candidates. label is NULL for a report that carries none.
int send_report(const char *entry, webrtc_session *session, const char *what, const char *label) {
  return engine_call(entry, -1, [&] {
    std::string text;
    if (!session_is_live(session) || session->call_id.empty() ||
        !signal_build_report(session->call_id.c_str(), what, label, &text))
      return -1;
    return session_send(session, text) ? 0 : -1;
  });
}

}  // namespace

WEBRTC_EXPORT int webrtc_signal_init(int flags) {
  if (flags != 0) return -1;
  return engine_call("webrtc_signal_init", -1, [] { return signal_client_start() ? 0 : -1; });
}

WEBRTC_EXPORT int webrtc_signal_uninit(void) {
  // With no engine running there is nothing to stop, and that counts as success, so a late uninit
  // returns 0.
  if (!engine_running()) return 0;
  loop_call([] { signal_client_stop(); });
  return 0;
}

WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen(const char *config, const char *token, const char *device_id,
                                                  uint16_t device_type, webrtc_signal_event_cb event_cb,
                                                  void *event_user, void *owner, webrtc_rtc_thread *rtc_thread) {
  return listen("webrtc_signal_listen", config, token, device_id, device_type, 0, event_cb, event_user, nullptr,
                nullptr, owner, rtc_thread);
}

WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities(
    const char *config, const char *token, const char *device_id, uint16_t device_type, uint32_t capabilities,
    webrtc_signal_event_cb event_cb, void *event_user, void *owner, webrtc_rtc_thread *rtc_thread) {
  return listen("webrtc_signal_listen_with_capabilities", config, token, device_id, device_type, capabilities,
                event_cb, event_user, nullptr, nullptr, owner, rtc_thread);
}

WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type,
    webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb token_invalid_cb,
    void *token_invalid_user, void *owner, webrtc_rtc_thread *rtc_thread) {
  return listen("webrtc_signal_listen_with_token_invalid_callback", config, token, device_id, device_type, 0,
                event_cb, event_user, token_invalid_cb, token_invalid_user, owner, rtc_thread);
}

// The widest listen entry. The other three equal this one with capabilities 0, with a NULL token
// callback, or with both.
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities_and_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type, uint32_t capabilities,
    webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb token_invalid_cb,
    void *token_invalid_user, void *owner, webrtc_rtc_thread *rtc_thread) {
  return listen("webrtc_signal_listen_with_capabilities_and_token_invalid_callback", config, token, device_id,
                device_type, capabilities, event_cb, event_user, token_invalid_cb, token_invalid_user, owner,
                rtc_thread);
}

WEBRTC_EXPORT int webrtc_signal_refresh_access_token(webrtc_signal *signal, const char *token) {
  // NULL has to be ruled out before strlen reads the text. The limit is inclusive: a token of
  // exactly kSignalMaxTextChars passes, one more fails.
  if (!token || !*token || strlen(token) > kSignalMaxTextChars) return -1;
  // From inside an engine callback the loop cannot wait for its own reply.
  auto wait = loop_is_current() ? nullptr : std::make_shared<RefreshWait>();
  // A result of 1 means that the reply is still to come; any other value is final and goes to the
  // caller as it is. listener_refresh may answer 1 only when it was given a wait, because wait is
  // null on the loop thread and wait_for_refresh dereferences it. The waiting starts after
  // engine_call has returned, which leaves the loop free to receive the reply.
  int rc = engine_call("webrtc_signal_refresh_access_token", -1,
                       [&] { return listener_is_live(signal) ? listener_refresh(signal, token, wait) : -1; });
  return rc == 1 ? wait_for_refresh(wait.get()) : rc;
}

WEBRTC_EXPORT webrtc_session *webrtc_signal_call(const char *config, const char *token, const char *appid,
                                                 const char *remote_device_id, const char *sdp,
                                                 webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms,
                                                 uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread) {
  return call("webrtc_signal_call", config, token, appid, remote_device_id, sdp, 0, 0, event_cb, user, timeout_ms,
              link_param, debug_on, rtc_thread);
}

WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_capabilities(
    const char *config, const char *token, const char *appid, const char *remote_device_id, const char *sdp,
    uint32_t capabilities, webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms, uint16_t link_param,
    int debug_on, webrtc_rtc_thread *rtc_thread) {
  return call("webrtc_signal_call_with_capabilities", config, token, appid, remote_device_id, sdp, 0, capabilities,
              event_cb, user, timeout_ms, link_param, debug_on, rtc_thread);
}

// The widest call entry. webrtc_signal_call passes 0 for both device type and capabilities,
// webrtc_signal_call_with_capabilities passes 0 for the device type alone.
WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_device_type(
    const char *config, const char *token, const char *appid, const char *remote_device_id, const char *sdp,
    uint16_t device_type, uint32_t capabilities, webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms,
    uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread) {
  return call("webrtc_signal_call_with_device_type", config, token, appid, remote_device_id, sdp, device_type,
              capabilities, event_cb, user, timeout_ms, link_param, debug_on, rtc_thread);
}

WEBRTC_EXPORT int webrtc_signal_send_answer(webrtc_session *session, const char *sdp) {
  if (!sdp || strlen(sdp) > kSignalMaxSdpBytes) return -1;
  return engine_call("webrtc_signal_send_answer", -1, [&] {
    std::string text;
    // The order matters: role, ended and call_id may be read only once the session is known to be
    // live, and sending needs the text that signal_build_answer fills in. An outgoing session
    // cannot answer and gets -1.
    if (!session_is_live(session) || session->role != SessionRole::kIncoming || session->ended ||
        !signal_build_answer(session->call_id.c_str(), sdp, &text) || !session_send(session, text))
      return -1;
    // Reached only after the send succeeded; a failed build or send leaves the session unmarked.
    session_mark_completed(session);
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_signal_send_candidates(webrtc_session *session, const char *const *candidates, int count) {
  if (!candidates || count <= 0) return -1;
  return engine_call("webrtc_signal_send_candidates", -1, [&] {
    if (!session_is_live(session) || session->ended) return -1;
    if (session->call_id.empty()) {
      // An outgoing call not yet accepted: its candidates wait for the call id.
      for (int i = 0; i < count && session->waiting_candidates.size() < kSignalMaxCandidates; i++)
        if (candidates[i]) session->waiting_candidates.push_back(candidates[i]);
      // Queueing counts as success even when some candidates were left out. NULL entries are
      // passed over, and the queue stops at kSignalMaxCandidates: with one place free and three
      // candidates given, the first is kept, the other two are dropped, and the result is still 0.
      return 0;
    }
    std::string text;
    int skipped = 0;
    // Unusable candidates do not fail the call by themselves; they are counted in skipped and the
    // others go out in one message. -1 here means that no message could be built.
    if (!signal_build_candidates(session->call_id.c_str(), candidates, count, &text, &skipped)) return -1;
    if (skipped) we_log(WEBRTC_LOG_WARNING, "signal: call %s: %d candidate texts not usable, left out",
                        peer_text(session->call_id).text, skipped);
    return session_send(session, text) ? 0 : -1;
  });
}

WEBRTC_EXPORT int webrtc_signal_close(webrtc_signal *signal) {
  // The handle goes on without a listener_is_live test, so telling a live listener from a closed
  // one is up to listener_close. webrtc_signal_close_ex is the same close with a finish callback.
  return engine_call("webrtc_signal_close", -1, [&] { return listener_close(signal, nullptr, nullptr); });
}

WEBRTC_EXPORT int webrtc_signal_close_ex(webrtc_signal *signal, webrtc_finish_cb finish, void *user) {
  return engine_call("webrtc_signal_close_ex", -1, [&] { return listener_close(signal, finish, user); });
}

WEBRTC_EXPORT int webrtc_session_close(webrtc_session *session, webrtc_finish_cb finish, void *user) {
  return engine_call("webrtc_session_close", -1, [&] { return session_close(session, finish, user); });
}

WEBRTC_EXPORT int webrtc_session_set_timeout(webrtc_session *session, uint32_t timeout_ms) {
  return engine_call("webrtc_session_set_timeout", -1,
                     [&] { return session_is_live(session) ? session_set_timeout(session, timeout_ms) : -1; });
}

WEBRTC_EXPORT int webrtc_session_set_callback(webrtc_session *session, webrtc_signal_event_cb cb, void *user) {
  return engine_call("webrtc_session_set_callback", -1, [&] {
    if (!session_is_live(session)) return -1;
    // Both are replaced in one step on the loop, where events are delivered, so no event can pair
    // the new function with the old user pointer. A NULL cb is stored as given.
    session->cb = cb;
    session->user = user;
    return 0;
  });
}

WEBRTC_EXPORT const char *webrtc_session_get_callid(webrtc_session *session) {
  return session_text("webrtc_session_get_callid", session, &webrtc_session::call_id);
}

WEBRTC_EXPORT const char *webrtc_session_get_deviceid(webrtc_session *session) {
  return session_text("webrtc_session_get_deviceid", session, &webrtc_session::local_id);
}

WEBRTC_EXPORT const char *webrtc_session_get_remote_deviceid(webrtc_session *session) {
  return session_text("webrtc_session_get_remote_deviceid", session, &webrtc_session::remote_id);
}

WEBRTC_EXPORT int webrtc_session_report_p2p_link_success(webrtc_session *session) {
  return send_report("webrtc_session_report_p2p_link_success", session, "p2p_link_success", nullptr);
}

WEBRTC_EXPORT int webrtc_session_report_data_channel_created(webrtc_session *session, const char *label) {
  if (!label) return -1;
  return send_report("webrtc_session_report_data_channel_created", session, "data_channel_created", label);
}

WEBRTC_EXPORT int webrtc_signal_set_device_type(webrtc_signal *signal, uint16_t device_type) {
  return engine_call("webrtc_signal_set_device_type", -1,
                     [&] { return listener_is_live(signal) ? listener_set_device_type(signal, device_type) : -1; });
}

WEBRTC_EXPORT webrtc_rtc_thread *webrtc_create_rtc_thread(const char *name) {
  // Threads are created on the caller's thread and not through engine_call, so the running engine
  // has to be checked here by hand.
  if (!engine_running()) {
    we_log(WEBRTC_LOG_ERROR, "webrtc_create_rtc_thread: engine not initialised");
    return nullptr;
  }
  return signal_thread_create(name);
}

WEBRTC_EXPORT void webrtc_destroy_rtc_thread(webrtc_rtc_thread *thread) {
  // NULL and the engine's internal thread are ignored without a log line, so a handle from
  // webrtc_get_internal_rtc_thread can be passed here without ending that thread.
  if (thread && thread != signal_internal_thread() && !signal_thread_destroy(thread))
    we_log(WEBRTC_LOG_ERROR, "webrtc_destroy_rtc_thread: unknown thread handle");
}

WEBRTC_EXPORT webrtc_rtc_thread *webrtc_get_internal_rtc_thread(void) {
  return engine_running() ? signal_internal_thread() : nullptr;
}

WEBRTC_EXPORT int webrtc_lurtc_signal_events_list(const webrtc_signal_events *list, webrtc_signal_events_cb cb,
                                                  void *user) {
  if (!list || !cb) return -1;
  // cb runs on the calling thread, in list order, before this returns. It gets a pointer into the
  // list, good for as long as the list is.
  for (const webrtc_signal_event_entry &entry : list->entries) cb(user, &entry);
  return 0;
}

WEBRTC_EXPORT int webrtc_generate_enhanced_appid(const char *appid, char *buffer, int size) {
  // This engine has no enhanced form of an app id: callers use the id they have.
  (void)appid;
  // A caller that overlooks the -1 then reads an empty string instead of stale bytes. With size 0
  // there is no room even for the terminator, so the buffer is left alone.
  if (buffer && size > 0) buffer[0] = '\0';
  return -1;
}
