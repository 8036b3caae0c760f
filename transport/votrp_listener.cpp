// The listener: the callee side. Incoming calls become connections that are answered once the
// TURN information arrived. Closing is asynchronous and waits for every engine callback and
// token refresh still using the listener.
#include <string.h>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

namespace {

void lock() { g_engine.webrtc_mutex_lock(g_listener_lock); }
void unlock() { g_engine.webrtc_mutex_unlock(g_listener_lock); }

// Caller holds g_listener_lock.
bool is_live(const votrp_listener *l) {
  for (votrp_listener *it = g_live_listeners; it; it = it->next)
    if (it == l) return true;
  return false;
}

void unlink_live(votrp_listener *l) {
  for (votrp_listener **pp = &g_live_listeners; *pp; pp = &(*pp)->next) {
    if (*pp == l) {
      *pp = l->next;
      l->next = nullptr;
      return;
    }
  }
}

void free_texts(votrp_listener *l) {
  My_free(l->device_id);
  My_free(l->config);
  My_free(l->token);
  l->device_id = l->config = l->token = nullptr;
}

void votrp_listener_finish_close(votrp_listener *l) {
  votrp_on_closed on_closed = l->on_closed;
  void *user = l->on_closed_user;
  free_texts(l);
  My_free(l);
  if (on_closed) on_closed(user);
}

// Caller holds the lock: true when the listener is to be finished now (and marks it).
bool take_finish_locked(votrp_listener *l) {
  if (l->closed && l->signal_closed && l->callbacks_in_flight == 0 && l->refresh_in_flight == 0 &&
      !l->finished) {
    l->finished = 1;
    return true;
  }
  return false;
}

void votrp_listener_release_callback(votrp_listener *l) {
  lock();
  if (l->callbacks_in_flight > 0) l->callbacks_in_flight--;
  bool finish = take_finish_locked(l);
  unlock();
  if (finish) votrp_listener_finish_close(l);
}

void votrp_listener_on_signal_close_finish(void *user) {
  auto *l = static_cast<votrp_listener *>(user);
  if (!l || !g_listener_lock) return;
  lock();
  l->signal_closed = 1;
  bool finish = take_finish_locked(l);
  unlock();
  if (finish) votrp_listener_finish_close(l);
}

void votrp_listener_complete_signal_close(votrp_listener *l, webrtc_signal *signal) {
  if (!signal) {
    votrp_listener_on_signal_close_finish(l);
    return;
  }
  if (g_engine.webrtc_signal_close_ex(signal, votrp_listener_on_signal_close_finish, l) == 0) return;
  lock();
  l->signal = signal;
  l->closed = 0;
  l->on_closed = nullptr;
  l->on_closed_user = nullptr;
  l->next = g_live_listeners;
  g_live_listeners = l;
  unlock();
  votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to queue listener signal close\n");
}

// Pins a live, open listener for one callback; false means ignore the event.
bool enter_callback(votrp_listener *l) {
  if (!l || !g_listener_lock) return false;
  lock();
  bool ok = is_live(l) && !l->closed;
  if (ok) l->callbacks_in_flight++;
  unlock();
  return ok;
}

// ---- calls not yet handed over ----

// Caller holds the lock.
void push_pending_locked(votrp_listener *l, votrp_connection *c) {
  c->pending = 1;
  c->pending_next = l->pending;
  l->pending = c;
}

// Caller holds the lock: unlinks c when it is still pending; true means the caller now owns
// its end (or its hand-over).
bool take_pending_locked(votrp_connection *c) {
  if (!c->pending) return false;
  for (votrp_connection **pp = &c->listener->pending; *pp; pp = &(*pp)->pending_next) {
    if (*pp == c) {
      *pp = c->pending_next;
      break;
    }
  }
  c->pending = 0;
  c->pending_next = nullptr;
  return true;
}

// Ends a call nobody was handed: only when it is still pending, since otherwise whoever took it
// (a closing listener, another failure) ends it.
void discard_pending(votrp_connection *c) {
  if (!g_listener_lock) return;
  lock();
  const bool mine = take_pending_locked(c);
  unlock();
  if (mine) conn_discard(c);
}

// votrp_close: ends every call that was never handed over. Those would otherwise be nobody's:
// the application never saw them, and the engine going down frees their sessions without a word.
void discard_all_pending(votrp_connection *list) {
  while (list) {
    votrp_connection *c = list;
    list = c->pending_next;
    c->pending_next = nullptr;
    votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] Listener closed, ending unanswered call peer_connection=%llu\n",
              conn_log_id(c));
    conn_discard(c);
  }
}

// ---- answering ----

// The two answer completions run through conn_guarded: only while the connection is open.
void on_create_answer_failure(votrp_connection *c, const char *error) {
  votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] Failed to create answer: %s peer_connection=%llu\n",
            error ? peer_text(error).text : "unknown", conn_log_id(c));
  discard_pending(c);
}

void on_create_answer_success(votrp_connection *c, const char *sdp) {
  if (!sdp) sdp = "";
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] Answer created successfully (len=%zu) peer_connection=%llu\n",
            strlen(sdp), conn_log_id(c));
  (void)copy_text(c->local_sdp, sizeof c->local_sdp, sdp);  // kept to 8191 characters by rule
  if (g_engine.webrtc_signal_send_answer(c->session, sdp) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] Failed to send answer peer_connection=%llu\n", conn_log_id(c));
    conn_report_error(c, VOTRP_ERR_ANSWER);
    // Nobody holds this connection yet, so nobody would ever destroy it.
    discard_pending(c);
    return;
  }
  c->answer_sent = 1;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] Answer sent successfully peer_connection=%llu\n", conn_log_id(c));
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Setting local answer\n");
  int rc = g_engine.webrtc_set_local_sdp(c->pc, sdp, WEBRTC_SDP_ANSWER);
  if (rc != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] Failed to set local answer: %d peer_connection=%llu\n",
              rc, conn_log_id(c));
  } else {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Local answer set successfully\n");
  }
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] New connection ready, notifying app peer_connection=%llu\n",
            conn_log_id(c));
  // The listener may have been closed while the answer was being made; then it took the call
  // off its pending list and ends it, and there is nobody to hand the connection to.
  votrp_listener *l = c->listener;
  lock();
  // Still pending means the listener is alive and open: votrp_close takes every pending call.
  const bool handed = c->pending && !l->closed && take_pending_locked(c);
  uint32_t connection_num = 0;
  if (handed) {
    l->callbacks_in_flight++;
    connection_num = ++l->accepted_count;
  }
  unlock();
  if (!handed) {
    votrp_log(VOTRP_LOG_WARN, "VOTRP: [LISTEN] Listener closed, dropping connection peer_connection=%llu\n",
              conn_log_id(c));
    return;
  }
  votrp_stat_log("votrp stat conn-accept conn=%p session=%p pc=%p local=%s remote=%s share_thread=%u "
                 "connection_num=%d max_connection_num=%d peer_connection=%llu\n",
                 (void *)c, (void *)c->session, (void *)c->pc, peer_text(c->local_id).text,
                 peer_text(c->remote_id).text, (unsigned)l->share_thread, (int)connection_num,
                 (int)l->max_connection_num, conn_log_id(c));
  if (l->on_new_conn) l->on_new_conn(l->on_new_conn_user, c);
  votrp_listener_release_callback(l);
}

// The answer could not be started: the peer connection goes, and the session's time-out ends
// the connection.
void abandon_answer(votrp_connection *c, const char *failure) {
  votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] Failed to %s peer_connection=%llu\n", failure, conn_log_id(c));
  g_engine.webrtc_destroy_peer_connection(c->pc);
  c->pc = nullptr;
}

void answer_after_turn(votrp_connection *c) {
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] TURN configuration complete peer_connection=%llu\n", conn_log_id(c));
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Setting remote offer (len=%zu)\n", strlen(c->remote_sdp));
  if (g_engine.webrtc_set_remote_sdp(c->pc, c->remote_sdp, WEBRTC_SDP_OFFER) != 0) {
    abandon_answer(c, "set remote offer");
    return;
  }
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Creating answer (async)\n");
  if (g_engine.webrtc_create_answer(c->pc, conn_guarded<on_create_answer_success, const char *>,
                                    conn_guarded<on_create_answer_failure, const char *>, c) != 0) {
    abandon_answer(c, "start create answer");
    return;
  }
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] CreateAnswer started, waiting for callback...\n");
}

// ---- session events of a callee connection ----

void on_call_event(votrp_connection *c, const webrtc_signal_payload *payload) {
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Processing call\n");
  // Both texts keep what fits their fields (63 and 8191 characters), as the record defines.
  (void)copy_text(c->call_text, sizeof c->call_text, payload ? payload->text2 : nullptr);
  conn_device_event(c, VOTRP_DEVICE_EVENT_CALL, "call");
  const char *offer = payload ? static_cast<const char *>(payload->data) : nullptr;
  if (!offer) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] No offer SDP in call event\n");
    return;
  }
  if (c->pc) return;  // a repeated "call" must not leak the first peer connection
  (void)copy_text(c->remote_sdp, sizeof c->remote_sdp, offer);
  c->start_ms = g_engine.webrtc_time_ms();
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Creating PeerConnection (SDP len=%zu)\n",
            strlen(c->remote_sdp));
  if (!conn_create_pc(c)) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] Failed to create PeerConnection\n");
    votrp_stat_log("votrp stat conn-create-failed role=callee reason=peer_connection conn=%p "
                   "listener=%p share_thread=%u local=%s remote=%s\n",
                   (void *)c, (void *)c->listener, (unsigned)c->share_thread, peer_text(c->local_id).text,
                   peer_text(c->remote_id).text);
    return;
  }
  votrp_stat_log("votrp stat conn-create role=callee conn=%p pc=%p listener=%p share_thread=%u local=%s "
                 "remote=%s peer_connection=%llu debug_on=%u\n",
                 (void *)c, (void *)c->pc, (void *)c->listener, (unsigned)c->share_thread, peer_text(c->local_id).text,
                 peer_text(c->remote_id).text, conn_log_id(c), (unsigned)c->debug_on);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] PeerConnection created peer_connection=%llu\n", conn_log_id(c));
}

void callee_on_turn_event(votrp_connection *c, const webrtc_signal_payload *payload) {
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Got TURN server info\n");
  if (!payload || !payload->data) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] No TURN payload peer_connection=%llu\n", conn_log_id(c));
    return;
  }
  if (!c->pc) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] PC not ready when TURN arrived\n");
    return;
  }
  if (signal_apply_turn(c, VOTRP_ROLE_CALLEE, payload) != 0) return;
  answer_after_turn(c);
}

void callee_on_timeout_event(votrp_connection *c, const webrtc_signal_payload *) {
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] Session timeout peer_connection=%llu\n", conn_log_id(c));
  conn_on_session_timeout(c);
  // A callee that never reached the application has no owner to destroy it.
  discard_pending(c);
}

const SignalEventRoute kCalleeRoutes[] = {
    {"call", on_call_event},
    {"turn", callee_on_turn_event},
    {"timeout", callee_on_timeout_event},
};
constexpr webrtc_signal_event_cb kCalleeSessionCallback = signal_session_callback<VOTRP_ROLE_CALLEE, kCalleeRoutes>;


// An incoming session that no connection will own is closed at once, so the engine releases it
// and the caller learns of the refusal instead of waiting for its time-out: closing a call not
// yet answered hangs it up with reason "busy".
void close_unowned_session(webrtc_session *session) {
  g_engine.webrtc_session_close(session, [](void *) {}, nullptr);
}

// Builds the connection of an incoming call; NULL when it could not be set up (logged).
votrp_connection *accept_call(votrp_listener *l, webrtc_session *session, const char *remote) {
  const char *local = votrp_or(l->device_id, "");
  votrp_connection *c = conn_alloc();
  if (!c) {
    votrp_stat_log("votrp stat conn-create-failed role=callee reason=alloc listener=%p share_thread=%u "
                   "local=%s remote=%s\n",
                   (void *)l, (unsigned)l->share_thread, peer_text(local).text, peer_text(votrp_or(remote, "")).text);
    return nullptr;
  }
  if (conn_init_time_stats(c) != 0) {
    votrp_stat_log("votrp stat conn-create-failed role=callee reason=time_stats conn=%p listener=%p "
                   "share_thread=%u local=%s remote=%s\n",
                   (void *)c, (void *)l, (unsigned)l->share_thread, peer_text(local).text,
                   peer_text(votrp_or(remote, "")).text);
    conn_free_resources(c);
    conn_free_record(c);
    return nullptr;
  }
  c->session = session;
  c->listener = l;
  c->is_caller = 0;
  c->timeout_ms = VOTRP_DEFAULT_TIMEOUT_MS;
  c->share_thread = l->share_thread;
  g_engine.webrtc_session_set_timeout(session, VOTRP_DEFAULT_TIMEOUT_MS);
  conn_cache_peer_ids(c, session, local, remote);
  c->stat_id = votrp_strdup(votrp_or(remote, "unknown"));
  c->listener_device_id = votrp_strdup(local);
  c->stat_role = votrp_strdup("votrp_device");
  if (c->stat_id) g_engine.webrtc_lurtc_create_conn_stat(c->stat_id, "votrp_device", c->stat_id);
  return c;
}

// Takes an incoming slot for a call, or refuses the call: at the limit nothing is created for it
// (no connection, no peer connection, no socket) and its session is hung up as busy.
bool admit_call(votrp_listener *l, webrtc_session *session, const char *remote) {
  uint32_t in_use = 0;
  if (incoming_slot_take(l->max_connection_num, &in_use)) return true;
  votrp_log(VOTRP_LOG_WARN, "VOTRP: [LISTEN] Busy: %u of %u connections in use, refusing call from %s\n",
            (unsigned)in_use, (unsigned)l->max_connection_num, peer_text(votrp_or(remote, "unknown")).text);
  votrp_stat_log("votrp stat conn-create-failed role=callee reason=busy listener=%p share_thread=%u local=%s "
                 "remote=%s connection_num=%u max_connection_num=%u\n",
                 (void *)l, (unsigned)l->share_thread, peer_text(votrp_or(l->device_id, "")).text,
                 peer_text(votrp_or(remote, "")).text, (unsigned)in_use, (unsigned)l->max_connection_num);
  close_unowned_session(session);
  return false;
}

// Registers a new call as pending and starts its session events; the listener is pinned by the
// caller. The connection is pinned before it is listed, so a votrp_close that takes it off the
// list waits to end it until this set-up is over.
void start_call(votrp_listener *l, votrp_connection *c, webrtc_session *session,
                const webrtc_signal_payload *payload) {
  bool free_now = false;
  {
    ConnCallbackScope pin(c);
    lock();
    const bool open = !l->closed;
    if (open) push_pending_locked(l, c);
    unlock();
    if (!open) {
      free_now = true;
    } else if (g_engine.webrtc_session_set_callback &&
               g_engine.webrtc_session_set_callback(session, kCalleeSessionCallback, c) == 0) {
      kCalleeSessionCallback(c, session, "call", payload);
    } else {
      votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] webrtc_session_set_callback not available, aborting\n");
      lock();
      free_now = take_pending_locked(c);
      unlock();
    }
  }
  if (free_now) {
    // The session never reported to this connection: the record can go at once.
    conn_free_resources(c);
    conn_free_record(c);
    close_unowned_session(session);
  }
}

void signal_listener_callback(void *user, webrtc_session *session, const char *event,
                              const webrtc_signal_payload *payload) {
  auto *l = static_cast<votrp_listener *>(user);
  if (!enter_callback(l)) return;
  if (!event) event = "";
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] Event: %s\n", peer_text(event).text);
  if (strcmp(event, "call") != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] Unexpected event before session rebind: %s\n", peer_text(event).text);
    votrp_listener_release_callback(l);
    return;
  }
  const char *remote = payload ? payload->remote_device_id : nullptr;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [LISTEN] Incoming call from device: %s\n",
            peer_text(votrp_or(remote, "unknown")).text);
  if (session && admit_call(l, session, remote)) {
    votrp_connection *c = accept_call(l, session, remote);
    if (c) {
      c->holds_incoming_slot = 1;
      start_call(l, c, session, payload);
    } else {
      incoming_slot_give_back();
      close_unowned_session(session);
    }
  }
  votrp_listener_release_callback(l);
}

void signal_listener_token_invalid_callback(void *user, webrtc_signal *signal) {
  auto *l = static_cast<votrp_listener *>(user);
  if (!l || !g_listener_lock) return;
  lock();
  if (!is_live(l) || l->closed) {
    unlock();
    return;
  }
  if (signal) l->signal = signal;
  votrp_on_token_invalid fn = l->on_token_invalid;
  void *fn_user = l->on_token_invalid_user;
  if (fn) l->callbacks_in_flight++;
  unlock();
  if (!fn) return;
  fn(l, fn_user);
  votrp_listener_release_callback(l);
}

// Ends a call into the engine on the listener's signal made without the lock (the caller raised
// refresh_in_flight before unlocking); completes a close that arrived meanwhile.
void unpin_signal(votrp_listener *l) {
  lock();
  if (l->refresh_in_flight > 0) l->refresh_in_flight--;
  webrtc_signal *deferred = nullptr;
  bool finish = false;
  if (l->closed && l->refresh_in_flight == 0) {
    deferred = l->deferred_signal;
    l->deferred_signal = nullptr;
    if (!deferred) finish = take_finish_locked(l);
  }
  unlock();
  if (deferred) votrp_listener_complete_signal_close(l, deferred);
  if (finish) votrp_listener_finish_close(l);
}

}  // namespace

votrp_listener *votrp_listener_new(uint32_t max_connection_num) {
  if (!g_ctx.initialized || !g_listener_lock) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Not initialized\n");
    return nullptr;
  }
  auto *l = static_cast<votrp_listener *>(My_calloc(1, sizeof(votrp_listener)));
  if (!l) return nullptr;
  l->max_connection_num = max_connection_num;
  lock();
  l->next = g_live_listeners;
  g_live_listeners = l;
  unlock();
  return l;
}

void votrp_listener_set_opt(votrp_listener *listener, int opt, int value) {
  if (!listener) return;
  votrp_listener *l = listener;
  switch (opt) {
    case VOTRP_LISTENER_OPT_SHARE_THREAD: l->share_thread = (uint8_t)value; break;
    case VOTRP_LISTENER_OPT_DEVICE_TYPE:
      l->device_type = (uint16_t)((l->device_type & ~0x1Cu) | ((value & 7) << 2));
      break;
    case VOTRP_LISTENER_OPT_FEATURE_BIT1:
      l->device_type = (uint16_t)((l->device_type & ~0x2u) | ((value & 1) << 1));
      break;
    case VOTRP_LISTENER_OPT_FEATURE_BIT0:
      l->device_type = (uint16_t)((l->device_type & ~0x1u) | (value & 1));
      break;
    default: break;
  }
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: listener_set_opt opt=%d value=%d device_type=%u share_thread=%d\n",
            opt, value, (unsigned)l->device_type, (int)l->share_thread);
  if (!g_listener_lock) return;
  lock();
  webrtc_signal *signal = (is_live(l) && !l->closed) ? l->signal : nullptr;
  const uint16_t device_type = l->device_type;
  if (signal) l->refresh_in_flight++;  // a close meanwhile waits for this call, as for a refresh
  unlock();
  if (!signal) return;
  g_engine.webrtc_signal_set_device_type(signal, device_type);
  unpin_signal(l);
}

void votrp_listener_set_on_token_invalid(votrp_listener *listener, votrp_on_token_invalid fn,
                                         void *user) {
  if (!listener || !g_listener_lock) return;
  lock();
  if (!listener->closed && !listener->signal) {
    listener->on_token_invalid = fn;
    listener->on_token_invalid_user = user;
  }
  unlock();
}

int votrp_listener_bind(votrp_listener *listener, const char *config, const char *token,
                        const char *device_id, votrp_on_new_conn on_new_conn, void *user) {
  if (!listener || !config || !token || !device_id) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: listener_bind invalid parameters\n");
    return -1;
  }
  votrp_listener *l = listener;
  l->on_new_conn = on_new_conn;
  l->on_new_conn_user = user;
  free_texts(l);
  l->config = votrp_strdup(config);
  l->token = votrp_strdup(token);
  l->device_id = votrp_strdup(device_id);
  // The signalling address comes from the service's answer.
  votrp_log(VOTRP_LOG_DEBUG, "[DEBUG] votrp_listener_bind: config_str=%p (\"%s\")\n", (const void *)config,
            peer_text(config).text);
  votrp_log(VOTRP_LOG_DEBUG, "[DEBUG] votrp_listener_bind: obj->config=%p (\"%s\")\n", (void *)l->config,
            peer_text(l->config).text);
  if (!l->config || !l->token || !l->device_id) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: listener_bind memory allocation failed\n");
    free_texts(l);
    return -1;
  }
  return 0;
}

int votrp_listen(votrp_listener *listener) {
  if (!listener || !g_ctx.initialized) return -1;
  votrp_listener *l = listener;
  votrp_log(VOTRP_LOG_DEBUG, "[DEBUG] votrp_listen: config=%p (\"%s\") token=%p device=%p (\"%s\")\n",
            (void *)l->config, peer_text(l->config).text, (void *)l->token, (void *)l->device_id,
            peer_text(l->device_id).text);
  if (!l->config || !l->token || !l->device_id) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create signal listener\n");
    return -1;
  }
  webrtc_rtc_thread *thread = g_engine.webrtc_get_internal_rtc_thread();
  webrtc_signal *signal;
  if (signal_tunnel_api_available()) {
    signal = g_engine.webrtc_signal_listen_with_capabilities_and_token_invalid_callback(
        l->config, l->token, l->device_id, l->device_type, 1, signal_listener_callback, l,
        signal_listener_token_invalid_callback, l, l, thread);
  } else {
    signal = g_engine.webrtc_signal_listen_with_token_invalid_callback(
        l->config, l->token, l->device_id, l->device_type, signal_listener_callback, l,
        signal_listener_token_invalid_callback, l, l, thread);
  }
  if (!signal) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create signal listener\n");
    return -1;
  }
  lock();
  l->signal = signal;
  unlock();
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Listening on device %s\n", peer_text(l->device_id).text);
  return 0;
}

int votrp_listener_refresh_token(votrp_listener *listener, const char *token) {
  if (!listener || !token || !g_listener_lock) return -1;
  size_t len = strnlen(token, 501);
  if (len < 1 || len > 500) return -1;
  votrp_listener *l = listener;
  lock();
  if (!is_live(l) || l->closed) {
    unlock();
    return -1;
  }
  webrtc_signal *signal = l->signal;
  if (!signal) {
    // Not listening yet: the new token is used when listening starts.
    char *copy = l->token ? votrp_strdup(token) : nullptr;
    if (copy) {
      My_free(l->token);
      l->token = copy;
    }
    unlock();
    return copy ? 0 : -1;
  }
  l->refresh_in_flight++;
  unlock();
  int result = g_engine.webrtc_signal_refresh_access_token(signal, token);
  unpin_signal(l);
  return result;
}

void votrp_close(votrp_listener *listener, votrp_on_closed on_closed, void *user) {
  if (!listener || !g_listener_lock) return;
  votrp_listener *l = listener;
  lock();
  if (!is_live(l)) {
    unlock();
    return;
  }
  l->closed = 1;
  unlink_live(l);
  webrtc_signal *signal = l->signal;
  l->signal = nullptr;
  l->on_closed = on_closed;
  l->on_closed_user = user;
  votrp_connection *unanswered = l->pending;
  l->pending = nullptr;
  for (votrp_connection *c = unanswered; c; c = c->pending_next) c->pending = 0;
  const bool defer = signal && l->refresh_in_flight > 0;
  if (defer) l->deferred_signal = signal;
  unlock();
  discard_all_pending(unanswered);
  if (!defer) votrp_listener_complete_signal_close(l, signal);
}
