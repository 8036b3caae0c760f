// Entry points of the engine interface for signalling, sessions, rtc threads, statistics and
// the engine log: each logs its call and answers as the test scripted.
#include <string.h>

#include <map>

#include "engine/testengine/te_registry.h"

using namespace te;

extern "C" {

// ---- Signalling ----
WEBRTC_EXPORT int webrtc_signal_init(int flags) { return int_entry("webrtc_signal_init", n(flags), nullptr); }
WEBRTC_EXPORT int webrtc_signal_uninit(void) { return int_entry("webrtc_signal_uninit", "", nullptr); }

// Registers a new listener for pairing.
static webrtc_signal *listening(webrtc_signal *sig, const char *config, const char *device_id) {
  // The listener already carries its callbacks when it is registered, because new_signal was given
  // them. The same pointer is returned so that the listen entries can create and register in one
  // expression.
  pairing_listen(sig, config, device_id);
  return sig;
}

// Builds the log arguments shared by the listen entries. Capabilities, when given, stand between
// device type and thread; with null that place is left out entirely, so the variants without
// capabilities log one field less.
static std::string listen_args(const char *config, const char *token, const char *device_id, uint16_t type,
                               const char *caps, webrtc_rtc_thread *thread) {
  std::string a = join({q(config), q(token), q(device_id), n(type)});
  if (caps) a += std::string(",") + caps;
  return a + "," + h(thread);
}
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen(const char *config, const char *token, const char *device_id,
                                                  uint16_t device_type, webrtc_signal_event_cb event_cb,
                                                  void *event_user, void *owner, webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  // Neither the event callback nor the owner is part of the logged text, so a test cannot check
  // them through the log. The owner is not used at all.
  record("webrtc_signal_listen", listen_args(config, token, device_id, device_type, nullptr, rtc_thread));
  // A scripted failure leaves before the listener is created and registered, so no half-made
  // listener remains for a later call to find.
  if (fails("webrtc_signal_listen")) return nullptr;
  // This variant has no callback for an invalid token, hence the two nulls.
  return listening(new_signal(event_cb, event_user, nullptr, nullptr), config, device_id);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities(const char *config, const char *token,
                                                                    const char *device_id, uint16_t device_type,
                                                                    uint32_t capabilities,
                                                                    webrtc_signal_event_cb event_cb,
                                                                    void *event_user, void *owner,
                                                                    webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  // The pointer from n(capabilities).c_str() belongs to a temporary that lives until the end of
  // this whole statement, long enough for listen_args to copy the text. Keeping the pointer in a
  // variable for later use would leave it dangling.
  record("webrtc_signal_listen_with_capabilities",
         listen_args(config, token, device_id, device_type, n(capabilities).c_str(), rtc_thread));
  if (fails("webrtc_signal_listen_with_capabilities")) return nullptr;
  return listening(new_signal(event_cb, event_user, nullptr, nullptr), config, device_id);
}
#endif
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type,
    webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb ti_cb, void *ti_user, void *owner,
    webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  record("webrtc_signal_listen_with_token_invalid_callback",
         listen_args(config, token, device_id, device_type, nullptr, rtc_thread));
  if (fails("webrtc_signal_listen_with_token_invalid_callback")) return nullptr;
  // The callback for an invalid token has its own user pointer, separate from the one for events;
  // both pairs go into the new listener before it is registered.
  return listening(new_signal(event_cb, event_user, ti_cb, ti_user), config, device_id);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities_and_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type, uint32_t capabilities,
    webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb ti_cb, void *ti_user, void *owner,
    webrtc_rtc_thread *rtc_thread) {
  (void)owner;
  record("webrtc_signal_listen_with_capabilities_and_token_invalid_callback",
         listen_args(config, token, device_id, device_type, n(capabilities).c_str(), rtc_thread));
  if (fails("webrtc_signal_listen_with_capabilities_and_token_invalid_callback")) return nullptr;
  // Combines both extensions: the capabilities affect only the logged text, while the token
  // callback is stored with the listener.
  return listening(new_signal(event_cb, event_user, ti_cb, ti_user), config, device_id);
}
#endif
WEBRTC_EXPORT int webrtc_signal_refresh_access_token(webrtc_signal *signal, const char *token) {
  // The new token goes into the log text; it is not stored in the listener here.
  return int_entry("webrtc_signal_refresh_access_token", join({h(signal), q(token)}), signal);
}

// A call to a listener of this process is paired; any other is scripted.
static webrtc_session *calling(const char *config, const char *appid, const char *remote, const char *sdp,
                               webrtc_signal_event_cb event_cb, void *user) {
  // The flag is needed because a null session alone is ambiguous. If the call matched but pairing
  // returned null, the caller gets null; only an unmatched call gets a fresh session to be driven
  // by the test.
  bool matched = false;
  webrtc_session *paired = pairing_call(config, appid, remote, sdp, event_cb, user, &matched);
  return matched ? paired : new_session(event_cb, user);
}

// Builds the log arguments shared by the call entries. The extra fields of a variant come as one
// ready text in middle, for instance "type=3,caps=8", and stand between the SDP length and the
// timeout.
static std::string call_args(const char *config, const char *token, const char *appid, const char *remote,
                             const char *sdp, const std::string &middle, uint32_t timeout_ms, uint16_t link,
                             int debug_on, webrtc_rtc_thread *thread) {
  // The SDP is logged by length only. Null gives -1 and an empty text gives 0, so the two stay
  // distinct; "v=0" would give sdp_len=3.
  std::string a = join({q(config), q(token), q(appid), q(remote), "sdp_len=" + n(sdp ? (long long)strlen(sdp) : -1)});
  // The check avoids an empty field, and so a doubled comma, when a variant has nothing to add.
  if (!middle.empty()) a += "," + middle;
  return a + "," + join({n(timeout_ms), n(link), n(debug_on), h(thread)});
}
WEBRTC_EXPORT webrtc_session *webrtc_signal_call(const char *config, const char *token, const char *appid,
                                                 const char *remote_device_id, const char *sdp,
                                                 webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms,
                                                 uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread) {
  record("webrtc_signal_call",
         call_args(config, token, appid, remote_device_id, sdp, "", timeout_ms, link_param, debug_on, rtc_thread));
  // A scripted failure is decided before pairing is asked, so the listener at the other end does
  // not learn of the call.
  if (fails("webrtc_signal_call")) return nullptr;
  return calling(config, appid, remote_device_id, sdp, event_cb, user);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_capabilities(
    const char *config, const char *token, const char *appid, const char *remote_device_id, const char *sdp,
    uint32_t capabilities, webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms, uint16_t link_param,
    int debug_on, webrtc_rtc_thread *rtc_thread) {
  // Capabilities appear in the log but are not handed to calling(), so they have no influence on
  // which listener is matched.
  record("webrtc_signal_call_with_capabilities",
         call_args(config, token, appid, remote_device_id, sdp, "caps=" + n(capabilities), timeout_ms, link_param,
                   debug_on, rtc_thread));
  if (fails("webrtc_signal_call_with_capabilities")) return nullptr;
  return calling(config, appid, remote_device_id, sdp, event_cb, user);
}
WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_device_type(
    const char *config, const char *token, const char *appid, const char *remote_device_id, const char *sdp,
    uint16_t device_type, uint32_t capabilities, webrtc_signal_event_cb event_cb, void *user,
    uint32_t timeout_ms, uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread) {
  // Device type and capabilities are joined into one middle text, type first. As in the other
  // variants, timeout, link parameter, debug flag and thread are logged and not passed on to
  // calling().
  record("webrtc_signal_call_with_device_type",
         call_args(config, token, appid, remote_device_id, sdp,
                   "type=" + n(device_type) + ",caps=" + n(capabilities), timeout_ms, link_param, debug_on,
                   rtc_thread));
  if (fails("webrtc_signal_call_with_device_type")) return nullptr;
  return calling(config, appid, remote_device_id, sdp, event_cb, user);
}
#endif
WEBRTC_EXPORT int webrtc_signal_send_answer(webrtc_session *session, const char *sdp) {
  int rc = int_entry("webrtc_signal_send_answer", join({h(session), q(sdp)}), session);
  // The answer goes to the pairing only after the call has been logged and answered with 0; a
  // scripted error therefore keeps it from the other side.
  if (rc == 0 && session) pairing_send_answer(session, sdp);
  return rc;
}
WEBRTC_EXPORT int webrtc_signal_send_candidates(webrtc_session *session, const char *const *candidates, int count) {
  std::string a = h(session) + ",[";
  // The comma is added before each candidate but the first, so two candidates give "[a,b]" and
  // none gives "[]". A null array or a count of 0 or less skips the loop, while the count is still
  // logged as passed.
  for (int i = 0; candidates && i < count; i++) a += (i ? "," : "") + q(candidates[i]);
  int rc = int_entry("webrtc_signal_send_candidates", a + "]," + n(count), session);
  if (rc == 0 && session) pairing_send_candidates(session, candidates, count);
  return rc;
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_session_send_ice_datagram(webrtc_session *session, const void *data, uint32_t length) {
  // As with the datagram entry for connections, the copy holds length bytes but the logged text
  // ends at the first zero byte. The value to answer with is the length, as if the whole datagram
  // had been taken.
  std::string bytes = data ? std::string(static_cast<const char *>(data), length) : "";
  return int_entry("webrtc_session_send_ice_datagram", join({h(session), q(bytes.c_str()), n(length)}), session,
                   (int)length);
}
#endif
WEBRTC_EXPORT int webrtc_signal_close(webrtc_signal *signal) {
  record("webrtc_signal_close", h(signal), signal);
  if (signal) {
    // The registration made by listening() is withdrawn while the object is still live, and only
    // then is the object ended. The other order would leave the pairing holding an ended listener.
    pairing_unlisten(signal);
    end_object(signal);
  }
  return result("webrtc_signal_close", 0);
}
WEBRTC_EXPORT int webrtc_signal_close_ex(webrtc_signal *signal, webrtc_finish_cb finish, void *user) {
  int rc = int_entry("webrtc_signal_close_ex", join({h(signal), p((void *)finish), p(user)}), signal);
  // Unlike webrtc_signal_close, a scripted error here changes nothing: the listener stays
  // registered and the finish callback is not stored.
  if (rc == 0 && signal) {
    {
      // The finish callback is stored in a block of its own, so the mutex is free again when the
      // pairing helpers below are called.
      std::lock_guard<std::mutex> lk(E().mu);
      signal->close_finish = finish;
      signal->close_user = user;
    }
    // The listener is withdrawn before its closing begins. It is not ended here, in contrast to
    // webrtc_signal_close; the closing and the finish callback are left to pairing_close_listener.
    pairing_unlisten(signal);
    pairing_close_listener(signal, finish, user);
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_session_close(webrtc_session *session, webrtc_finish_cb finish, void *user) {
  int rc = int_entry("webrtc_session_close", join({h(session), p((void *)finish), p(user)}), session);
  // Closing follows the pattern of webrtc_signal_close_ex: store the finish callback under the
  // lock, release it, then let the pairing close the session. After an error the session stays as
  // it was and finish is not handed on.
  if (rc == 0 && session) {
    {
      std::lock_guard<std::mutex> lk(E().mu);
      session->close_finish = finish;
      session->close_user = user;
    }
    pairing_close_session(session, finish, user);
  }
  return rc;
}
WEBRTC_EXPORT int webrtc_session_set_timeout(webrtc_session *session, uint32_t timeout_ms) {
  return int_entry("webrtc_session_set_timeout", join({h(session), n(timeout_ms)}), session);
}
WEBRTC_EXPORT int webrtc_session_set_callback(webrtc_session *session, webrtc_signal_event_cb cb, void *user) {
  int rc = int_entry("webrtc_session_set_callback", join({h(session), p((void *)cb), p(user)}), session);
  if (rc == 0 && session) {
    std::lock_guard<std::mutex> lk(E().mu);
    // Callback and user data are replaced together under the lock, so code that reads both under
    // it gets a matching pair. A scripted error keeps the old pair.
    session->cb = cb;
    session->user = user;
  }
  return rc;
}

// Answers a getter with the text the test set for that entry point. Null is returned both when no
// text was set and when the test marked it as absent.
static const char *session_text(const char *name, webrtc_session *session) {
  record(name, h(session), session);
  // The text lives in the engine's table until it is set again.
  static std::map<std::string, std::string> kept;
  bool present = true;
  std::string text;
  if (!text_for(name, &present, &text) || !present) return nullptr;
  std::lock_guard<std::mutex> lk(E().mu);
  // The table is keyed by the getter's name and not by session, so the next call of the same
  // getter overwrites the text, whichever session it asks about. A caller that needs the text
  // longer must copy it. Adding other names does not move this entry, since std::map keeps its
  // nodes in place.
  kept[name] = text;
  return kept[name].c_str();
}

#ifndef TE_OMIT_OPTIONAL
// A paired session knows both device ids (unless the test chose a text); they live as long as
// the session's record.
static const char *paired_id(const char *name, webrtc_session *session, bool local) {
  // A text set by the test is looked for first and wins over the paired ids. That path, and the
  // one for an unpaired session, ends in session_text, which logs the call itself; logging here as
  // well would show it twice.
  bool present = true;
  std::string text, local_id, remote_id;
  if (text_for(name, &present, &text) || !pairing_session_ids(session, &local_id, &remote_id))
    return session_text(name, session);
  record(name, h(session), session);
  // The pointer must come from the session: local_id and remote_id above are local strings that
  // are gone after the return. They serve only to ask whether the session is paired.
  return local ? session->local_id.c_str() : session->remote_id.c_str();
}
#endif
WEBRTC_EXPORT const char *webrtc_session_get_callid(webrtc_session *session) {
  return session_text("webrtc_session_get_callid", session);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT const char *webrtc_session_get_deviceid(webrtc_session *session) {
  // The flag chooses the side: true gives this end's device id, and
  // webrtc_session_get_remote_deviceid passes false for the other end's.
  return paired_id("webrtc_session_get_deviceid", session, true);
}
WEBRTC_EXPORT const char *webrtc_session_get_remote_deviceid(webrtc_session *session) {
  return paired_id("webrtc_session_get_remote_deviceid", session, false);
}
#endif
WEBRTC_EXPORT int webrtc_session_report_p2p_link_success(webrtc_session *session) {
  return int_entry("webrtc_session_report_p2p_link_success", h(session), session);
}
WEBRTC_EXPORT int webrtc_session_report_data_channel_created(webrtc_session *session, const char *label) {
  return int_entry("webrtc_session_report_data_channel_created", join({h(session), q(label)}), session);
}
WEBRTC_EXPORT int webrtc_signal_set_device_type(webrtc_signal *signal, uint16_t device_type) {
  return int_entry("webrtc_signal_set_device_type", join({h(signal), n(device_type)}), signal);
}
#ifndef TE_OMIT_OPTIONAL
WEBRTC_EXPORT int webrtc_signal_set_votrp_transport_default(int enable) {
  return int_entry("webrtc_signal_set_votrp_transport_default", n(enable), nullptr);
}
#endif
WEBRTC_EXPORT webrtc_rtc_thread *webrtc_create_rtc_thread(const char *name) {
  record("webrtc_create_rtc_thread", q(name));
  // This creation does not ask fails(), so it cannot be scripted to return null as the mutex,
  // factory and connection creations can.
  std::lock_guard<std::mutex> lk(E().mu);
  return make<webrtc_rtc_thread>(kThreadKind);
}
WEBRTC_EXPORT void webrtc_destroy_rtc_thread(webrtc_rtc_thread *thread) {
  record("webrtc_destroy_rtc_thread", h(thread), thread);
  if (thread) end_object(thread);
}
WEBRTC_EXPORT webrtc_rtc_thread *webrtc_get_internal_rtc_thread(void) {
  std::lock_guard<std::mutex> lk(E().mu);
  // One thread object is created on first use and shared by later callers. Check and creation
  // happen under the same lock, so two threads calling at once cannot each make one. The call is
  // not logged.
  if (!E().rtc_thread) E().rtc_thread = make<webrtc_rtc_thread>(kThreadKind);
  return E().rtc_thread;
}

// ---- Statistics ----
WEBRTC_EXPORT int webrtc_lurtc_add_app_event_stat(const char *stat_id, int code, const char *text) {
  // Statistics are addressed by a text id and not by an object, so the entries of this section
  // that take a stat_id pass null as the object.
  return int_entry("webrtc_lurtc_add_app_event_stat", join({q(stat_id), n(code), q(text)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_add_app_elaps_stat(const char *stat_id, int code, uint32_t elapsed_ms) {
  return int_entry("webrtc_lurtc_add_app_elaps_stat", join({q(stat_id), n(code), n(elapsed_ms)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_add_device_event_stat(const char *stat_id, int type, uint32_t timestamp,
                                                     const char *text) {
  (void)timestamp;  // wall-clock seconds: not stable enough to log
  // The log shows three of the four parameters. A test that compares logged calls thus gets the
  // same line whatever time the caller passed.
  return int_entry("webrtc_lurtc_add_device_event_stat", join({q(stat_id), n(type), q(text)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_add_app_distribution_stat(const char *stat_id, int code, uint32_t value) {
  return int_entry("webrtc_lurtc_add_app_distribution_stat", join({q(stat_id), n(code), n(value)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_reset_app_distribution_stat(const char *stat_id, int code) {
  return int_entry("webrtc_lurtc_reset_app_distribution_stat", join({q(stat_id), n(code)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_create_conn_stat(const char *stat_id, const char *role, const char *remote_id) {
  return int_entry("webrtc_lurtc_create_conn_stat", join({q(stat_id), q(role), q(remote_id)}), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_destroy_conn_stat(const char *stat_id) {
  return int_entry("webrtc_lurtc_destroy_conn_stat", q(stat_id), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_conn_stat_report_and_reset(const char *stat_id) {
  return int_entry("webrtc_lurtc_conn_stat_report_and_reset", q(stat_id), nullptr);
}
WEBRTC_EXPORT int webrtc_lurtc_conn_stat_set_report_url(const char *stat_id, const char *url) {
  return int_entry("webrtc_lurtc_conn_stat_set_report_url", join({q(stat_id), q(url)}), nullptr);
}
WEBRTC_EXPORT int webrtc_add_turn_server_ip(webrtc_peer_connection *pc, const char *ip) {
  return int_entry("webrtc_add_turn_server_ip", join({h(pc), q(ip)}), pc);
}
WEBRTC_EXPORT int webrtc_lurtc_signal_events_list(const webrtc_signal_events *list, webrtc_signal_events_cb cb,
                                                  void *user) {
  record("webrtc_lurtc_signal_events_list", join({p(list), p((void *)cb), p(user)}));
  // The callback runs on the calling thread, once for each entry in list order, before this call
  // returns. The engine mutex is not taken here, so the callback may call entries that lock it. A
  // null list or callback skips the loop and still counts as success.
  for (int i = 0; list && cb && i < list->count; i++) cb(user, &list->entries[i]);
  return result("webrtc_lurtc_signal_events_list", 0);
}

// ---- Log and misc ----
WEBRTC_EXPORT int webrtc_set_log_callback(webrtc_log_handler handler, int severity) {
  record("webrtc_set_log_callback", join({p((void *)handler), n(severity)}));
  std::lock_guard<std::mutex> lk(E().mu);
  // A single handler is kept, so a new one replaces the last. The severity is logged but not
  // stored, so nothing here filters by it. The return value is a fixed 0 that does not pass
  // through result().
  E().log_handler = handler;
  return 0;
}
WEBRTC_EXPORT int webrtc_remove_log_callback(void) {
  record("webrtc_remove_log_callback", "");
  std::lock_guard<std::mutex> lk(E().mu);
  // Removal stores null under the same lock as the setter; removing when no handler is set is
  // harmless.
  E().log_handler = nullptr;
  return 0;
}
WEBRTC_EXPORT int webrtc_signal_set_callback_type(int type) {
  return int_entry("webrtc_signal_set_callback_type", n(type), nullptr);
}
WEBRTC_EXPORT int webrtc_generate_enhanced_appid(const char *appid, char *buffer, int size) {
  record("webrtc_generate_enhanced_appid", join({q(appid), p(buffer), n(size)}));
  bool present = true;
  // The default is derived from the input: "abc" gives "enh-abc", and null is treated as empty and
  // gives "enh-". A scripted text replaces the whole value, prefix included.
  std::string text = std::string("enh-") + (appid ? appid : "");
  text_for("webrtc_generate_enhanced_appid", &present, &text);
  int rc = result("webrtc_generate_enhanced_appid", 0);
  // The buffer is written only on success, so after a scripted error the caller still finds its
  // old content. The length written is not reported; the caller gets just the status.
  if (rc == 0) write_text(buffer, size, text);
  return rc;
}
WEBRTC_EXPORT uint64_t webrtc_get_pc_log_id(webrtc_peer_connection *pc) {
  record("webrtc_get_pc_log_id", h(pc), pc);
  // The id is derived from the connection's own, so it is repeatable: id 3 gives 7000000003. The
  // base does not fit in 32 bits, so a caller that narrows the value would get a different number.
  // Null gives 0.
  return pc ? 7000000000ULL + (uint64_t)pc->id : 0;
}

}  // extern "C"
