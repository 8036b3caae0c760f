// The connection core shared by callee, caller and WHIP connections: the record, the peer
// connection and its state callbacks, the timer and its timeout codes, the signal-ICE-datagram
// tunnel, the one-shot error report and destruction.
#include <new>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

namespace {

// Connections whose callbacks run on this thread, innermost last. Destruction from inside a
// callback must not wait for that callback, and must leave the record alive until it returns.
constexpr int kMaxNesting = 16;
thread_local votrp_connection *t_frames[kMaxNesting];
thread_local int t_depth;
thread_local int t_overflow;

int frames_of(const votrp_connection *c) {
  int n = 0;
  for (int i = 0; i < t_depth; i++)
    if (t_frames[i] == c) n++;
  return n;
}

const char *state_name(const char *const *names, int count, int state) {
  return state >= 0 && state < count ? names[state] : "unknown";
}

const char *const kIceStates[] = {"new",    "checking",     "connected", "completed",
                                  "failed", "disconnected", "closed"};
const char *const kPeerStates[] = {"new",          "connecting", "connected",
                                   "disconnected", "failed",     "closed"};
const char *const kGatheringStates[] = {"new", "gathering", "complete"};

unsigned long long pcid(const votrp_connection *c) { return (unsigned long long)c->peer_connection; }

void stop_timer(votrp_connection *c) {
  c->timer_stopped = 1;
  if (c->pc) VE.webrtc_pc_stop_timer(c->pc);
}

void on_state_failed(votrp_connection *c) {
  stop_timer(c);
  conn_report_error(c, -40800);
}

void pc_event_callback(void *user, int event) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: PC event: %d peer_connection=%llu\n", event, pcid(c));
  if (event < 0) conn_report_error(c, event);
}

void pc_new_candidate_callback(void *user, const char *candidate) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: New ICE candidate\n");
  if (c->session && candidate) {
    const char *list[1] = {candidate};
    VE.webrtc_signal_send_candidates(c->session, list, 1);
  }
}

void pc_selected_pair_callback(void *user, const char *local, const char *remote) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  votrp_copy_text(c->selected_local, sizeof c->selected_local, local);
  votrp_copy_text(c->selected_remote, sizeof c->selected_remote, remote);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Selected pair - local: %s, remote: %s peer_connection=%llu\n",
            c->selected_local, c->selected_remote, pcid(c));
  char text[96];
  snprintf(text, sizeof text, "local=%s,remote=%s", c->selected_local, c->selected_remote);
  conn_device_event(c, 8, text);
}

void state_device_event(votrp_connection *c, int type, int state) {
  char text[24];
  snprintf(text, sizeof text, "state=%d", state);
  conn_device_event(c, type, text);
}

void pc_signaling_state_callback(void *user, int state) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Signaling state: %d peer_connection=%llu\n", state, pcid(c));
  state_device_event(c, 4, state);
}

void pc_ice_state_callback(void *user, int state) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: ICE state: %s(%d) peer_connection=%llu\n",
            state_name(kIceStates, 7, state), state, pcid(c));
  state_device_event(c, 5, state);
  if (state == WEBRTC_ICE_CHECKING) {
    c->ice_checking = 1;
  } else if (state == WEBRTC_ICE_CONNECTED || state == WEBRTC_ICE_COMPLETED) {
    votrp_log(VOTRP_LOG_INFO, "VOTRP: P2P link established peer_connection=%llu\n", pcid(c));
    if (state == WEBRTC_ICE_CONNECTED && c->session)
      VE.webrtc_session_report_p2p_link_success(c->session);
  } else if (state == WEBRTC_ICE_FAILED) {
    on_state_failed(c);
  }
}

void pc_peer_state_callback(void *user, int state) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Peer state: %s(%d) peer_connection=%llu\n",
            state_name(kPeerStates, 6, state), state, pcid(c));
  state_device_event(c, 6, state);
  if (state == WEBRTC_PEER_FAILED) on_state_failed(c);
}

void pc_gathering_state_callback(void *user, int state) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: ICE gathering state: %s(%d) peer_connection=%llu\n",
            state_name(kGatheringStates, 3, state), state, pcid(c));
  state_device_event(c, 7, state);
  if (state == WEBRTC_GATHERING_GATHERING) {
    c->gathering_started = 1;
  } else if (state == WEBRTC_GATHERING_COMPLETE && c->is_whip) {
    whip_on_gathering_complete(c);
  }
}

int timeout_code(const votrp_connection *c) {
  if (c->ice_checking) return -40005;
  if (c->gathering_started) return -30005;
  if (c->is_caller) return c->call_sent ? -10005 : -5;
  return c->answer_sent ? -20005 : -5;
}

void conn_ontimer(void *user) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok() || c->timer_stopped) return;
  if (c->tunnel && VE.webrtc_pc_get_signal_ice_datagram_state &&
      VE.webrtc_pc_get_signal_ice_datagram_state(c->pc) == -1) {
    conn_silence_signal_tunnel(c, "signal tunnel disabled");
    if (c->channel_opened) {
      stop_timer(c);
      return;
    }
  } else if (c->channel_opened) {
    return;
  }
  if (c->timeout_ms == 0 || c->start_ms == 0) return;
  uint64_t elapsed = VE.webrtc_time_ms() - c->start_ms;
  if (elapsed < c->timeout_ms) return;
  int code = timeout_code(c);
  votrp_log(VOTRP_LOG_ERROR,
            "VOTRP: Connection timeout (%llums elapsed, limit %ums, code=%d) peer_connection=%llu\n",
            (unsigned long long)elapsed, c->timeout_ms, code, pcid(c));
  c->timer_stopped = 1;
  conn_report_error(c, code);
}

int conn_send_signal_ice_datagram(void *user, const void *data, uint32_t length) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok() || !c->session || !VE.webrtc_session_send_ice_datagram) return -1;
  return VE.webrtc_session_send_ice_datagram(c->session, data, length);
}

struct DestroyContext {
  votrp_connection *conn;
  votrp_finish_cb finish_cb;
  void *finish_user;
};

// Frees the record now, or when the last callback still running on it returns.
void conn_release(votrp_connection *c) {
  SA_MutexLock(c->guard);
  bool busy = c->cb_inflight > 0;
  if (busy) c->free_pending = 1;
  SA_MutexUnlock(c->guard);
  if (!busy) conn_free_record(c);
}

void destroy_pc(votrp_connection *c) {
  if (c->pc) VE.webrtc_destroy_peer_connection(c->pc);
  c->pc = nullptr;
}

void on_session_close_finish(void *user) {
  auto *ctx = static_cast<DestroyContext *>(user);
  if (!ctx) return;
  votrp_connection *c = ctx->conn;
  unsigned long long id = pcid(c);
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Session close finished, cleaning up resources peer_connection=%llu\n",
            id);
  destroy_pc(c);
  conn_free_resources(c);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Calling finish_cb=%p peer_connection=%llu\n",
            (void *)ctx->finish_cb, id);
  if (ctx->finish_cb) ctx->finish_cb(ctx->finish_user);
  conn_release(c);
  My_free(ctx);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Connection destroyed peer_connection=%llu\n", id);
}

void destroy_sync(votrp_connection *c, votrp_finish_cb finish_cb, void *finish_user, bool logs) {
  unsigned long long id = pcid(c);
  destroy_pc(c);
  conn_free_resources(c);
  if (finish_cb) {
    if (logs)
      votrp_log(VOTRP_LOG_INFO, "VOTRP: Calling finish_cb=%p (sync) peer_connection=%llu\n",
                (void *)finish_cb, id);
    finish_cb(finish_user);
  }
  conn_release(c);
  if (logs) votrp_log(VOTRP_LOG_INFO, "VOTRP: Connection destroyed (no session) peer_connection=%llu\n", id);
}

// Sets closing and waits until no other thread runs a callback on the connection; afterwards
// no callback gets past its guard.
void begin_closing(votrp_connection *c) {
  SA_MutexLock(c->guard);
  c->closing = 1;
  SA_MutexUnlock(c->guard);
  const int own = frames_of(c);
  for (;;) {
    SA_MutexLock(c->guard);
    bool others = c->cb_inflight > own;
    SA_MutexUnlock(c->guard);
    if (!others) return;
    SA_Sleep(1);
  }
}

}  // namespace

bool conn_cb_enter(votrp_connection *c) {
  if (!c) return false;
  SA_MutexLock(c->guard);
  bool ok = !c->closing;
  if (ok) c->cb_inflight++;
  SA_MutexUnlock(c->guard);
  if (!ok) return false;
  if (t_depth < kMaxNesting) {
    t_frames[t_depth++] = c;
  } else {
    t_overflow++;
  }
  return true;
}

void conn_cb_exit(votrp_connection *c) {
  if (t_overflow > 0) {
    t_overflow--;
  } else if (t_depth > 0) {
    t_depth--;
  }
  SA_MutexLock(c->guard);
  c->cb_inflight--;
  bool free_now = c->cb_inflight == 0 && c->free_pending;
  SA_MutexUnlock(c->guard);
  if (free_now) conn_free_record(c);
}

votrp_connection *conn_alloc(void) {
  void *mem = My_calloc(1, sizeof(votrp_connection));
  if (!mem) return nullptr;
  auto *c = new (mem) votrp_connection();
  c->guard = SA_MutexCreate();
  if (!c->guard) {
    My_free(mem);
    return nullptr;
  }
  return c;
}

void conn_free_record(votrp_connection *c) {
  if (c->guard) SA_MutexDestroy(c->guard);
  c->~votrp_connection();
  My_free(c);
}

int conn_init_time_stats(votrp_connection *c) {
  if (!c) return -1;
  memset(c->time_groups, 0, sizeof c->time_groups);
  memset(&c->network_quality, 0, sizeof c->network_quality);
  c->network_quality.size = sizeof(votrp_network_quality);
  if (!VE.webrtc_create_mutex) return -1;
  c->stats_lock = VE.webrtc_create_mutex();
  if (!c->stats_lock) return -1;
  c->stats_lock_valid = 1;
  return 0;
}

webrtc_peer_connection *conn_create_pc(votrp_connection *c) {
  webrtc_pc_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_event = pc_event_callback;
  callbacks.on_new_channel = pc_new_channel_callback;
  callbacks.on_gathering_state = pc_gathering_state_callback;
  callbacks.on_ice_state = pc_ice_state_callback;
  callbacks.on_peer_state = pc_peer_state_callback;
  callbacks.on_signaling_state = pc_signaling_state_callback;
  callbacks.on_selected_pair = pc_selected_pair_callback;
  callbacks.on_new_candidate = pc_new_candidate_callback;
  callbacks.on_timer = conn_ontimer;
  callbacks.user = c;
  c->pc = VE.webrtc_create_peer_connection(g_ctx.factory, &callbacks, nullptr);
  if (!c->pc) return nullptr;
  c->peer_connection = VE.webrtc_get_pc_log_id(c->pc);
  if (signal_tunnel_api_available())
    VE.webrtc_pc_set_signal_ice_datagram_send_callback(c->pc, conn_send_signal_ice_datagram, c);
  return c->pc;
}

void conn_cache_peer_ids(votrp_connection *c, webrtc_session *session, const char *fallback_local,
                         const char *fallback_remote) {
  const char *local = nullptr;
  const char *remote = nullptr;
  if (session && VE.webrtc_session_get_deviceid) local = VE.webrtc_session_get_deviceid(session);
  if (session && VE.webrtc_session_get_remote_deviceid)
    remote = VE.webrtc_session_get_remote_deviceid(session);
  votrp_copy_text(c->local_id, sizeof c->local_id, local ? local : fallback_local);
  votrp_copy_text(c->remote_id, sizeof c->remote_id, remote ? remote : fallback_remote);
}

void conn_free_resources(votrp_connection *c) {
  My_free(c->config);
  My_free(c->token);
  My_free(c->call_appid);
  My_free(c->remote_device_id);
  c->config = c->token = c->call_appid = c->remote_device_id = nullptr;
  if (c->stat_id) {
    VE.webrtc_lurtc_destroy_conn_stat(c->stat_id);
    My_free(c->stat_id);
    c->stat_id = nullptr;
  }
  My_free(c->listener_device_id);
  My_free(c->stat_role);
  c->listener_device_id = c->stat_role = nullptr;
  if (c->stats_lock_valid) {
    VE.webrtc_destroy_mutex(c->stats_lock);
    c->stats_lock = nullptr;
    c->stats_lock_valid = 0;
  }
}

int signal_tunnel_api_available(void) {
  return VE.webrtc_pc_set_signal_ice_datagram_send_callback && VE.webrtc_pc_start_signal_ice_datagram &&
         VE.webrtc_pc_input_signal_ice_datagram && VE.webrtc_pc_get_signal_ice_datagram_state &&
         VE.webrtc_set_remote_sdp_with_completion &&
         VE.webrtc_signal_listen_with_capabilities_and_token_invalid_callback &&
         VE.webrtc_signal_call_with_capabilities && VE.webrtc_session_send_ice_datagram;
}

void conn_silence_signal_tunnel(votrp_connection *c, const char *reason) {
  if (c->pc && VE.webrtc_pc_set_signal_ice_datagram_send_callback)
    VE.webrtc_pc_set_signal_ice_datagram_send_callback(c->pc, nullptr, nullptr);
  c->tunnel = 0;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Signal ICE datagram silenced reason=%s peer_connection=%llu\n",
            reason, pcid(c));
}

void conn_on_session_timeout(votrp_connection *c) {
  conn_silence_signal_tunnel(c, "signal session timeout");
  if (c->channel_opened && !c->timer_stopped) {
    c->timer_stopped = 1;
    if (c->pc) VE.webrtc_pc_stop_timer(c->pc);
  }
}

void conn_input_ice_datagram(votrp_connection *c, const webrtc_signal_payload *payload) {
  const auto *dgram = payload ? static_cast<const webrtc_datagram *>(payload->data) : nullptr;
  if (!dgram || dgram->length == 0 || !dgram->data || !c->pc) return;
  if (VE.webrtc_pc_input_signal_ice_datagram)
    VE.webrtc_pc_input_signal_ice_datagram(c->pc, dgram->data, dgram->length);
}

void conn_report_error(votrp_connection *c, int code) {
  if (!c->on_error) return;
  // Timer and state callbacks may race on different engine threads: one error only.
  if (c->error_reported.exchange(1) != 0) return;
  c->on_error(c, c->on_error_user, code);
}

void conn_app_event(votrp_connection *c, int code, const char *text) {
  if (c->stat_id) VE.webrtc_lurtc_add_app_event_stat(c->stat_id, code, text ? text : "");
}

void conn_device_event(votrp_connection *c, int type, const char *text) {
  if (!c->stat_id) return;
  VE.webrtc_lurtc_add_device_event_stat(c->stat_id, type, (uint32_t)time(nullptr), text);
}

void conn_discard(votrp_connection *c) { votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr); }

void votrp_connection_set_on_error(votrp_connection *conn, votrp_on_error fn, void *user) {
  if (!conn) return;
  conn->on_error = fn;
  conn->on_error_user = user;
}

void votrp_connection_set_on_channel(votrp_connection *conn, votrp_on_channel fn, void *user) {
  if (!conn) return;
  conn->on_channel = fn;
  conn->on_channel_user = user;
}

void votrp_connection_destroy(votrp_connection *conn, votrp_stats_cb stats_cb, void *stats_user,
                              votrp_finish_cb finish_cb, void *finish_user) {
  if (!conn) return;
  votrp_connection *c = conn;
  if (c->closing) return;  // a second destroy would free twice
  begin_closing(c);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Destroying connection peer_connection=%llu session=%p finish_cb=%p\n",
            pcid(c), (void *)c->session, (void *)finish_cb);
  conn_app_event(c, 15, "closing");
  if (stats_cb && c->pc) {
    char *buffer = static_cast<char *>(My_malloc(4096));
    if (buffer) {
      int n = VE.webrtc_get_stats(c->pc, buffer, 4096);
      if (n > 0) {
        if (n > 4095) n = 4095;  // the engine writes at most size - 1 characters
        buffer[n] = '\0';
        stats_cb(c, stats_user, buffer, n);
      }
      My_free(buffer);
    }
  }
  if (c->pc && VE.webrtc_set_on_peer_video_stream_pressure_stats)
    VE.webrtc_set_on_peer_video_stream_pressure_stats(c->pc, nullptr, nullptr);
  conn_close_channels(c);
  if (c->session) {
    auto *ctx = static_cast<DestroyContext *>(My_malloc(sizeof(DestroyContext)));
    if (!ctx) {
      votrp_log(VOTRP_LOG_ERROR,
                "VOTRP: Failed to allocate destroy callback context peer_connection=%llu\n", pcid(c));
      destroy_sync(c, finish_cb, finish_user, false);
      return;
    }
    ctx->conn = c;
    ctx->finish_cb = finish_cb;
    ctx->finish_user = finish_user;
    votrp_log(VOTRP_LOG_INFO,
              "VOTRP: Closing session asynchronously peer_connection=%llu session=%p finish_cb=%p\n",
              pcid(c), (void *)c->session, (void *)finish_cb);
    if (VE.webrtc_session_close(c->session, on_session_close_finish, ctx) != 0) {
      // Not queued: no finish will come, so the record would never be released. The session
      // lives on in the engine; detaching its callback keeps its events off the freed record.
      votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to queue session close peer_connection=%llu\n",
                pcid(c));
      if (VE.webrtc_session_set_callback) VE.webrtc_session_set_callback(c->session, nullptr, nullptr);
      My_free(ctx);
      destroy_sync(c, finish_cb, finish_user, false);
    }
    return;
  }
  votrp_log(VOTRP_LOG_INFO, "VOTRP: No session, sync cleanup peer_connection=%llu finish_cb=%p\n",
            pcid(c), (void *)finish_cb);
  destroy_sync(c, finish_cb, finish_user, true);
}
