// What callee and caller share of the signalling events: applying a "turn" event's servers to
// the ICE configuration, and adding a "candidate" event's remote candidate.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/votrp_impl.h"

namespace {

unsigned long long pcid(const votrp_connection *c) { return (unsigned long long)c->peer_connection; }

struct RoleTexts {
  const char *ext_data;
  const char *count;
  const char *no_config;
  const char *adding;
  const char *add_failed;
  const char *tcp;
  const char *applying;
  const char *set_failed;
  const char *got_candidate;
  const char *parsed;
  const char *cand_failed;
  const char *cand_added;
  const char *cand_invalid;
};

const RoleTexts kCallee = {
    "VOTRP: [LISTEN] Setting server ext data kcp=%u link=%u\n",
    "VOTRP: [LISTEN] TURN server count: %d\n",
    "VOTRP: [LISTEN] Failed to get configuration peer_connection=%llu\n",
    "VOTRP: [LISTEN] Adding ICE server: %s (user: %s)\n",
    "VOTRP: [LISTEN] Failed to add ICE server: %d peer_connection=%llu\n",
    "VOTRP: [LISTEN] Enabling TCP candidates (link_param=%u)\n",
    "VOTRP: [LISTEN] Applying ICE configuration\n",
    "VOTRP: [LISTEN] Failed to set configuration: %d peer_connection=%llu\n",
    "VOTRP: [LISTEN] Got candidate: %s\n",
    "VOTRP: [LISTEN] Parsed - candidate: '%s', sdpMid: '%s', sdpMLineIndex: %d\n",
    "VOTRP: [LISTEN] Failed to add ICE candidate: %d peer_connection=%llu\n",
    "VOTRP: [LISTEN] ICE candidate added successfully\n",
    "VOTRP: [LISTEN] Invalid candidate data, skipping peer_connection=%llu\n",
};
const RoleTexts kCaller = {
    "VOTRP: [CALL] Setting server ext data\n",
    "VOTRP: [CALL] TURN server count: %d\n",
    "VOTRP: [CALL] Failed to get configuration peer_connection=%llu\n",
    "VOTRP: [CALL] Adding ICE server: %s (user: %s)\n",
    "VOTRP: [CALL] Failed to add ICE server: %d peer_connection=%llu\n",
    "VOTRP: [CALL] Enabling TCP candidates (link_param=%u)\n",
    "VOTRP: [CALL] Applying configuration\n",
    "VOTRP: [CALL] Failed to set configuration: %d peer_connection=%llu\n",
    "VOTRP: [CALL] Got candidate: %s\n",
    "VOTRP: [CALL] Parsed - candidate: '%s', sdpMid: '%s', sdpMLineIndex: %d\n",
    "VOTRP: [CALL] Failed to add ICE candidate: %d peer_connection=%llu\n",
    "VOTRP: [CALL] ICE candidate added successfully\n",
    "VOTRP: [CALL] Invalid candidate data, skipping peer_connection=%llu\n",
};

// The role's messages are fixed formats chosen above; the wrapper keeps -Wformat-security quiet.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
void logr(int level, const char *format, Args... args) {
  votrp_log(level, format, args...);
}
#pragma GCC diagnostic pop

void set_ext_data(votrp_connection *c, const RoleTexts &t, votrp_role role, const webrtc_server_ext_data &ext) {
  if (!VE.webrtc_set_server_ext_data) return;
  if (role == VOTRP_ROLE_CALLEE) {
    logr(VOTRP_LOG_DEBUG, t.ext_data, (unsigned)ext.kcp_param, (unsigned)ext.link_param);
  } else {
    logr(VOTRP_LOG_DEBUG, t.ext_data);
  }
  VE.webrtc_set_server_ext_data(c->pc, &ext, WEBRTC_EXT_DATA_SIGNAL);
}

void add_servers(votrp_connection *c, const RoleTexts &t, const webrtc_turn_list *list,
                 webrtc_rtc_config *config) {
  if (!list->entries) return;
  for (int i = 0; i < list->count; i++) {
    const webrtc_turn_entry &e = list->entries[i];
    // Text fields may fill their capacity without a terminator.
    char host[sizeof e.host + 1], user[sizeof e.username + 1], cred[sizeof e.credential + 1];
    char relay[sizeof e.relay_ip + 1];
    votrp_copy_text(host, sizeof host, e.host);
    votrp_copy_text(user, sizeof user, e.username);
    votrp_copy_text(cred, sizeof cred, e.credential);
    votrp_copy_text(relay, sizeof relay, e.relay_ip);
    char url[256];
    snprintf(url, sizeof url, "%s:%s:%u?transport=%s", e.kind == WEBRTC_TURN_KIND_TURN ? "turn" : "stun",
             host, (unsigned)e.port, e.transport == WEBRTC_TURN_TRANSPORT_TCP ? "tcp" : "udp");
    logr(VOTRP_LOG_DEBUG, t.adding, url, user);
    conn_app_event(c, 13, url);
    int rc = VE.webrtc_config_add_ice_server(config, url, user, cred);
    if (rc != 0) {
      logr(VOTRP_LOG_ERROR, t.add_failed, rc, pcid(c));
      continue;
    }
    if (e.has_relay_ip) VE.webrtc_add_turn_server_ip(c->pc, relay);
  }
}

// Copies the quoted value after "key": into out when it has at most cap - 1 characters.
void scan_string(const char *text, const char *quoted_key, char *out, size_t cap) {
  const char *k = strstr(text, quoted_key);
  if (!k) return;
  const char *colon = strchr(k + strlen(quoted_key), ':');
  if (!colon) return;
  const char *open = strchr(colon, '"');
  if (!open) return;
  const char *close = strchr(open + 1, '"');
  if (!close) return;
  size_t n = (size_t)(close - open - 1);
  if (n > cap - 1) return;
  memcpy(out, open + 1, n);
  out[n] = '\0';
}

}  // namespace

void parse_ice_candidate_json(const char *text, char candidate[512], char sdp_mid[64],
                              int *sdp_mline_index) {
  candidate[0] = '\0';
  sdp_mid[0] = '\0';
  *sdp_mline_index = -1;
  if (!text) return;
  scan_string(text, "\"candidate\"", candidate, 512);
  scan_string(text, "\"sdpMid\"", sdp_mid, 64);
  const char *k = strstr(text, "\"sdpMLineIndex\"");
  const char *colon = k ? strchr(k + 15, ':') : nullptr;
  if (!colon) return;
  const char *p = colon + 1;
  while (*p == ' ') p++;
  if (*p < '0' || *p > '9') return;
  long value = 0;
  while (*p >= '0' && *p <= '9' && value < 100000000) value = value * 10 + (*p++ - '0');
  *sdp_mline_index = (int)value;
}

int signal_apply_turn(votrp_connection *c, votrp_role role, const webrtc_signal_payload *payload) {
  const RoleTexts &t = role == VOTRP_ROLE_CALLEE ? kCallee : kCaller;
  const auto *list = static_cast<const webrtc_turn_list *>(payload->data);
  const webrtc_server_ext_data &ext = payload->ext;
  if (role == VOTRP_ROLE_CALLEE) set_ext_data(c, t, role, ext);
  c->tunnel = signal_tunnel_api_available() ? ext.tunnel : 0;
  logr(role == VOTRP_ROLE_CALLEE ? VOTRP_LOG_INFO : VOTRP_LOG_DEBUG, t.count, (int)list->count);
  if (role == VOTRP_ROLE_CALLER)
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] KCP param: %u, encrypt_level: %u, force_dtls: %d\n",
              (unsigned)ext.kcp_param, (unsigned)ext.encrypt_level, (int)ext.force_dtls);
  conn_app_event(c, 27, list->text ? list->text : "");
  if (role == VOTRP_ROLE_CALLER) set_ext_data(c, t, role, ext);
  webrtc_rtc_config *config = VE.webrtc_get_configuration ? VE.webrtc_get_configuration(c->pc) : nullptr;
  if (!config) {
    logr(VOTRP_LOG_ERROR, t.no_config, pcid(c));
    return -1;
  }
  add_servers(c, t, list, config);
  if (role == VOTRP_ROLE_CALLEE) {
    char text[16];
    snprintf(text, sizeof text, "%u", (unsigned)ext.kcp_param);
    conn_app_event(c, 25, text);
    snprintf(text, sizeof text, "%u", (unsigned)ext.link_param);
    conn_app_event(c, 24, text);
  }
  if (ext.link_param != 0) {
    logr(VOTRP_LOG_DEBUG, t.tcp, (unsigned)ext.link_param);
    VE.webrtc_config_set_tcp_candidate_policy(config, 0);
  }
  logr(VOTRP_LOG_DEBUG, t.applying);
  int rc = VE.webrtc_set_configuration(c->pc, config);
  if (rc != 0) {
    logr(VOTRP_LOG_ERROR, t.set_failed, rc, pcid(c));
    if (role == VOTRP_ROLE_CALLER) return -1;
  }
  return 0;
}

void signal_add_remote_candidate(votrp_connection *c, votrp_role role, const char *json) {
  const RoleTexts &t = role == VOTRP_ROLE_CALLEE ? kCallee : kCaller;
  logr(VOTRP_LOG_DEBUG, t.got_candidate, votrp_or(json, "(null)"));
  if (!c->pc || !VE.webrtc_add_ice_candidate) {
    if (role == VOTRP_ROLE_CALLEE) votrp_log(VOTRP_LOG_ERROR, "VOTRP: [LISTEN] PC not ready for candidate\n");
    return;
  }
  if (role == VOTRP_ROLE_CALLER) votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [CALL] Adding ICE candidate\n");
  char candidate[512], sdp_mid[64];
  int index;
  parse_ice_candidate_json(json, candidate, sdp_mid, &index);
  logr(VOTRP_LOG_DEBUG, t.parsed, candidate, sdp_mid, index);
  if (!candidate[0] || !sdp_mid[0]) {
    logr(VOTRP_LOG_ERROR, t.cand_invalid, pcid(c));
    return;
  }
  if (role == VOTRP_ROLE_CALLER) conn_app_event(c, 12, candidate);
  int rc = VE.webrtc_add_ice_candidate(c->pc, candidate, sdp_mid, index);
  if (rc != 0) {
    logr(VOTRP_LOG_ERROR, t.cand_failed, rc, pcid(c));
  } else {
    logr(VOTRP_LOG_DEBUG, t.cand_added);
  }
}
