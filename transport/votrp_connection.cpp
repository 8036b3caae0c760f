// The connection core shared by callee, caller and WHIP connections: the peer connection and
// its state callbacks, the timer and its timeout codes, the signal-ICE-datagram
// tunnel, the one-shot error report and destruction.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

namespace {

// Carries one connection from the creation of its engine peer connection to the release of its
// record. Engine events enter through guarded handlers that set progress flags on the record and
// mirror state changes as device events. The timer reads those flags to name the stage that timed
// out, and failed states, timeouts and negative engine events all end in conn_report_error, which
// lets one through. Destruction first shuts the guard and waits for callbacks on other threads,
// then collects statistics, closes channels and session, destroys the peer connection, frees
// resources, calls the finish callback and releases the record last.
const char *const kIceStates[] = {"new",    "checking",     "connected", "completed",
                                  "failed", "disconnected", "closed"};
const char *const kPeerStates[] = {"new",          "connecting", "connected",
                                   "disconnected", "failed",     "closed"};
const char *const kGatheringStates[] = {"new", "gathering", "complete"};

// The flag makes on_timer drop any tick that still arrives after the engine was asked to stop.
void stop_timer(votrp_connection *c) {
  c->timer_stopped = 1;
  if (c->pc) g_engine.webrtc_pc_stop_timer(c->pc);
}

// ICE and peer state can both report the same failure. The second call is harmless, because
// conn_report_error passes on the first error only.
void on_state_failed(votrp_connection *c) {
  stop_timer(c);
  conn_report_error(c, VOTRP_ERR_FAILED);
}

// The bodies below run through conn_guarded: only while the connection is not closing.

void on_pc_event(votrp_connection *c, int event) {
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: PC event: %d peer_connection=%llu\n", event, conn_log_id(c));
  // A negative event is itself the error code handed to the owner; zero and positive events are
  // only logged.
  if (event < 0) conn_report_error(c, event);
}

// Each candidate goes out at once as a list of one. Without a session it is dropped here, not
// queued.
void on_new_candidate(votrp_connection *c, const char *candidate) {
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: New ICE candidate\n");
  if (c->session && candidate) {
    const char *list[1] = {candidate};
    g_engine.webrtc_signal_send_candidates(c->session, list, 1);
  }
}

void on_selected_pair(votrp_connection *c, const char *local, const char *remote) {
  // Both fields keep at most 39 characters: the record's defined cut.
  (void)copy_text(c->selected_local, sizeof c->selected_local, local);
  (void)copy_text(c->selected_remote, sizeof c->selected_remote, remote);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Selected pair - local: %s, remote: %s peer_connection=%llu\n",
            peer_text(c->selected_local).text, peer_text(c->selected_remote).text, conn_log_id(c));
  // The two field sizes and the literal each count a terminator, so the text always fits: with
  // 40-byte fields the buffer has 95 bytes, and the longest text needs 39 + 39 + 14 characters
  // plus one terminator, 93.
  char text[sizeof c->selected_local + sizeof c->selected_remote + sizeof "local=,remote="];
  snprintf(text, sizeof text, "local=%s,remote=%s", c->selected_local, c->selected_remote);
  conn_device_event(c, VOTRP_DEVICE_EVENT_SELECTED_PAIR, text);
}

// Logs a state change (named from names when given) and sends it as a device event.
void report_state(votrp_connection *c, const char *what, const char *const *names, int name_count,
                  votrp_device_event event, int state) {
  if (names) {
    // The engine's value is the index, so each table must keep the order of the engine's enum. A
    // value outside the table keeps its number in the log: ICE state 7 prints as unknown(7).
    const char *name = state >= 0 && state < name_count ? names[state] : "unknown";
    votrp_log(VOTRP_LOG_INFO, "VOTRP: %s: %s(%d) peer_connection=%llu\n", what, name, state,
              conn_log_id(c));
  } else {
    votrp_log(VOTRP_LOG_INFO, "VOTRP: %s: %d peer_connection=%llu\n", what, state, conn_log_id(c));
  }
  // Sized for the longest 32-bit int, so the text is never cut.
  char text[sizeof "state=-2147483648"];
  snprintf(text, sizeof text, "state=%d", state);
  conn_device_event(c, event, text);
}

// Takes the length from the array's type, so a name added to a table moves its bound too. A plain
// pointer does not compile here.
template <size_t N>
constexpr int count_of(const char *const (&)[N]) {
  return (int)N;
}

void on_signaling_state(votrp_connection *c, int state) {
  report_state(c, "Signaling state", nullptr, 0, VOTRP_DEVICE_EVENT_SIGNALING_STATE, state);
}

void on_ice_state(votrp_connection *c, int state) {
  report_state(c, "ICE state", kIceStates, count_of(kIceStates), VOTRP_DEVICE_EVENT_ICE_STATE, state);
  if (state == WEBRTC_ICE_CHECKING) {
    // Later states do not clear this flag here, so a connection that began checking and then
    // stalls times out with the checking code.
    c->ice_checking = 1;
  } else if (state == WEBRTC_ICE_CONNECTED || state == WEBRTC_ICE_COMPLETED) {
    votrp_log(VOTRP_LOG_INFO, "VOTRP: P2P link established peer_connection=%llu\n", conn_log_id(c));
    // Reported for connected only: ICE normally moves on from connected to completed, and counting
    // both would report the same link twice.
    if (state == WEBRTC_ICE_CONNECTED && c->session)
      g_engine.webrtc_session_report_p2p_link_success(c->session);
  } else if (state == WEBRTC_ICE_FAILED) {
    on_state_failed(c);
  }
}

void on_peer_state(votrp_connection *c, int state) {
  report_state(c, "Peer state", kPeerStates, count_of(kPeerStates), VOTRP_DEVICE_EVENT_PEER_STATE, state);
  // Disconnected is only logged and recorded, since a peer connection can recover from it; failed
  // ends the attempt.
  if (state == WEBRTC_PEER_FAILED) on_state_failed(c);
}

void on_gathering_state(votrp_connection *c, int state) {
  report_state(c, "ICE gathering state", kGatheringStates, count_of(kGatheringStates),
               VOTRP_DEVICE_EVENT_GATHERING_STATE, state);
  if (state == WEBRTC_GATHERING_GATHERING) {
    c->gathering_started = 1;
  } else if (state == WEBRTC_GATHERING_COMPLETE && c->on_gathering_complete) {
    c->on_gathering_complete(c);
  }
}

// Tests the furthest stage first. A caller that has sent its call and begun gathering gets the
// gathering code; call_sent or answer_sent decides only when neither gathering nor checking was
// seen.
votrp_conn_error timeout_code(const votrp_connection *c) {
  if (c->ice_checking) return VOTRP_ERR_TIMEOUT_CHECKING;
  if (c->gathering_started) return VOTRP_ERR_TIMEOUT_GATHERING;
  if (c->is_caller) return c->call_sent ? VOTRP_ERR_TIMEOUT_AFTER_CALL : VOTRP_ERR_TIMEOUT_BEFORE_SENT;
  return c->answer_sent ? VOTRP_ERR_TIMEOUT_AFTER_ANSWER : VOTRP_ERR_TIMEOUT_BEFORE_SENT;
}

// Watches two things: whether the signal tunnel has been disabled, and whether the connection has
// run out of time before a channel opened.
void on_timer(votrp_connection *c) {
  if (c->timer_stopped) return;
  if (c->tunnel && g_engine.webrtc_pc_get_signal_ice_datagram_state &&
      g_engine.webrtc_pc_get_signal_ice_datagram_state(c->pc) == -1) {
    // This clears c->tunnel, so later ticks skip the branch. With a channel open nothing is left
    // to watch and the timer stops; without one, control falls through to the timeout check below.
    conn_silence_signal_tunnel(c, "signal tunnel disabled");
    if (c->channel_opened) {
      stop_timer(c);
      return;
    }
  } else if (c->channel_opened) {
    // The timer is left running on purpose: while the tunnel is in use, later ticks must still
    // notice when its state becomes -1.
    return;
  }
  // Zero in either field means there is no deadline: no limit was set, or the clock has not been
  // started.
  if (c->timeout_ms == 0 || c->start_ms == 0) return;
  uint64_t elapsed = g_engine.webrtc_time_ms() - c->start_ms;
  // The limit itself counts as expired. With start 1000 and limit 15000, a tick at 15999 returns
  // and one at 16000 reports the timeout.
  if (elapsed < c->timeout_ms) return;
  int code = timeout_code(c);
  votrp_log(VOTRP_LOG_ERROR,
            "VOTRP: Connection timeout (%llums elapsed, limit %ums, code=%d) peer_connection=%llu\n",
            (unsigned long long)elapsed, c->timeout_ms, code, conn_log_id(c));
  // Set before the report, so a tick that follows returns at the first check.
  c->timer_stopped = 1;
  conn_report_error(c, code);
}

// The engine calls this to send a tunnel datagram, with the connection as user. It holds its own
// callback scope, so destruction on another thread waits for a send in progress, and returns -1
// once closing has begun or when there is no session to send through.
int conn_send_signal_ice_datagram(void *user, const void *data, uint32_t length) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (!scope.ok() || !c->session || !g_engine.webrtc_session_send_ice_datagram) return -1;
  return g_engine.webrtc_session_send_ice_datagram(c->session, data, length);
}

// Carries the destroy arguments across the asynchronous session close. votrp_connection_destroy
// owns it until the engine accepts the close; from then on on_session_close_finish frees it.
struct DestroyContext {
  votrp_connection *conn;
  votrp_finish_cb finish_cb;
  void *finish_user;
};

void destroy_pc(votrp_connection *c) {
  if (c->pc) g_engine.webrtc_destroy_peer_connection(c->pc);
  c->pc = nullptr;
}

void on_session_close_finish(void *user) {
  auto *ctx = static_cast<DestroyContext *>(user);
  if (!ctx) return;
  votrp_connection *c = ctx->conn;
  // Read now because conn_release may free the record, and the last log line still needs the id.
  unsigned long long id = conn_log_id(c);
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Session close finished, cleaning up resources peer_connection=%llu\n",
            id);
  // The peer connection goes first: conn_free_resources destroys the statistics lock and gives
  // back the incoming slot, which must not happen while the peer connection is alive.
  destroy_pc(c);
  conn_free_resources(c);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Calling finish_cb=%p peer_connection=%llu\n",
            (void *)ctx->finish_cb, id);
  // Runs before conn_release, so the record still exists during the callback. The release itself
  // may be put off until the last running callback exits.
  if (ctx->finish_cb) ctx->finish_cb(ctx->finish_user);
  conn_release(c);
  My_free(ctx);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Connection destroyed peer_connection=%llu\n", id);
}

// Does the same steps in the same order on the caller's thread, so finish_cb has run before the
// destroy call returns. Callers that do have a session pass logs as false, since the closing
// message says there was none.
void destroy_sync(votrp_connection *c, votrp_finish_cb finish_cb, void *finish_user, bool logs) {
  unsigned long long id = conn_log_id(c);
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

}  // namespace

webrtc_peer_connection *conn_create_pc(votrp_connection *c) {
  webrtc_pc_callbacks callbacks;
  // Callbacks not assigned below stay null.
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_event = conn_guarded<on_pc_event, int>;
  callbacks.on_new_channel = pc_new_channel_callback;
  callbacks.on_gathering_state = conn_guarded<on_gathering_state, int>;
  callbacks.on_ice_state = conn_guarded<on_ice_state, int>;
  callbacks.on_peer_state = conn_guarded<on_peer_state, int>;
  callbacks.on_signaling_state = conn_guarded<on_signaling_state, int>;
  callbacks.on_selected_pair = conn_guarded<on_selected_pair, const char *, const char *>;
  callbacks.on_new_candidate = conn_guarded<on_new_candidate, const char *>;
  callbacks.on_timer = conn_guarded<on_timer>;
  // The engine keeps this raw pointer, so the record must outlive the peer connection. Both
  // destroy paths call destroy_pc before conn_release for that reason.
  callbacks.user = c;
  c->pc = g_engine.webrtc_create_peer_connection(g_ctx.factory, &callbacks, nullptr);
  if (!c->pc) return nullptr;
  c->peer_connection = g_engine.webrtc_get_pc_log_id(c->pc);
  // Needs the whole tunnel interface, not just this setter: an engine that could send datagrams
  // but not negotiate or receive them gets no send callback.
  if (signal_tunnel_api_available())
    g_engine.webrtc_pc_set_signal_ice_datagram_send_callback(c->pc, conn_send_signal_ice_datagram, c);
  return c->pc;
}

// Each id is chosen separately: a session that knows only the local id still takes the fallback
// for the remote one.
void conn_cache_peer_ids(votrp_connection *c, webrtc_session *session, const char *fallback_local,
                         const char *fallback_remote) {
  const char *local = nullptr;
  const char *remote = nullptr;
  if (session && g_engine.webrtc_session_get_deviceid) local = g_engine.webrtc_session_get_deviceid(session);
  if (session && g_engine.webrtc_session_get_remote_deviceid)
    remote = g_engine.webrtc_session_get_remote_deviceid(session);
  // Device ids keep at most 60 characters: the record's defined cut.
  (void)copy_text(c->local_id, sizeof c->local_id, local ? local : fallback_local);
  (void)copy_text(c->remote_id, sizeof c->remote_id, remote ? remote : fallback_remote);
}

void conn_free_resources(votrp_connection *c) {
  My_free(c->config);
  My_free(c->token);
  My_free(c->call_appid);
  My_free(c->remote_device_id);
  c->config = c->token = c->call_appid = c->remote_device_id = nullptr;
  if (c->stat_id) {
    // The engine looks the statistics up by this string, so it is freed only afterwards. Once the
    // pointer is null, conn_app_event and conn_device_event do nothing.
    g_engine.webrtc_lurtc_destroy_conn_stat(c->stat_id);
    My_free(c->stat_id);
    c->stat_id = nullptr;
  }
  My_free(c->listener_device_id);
  My_free(c->stat_role);
  c->listener_device_id = c->stat_role = nullptr;
  if (c->stats_lock_valid) {
    g_engine.webrtc_destroy_mutex(c->stats_lock);
    c->stats_lock = nullptr;
    c->stats_lock_valid = 0;
  }
  // The peer connection is gone by now (or never was): the next call may take the slot.
  if (c->holds_incoming_slot.exchange(0)) incoming_slot_give_back();
}

// All or nothing: an engine lacking even one of these eight functions is treated as having no
// tunnel.
int signal_tunnel_api_available(void) {
  return g_engine.webrtc_pc_set_signal_ice_datagram_send_callback && g_engine.webrtc_pc_start_signal_ice_datagram &&
         g_engine.webrtc_pc_input_signal_ice_datagram && g_engine.webrtc_pc_get_signal_ice_datagram_state &&
         g_engine.webrtc_set_remote_sdp_with_completion &&
         g_engine.webrtc_signal_listen_with_capabilities_and_token_invalid_callback &&
         g_engine.webrtc_signal_call_with_capabilities && g_engine.webrtc_session_send_ice_datagram;
}

// Detaches the engine's send callback and clears the flag that makes on_timer poll the tunnel. The
// peer connection, session and timer are left as they are.
void conn_silence_signal_tunnel(votrp_connection *c, const char *reason) {
  if (c->pc && g_engine.webrtc_pc_set_signal_ice_datagram_send_callback)
    g_engine.webrtc_pc_set_signal_ice_datagram_send_callback(c->pc, nullptr, nullptr);
  c->tunnel = 0;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Signal ICE datagram silenced reason=%s peer_connection=%llu\n",
            reason, conn_log_id(c));
}

void conn_on_session_timeout(votrp_connection *c) {
  conn_silence_signal_tunnel(c, "signal session timeout");
  // An open channel no longer needs the timer once the tunnel is gone. Without a channel it keeps
  // running, so the connection can still time out.
  if (c->channel_opened && !c->timer_stopped) {
    c->timer_stopped = 1;
    if (c->pc) g_engine.webrtc_pc_stop_timer(c->pc);
  }
}

// The payload's data is read as a webrtc_datagram without a check of its kind, so callers pass
// only datagram payloads. Empty ones are dropped.
void conn_input_ice_datagram(votrp_connection *c, const webrtc_signal_payload *payload) {
  const auto *dgram = payload ? static_cast<const webrtc_datagram *>(payload->data) : nullptr;
  if (!dgram || dgram->length == 0 || !dgram->data || !c->pc) return;
  if (g_engine.webrtc_pc_input_signal_ice_datagram)
    g_engine.webrtc_pc_input_signal_ice_datagram(c->pc, dgram->data, dgram->length);
}

void conn_report_error(votrp_connection *c, int code) {
  // Returns before the one-shot flag is taken, so an error that finds no handler does not use up
  // the report for a later one.
  if (!c->on_error) return;
  // Timer and state callbacks may race on different engine threads: one error only.
  if (c->error_reported.exchange(1) != 0) return;
  c->on_error(c, c->on_error_user, code);
}

void conn_app_event(votrp_connection *c, votrp_app_event code, const char *text) {
  if (c->stat_id) g_engine.webrtc_lurtc_add_app_event_stat(c->stat_id, code, text ? text : "");
}

void conn_device_event(votrp_connection *c, votrp_device_event type, const char *text) {
  if (!c->stat_id) return;
  g_engine.webrtc_lurtc_add_device_event_stat(c->stat_id, type, (uint32_t)time(nullptr), text);
}

// With no statistics callback the statistics step is skipped; the rest of destruction runs in
// full.
void conn_discard(votrp_connection *c) { votrp_connection_destroy(c, nullptr, nullptr, nullptr, nullptr); }

// Install the handler before the connection starts: errors that arrive without one are dropped,
// not kept for later.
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

// With a session this normally returns before teardown is complete, and finish_cb marks the end;
// without one, finish_cb runs before the return. After the call the caller must not use conn.
void votrp_connection_destroy(votrp_connection *conn, votrp_stats_cb stats_cb, void *stats_user,
                              votrp_finish_cb finish_cb, void *finish_user) {
  if (!conn) return;
  votrp_connection *c = conn;
  if (c->closing) return;  // a second destroy would free twice
  // From here new guarded callbacks are refused and those on other threads have left. The caller
  // must not hold a lock that such a callback needs, or this wait never ends.
  conn_begin_closing(c);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Destroying connection peer_connection=%llu session=%p finish_cb=%p\n",
            conn_log_id(c), (void *)c->session, (void *)finish_cb);
  // Must come before conn_free_resources, which destroys the statistics entry.
  conn_app_event(c, VOTRP_APP_EVENT_CLOSING, "closing");
  // Statistics need a live peer connection, so they are read before anything is closed. A failed
  // allocation or an empty result only skips the callback. The buffer is valid only during
  // stats_cb.
  if (stats_cb && c->pc) {
    char *buffer = static_cast<char *>(My_malloc(VOTRP_STATS_TEXT_CAP));
    if (buffer) {
      int n = g_engine.webrtc_get_stats(c->pc, buffer, VOTRP_STATS_TEXT_CAP);
      if (n > 0) {
        // The engine writes at most size - 1 characters; a longer claim is held to that.
        if (n > VOTRP_STATS_TEXT_CAP - 1) n = VOTRP_STATS_TEXT_CAP - 1;
        buffer[n] = '\0';
        stats_cb(c, stats_user, buffer, n);
      }
      My_free(buffer);
    }
  }
  if (c->pc && g_engine.webrtc_set_on_peer_video_stream_pressure_stats)
    g_engine.webrtc_set_on_peer_video_stream_pressure_stats(c->pc, nullptr, nullptr);
  conn_close_channels(c);
  if (c->session) {
    // On the heap because the close may finish after this function has returned.
    auto *ctx = static_cast<DestroyContext *>(My_malloc(sizeof(DestroyContext)));
    if (!ctx) {
      votrp_log(VOTRP_LOG_ERROR,
                "VOTRP: Failed to allocate destroy callback context peer_connection=%llu\n", conn_log_id(c));
      destroy_sync(c, finish_cb, finish_user, false);
      return;
    }
    ctx->conn = c;
    ctx->finish_cb = finish_cb;
    ctx->finish_user = finish_user;
    votrp_log(VOTRP_LOG_INFO,
              "VOTRP: Closing session asynchronously peer_connection=%llu session=%p finish_cb=%p\n",
              conn_log_id(c), (void *)c->session, (void *)finish_cb);
    // Once this returns zero, the finish may already have run on another thread and freed both c
    // and ctx, so the success path touches neither.
    if (g_engine.webrtc_session_close(c->session, on_session_close_finish, ctx) != 0) {
      // Not queued: no finish will come, so the record would never be released. The session
      // lives on in the engine; detaching its callback keeps its events off the freed record.
      votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to queue session close peer_connection=%llu\n",
                conn_log_id(c));
      if (g_engine.webrtc_session_set_callback) g_engine.webrtc_session_set_callback(c->session, nullptr, nullptr);
      My_free(ctx);
      // Calls finish_cb in place of the finish that will not come, so the owner still hears once.
      destroy_sync(c, finish_cb, finish_user, false);
    }
    return;
  }
  votrp_log(VOTRP_LOG_INFO, "VOTRP: No session, sync cleanup peer_connection=%llu finish_cb=%p\n",
            conn_log_id(c), (void *)finish_cb);
  destroy_sync(c, finish_cb, finish_user, true);
}
