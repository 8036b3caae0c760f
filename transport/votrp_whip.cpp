// WHIP connections: negotiated over an HTTP offer/answer exchange by the RTC API, so the
// transport produces the local SDP only once ICE gathering is complete (all candidates inside),
// optionally with the candidates' address rewritten.
#include <stdlib.h>
#include <string.h>

#include "platform/alloc.h"
#include "platform/random.h"
#include "transport/votrp_impl.h"

namespace {

// The encryption level a WHIP peer's ext data announces.
constexpr uint16_t kWhipEncryptLevel = 6;

// Ends the pending SDP request. A null whip_sdp_cb is how whip_on_gathering_complete knows that
// nobody is waiting, so the failure paths and the delivery path all go through here.
void clear_sdp_cb(votrp_connection *c) {
  c->whip_sdp_cb = nullptr;
  c->whip_sdp_user = nullptr;
}

// Shared second step of an offer or answer. The caller's callback is not run yet: applying the
// local description starts ICE gathering, and whip_on_gathering_complete later delivers the SDP
// read back from the engine, not the text seen here.
void whip_sdp_success(votrp_connection *c, const char *sdp, bool is_offer) {
  if (!sdp) sdp = "";
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [WHIP] SDP created (%s, len=%zu), triggering ICE gather peer_connection=%llu\n",
            is_offer ? "offer" : "answer", strlen(sdp), conn_log_id(c));
  (void)copy_text(c->local_sdp, sizeof c->local_sdp, sdp);  // kept to 8191 characters by rule
  if (g_engine.webrtc_set_local_sdp(c->pc, sdp, is_offer ? WEBRTC_SDP_OFFER : WEBRTC_SDP_ANSWER) != 0) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [WHIP] webrtc_set_local_sdp failed peer_connection=%llu\n", conn_log_id(c));
    // Dropped before the error is reported, so a later gathering-complete finds no callback and
    // delivers nothing for the failed request.
    clear_sdp_cb(c);
    conn_report_error(c, VOTRP_ERR_OFFER);
  }
}

// The SDP completions run through conn_guarded: only while the connection is open.
void on_offer_success(votrp_connection *c, const char *sdp) { whip_sdp_success(c, sdp, true); }

void on_answer_success(votrp_connection *c, const char *sdp) { whip_sdp_success(c, sdp, false); }

// The engine could not produce an SDP. The requester's callback is dropped without being run; the
// failure reaches the application only through conn_report_error.
void on_sdp_failure(votrp_connection *c, const char *error) {
  votrp_log(VOTRP_LOG_ERROR, "VOTRP: [WHIP] Failed to create SDP: %s peer_connection=%llu\n",
            error ? peer_text(error).text : "unknown", conn_log_id(c));
  clear_sdp_cb(c);
  conn_report_error(c, VOTRP_ERR_ANSWER);
}

// Starts an asynchronous offer or answer. A return of 0 means only that the engine took the
// request; the SDP reaches cb once gathering completes. There is one callback slot per connection,
// so a second call before delivery replaces the first callback.
int create_sdp(votrp_connection *c, votrp_whip_sdp_cb cb, void *user, bool offer) {
  if (!c || !cb) return -1;
  // Stored before the engine is called, so the completion finds the callback and its user pointer
  // in place however soon it runs.
  c->whip_sdp_cb = cb;
  c->whip_sdp_user = user;
  // Remembered for votrp_connection_whip_set_remote_sdp, which derives the type of the remote
  // description from it.
  c->whip_offer = offer ? 1 : 0;
  votrp_log(VOTRP_LOG_INFO, offer ? "VOTRP: [WHIP] Creating offer SDP (async)...\n"
                                  : "VOTRP: [WHIP] Creating answer SDP (async)...\n");
  webrtc_sdp_failure_cb failure = conn_guarded<on_sdp_failure, const char *>;
  int rc = offer ? g_engine.webrtc_create_offer(c->pc, conn_guarded<on_offer_success, const char *>, failure, c)
                 : g_engine.webrtc_create_answer(c->pc, conn_guarded<on_answer_success, const char *>, failure, c);
  if (rc != 0) {
    votrp_log(VOTRP_LOG_ERROR,
              offer ? "VOTRP: [WHIP] webrtc_create_offer failed peer_connection=%llu\n"
                    : "VOTRP: [WHIP] webrtc_create_answer failed peer_connection=%llu\n",
              conn_log_id(c));
    // The caller learns of this failure from the -1, so the callback must not stay registered and
    // fire on a later gathering-complete.
    clear_sdp_cb(c);
    return -1;
  }
  return 0;
}

void whip_set_ext_data(votrp_connection *c, const webrtc_server_ext_data &block) {
  // The engine entry is optional; without it the block is silently not set and the connection
  // carries on.
  if (!g_engine.webrtc_set_server_ext_data) return;
  g_engine.webrtc_set_server_ext_data(c->pc, &block, WEBRTC_EXT_DATA_LOCAL);
  votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [WHIP] Set ext_data force_use_dtls=%d\n", (int)c->use_dtls);
}

// Appends n bytes; false when the output would pass its limit.
bool put(char *out, int cap, int *len, const char *src, int n) {
  // One byte of cap stays reserved for the terminator that whip_rewrite_candidates writes. With
  // cap 8 and *len 5, two more bytes fit (7 is not over 7) but three are refused. A refused append
  // leaves the output and *len untouched.
  if (n < 0 || *len + n > cap - 1) return false;
  memcpy(out + *len, src, (size_t)n);
  *len += n;
  return true;
}

// One line (without its '\n'); false when the output does not fit.
bool rewrite_line(const char *line, int n, const char *ip, char *out, int cap, int *len) {
  // The length is tested first because the line is a slice of the SDP without its own terminator.
  // Lines other than candidates are copied as they are.
  if (n < 12 || strncmp(line, "a=candidate:", 12) != 0) return put(out, cap, len, line, n);
  int pos = 0;
  int address_start = -1, address_end = -1;
  for (int field = 0; field < 5; field++) {
    while (pos < n && line[pos] == ' ') pos++;
    if (pos >= n) break;
    int start = pos;
    while (pos < n && line[pos] != ' ') pos++;
    if (field == 4) {
      address_start = start;
      address_end = pos;
    }
  }
  // A candidate line with fewer than five fields has no address to replace and is passed through
  // unchanged.
  if (address_start < 0) return put(out, cap, len, line, n);
  // Splices the line from three parts: everything before the address, the new address, and
  // everything after it, so the port and a trailing '\r' are kept.
  return put(out, cap, len, line, address_start) && put(out, cap, len, ip, (int)strlen(ip)) &&
         put(out, cap, len, line + address_end, n - address_end);
}

}  // namespace

// Copies the SDP line by line, putting ip in place of each candidate's address. Returns the new
// length without the terminator, or -1 when the result does not fit, in which case out holds an
// unterminated partial copy. out_cap must be at least 1, since even empty input writes the
// terminator.
int whip_rewrite_candidates(const char *sdp, int length, const char *ip, char *out, int out_cap) {
  int len = 0;
  int pos = 0;
  while (pos < length) {
    const char *nl = static_cast<const char *>(memchr(sdp + pos, '\n', (size_t)(length - pos)));
    int end = nl ? (int)(nl - sdp) : length;
    if (!rewrite_line(sdp + pos, end - pos, ip, out, out_cap, &len)) return -1;
    // The newline is added only where the input had one, so a last line without '\n' stays that
    // way.
    if (nl && !put(out, out_cap, &len, "\n", 1)) return -1;
    pos = nl ? end + 1 : length;
  }
  out[len] = '\0';
  return len;
}

namespace {

// The connection core's gathering-complete hook of a WHIP connection: delivers the local SDP.
void whip_on_gathering_complete(votrp_connection *c) {
  // Gathering can complete with no request pending, for instance after a failure cleared it; there
  // is then nobody to deliver to.
  if (!c->whip_sdp_cb) return;
  char *sdp = static_cast<char *>(My_malloc(VOTRP_SDP_CAP));
  if (!sdp) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [WHIP] OOM getting local SDP peer_connection=%llu\n", conn_log_id(c));
    return;
  }
  int n = g_engine.webrtc_get_local_sdp(c->pc, sdp, VOTRP_SDP_CAP);
  if (n < 1 || n >= VOTRP_SDP_CAP) {
    // Beyond the buffer is as unusable as nothing: the engine broke its contract.
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [WHIP] webrtc_get_local_sdp returned %d peer_connection=%llu\n", n,
              conn_log_id(c));
    My_free(sdp);
    return;
  }
  // The check above keeps n at most VOTRP_SDP_CAP - 1, so this write stays inside the buffer.
  sdp[n] = '\0';
  char *rewritten = nullptr;
  const char *deliver = sdp;
  int length = n;
  if (c->candidate_ip[0]) {
    rewritten = static_cast<char *>(My_malloc(VOTRP_SDP_CAP));
    if (rewritten) {
      // The rewrite is best effort: if the second buffer cannot be allocated or the result does
      // not fit, deliver still points to the SDP as the engine gave it.
      int m = whip_rewrite_candidates(sdp, n, c->candidate_ip, rewritten, VOTRP_SDP_CAP);
      if (m > 0 && m < VOTRP_SDP_CAP) {
        deliver = rewritten;
        length = m;
      }
    }
  }
  // The callback is copied out and cleared before it runs. Each request is thus delivered once,
  // and a new request made from inside the callback is not wiped afterwards.
  votrp_whip_sdp_cb cb = c->whip_sdp_cb;
  void *user = c->whip_sdp_user;
  clear_sdp_cb(c);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [WHIP] Gather complete, delivering SDP (%d bytes) peer_connection=%llu\n",
            length, conn_log_id(c));
  // The text is only valid during the call, as both buffers are freed right after it; a receiver
  // that needs it longer must copy it. The connection is not touched again here.
  cb(c, user, deliver, length);
  My_free(sdp);
  My_free(rewritten);
}

// 0 when the engine accepted (rc 0); otherwise logs the refusal and gives -1.
int engine_result(votrp_connection *conn, const char *entry, int rc) {
  if (rc == 0) return 0;
  votrp_log(VOTRP_LOG_ERROR, "VOTRP: [WHIP] %s returned %d peer_connection=%llu\n", entry, rc, conn_log_id(conn));
  return -1;
}

}  // namespace

namespace {

// A WHIP connection; incoming: it holds a slot the caller took, given back however it ends
// (here on failure, else when its resources are freed).
votrp_connection *whip_create(uint32_t use_dtls, bool incoming) {
  if (!g_ctx.initialized) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [WHIP] Not initialized\n");
    // No connection record exists yet to carry the slot, so it is returned directly.
    if (incoming) incoming_slot_give_back();
    return nullptr;
  }
  votrp_connection *c = conn_alloc();
  if (!c) {
    if (incoming) incoming_slot_give_back();
    return nullptr;
  }
  // From here the record owns the slot and conn_free_resources gives it back. The failure paths
  // below must not call incoming_slot_give_back themselves, or the slot would be returned twice.
  c->holds_incoming_slot = incoming ? 1 : 0;
  if (conn_init_time_stats(c) != 0) {
    conn_free_resources(c);
    conn_free_record(c);
    return nullptr;
  }
  c->timeout_ms = VOTRP_DEFAULT_TIMEOUT_MS;
  // An accepted offer must connect within the time-out like a call: one that never does would
  // otherwise hold its incoming slot for good, and a few of them would keep the device busy.
  if (incoming) c->start_ms = g_engine.webrtc_time_ms();
  c->is_whip = 1;
  c->on_gathering_complete = whip_on_gathering_complete;
  c->is_caller = (uint8_t)use_dtls;
  if (!conn_create_pc(c)) {
    votrp_log(VOTRP_LOG_ERROR, "VOTRP: [WHIP] Failed to create peer connection\n");
    conn_free_resources(c);
    conn_free_record(c);
    return nullptr;
  }
  c->use_dtls = use_dtls;
  webrtc_server_ext_data block;
  // Encryption level and random stay zero in this first block;
  // votrp_connection_whip_set_remote_sdp sets a filled one later.
  memset(&block, 0, sizeof block);
  block.force_dtls = (uint8_t)use_dtls;
  whip_set_ext_data(c, block);
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [WHIP] Connection created (use_dtls=%d, is_caller=%d) peer_connection=%llu\n",
            (int)use_dtls, (int)c->is_caller, conn_log_id(c));
  return c;
}

}  // namespace

votrp_connection *votrp_connection_whip_new(uint32_t use_dtls) { return whip_create(use_dtls, false); }

// Takes a slot before anything is created, so a full device refuses cheaply. A null result with
// *busy at 1 means no slot was free; with *busy at 0 the creation itself failed, and whip_create
// has already returned the slot.
votrp_connection *votrp_connection_whip_accept_new(uint32_t max_incoming, int *busy) {
  *busy = 0;
  uint32_t in_use = 0;
  if (!incoming_slot_take(max_incoming, &in_use)) {
    *busy = 1;
    votrp_log(VOTRP_LOG_WARN, "VOTRP: [WHIP] Busy: %u of %u connections in use, refusing offer\n",
              (unsigned)in_use, (unsigned)max_incoming);
    return nullptr;
  }
  return whip_create(1, true);
}

int votrp_connection_whip_create_offer_sdp(votrp_connection *conn, votrp_whip_sdp_cb cb, void *user) {
  return create_sdp(conn, cb, user, true);
}

int votrp_connection_whip_create_answer_sdp(votrp_connection *conn, votrp_whip_sdp_cb cb, void *user) {
  return create_sdp(conn, cb, user, false);
}

// Applies the peer's SDP, setting this side's ext data just before it. Returns 0 when the engine
// accepts, -1 on bad arguments, lack of random bytes or memory, or an engine refusal.
int votrp_connection_whip_set_remote_sdp(votrp_connection *conn, const char *sdp, int length) {
  if (!sdp || length < 1 || !conn) return -1;
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  char random[sizeof(webrtc_server_ext_data::random)];
  if (lu_random_bytes(reinterpret_cast<uint8_t *>(random), sizeof random) != 0) return -1;
  // Maps each random byte to one of 62 characters: byte 200 gives 200 % 62 = 14, which is 'E'. The
  // cast keeps the index from going negative where char is signed. The array is filled completely
  // and has no terminator.
  for (char &ch : random) ch = kAlphabet[static_cast<uint8_t>(ch) % (sizeof kAlphabet - 1)];
  // After a local offer the remote side must be the answer; otherwise it is taken as an offer. The
  // local offer therefore has to be requested before the peer's answer is set.
  const bool remote_is_answer = conn->whip_offer == 1;
  char *copy = votrp_copy_bytes_as_text(sdp, length);
  if (!copy) return -1;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [WHIP] Setting remote SDP (%s, len=%d)\n",
            remote_is_answer ? "answer" : "offer", length);
  webrtc_server_ext_data block;
  memset(&block, 0, sizeof block);
  block.encrypt_level = kWhipEncryptLevel;
  memcpy(block.random, random, sizeof random);
  // Only a peer that announces the vendor extension may go without DTLS.
  block.force_dtls = strstr(copy, "a=x-votrp-vowebrtc") ? (uint8_t)conn->use_dtls : 1;
  // For a connection with use_dtls 0, force_dtls is 0 if the SDP holds the marker and 1 if it does
  // not.
  whip_set_ext_data(conn, block);
  int rc = g_engine.webrtc_set_remote_sdp(conn->pc, copy, remote_is_answer ? WEBRTC_SDP_ANSWER : WEBRTC_SDP_OFFER);
  My_free(copy);
  return engine_result(conn, "webrtc_set_remote_sdp", rc);
}

// Accepts a candidate either as a JSON object, recognised by a leading '{', or as a plain SDP line
// with or without "a=".
int votrp_connection_whip_add_candidate(votrp_connection *conn, const char *text, int length) {
  if (!text || length < 1 || !conn) return -1;
  char *copy = votrp_copy_bytes_as_text(text, length);
  if (!copy) return -1;
  int rc;
  if (copy[0] == '{') {
    char candidate[VOTRP_CANDIDATE_CAP], sdp_mid[VOTRP_SDP_MID_CAP];
    int index;
    parse_ice_candidate_json(copy, candidate, sdp_mid, &index);
    // JSON that yields no candidate text never reaches the engine, but it is logged and returned
    // as -1 like an engine refusal.
    if (!candidate[0]) {
      rc = -1;
    } else {
      votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [WHIP] Adding candidate (JSON): %s\n", peer_text(candidate).text);
      rc = g_engine.webrtc_add_ice_candidate(conn->pc, candidate, sdp_mid, index);
    }
  } else {
    const char *line = strncmp(copy, "a=", 2) == 0 ? copy + 2 : copy;
    votrp_log(VOTRP_LOG_DEBUG, "VOTRP: [WHIP] Adding candidate (SDP): %s\n", peer_text(line).text);
    // A bare line names no media section, so mid "0" and index 0 are supplied.
    rc = g_engine.webrtc_add_ice_candidate(conn->pc, line, "0", 0);
  }
  My_free(copy);
  return engine_result(conn, "webrtc_add_ice_candidate", rc);
}

// Only logs; it changes no state, and connecting does not depend on it.
void votrp_connection_whip_start_connect(votrp_connection *conn) {
  if (!conn) return;
  votrp_log(VOTRP_LOG_INFO, "VOTRP: [WHIP] start_connect \xE2\x80\x94 ICE negotiation in progress peer_connection=%llu\n",
            conn_log_id(conn));
}

// The override is read when gathering completes, so it must be set before then to affect the
// delivered SDP. Null or an empty string removes it.
void votrp_connection_whip_set_candidate_ip(votrp_connection *conn, const char *ip) {
  if (!conn) return;
  if (ip && *ip) {
    (void)copy_text(conn->candidate_ip, sizeof conn->candidate_ip, ip);  // at most 63 characters by rule
    votrp_log(VOTRP_LOG_INFO, "VOTRP: [WHIP] Candidate IP override set to: %s peer_connection=%llu\n",
              peer_text(conn->candidate_ip).text, conn_log_id(conn));
  } else {
    conn->candidate_ip[0] = '\0';
    votrp_log(VOTRP_LOG_INFO, "VOTRP: [WHIP] Candidate IP override cleared peer_connection=%llu\n", conn_log_id(conn));
  }
}
