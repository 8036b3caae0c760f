// What callee and caller share of the signalling events: routing a session's events, applying a
// "turn" event's servers to the ICE configuration, and adding a "candidate" event's remote
// candidate. The roles' log lines differ only in their tag ("LISTEN" or "CALL").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/votrp_impl.h"

namespace {

const char *role_tag(votrp_role role) { return role == VOTRP_ROLE_CALLEE ? "LISTEN" : "CALL"; }

void signal_set_ext_data(votrp_connection *c, votrp_role role, const webrtc_server_ext_data &ext) {
  // The engine may lack this entry, in which case the data is silently not passed on.
  if (!g_engine.webrtc_set_server_ext_data) return;
  if (role == VOTRP_ROLE_CALLEE) {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [LISTEN] Setting server ext data kcp=%u link=%u\n",
              (unsigned)ext.kcp_param, (unsigned)ext.link_param);
  } else {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Setting server ext data\n");
  }
  g_engine.webrtc_set_server_ext_data(c->pc, &ext, WEBRTC_EXT_DATA_SIGNAL);
}

// Copies a TURN entry's text field, which may fill its capacity without a terminator, into
// dst of one byte more; it always fits.
template <size_t N, size_t M>
void copy_entry_text(char (&dst)[N], const char (&src)[M]) {
  static_assert(N == M + 1, "room for the terminator");
  size_t n = strnlen(src, M);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Adds each listed server to config, which reaches the engine only when signal_apply_turn later
// applies it. A server the engine refuses is logged and skipped, so one bad entry does not cost
// the connection the others.
void add_servers(votrp_connection *c, votrp_role role, const webrtc_turn_list *list,
                 webrtc_rtc_config *config) {
  if (!list->entries) return;
  const char *tag = role_tag(role);
  for (int i = 0; i < list->count; i++) {
    const webrtc_turn_entry &e = list->entries[i];
    char host[sizeof e.host + 1], user[sizeof e.username + 1], cred[sizeof e.credential + 1];
    char relay[sizeof e.relay_ip + 1];
    copy_entry_text(host, e.host);
    copy_entry_text(user, e.username);
    copy_entry_text(cred, e.credential);
    copy_entry_text(relay, e.relay_ip);
    // The URL is formatted into 256 bytes, cut there as the signalling contract has it.
    char url[256];
    // Any kind other than TURN becomes "stun" and any transport other than TCP becomes "udp". A
    // TURN entry for host h, port 3478, without TCP gives "turn:h:3478?transport=udp".
    snprintf(url, sizeof url, "%s:%s:%u?transport=%s", e.kind == WEBRTC_TURN_KIND_TURN ? "turn" : "stun",
             host, (unsigned)e.port, e.transport == WEBRTC_TURN_TRANSPORT_TCP ? "tcp" : "udp");
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [%s] Adding ICE server: %s (user: %s)\n", tag, peer_text(url).text,
              peer_text(user).text);
    // Sent before the engine is asked, so the application also hears of servers that are then
    // refused.
    conn_app_event(c, VOTRP_APP_EVENT_ICE_SERVER, url);
    int rc = g_engine.webrtc_config_add_ice_server(config, url, user, cred);
    if (rc != 0) {
      votrp_log(VOTRP_LOG_ERROR, "VOTRP: [%s] Failed to add ICE server: %d peer_connection=%llu\n", tag, rc,
                conn_log_id(c));
      continue;
    }
    // Reached only for a server that was accepted, because the failure branch above continues with
    // the next entry.
    if (e.has_relay_ip) g_engine.webrtc_add_turn_server_ip(c->pc, relay);
  }
}

// Copies the quoted value after "key": into out when it has at most cap - 1 characters.
void scan_string(const char *text, const char *quoted_key, char *out, size_t cap) {
  // A plain text search, not a JSON parser: the value runs to the next quote and is copied with no
  // unescaping. Whenever a step finds nothing, out is left untouched, so the caller must preset
  // it.
  const char *k = strstr(text, quoted_key);
  if (!k) return;
  const char *colon = strchr(k + strlen(quoted_key), ':');
  if (!colon) return;
  const char *open = strchr(colon, '"');
  if (!open) return;
  const char *close = strchr(open + 1, '"');
  if (!close) return;
  size_t n = (size_t)(close - open - 1);
  // An oversized value is dropped whole rather than cut; with cap 8, seven characters fit and
  // eight do not. The preset empty text then makes signal_add_remote_candidate skip the candidate.
  if (n > cap - 1) return;
  memcpy(out, open + 1, n);
  out[n] = '\0';
}

void send_app_event_number(votrp_connection *c, votrp_app_event code, unsigned value) {
  // Ten digits of the largest 32-bit value plus the terminator, 11 bytes.
  char text[sizeof "4294967295"];
  snprintf(text, sizeof text, "%u", value);
  conn_app_event(c, code, text);
}

}  // namespace

// Sets all three outputs before looking at the text, so null or incomplete input yields empty
// strings and index -1 instead of stale values.
void parse_ice_candidate_json(const char *text, char candidate[VOTRP_CANDIDATE_CAP],
                              char sdp_mid[VOTRP_SDP_MID_CAP], int *sdp_mline_index) {
  candidate[0] = '\0';
  sdp_mid[0] = '\0';
  *sdp_mline_index = -1;
  if (!text) return;
  scan_string(text, "\"candidate\"", candidate, VOTRP_CANDIDATE_CAP);
  scan_string(text, "\"sdpMid\"", sdp_mid, VOTRP_SDP_MID_CAP);
  static const char kIndexKey[] = "\"sdpMLineIndex\"";
  const char *k = strstr(text, kIndexKey);
  const char *colon = k ? strchr(k + sizeof kIndexKey - 1, ':') : nullptr;
  if (!colon) return;
  const char *p = colon + 1;
  while (*p == ' ') p++;
  // Only a bare non-negative number counts; a quoted or negative index leaves -1.
  if (*p < '0' || *p > '9') return;
  // Stopping once value reaches 100000000 keeps at most nine significant digits, so the result
  // fits an int. For 1234567890 the loop ends at 123456789 and ignores the last digit.
  long value = 0;
  while (*p >= '0' && *p <= '9' && value < 100000000) value = value * 10 + (*p++ - '0');
  *sdp_mline_index = (int)value;
}

void signal_route_session_event(void *user, const char *event, const webrtc_signal_payload *payload,
                                votrp_role role, const SignalEventRoute *routes, size_t route_count) {
  auto *c = static_cast<votrp_connection *>(user);
  // Lives until return, so it spans whichever handler runs below; when it is not ok the event is
  // dropped before anything touches the connection.
  ConnCallbackScope scope(c);
  if (!scope.ok()) return;
  // strcmp below needs a real string, so a null name is treated as an empty one.
  if (!event) event = "";
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [%s] Event: %s\n", role == VOTRP_ROLE_CALLEE ? "LISTEN-SESSION" : "CALL",
            peer_text(event).text);
  // These two names are handled the same way for both roles and are tested before the route table,
  // so a route registered under either name would never be reached.
  if (strcmp(event, "ice_datagram") == 0) {
    conn_input_ice_datagram(c, payload);
  } else if (strcmp(event, "candidate") == 0) {
    signal_add_remote_candidate(c, role, payload ? static_cast<const char *>(payload->data) : nullptr);
  } else {
    // The first matching route wins; an event that matches none has been logged above and is
    // otherwise ignored.
    for (size_t i = 0; i < route_count; i++) {
      if (strcmp(event, routes[i].event) == 0) {
        routes[i].handle(c, payload);
        return;
      }
    }
  }
}

// Reads the server list and ext data from the payload, edits the engine's current configuration
// and applies it. The payload and its data must be non-null, with data pointing to a
// webrtc_turn_list. Returns -1 when there is no configuration to edit or, for the caller only,
// when applying it fails.
int signal_apply_turn(votrp_connection *c, votrp_role role, const webrtc_signal_payload *payload) {
  const char *tag = role_tag(role);
  const bool callee = role == VOTRP_ROLE_CALLEE;
  const auto *list = static_cast<const webrtc_turn_list *>(payload->data);
  const webrtc_server_ext_data &ext = payload->ext;
  // The callee passes the ext data before the application gets the list event, the caller after
  // it. Both do so before fetching the configuration.
  if (callee) signal_set_ext_data(c, role, ext);
  // Without the tunnel API the server's tunnel value is overridden with 0.
  c->tunnel = signal_tunnel_api_available() ? ext.tunnel : 0;
  votrp_log(callee ? VOTRP_LOG_INFO : VOTRP_LOG_DEBUG, "VOTRP: [%s] TURN server count: %d\n", tag,
            (int)list->count);
  if (!callee)
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] KCP param: %u, encrypt_level: %u, force_dtls: %d\n",
              (unsigned)ext.kcp_param, (unsigned)ext.encrypt_level, (int)ext.force_dtls);
  conn_app_event(c, VOTRP_APP_EVENT_TURN_LIST, list->text ? list->text : "");
  if (!callee) signal_set_ext_data(c, role, ext);
  // A missing engine entry and a null result are handled alike, as no configuration.
  webrtc_rtc_config *config = g_engine.webrtc_get_configuration ? g_engine.webrtc_get_configuration(c->pc) : nullptr;
  if (!config) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [%s] Failed to get configuration peer_connection=%llu\n", tag,
              conn_log_id(c));
    return -1;
  }
  add_servers(c, role, list, config);
  if (callee) {
    send_app_event_number(c, VOTRP_APP_EVENT_KCP_PARAM, (unsigned)ext.kcp_param);
    send_app_event_number(c, VOTRP_APP_EVENT_LINK_PARAM, (unsigned)ext.link_param);
  }
  if (ext.link_param != 0) {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [%s] Enabling TCP candidates (link_param=%u)\n", tag,
              (unsigned)ext.link_param);
    // Like the servers, this edits config and therefore has to come before
    // webrtc_set_configuration.
    g_engine.webrtc_config_set_tcp_candidate_policy(config, 0);
  }
  votrp_log(VOTRP_LOG_DEBUG, callee ? "VOTRP: [LISTEN] Applying ICE configuration\n"
                                    : "VOTRP: [CALL] Applying configuration\n");
  int rc = g_engine.webrtc_set_configuration(c->pc, config);
  if (rc != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [%s] Failed to set configuration: %d peer_connection=%llu\n", tag, rc,
              conn_log_id(c));
    // The callee only logs this failure and still returns 0, so its return value does not prove
    // that the configuration was applied.
    if (!callee) return -1;
  }
  return 0;
}

void signal_add_remote_candidate(votrp_connection *c, votrp_role role, const char *json) {
  const char *tag = role_tag(role);
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [%s] Got candidate: %s\n", tag, peer_text(json).text);
  // A candidate that arrives before the peer connection exists is dropped, not queued. Only the
  // callee logs this as an error.
  if (!c->pc || !g_engine.webrtc_add_ice_candidate) {
    if (role == VOTRP_ROLE_CALLEE) votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] PC not ready for candidate\n");
    return;
  }
  if (role == VOTRP_ROLE_CALLER) votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Adding ICE candidate\n");
  char candidate[VOTRP_CANDIDATE_CAP], sdp_mid[VOTRP_SDP_MID_CAP];
  int index;
  parse_ice_candidate_json(json, candidate, sdp_mid, &index);
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [%s] Parsed - candidate: '%s', sdpMid: '%s', sdpMLineIndex: %d\n", tag,
            peer_text(candidate).text, peer_text(sdp_mid).text, index);
  // Both texts are required, but a missing index is not a reason to skip: it goes to the engine as
  // -1.
  if (!candidate[0] || !sdp_mid[0]) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [%s] Invalid candidate data, skipping peer_connection=%llu\n", tag,
              conn_log_id(c));
    return;
  }
  // Only the caller's application is told, and before the engine has accepted the candidate.
  if (role == VOTRP_ROLE_CALLER) conn_app_event(c, VOTRP_APP_EVENT_CANDIDATE, candidate);
  int rc = g_engine.webrtc_add_ice_candidate(c->pc, candidate, sdp_mid, index);
  if (rc != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [%s] Failed to add ICE candidate: %d peer_connection=%llu\n", tag, rc,
              conn_log_id(c));
  } else {
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [%s] ICE candidate added successfully\n", tag);
  }
}
