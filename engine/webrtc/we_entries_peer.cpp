// Entry points of peer connections: validate, marshal onto the loop, translate the result.
#include <string.h>

#include "engine/webrtc/we_entries.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_peer.h"
#include "platform/text_builder.h"

namespace {

// Runs fn on pc when pc is live; fallback otherwise.
int pc_call(const char *entry, webrtc_peer_connection *pc, int fallback,
            const std::function<int(webrtc_peer_connection *)> &fn) {
  // NULL ends here without a log line and without reaching the loop; a stopped engine or a dead
  // pointer ends with the same fallback, but logged.
  if (!pc) return fallback;
  return engine_call(entry, fallback, [&] {
    // Tested inside the loop task that also runs fn. Destroying goes through the loop as well, so
    // pc cannot go away between this test and its use.
    if (!pc_is_live(pc)) {
      we_log(WEBRTC_LOG_ERROR, "%s: unknown or closed peer connection", entry);
      return fallback;
    }
    return fn(pc);
  });
}

// Copies text into buffer, cut to size (the rule of the statistics and transport texts).
int copy_cut(const std::string &text, char *buffer, int size) {
  // The result is the length after the cut, not that of the full text, so a caller that gets size
  // - 1 may hold only part of it.
  if (!buffer || size < 1) return -1;
  copy_text(buffer, (size_t)size, text.c_str());
  return (int)strlen(buffer);
}

// Splits a server URL: "turn:relay:5349?transport=tcp" gives is_turn true, tcp true, port 5349 and
// host "relay". NULL and any other scheme, "turns:" included, return false. A false return may
// leave *server partly filled, so callers must drop it.
bool parse_ice_url(const char *url, IceServer *server) {
  std::string text = url ? url : "";
  if (text.compare(0, 5, "stun:") == 0) server->is_turn = false;
  else if (text.compare(0, 5, "turn:") == 0) server->is_turn = true;
  else return false;
  text.erase(0, 5);
  // The query goes before the port is looked for, so that a colon among the parameters is not
  // taken for the port's.
  size_t query = text.find('?');
  std::string params = query == std::string::npos ? "" : text.substr(query + 1);
  text = text.substr(0, query);
  server->tcp = params.find("transport=tcp") != std::string::npos;
  size_t colon = text.rfind(':');
  // Stands when the URL names no port: 3478 is the standard one for STUN and TURN.
  server->port = 3478;
  if (colon != std::string::npos) {
    long port = strtol(text.c_str() + colon + 1, nullptr, 10);
    // strtol gives 0 when no digits follow the colon, so "relay:" is refused too; the upper bound
    // keeps the cast to 16 bits lossless.
    if (port <= 0 || port > 65535) return false;
    server->port = (uint16_t)port;
    text.erase(colon);
  }
  server->host = text;
  // "stun:" and "stun::3478" both end here with nothing left as host.
  return !text.empty();
}

}  // namespace

WEBRTC_EXPORT webrtc_peer_connection *webrtc_create_peer_connection(webrtc_pc_factory *factory,
                                                                    const webrtc_pc_callbacks *callbacks,
                                                                    const void *config) {
  // A config is refused rather than ignored; settings go in later through
  // webrtc_set_configuration. The factory only has to be non-NULL.
  if (!factory || !callbacks || config) return nullptr;
  webrtc_peer_connection *pc = nullptr;
  // There is no connection to check yet, so this skips pc_call. The pointer comes back through the
  // capture and stays NULL when the engine is not running.
  engine_call("webrtc_create_peer_connection", -1, [&] {
    pc = pc_create(callbacks);
    return 0;
  });
  return pc;
}

WEBRTC_EXPORT void webrtc_destroy_peer_connection(webrtc_peer_connection *pc) {
  // From one of pc's own callbacks the objects go once that callback has returned.
  bool from_callback = loop_is_current();
  // from_callback has to be read before this call: the lambda runs on the loop, where
  // loop_is_current() would be true for every caller.
  pc_call("webrtc_destroy_peer_connection", pc, -1, [&](webrtc_peer_connection *p) {
    pc_destroy(p, from_callback);
    return 0;
  });
}

WEBRTC_EXPORT void webrtc_pc_stop_timer(webrtc_peer_connection *pc) {
  pc_call("webrtc_pc_stop_timer", pc, -1, [](webrtc_peer_connection *p) {
    pc_stop_timer(p);
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_create_offer(webrtc_peer_connection *pc, webrtc_sdp_success_cb on_success,
                                      webrtc_sdp_failure_cb on_failure, void *user) {
  return pc_call("webrtc_create_offer", pc, -1, [&](webrtc_peer_connection *p) {
    return pc_create_description(p, true, on_success, on_failure, user);
  });
}

WEBRTC_EXPORT int webrtc_create_answer(webrtc_peer_connection *pc, webrtc_sdp_success_cb on_success,
                                       webrtc_sdp_failure_cb on_failure, void *user) {
  return pc_call("webrtc_create_answer", pc, -1, [&](webrtc_peer_connection *p) {
    return pc_create_description(p, false, on_success, on_failure, user);
  });
}

WEBRTC_EXPORT int webrtc_set_local_sdp(webrtc_peer_connection *pc, const char *sdp, int type) {
  if (!sdp) return -1;
  return pc_call("webrtc_set_local_sdp", pc, -1,
                 [&](webrtc_peer_connection *p) { return pc_set_local_description(p, sdp, type); });
}

WEBRTC_EXPORT int webrtc_set_remote_sdp(webrtc_peer_connection *pc, const char *sdp, int type) {
  if (!sdp) return -1;
  return pc_call("webrtc_set_remote_sdp", pc, -1,
                 [&](webrtc_peer_connection *p) { return pc_set_remote_description(p, sdp, type); });
}

WEBRTC_EXPORT int webrtc_set_remote_sdp_with_completion(webrtc_peer_connection *pc, const char *sdp, int type,
                                                        webrtc_completion_cb done, void *user) {
  if (!sdp) return -1;
  return pc_call("webrtc_set_remote_sdp_with_completion", pc, -1, [&](webrtc_peer_connection *p) {
    int result = pc_set_remote_description(p, sdp, type);
    // Captured by value, so the closure does not depend on this call's frame, whenever pc_note
    // runs it.
    pc_note(p, [done, user, result] { if (done) done(user, result); });
    // 0 even when the description was refused: that result goes to done alone. When this entry
    // returns -1, done is not called.
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_get_local_sdp(webrtc_peer_connection *pc, char *buffer, int size) {
  if (!buffer || size < 1) return -1;
  return pc_call("webrtc_get_local_sdp", pc, -1, [&](webrtc_peer_connection *p) {
    std::string sdp = pc_local_description(p);
    // A cut SDP would be useless, so it is refused and the buffer left untouched. The terminator
    // needs room too: 1000 characters fit a size of 1001, not 1000.
    if (sdp.empty() || sdp.size() >= (size_t)size) return -1;
    memcpy(buffer, sdp.c_str(), sdp.size() + 1);
    return (int)sdp.size();
  });
}

// The two unnamed arguments are ignored; the candidate line alone is passed on.
WEBRTC_EXPORT int webrtc_add_ice_candidate(webrtc_peer_connection *pc, const char *candidate, const char *,
                                           int) {
  if (!candidate) return -1;
  return pc_call("webrtc_add_ice_candidate", pc, -1,
                 [&](webrtc_peer_connection *p) { return pc_add_remote_candidate(p, candidate); });
}

WEBRTC_EXPORT int webrtc_get_connection_info(webrtc_peer_connection *pc, char *buffer) {
  if (!buffer) return -1;
  return pc_call("webrtc_get_connection_info", pc, -1, [&](webrtc_peer_connection *p) {
    // Each offset is the sum of the sizes before it (64 + 128 = 192, 192 + 128 = 320), and the
    // last field ends at 448. Change both tables together. No size is passed in, so the caller's
    // buffer must hold WEBRTC_CONNECTION_INFO_SIZE bytes.
    static const size_t kOffsets[] = {0, 64, 192, 320, 384};
    static const size_t kSizes[] = {64, 128, 128, 64, 64};
    std::vector<std::string> fields = pc_connection_fields(p);
    // Clearing first makes a field that pc_connection_fields did not supply read as an empty
    // string.
    memset(buffer, 0, WEBRTC_CONNECTION_INFO_SIZE);
    for (size_t i = 0; i < fields.size() && i < 5; i++) copy_text(buffer + kOffsets[i], kSizes[i], fields[i].c_str());
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_get_transport_info(webrtc_peer_connection *pc, char *buffer, int size) {
  if (!buffer || size < 1) return -1;
  return pc_call("webrtc_get_transport_info", pc, -1,
                 [&](webrtc_peer_connection *p) { return copy_cut(pc_transport_text(p), buffer, size); });
}

WEBRTC_EXPORT int webrtc_get_stats(webrtc_peer_connection *pc, char *buffer, int size) {
  if (!buffer || size < 1) return -1;
  return pc_call("webrtc_get_stats", pc, -1,
                 [&](webrtc_peer_connection *p) { return copy_cut(pc_stats_text(p), buffer, size); });
}

WEBRTC_EXPORT int webrtc_set_server_ext_data(webrtc_peer_connection *pc, const webrtc_server_ext_data *block,
                                             int source) {
  if (!block || (source != WEBRTC_EXT_DATA_LOCAL && source != WEBRTC_EXT_DATA_SIGNAL)) return -1;
  // The block is copied, so the caller's struct is not needed after the return.
  return pc_call("webrtc_set_server_ext_data", pc, -1, [&](webrtc_peer_connection *p) {
    (source == WEBRTC_EXT_DATA_LOCAL ? p->ext_local : p->ext_signal) = *block;
    return 0;
  });
}

WEBRTC_EXPORT webrtc_rtc_config *webrtc_get_configuration(webrtc_peer_connection *pc) {
  webrtc_rtc_config *config = nullptr;
  pc_call("webrtc_get_configuration", pc, -1, [&](webrtc_peer_connection *p) {
    // Points into the connection itself: it is valid only as long as pc lives, and edits through
    // it change the live settings at once, though pc_apply_configuration runs only in
    // webrtc_set_configuration.
    config = &p->config;
    return 0;
  });
  return config;
}

WEBRTC_EXPORT int webrtc_set_configuration(webrtc_peer_connection *pc, webrtc_rtc_config *config) {
  if (!config) return -1;
  return pc_call("webrtc_set_configuration", pc, -1, [&](webrtc_peer_connection *p) {
    // The caller may hand back the pointer from webrtc_get_configuration, already edited in place;
    // then there is nothing to copy, but the settings still have to be applied.
    if (config != &p->config) p->config = *config;
    return pc_apply_configuration(p);
  });
}

WEBRTC_EXPORT int webrtc_config_add_ice_server(webrtc_rtc_config *config, const char *url, const char *username,
                                               const char *credential) {
  IceServer server;
  if (!config || !parse_ice_url(url, &server)) {
    we_log(WEBRTC_LOG_ERROR, "webrtc_config_add_ice_server: unusable server URL");
    return -1;
  }
  server.username = username ? username : "";
  server.credential = credential ? credential : "";
  // The list is changed on the loop, like the rest of the connection's state. config gets no
  // liveness check, so its connection must still exist.
  return engine_call("webrtc_config_add_ice_server", -1, [&] {
    config->ice.servers.push_back(server);
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_config_set_tcp_candidate_policy(webrtc_rtc_config *config, int policy) {
  if (!config || (policy != 0 && policy != 1)) return -1;
  return engine_call("webrtc_config_set_tcp_candidate_policy", -1, [&] {
    // 0 turns TCP candidates on, 1 turns them off.
    config->ice.tcp_candidates = policy == 0;
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_add_turn_server_ip(webrtc_peer_connection *pc, const char *ip) {
  if (!ip || !*ip) return -1;
  return pc_call("webrtc_add_turn_server_ip", pc, -1, [&](webrtc_peer_connection *p) {
    // Appended unparsed, and a repeated address is kept twice.
    p->turn_ips.push_back(ip);
    return 0;
  });
}

WEBRTC_EXPORT int webrtc_create_data_channel(webrtc_peer_connection *pc, const char *label) {
  return pc_call("webrtc_create_data_channel", pc, -1,
                 [&](webrtc_peer_connection *p) { return pc_request_channel(p, label); });
}

WEBRTC_EXPORT uint64_t webrtc_get_pc_log_id(webrtc_peer_connection *pc) {
  // The id travels through the capture because pc_call returns only an int; 0 means that no live
  // connection was found.
  uint64_t id = 0;
  pc_call("webrtc_get_pc_log_id", pc, -1, [&](webrtc_peer_connection *p) {
    id = p->log_id;
    return 0;
  });
  return id;
}
