/*
 * Converts between JSON text frames and the client's records, in both directions. Inbound,
 * signal_message_parse checks the frame, reads "type" and picks the row of kTypes whose function
 * fills the SignalMessage; the functions share one Parser holding the JSON root, the output and
 * the error text. One malformed server or candidate rejects the whole inbound message. Outbound,
 * each builder starts with message(), adds its fields and ends in print(), which applies the size
 * limit. After a false result the output may be partly filled, so callers must go by the result.
 */
#include "engine/webrtc/we_signal_message.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <math.h>
#include <string.h>

#include <memory>

namespace {

// Integers beyond this are not exact in a JSON number as cJSON reads it.
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
constexpr uint16_t kDefaultStunPort = 3478;

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Keeps a missing member apart from a malformed one: each caller decides whether absence is an
// error. The readers write *out only on kOk, so defaults survive the other two.
enum class Field { kAbsent, kOk, kBad };

// A member that is absent or null counts as absent.
const cJSON *member(const cJSON *object, const char *key) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
  return item && !cJSON_IsNull(item) ? item : nullptr;
}

Field read_uint(const cJSON *object, const char *key, double max, uint64_t *out) {
  const cJSON *item = member(object, key);
  if (!item) return Field::kAbsent;
  if (!cJSON_IsNumber(item)) return Field::kBad;
  double v = item->valuedouble;
  // NaN fails v >= 0, so the negated test refuses it where v < 0 would not. The floor test lets
  // 3.0 pass but not 3.5. All this must precede the cast, which is undefined for a double outside
  // the integer's range.
  if (!(v >= 0) || v > max || v != floor(v)) return Field::kBad;
  *out = (uint64_t)v;
  return Field::kOk;
}

Field read_text(const cJSON *object, const char *key, size_t max_bytes, std::string *out) {
  const cJSON *item = member(object, key);
  if (!item) return Field::kAbsent;
  if (!cJSON_IsString(item) || !item->valuestring) return Field::kBad;
  // Counts bytes, not characters: 40 two-byte UTF-8 letters make 80 and exceed a limit of 64.
  size_t n = strlen(item->valuestring);
  if (n > max_bytes) return Field::kBad;
  out->assign(item->valuestring, n);
  return Field::kOk;
}

// Reads the optional fields into the message; false (with *why) on one that is present but wrong.
struct Parser {
  const cJSON *root;
  SignalMessage *msg;
  std::string *why;

  bool fail(const char *field, const char *problem) {
    *why = std::string(field) + ": " + problem;
    return false;
  }
  bool text(const char *key, size_t max, std::string *out, bool required) {
    Field f = read_text(root, key, max, out);
    if (f == Field::kBad) return fail(key, "not a string or too long");
    if (f == Field::kAbsent && required) return fail(key, "missing");
    return true;
  }
  // The cast to T is unchecked, so max must be a value T can hold, such as 65535 for the uint16_t
  // device_type. An absent optional field leaves *out as it was.
  template <typename T>
  bool number(const char *key, double max, T *out, bool required) {
    uint64_t v = 0;
    Field f = read_uint(root, key, max, &v);
    if (f == Field::kBad) return fail(key, "not an integer in range");
    if (f == Field::kAbsent && required) return fail(key, "missing");
    if (f == Field::kOk) *out = (T)v;
    return true;
  }
  bool id(bool required) {
    uint64_t v = 0;
    Field f = read_uint(root, "id", kMaxExactInteger, &v);
    if (f == Field::kBad) return fail("id", "not an integer in range");
    if (f == Field::kAbsent) return required ? fail("id", "missing") : true;
    // 0 is a valid id, so only has_id tells a received 0 from no id at all.
    msg->has_id = true;
    msg->id = v;
    return true;
  }
  bool call_id(bool required) { return text("call_id", kSignalMaxIdChars, &msg->call_id, required); }
};

// ---- TURN servers ----

bool set_field(char *dst, size_t cap, const char *src, const char *name, std::string *why) {
  size_t n = src ? strlen(src) : 0;
  // Record fields need not hold a terminator: a text of exactly the capacity fits.
  if (n > cap) {
    *why = std::string(name) + " longer than its record field";
    return false;
  }
  // Zeroing the whole field first leaves no stale bytes behind a shorter text. A text of exactly
  // cap bytes has no zero after it, so readers must bound their read by the field size.
  memset(dst, 0, cap);
  if (n) memcpy(dst, src, n);
  return true;
}

bool parse_port(const std::string &digits, uint16_t *port) {
  // Five digits keep v at 99999 or below, so the sum cannot overflow. Leading zeros count towards
  // the five: "00080" is port 80, "000080" is refused.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (unsigned)(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = (uint16_t)v;
  return true;
}

bool is_numeric_host(const std::string &host) {
  unsigned char addr[16];
  // inet_pton converts literal addresses and resolves no names, so a host name fails both calls.
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// host[:port] or [v6][:port] into host and port.
bool split_host_port(const std::string &authority, std::string *host, uint16_t *port) {
  *port = kDefaultStunPort;
  std::string port_text;
  // An IPv6 address contains colons itself, so only brackets show where its port begins:
  // "[::1]:5000" gives host "::1" and port 5000.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    *host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
      if (!parse_port(port_text, port)) return false;
    }
    return true;
  }
  // Here the first colon ends the host. An unbracketed "::1" therefore gives an empty host and the
  // port text ":1", which parse_port refuses. Without a colon, npos makes substr take the whole
  // text.
  size_t colon = authority.find(':');
  *host = authority.substr(0, colon);
  if (colon != std::string::npos && !parse_port(authority.substr(colon + 1), port)) return false;
  return true;
}

bool parse_transport(const std::string &query, uint8_t *transport) {
  *transport = 0;
  if (query.empty()) return true;
  static const char kKey[] = "transport=";
  // The key must open the query and the rest is compared as a whole, so "transport=tcp&x=1" is
  // refused. The - 1 leaves out the terminator that sizeof counts.
  if (query.compare(0, sizeof kKey - 1, kKey) != 0) return false;
  std::string value = query.substr(sizeof kKey - 1);
  if (value == "udp") return true;
  if (value == "tcp") {
    *transport = WEBRTC_TURN_TRANSPORT_TCP;
    return true;
  }
  return false;
}

// Adds one record per URL, each with the server's own username and credential, and a matching
// entry in text_list. The size limit is tested against msg->servers, which grows across all server
// objects, so it bounds the URLs of the message and not the objects.
bool add_servers_of(const cJSON *server, SignalMessage *msg, cJSON *text_list, std::string *why) {
  if (!cJSON_IsObject(server)) {
    *why = "server is not an object";
    return false;
  }
  std::string username, credential;
  if (read_text(server, "username", kSignalMaxTextChars, &username) == Field::kBad ||
      read_text(server, "credential", kSignalMaxTextChars, &credential) == Field::kBad) {
    *why = "server credentials are not strings";
    return false;
  }
  const cJSON *urls = member(server, "urls");
  const cJSON *single[] = {urls};
  std::vector<const cJSON *> list;
  if (cJSON_IsArray(urls)) {
    for (const cJSON *u = urls->child; u; u = u->next) list.push_back(u);
  } else {
    // A lone value is treated as a list of one. If "urls" is absent that one entry is null and
    // fails the string check below, whereas an empty array simply adds nothing.
    list.assign(single, single + 1);
  }
  for (const cJSON *u : list) {
    if (!cJSON_IsString(u) || !u->valuestring || strlen(u->valuestring) > kSignalMaxTextChars) {
      *why = "server urls is not a string";
      return false;
    }
    if (msg->servers.size() >= kSignalMaxServers) {
      *why = "too many servers";
      return false;
    }
    webrtc_turn_entry entry;
    if (!signal_turn_entry_from_url(u->valuestring, username.c_str(), credential.c_str(), &entry, why))
      return false;
    msg->servers.push_back(entry);
    cJSON *shown = cJSON_CreateObject();
    // Once added, shown belongs to text_list, which parse_turn frees; a failure in the later calls
    // needs no delete here.
    if (!shown || !cJSON_AddItemToArray(text_list, shown) || !cJSON_AddStringToObject(shown, "urls", u->valuestring) ||
        !cJSON_AddStringToObject(shown, "username", username.c_str())) {
      *why = "out of memory";
      return false;
    }
  }
  return true;
}

// ---- per-type parsers ----

bool parse_registered(Parser &p) {
  // An absent expires_in_ms leaves 0, the same as a received 0.
  return p.id(true) && p.number("expires_in_ms", kMaxExactInteger, &p.msg->expires_in_ms, false);
}

bool parse_ok(Parser &p) { return p.id(true); }

bool parse_accepted(Parser &p) { return p.id(true) && p.call_id(true); }

bool parse_call(Parser &p) {
  SignalMessage *m = p.msg;
  if (!p.call_id(true) || !p.text("from", kSignalMaxIdChars, &m->from, true) ||
      !p.text("sdp", kSignalMaxSdpBytes, &m->sdp, true) ||
      !p.text("call_text", kSignalMaxTextChars, &m->call_text, false) ||
      !p.number("device_type", 65535, &m->device_type, false) ||
      !p.number("capabilities", 4294967295.0, &m->capabilities, false))
    return false;
  // An empty "from" passes the length check above and is refused here, along with characters
  // outside the id rule.
  if (!signal_id_is_valid(m->from.c_str())) return p.fail("from", "not a valid id");
  return true;
}

bool parse_ext(Parser &p) {
  const cJSON *ext = member(p.root, "ext");
  if (!ext) return true;
  if (!cJSON_IsObject(ext)) return p.fail("ext", "not an object");
  // The inner parser reads from ext but shares msg and why, so an error names the inner key, such
  // as "tunnel", without mentioning ext.
  Parser inner{ext, p.msg, p.why};
  webrtc_server_ext_data &e = p.msg->ext;
  return inner.number("kcp_param", 4294967295.0, &e.kcp_param, false) &&
         inner.number("encrypt_level", 65535, &e.encrypt_level, false) &&
         inner.number("force_dtls", 255, &e.force_dtls, false) &&
         inner.number("link_param", 65535, &e.link_param, false) && inner.number("tunnel", 65535, &e.tunnel, false);
}

bool parse_turn(Parser &p) {
  if (!p.call_id(true) || !parse_ext(p)) return false;
  const cJSON *servers = member(p.root, "servers");
  if (servers && !cJSON_IsArray(servers)) return p.fail("servers", "not an array");
  JsonPtr text_list(cJSON_CreateArray(), cJSON_Delete);
  if (!text_list) return p.fail("servers", "out of memory");
  // A message without "servers" is valid: the loop does not run, no records are added and
  // servers_text becomes "[]".
  for (const cJSON *s = servers ? servers->child : nullptr; s; s = s->next) {
    std::string problem;
    if (!add_servers_of(s, p.msg, text_list.get(), &problem)) return p.fail("servers", problem.c_str());
  }
  char *text = cJSON_PrintUnformatted(text_list.get());
  if (!text) return p.fail("servers", "out of memory");
  p.msg->servers_text = text;
  cJSON_free(text);
  return true;
}

bool parse_answer(Parser &p) { return p.call_id(true) && p.text("sdp", kSignalMaxSdpBytes, &p.msg->sdp, true); }

// One CAND object, checked and normalised (no "a=" prefix, only the three known fields); NULL
// with *why when it breaks the limits. An empty line (the end of candidates) is kept.
JsonPtr candidate_object(const cJSON *cand, std::string *why) {
  // A unique_ptr with a function pointer as deleter cannot be default-constructed, so even the
  // null result has to name cJSON_Delete.
  JsonPtr none(nullptr, cJSON_Delete);
  if (!cJSON_IsObject(cand)) {
    *why = "candidate is not an object";
    return none;
  }
  std::string line, mid;
  uint64_t index = 0;
  // Only the line itself is required, and it may be empty. A missing sdpMid becomes "" and a
  // missing index 0.
  if (read_text(cand, "candidate", kSignalMaxCandidateChars, &line) != Field::kOk ||
      read_text(cand, "sdpMid", kSignalMaxSdpMidChars, &mid) == Field::kBad ||
      read_uint(cand, "sdpMLineIndex", 65535, &index) == Field::kBad) {
    *why = "candidate fields missing, of the wrong type or too long";
    return none;
  }
  // "a=candidate:1" becomes "candidate:1". The length limit was applied before this, so the prefix
  // counts towards it.
  if (line.compare(0, 2, "a=") == 0) line.erase(0, 2);
  JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
  if (!obj || !cJSON_AddStringToObject(obj.get(), "candidate", line.c_str()) ||
      !cJSON_AddStringToObject(obj.get(), "sdpMid", mid.c_str()) ||
      !cJSON_AddNumberToObject(obj.get(), "sdpMLineIndex", (double)index)) {
    *why = "out of memory";
    return none;
  }
  return obj;
}

// Expects the output of candidate_object: there a line of just "a=" has already become empty, so
// it counts as an end too.
bool candidate_is_end(const cJSON *obj) {
  const cJSON *line = cJSON_GetObjectItemCaseSensitive(obj, "candidate");
  return !line || !line->valuestring || !line->valuestring[0];
}

bool parse_candidate(Parser &p) {
  if (!p.call_id(true)) return false;
  const cJSON *cands = member(p.root, "candidates");
  if (!cJSON_IsArray(cands)) return p.fail("candidates", "missing or not an array");
  // Counted before any conversion, so end markers that are dropped below still use up the limit.
  if ((size_t)cJSON_GetArraySize(cands) > kSignalMaxCandidates) return p.fail("candidates", "too many");
  for (const cJSON *c = cands->child; c; c = c->next) {
    std::string problem;
    JsonPtr obj = candidate_object(c, &problem);
    if (!obj) return p.fail("candidates", problem.c_str());
    if (candidate_is_end(obj.get())) continue;  // nothing to add to a peer connection
    char *text = cJSON_PrintUnformatted(obj.get());
    if (!text) return p.fail("candidates", "out of memory");
    p.msg->candidates.push_back(text);
    cJSON_free(text);
  }
  // The list may be empty on success: an array holding nothing but end markers is a valid message.
  return true;
}

bool parse_hangup(Parser &p) { return p.call_id(true) && p.text("reason", kSignalMaxTextChars, &p.msg->reason, false); }

bool parse_timeout(Parser &p) { return p.call_id(true); }

bool parse_events(Parser &p) {
  if (!p.call_id(true)) return false;
  const cJSON *events = member(p.root, "events");
  if (!cJSON_IsArray(events)) return p.fail("events", "missing or not an array");
  if ((size_t)cJSON_GetArraySize(events) > kSignalMaxEvents) return p.fail("events", "too many");
  for (const cJSON *e = events->child; e; e = e->next) {
    if (!cJSON_IsObject(e)) return p.fail("events", "entry is not an object");
    SignalEventEntry entry;
    uint64_t type = 0, timestamp = 0;
    // Keeping the result lets has_data tell an empty string from no data at all.
    Field data = read_text(e, "data", kSignalMaxTextChars, &entry.data);
    if (read_uint(e, "type", 65535, &type) != Field::kOk ||
        read_uint(e, "timestamp", kMaxExactInteger, &timestamp) == Field::kBad || data == Field::kBad)
      return p.fail("events", "entry fields missing, of the wrong type or too long");
    entry.type = (uint16_t)type;
    // A timestamp of 70000 is stored as 4464, so stored stamps compare only modulo 65536. A
    // missing one gives 0.
    entry.timestamp = (uint16_t)(timestamp & 0xffffu);  // the record keeps a wrapping 16-bit stamp
    entry.has_data = data == Field::kOk;
    p.msg->events.push_back(entry);
  }
  return true;
}

// Both ids are optional: an error may name a request, a call, both or neither.
bool parse_error(Parser &p) {
  SignalMessage *m = p.msg;
  return p.text("code", kSignalMaxTextChars, &m->code, true) &&
         p.text("message", kSignalMaxTextChars, &m->text, false) && p.id(false) && p.call_id(false);
}

struct TypeRule {
  const char *type;
  SignalKind kind;
  bool (*parse)(Parser &);
};

// Each type text appears once, so the order of rows does not matter. A new message type needs a
// row here, a SignalKind and a parse function.
const TypeRule kTypes[] = {
    {"registered", SignalKind::kRegistered, parse_registered},
    {"ok", SignalKind::kOk, parse_ok},
    {"accepted", SignalKind::kAccepted, parse_accepted},
    {"call", SignalKind::kCall, parse_call},
    {"turn", SignalKind::kTurn, parse_turn},
    {"answer", SignalKind::kAnswer, parse_answer},
    {"candidate", SignalKind::kCandidate, parse_candidate},
    {"hangup", SignalKind::kHangup, parse_hangup},
    {"timeout", SignalKind::kTimeout, parse_timeout},
    {"events", SignalKind::kEvents, parse_events},
    {"error", SignalKind::kError, parse_error},
};

// ---- building ----

bool print(cJSON *object, std::string *out) {
  char *text = cJSON_PrintUnformatted(object);
  if (!text) return false;
  *out = text;
  cJSON_free(text);
  // Measures the escaped JSON, not the raw fields: each CR LF of an SDP, two bytes, is written as
  // the four characters \r\n. On a false result *out still holds the oversized text.
  return out->size() <= kSignalMaxMessageBytes;  // neither side ever sends a longer one
}

// A message object with "type" and "v"; NULL when out of memory.
JsonPtr message(const char *type) {
  JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
  if (obj && (!cJSON_AddStringToObject(obj.get(), "type", type) ||
              !cJSON_AddNumberToObject(obj.get(), "v", kSignalProtocolVersion)))
    obj.reset();
  return obj;
}

bool add_text(cJSON *obj, const char *key, const char *value) {
  // NULL is sent as an empty string, so the member is present either way. cJSON copies the value,
  // which need not outlive the call.
  return cJSON_AddStringToObject(obj, key, value ? value : "") != nullptr;
}

bool add_number(cJSON *obj, const char *key, double value) { return cJSON_AddNumberToObject(obj, key, value) != nullptr; }

}  // namespace

bool signal_id_is_valid(const char *id) {
  if (!id) return false;
  size_t n = strlen(id);
  if (n == 0 || n > kSignalMaxIdChars) return false;
  for (size_t i = 0; i < n; i++) {
    char c = id[i];
    // Explicit ranges keep the rule to ASCII in any locale, so the bytes of a UTF-8 letter fail.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits scheme:authority?query: "turn:HOST:5000?transport=tcp" gives "turn", "HOST:5000" and
// "transport=tcp". The scheme is compared exactly, so "TURN" and "turns" are refused. The entry is
// zeroed first and filled step by step, so it must not be used after a false result.
bool signal_turn_entry_from_url(const char *url, const char *username, const char *credential,
                                webrtc_turn_entry *entry, std::string *why) {
  memset(entry, 0, sizeof *entry);
  std::string text = url ? url : "";
  size_t colon = text.find(':');
  std::string scheme = text.substr(0, colon);
  if (colon == std::string::npos || (scheme != "turn" && scheme != "stun")) {
    *why = "server url is not turn: or stun:";
    return false;
  }
  std::string rest = text.substr(colon + 1);
  size_t question = rest.find('?');
  std::string authority = rest.substr(0, question);
  std::string query = question == std::string::npos ? "" : rest.substr(question + 1);
  std::string host;
  // The order matters: split_host_port fills host, which is_numeric_host then tests. Port and
  // transport go straight into the entry.
  if (!split_host_port(authority, &host, &entry->port) || !is_numeric_host(host) ||
      !parse_transport(query, &entry->transport)) {
    *why = "server url host, port or transport not usable";
    return false;
  }
  entry->kind = scheme == "turn" ? WEBRTC_TURN_KIND_TURN : 0;
  return set_field(entry->host, sizeof entry->host, host.c_str(), "host", why) &&
         set_field(entry->username, sizeof entry->username, username, "username", why) &&
         set_field(entry->credential, sizeof entry->credential, credential, "credential", why);
}

bool signal_message_parse(const char *text, size_t length, SignalMessage *out, std::string *why) {
  *out = SignalMessage();
  if (!text) {
    *why = "no text";
    return false;
  }
  if (length > kSignalMaxMessageBytes) {
    *why = "message too large";
    return false;
  }
  // cJSON reads a C string and would stop at a NUL, so whatever followed it would be ignored
  // unnoticed.
  if (memchr(text, '\0', length)) {
    *why = "text holds a NUL byte";
    return false;
  }
  std::string copy(text, length);
  // The final 1 makes cJSON refuse anything but whitespace after the value, so an object followed
  // by more text is an error. The copy supplies the terminator that the frame may lack.
  JsonPtr root(cJSON_ParseWithOpts(copy.c_str(), nullptr, 1), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    *why = "not a JSON object";
    return false;
  }
  Parser p{root.get(), out, why};
  if (!p.text("type", kSignalMaxTextChars, &out->type, true)) return false;
  for (const TypeRule &rule : kTypes) {
    if (out->type != rule.type) continue;
    out->kind = rule.kind;
    return rule.parse(p);
  }
  // Nothing but "type" has been checked at this point, so the id and call_id of an unknown message
  // stay unset even when it carried them.
  out->kind = SignalKind::kUnknown;
  return true;
}

bool signal_build_register(uint64_t id, const char *device_id, const char *token, uint16_t device_type,
                           uint32_t capabilities, std::string *out) {
  JsonPtr m = message("register");
  // The chain stops at the first failure, so m.get() is not reached when message() gave null, and
  // m frees the tree on every path. The id is exact as a double up to 2^53, the bound the parser
  // sets for an id coming back.
  return m && add_number(m.get(), "id", (double)id) && add_text(m.get(), "device_id", device_id) &&
         add_text(m.get(), "token", token) && add_number(m.get(), "device_type", device_type) &&
         add_number(m.get(), "capabilities", capabilities) && print(m.get(), out);
}

bool signal_build_refresh(uint64_t id, const char *token, std::string *out) {
  JsonPtr m = message("refresh");
  return m && add_number(m.get(), "id", (double)id) && add_text(m.get(), "token", token) && print(m.get(), out);
}

bool signal_build_set_device_type(uint64_t id, uint16_t device_type, std::string *out) {
  JsonPtr m = message("set_device_type");
  return m && add_number(m.get(), "id", (double)id) && add_number(m.get(), "device_type", device_type) &&
         print(m.get(), out);
}

bool signal_build_call(const SignalCallRequest &r, std::string *out) {
  JsonPtr m = message("call");
  return m && add_number(m.get(), "id", (double)r.id) && add_text(m.get(), "app_id", r.app_id) &&
         add_text(m.get(), "token", r.token) && add_text(m.get(), "device_id", r.device_id) &&
         add_text(m.get(), "sdp", r.sdp) && add_number(m.get(), "link_param", r.link_param) &&
         add_number(m.get(), "device_type", r.device_type) && add_number(m.get(), "capabilities", r.capabilities) &&
         add_number(m.get(), "timeout_ms", r.timeout_ms) &&
         cJSON_AddBoolToObject(m.get(), "debug", r.debug ? 1 : 0) && print(m.get(), out);
}

bool signal_build_answer(const char *call_id, const char *sdp, std::string *out) {
  JsonPtr m = message("answer");
  return m && add_text(m.get(), "call_id", call_id) && add_text(m.get(), "sdp", sdp) && print(m.get(), out);
}

bool signal_build_candidates(const char *call_id, const char *const *candidates, int count, std::string *out,
                             int *skipped) {
  *skipped = 0;
  JsonPtr m = message("candidate");
  cJSON *list = m ? cJSON_AddArrayToObject(m.get(), "candidates") : nullptr;
  if (!list || !add_text(m.get(), "call_id", call_id)) return false;
  int kept = 0;
  // Stops once 64 are kept. With count 70 and two unusable texts among the first 66, the loop ends
  // with 64 kept and *skipped becomes 6: the two bad ones and the four not tried.
  for (int i = 0; candidates && i < count && kept < (int)kSignalMaxCandidates; i++) {
    JsonPtr parsed(candidates[i] ? cJSON_Parse(candidates[i]) : nullptr, cJSON_Delete);
    std::string problem;
    // What goes out passes the same checks as what comes in.
    JsonPtr cand = parsed ? candidate_object(parsed.get(), &problem) : JsonPtr(nullptr, cJSON_Delete);
    if (!cand) {
      (*skipped)++;
      continue;
    }
    // release() passes ownership to list, itself part of m, so the candidate is freed with the
    // message. An end marker is kept here, although parse_candidate drops one on arrival.
    if (!cJSON_AddItemToArray(list, cand.release())) return false;
    kept++;
  }
  // Beyond the per-message limit: left out as well.
  *skipped = count - kept;
  // Without a usable candidate nothing is built, so an empty list is not sent.
  return kept > 0 && print(m.get(), out);
}

bool signal_build_report(const char *call_id, const char *what, const char *label, std::string *out) {
  JsonPtr m = message("report");
  if (!m || !add_text(m.get(), "call_id", call_id) || !add_text(m.get(), "what", what)) return false;
  // A NULL label is left out of the message, unlike call_id and what, for which add_text writes
  // "".
  if (label && !add_text(m.get(), "label", label)) return false;
  return print(m.get(), out);
}

bool signal_build_hangup(const char *call_id, const char *reason, std::string *out) {
  JsonPtr m = message("hangup");
  // The reason member is sent even when reason is NULL, then as "".
  return m && add_text(m.get(), "call_id", call_id) && add_text(m.get(), "reason", reason) && print(m.get(), out);
}
