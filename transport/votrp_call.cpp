// Outgoing connections: the offer is created first, the call placed with it, and the offer set
// as local description only once the call's TURN information has configured ICE.
#include <string.h>

#include "platform/alloc.h"
#include "transport/votrp_impl.h"

namespace {

// The buffer the engine's enhanced APPID is written into (at most 60 characters).
constexpr size_t kEnhancedAppIdCap = 61;

// Engine completions below run through conn_guarded: only while the connection is open.
void on_remote_answer_complete(votrp_connection *c, int result) {
  // The answer completes asynchronously, so the peer connection is looked up again here; with none
  // left there is nothing to start.
  if (!c->pc) return;
  if (result != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [CALL] SetRemoteDescription failed peer_connection=%llu\n", conn_log_id(c));
    return;
  }
  // The datagram start waits for this point because it follows only a remote answer that was
  // accepted. It also needs the connection's tunnel flag and an engine that has the function. Its
  // result is only logged, so a failed start does not end the call.
  if (c->tunnel && g_engine.webrtc_pc_start_signal_ice_datagram) {
    int rc = g_engine.webrtc_pc_start_signal_ice_datagram(c->pc);
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Signal ICE Datagram start result=%d peer_connection=%llu\n",
              rc, conn_log_id(c));
  }
}

// Handles one entry of the list that caller_on_events_list hands to the engine. The user pointer
// is the connection's stat_id string, not the connection, so nothing here can reach connection
// state.
void signal_events_cb(void *user, const webrtc_signal_event_entry *entry) {
  const char *stat_id = static_cast<const char *>(user);
  if (!entry || !stat_id) return;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [EVENTS] event_type=%u event_ts=%u data=%s\n", (unsigned)entry->type,
            (unsigned)entry->timestamp, peer_text(votrp_or(entry->data, "")).text);
  // A report URL entry first sets the URL for this stat_id and then still falls through to be
  // recorded below like other entries.
  if (entry->type == VOTRP_SIGNAL_EVENT_REPORT_URL && entry->data && g_engine.webrtc_lurtc_conn_stat_set_report_url)
    g_engine.webrtc_lurtc_conn_stat_set_report_url(stat_id, entry->data);
  if (g_engine.webrtc_lurtc_add_device_event_stat)
    g_engine.webrtc_lurtc_add_device_event_stat(stat_id, entry->type, entry->timestamp,
                                          votrp_or(entry->data, "empty"));
}

// The payload data is read as NUL-terminated SDP text. The app event goes out before the answer is
// applied, so it means that an answer arrived, not that the engine accepted it.
void on_answer_event(votrp_connection *c, const webrtc_signal_payload *payload) {
  const char *answer = payload ? static_cast<const char *>(payload->data) : nullptr;
  if (!answer) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [CALL] No answer SDP peer_connection=%llu\n", conn_log_id(c));
    return;
  }
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [CALL] Got answer (len=%zu) peer_connection=%llu\n", strlen(answer),
            conn_log_id(c));
  conn_app_event(c, VOTRP_APP_EVENT_ANSWER, "answer");
  if (!c->pc) return;
  // With this variant rc tells only how the request itself went; the outcome arrives in
  // on_remote_answer_complete, which also starts the ICE datagram signalling for tunnel
  // connections.
  if (g_engine.webrtc_set_remote_sdp_with_completion) {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Setting remote answer\n");
    int rc = g_engine.webrtc_set_remote_sdp_with_completion(c->pc, answer, WEBRTC_SDP_REMOTE_ANSWER,
                                                            conn_guarded<on_remote_answer_complete, int>, c);
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Result: %d\n", rc);
  } else {
    g_engine.webrtc_set_remote_sdp(c->pc, answer, WEBRTC_SDP_REMOTE_ANSWER);
  }
}

// Second half of the call setup: on_create_offer_success stored the offer text in local_sdp, and
// this handler hands it to the engine. Setting a local description is what lets WebRTC begin
// gathering ICE candidates, so the TURN servers have to be in place before it.
void caller_on_turn_event(votrp_connection *c, const webrtc_signal_payload *payload) {
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Got TURN info\n");
  if (!payload || !payload->data || !c->pc) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [CALL] Invalid TURN event data\n");
    return;
  }
  // A nonzero result leaves the local offer unset, so gathering does not begin on a configuration
  // that was not applied.
  if (signal_apply_turn(c, VOTRP_ROLE_CALLER, payload) != 0) return;
  // local_sdp is empty when no offer text was stored, for instance after a success callback with a
  // null sdp; the engine is then not asked to set it.
  if (c->local_sdp[0]) {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Setting local offer after TURN configuration\n");
    int rc = g_engine.webrtc_set_local_sdp(c->pc, c->local_sdp, WEBRTC_SDP_OFFER);
    if (rc != 0) {
      votrp_log(VOTRP_LOG_ERROR, "VOTRP: [CALL] Failed to set local offer: %d peer_connection=%llu\n", rc,
                conn_log_id(c));
    } else {
      votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Local offer set successfully\n");
    }
  }
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [CALL] TURN configuration complete peer_connection=%llu\n", conn_log_id(c));
}

void caller_on_timeout_event(votrp_connection *c, const webrtc_signal_payload *) {
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [CALL] Timeout peer_connection=%llu\n", conn_log_id(c));
  conn_on_session_timeout(c);
  // stat_id is filled only by votrp_connection_call and its copy can be null, and the engine may
  // lack the report function, so both are checked.
  if (c->stat_id && g_engine.webrtc_lurtc_conn_stat_report_and_reset)
    g_engine.webrtc_lurtc_conn_stat_report_and_reset(c->stat_id);
}

void caller_on_events_list(votrp_connection *c, const webrtc_signal_payload *payload) {
  const auto *list = payload ? static_cast<const webrtc_signal_events *>(payload->data) : nullptr;
  // stat_id travels as the user pointer and comes back as the first argument of signal_events_cb;
  // the two must be changed together.
  if (list && c->stat_id && g_engine.webrtc_lurtc_signal_events_list)
    g_engine.webrtc_lurtc_signal_events_list(list, signal_events_cb, c->stat_id);
}

// Pairs event names with their handlers. The table is a template argument of the callback below,
// so it must stay a constant with static storage.
const SignalEventRoute kCallerRoutes[] = {
    {"timeout", caller_on_timeout_event},
    {"answer", on_answer_event},
    {"turn", caller_on_turn_event},
    {"events", caller_on_events_list},
};
constexpr webrtc_signal_event_cb kCallerSessionCallback = signal_session_callback<VOTRP_ROLE_CALLER, kCallerRoutes>;


// Chooses the engine entry point by what the engine offers: the one with a device type first, then
// the one with capabilities if the tunnel API is available, then the basic call. Only the first
// carries device_type. The strings come from the connection's own copies, and a null result is
// left to on_create_offer_success to report.
webrtc_session *place_call(votrp_connection *c) {
  webrtc_rtc_thread *thread = g_engine.webrtc_get_internal_rtc_thread();
  const uint32_t tunnel = signal_tunnel_api_available() ? 1 : 0;
  // The engine receives 16 bits, so only the low half of link_param is sent: 0x10005 goes out as
  // 5.
  const uint16_t link = (uint16_t)c->link_param;
  if (g_engine.webrtc_signal_call_with_device_type)
    return g_engine.webrtc_signal_call_with_device_type(c->config, c->token, c->call_appid, c->remote_device_id,
                                                  c->local_sdp, c->device_type, tunnel,
                                                  kCallerSessionCallback, c, c->timeout_ms, link,
                                                  c->debug_on, thread);
  if (tunnel)
    return g_engine.webrtc_signal_call_with_capabilities(c->config, c->token, c->call_appid, c->remote_device_id,
                                                   c->local_sdp, 1, kCallerSessionCallback, c,
                                                   c->timeout_ms, link, c->debug_on, thread);
  return g_engine.webrtc_signal_call(c->config, c->token, c->call_appid, c->remote_device_id, c->local_sdp,
                               kCallerSessionCallback, c, c->timeout_ms, link, c->debug_on, thread);
}

// Continues votrp_connection_call once the engine has an offer: it keeps the SDP for the later
// TURN step, places the call with it, and records the session that the other handlers depend on.
void on_create_offer_success(votrp_connection *c, const char *sdp) {
  if (c->session) return;  // a repeated success must not place a second call
  // A null sdp becomes an empty string because strlen and the copy below need a real pointer.
  if (!sdp) sdp = "";
  votrp_log(VOTRP_LOG_INFO,
            "VOTRP: Offer created successfully  conn->call_appid=%s (len=%zu) peer_connection=%llu\n",
            peer_text(votrp_or(c->call_appid, "")).text, strlen(sdp), conn_log_id(c));
  (void)copy_text(c->local_sdp, sizeof c->local_sdp, sdp);  // kept to 8191 characters by rule
  // Taken before place_call, so a duration measured from start_ms includes the time spent placing
  // the call.
  c->start_ms = g_engine.webrtc_time_ms();
  webrtc_session *session = place_call(c);
  // On failure session stays null and call_sent is not set, but call_started remains 1, so
  // votrp_connection_call refuses another attempt on this connection.
  if (!session) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create signal session peer_connection=%llu\n", conn_log_id(c));
    votrp_stat_log("votrp stat conn-call-failed conn=%p pc=%p local=%s remote=%s link_param=%d "
                   "timeout_ms=%u debug_on=%u reason=session peer_connection=%llu\n",
                   (void *)c, (void *)c->pc, peer_text(c->local_id).text, peer_text(c->remote_id).text,
                   (int)c->link_param, c->timeout_ms,
                   (unsigned)c->debug_on, conn_log_id(c));
    conn_report_error(c, VOTRP_ERR_SESSION);
    return;
  }
  c->session = session;
  // votrp_connection_call cached the ids with a null session; they are cached again now that a
  // session exists.
  conn_cache_peer_ids(c, session, c->call_appid, c->remote_device_id);
  votrp_stat_log("votrp stat conn-call conn=%p session=%p pc=%p local=%s remote=%s link_param=%d "
                 "timeout_ms=%u debug_on=%u peer_connection=%llu\n",
                 (void *)c, (void *)session, (void *)c->pc, peer_text(c->local_id).text,
                 peer_text(c->remote_id).text, (int)c->link_param,
                 c->timeout_ms, (unsigned)c->debug_on, conn_log_id(c));
  // Means that a signalling session was created for the call, not that the remote side has
  // answered.
  c->call_sent = 1;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Call initiated to %s, waiting for answer... peer_connection=%llu\n",
            peer_text(votrp_or(c->remote_device_id, "")).text, conn_log_id(c));
}

// Reports the same error code as an offer that could not be started at all, so the app handles
// both cases alike. The error text may be null.
void on_create_offer_failure(votrp_connection *c, const char *error) {
  votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create offer: %s peer_connection=%llu\n",
            error ? peer_text(error).text : "unknown", conn_log_id(c));
  conn_report_error(c, VOTRP_ERR_OFFER);
}

}  // namespace

// Builds the caller side in stages: record, time statistics, peer connection. The result is ready
// for options and callbacks, but nothing is sent until votrp_connection_call.
votrp_connection *votrp_connection_new(void) {
  if (!g_ctx.initialized) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Not initialized\n");
    votrp_stat_log("votrp stat conn-create-failed role=caller reason=not_initialized\n");
    return nullptr;
  }
  votrp_connection *c = conn_alloc();
  if (!c) {
    votrp_stat_log("votrp stat conn-create-failed role=caller reason=alloc\n");
    return nullptr;
  }
  if (conn_init_time_stats(c) != 0) {
    votrp_stat_log("votrp stat conn-create-failed role=caller reason=time_stats conn=%p\n", (void *)c);
    // Resources go first because they are reached through the record; once the record is freed
    // there is no way left to find them. The failure path further down keeps the same order.
    conn_free_resources(c);
    conn_free_record(c);
    return nullptr;
  }
  c->timeout_ms = VOTRP_DEFAULT_TIMEOUT_MS;
  c->is_caller = 1;
  if (!conn_create_pc(c)) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to create peer connection\n");
    votrp_stat_log("votrp stat conn-create-failed role=caller reason=peer_connection conn=%p\n", (void *)c);
    conn_free_resources(c);
    conn_free_record(c);
    return nullptr;
  }
  votrp_stat_log("votrp stat conn-create role=caller conn=%p pc=%p peer_connection=%llu debug_on=%u\n",
                 (void *)c, (void *)c->pc, conn_log_id(c), (unsigned)c->debug_on);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Connection created (caller) peer_connection=%llu\n", conn_log_id(c));
  return c;
}

// votrp_connection_call stores its own timeout argument over this value, and place_call reads the
// field when the offer is ready.
void votrp_connection_set_timeout(votrp_connection *conn, uint32_t timeout_ms) {
  if (conn) conn->timeout_ms = timeout_ms;
}

int votrp_connection_set_opt(votrp_connection *conn, int opt, int value) {
  // Options are accepted only before the call starts, because place_call reads device_type once
  // and a later change would not reach the engine.
  if (!conn || !conn->pc || conn->closing || conn->listener || conn->session || conn->call_started)
    return -1;
  if (opt != VOTRP_CONN_OPT_DEVICE_TYPE || (value != 0 && value != 1)) return -1;
  // The value 1 can be sent only through the call variant with a device type, so it is refused
  // when the engine lacks that; 0 is accepted either way.
  if (value == 1 && !g_engine.webrtc_signal_call_with_device_type) return -1;
  // Only the lowest bit changes and the others are kept: 6 with value 1 becomes 7, and 7 with
  // value 0 becomes 6.
  conn->device_type = (uint16_t)((conn->device_type & ~1u) | (unsigned)value);
  return 0;
}

void votrp_connection_call(votrp_connection *conn, const char *config, const char *token,
                           const char *appid, const char *remote_device_id, uint32_t link_param,
                           uint32_t timeout_ms) {
  // A connection places at most one call, so a second request is refused here. The token is the
  // one string that is not required.
  if (!conn || !config || !appid || !remote_device_id || conn->call_started || conn->closing) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: connection_call invalid parameters\n");
    votrp_stat_log("votrp stat conn-call-failed conn=%p remote=%s link_param=%d timeout_ms=%u "
                   "reason=invalid_arg\n",
                   (void *)conn, peer_text(votrp_or(remote_device_id, "NULL")).text, (int)link_param, timeout_ms);
    return;
  }
  votrp_connection *c = conn;
  // Set before any step that can fail, so a failed attempt also uses up the connection.
  c->call_started = 1;
  // The offer is created asynchronously and place_call runs after this function may have returned,
  // so the connection keeps its own copies of the strings.
  c->config = votrp_strdup(config);
  c->token = votrp_strdup(token);
  char enhanced[kEnhancedAppIdCap];
  const char *chosen = appid;
  // Only a result of 0 selects the generated id; otherwise chosen still points at the caller's
  // appid and the buffer is not read.
  if (g_engine.webrtc_generate_enhanced_appid &&
      g_engine.webrtc_generate_enhanced_appid(appid, enhanced, sizeof enhanced) == 0) {
    enhanced[sizeof enhanced - 1] = '\0';  // the engine's output is bounded here whatever it wrote
    chosen = enhanced;
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Generated enhanced APPID: %s (from %s)\n", peer_text(enhanced).text,
              peer_text(appid).text);
  } else {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Using original APPID: %s\n", peer_text(appid).text);
  }
  // chosen may point into the local buffer, which ends with this function, so the connection needs
  // a copy.
  c->call_appid = votrp_strdup(chosen);
  c->remote_device_id = votrp_strdup(remote_device_id);
  c->link_param = link_param;
  c->timeout_ms = timeout_ms;
  conn_cache_peer_ids(c, nullptr, chosen, remote_device_id);
  votrp_stat_log("votrp stat conn-call-request conn=%p pc=%p local=%s remote=%s link_param=%d "
                 "timeout_ms=%u debug_on=%u peer_connection=%llu\n",
                 (void *)c, (void *)c->pc, peer_text(c->local_id).text, peer_text(c->remote_id).text,
                 (int)link_param, timeout_ms,
                 (unsigned)c->debug_on, conn_log_id(c));
  c->stat_id = votrp_strdup(chosen);
  c->stat_role = votrp_strdup(chosen);
  // The statistics record is created under the copied id, and is skipped if the copy failed. It
  // exists before the offer starts, so later signalling events have a record to go to.
  if (c->stat_id) g_engine.webrtc_lurtc_create_conn_stat(c->stat_id, chosen, remote_device_id);
  conn_app_event(c, VOTRP_APP_EVENT_CALL_REQUESTED, votrp_get_version());
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: Creating offer (async)...\n");
  // The connection is the user pointer of both callbacks, which conn_guarded turns back into their
  // first argument. A nonzero result means creation did not start, and the error is reported right
  // here.
  if (g_engine.webrtc_create_offer(c->pc, conn_guarded<on_create_offer_success, const char *>,
                                   conn_guarded<on_create_offer_failure, const char *>, c) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: Failed to start create offer peer_connection=%llu\n", conn_log_id(c));
    votrp_stat_log("votrp stat conn-call-failed conn=%p pc=%p remote=%s link_param=%d timeout_ms=%u "
                   "debug_on=%u reason=create_offer peer_connection=%llu\n",
                   (void *)c, (void *)c->pc, peer_text(c->remote_id).text, (int)link_param, timeout_ms,
                   (unsigned)c->debug_on, conn_log_id(c));
    conn_report_error(c, VOTRP_ERR_OFFER);
    return;
  }
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: CreateOffer started, waiting for callback...\n");
}

void votrp_connection_enable_debug(votrp_connection *conn) {
  if (!conn) return;
  // place_call passes this flag to the engine, so it has to be set before the offer completes to
  // affect the call.
  conn->debug_on = 1;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: Debug mode enabled\n");
}
