// Connect strings (scrambled base64 JSON from the service), their protocol blocks, wake-up data,
// the request nonce and the Bearer header.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "build_config.h"
#include "platform/alloc.h"
#include "platform/my_base64.h"
#include "platform/random.h"
#include "platform/text_builder.h"
#include "rtc/luRTC_config.h"
#include "rtc/svc.h"

using namespace lurtc;

namespace {
constexpr int kResultNoMemory = -40010;
constexpr int kResultUnexpected = -40015;
// The limit excludes the terminator: a text of 419 characters still fits the 420-byte list buffer
// in parse_wakeup_info.
constexpr size_t kWakeupServerTextMax = 419;

// Eight-byte key that decrypt_connect_str repeats over the decoded text; one table serves the
// whole process, so replacing it affects every later decode.
unsigned char g_connect_str_table[8] = LU_CONNECT_STR_TABLE_BYTES;

// Finds p2p_protocols.<name> without checking the outer level: a cJSON lookup in NULL gives NULL,
// so a missing parent ends as nullptr at the type test.
const cJSON *protocol_block(const cJSON *inner, const char *name) {
  const cJSON *protocols = cJSON_GetObjectItemCaseSensitive(inner, "p2p_protocols");
  const cJSON *block = cJSON_GetObjectItemCaseSensitive(protocols, name);
  return cJSON_IsObject(block) ? block : nullptr;
}

// Reads a port like atoi does (leading digits); 0 when it is not 1..65535.
unsigned parse_port(const char *text) {
  // Trailing text is ignored, so "443/x" gives 443. Text without digits gives 0, and an
  // overflowing number is clamped by strtol to a value outside the range.
  long v = strtol(text, nullptr, 10);
  return (v >= 1 && v <= 65535) ? static_cast<unsigned>(v) : 0;
}

// Splits one "host:port" or "[v6]:port" entry; false when it is to be skipped.
bool split_server(const char *entry, char *host, size_t host_size, unsigned *port) {
  const char *host_start = entry;
  const char *host_end = nullptr;
  const char *port_text = nullptr;
  if (entry[0] == '[') {
    host_start = entry + 1;
    // An IPv6 host holds colons itself, so its end is the "]:" pair: "[::1]:443" gives host "::1"
    // and port text "443".
    host_end = strstr(host_start, "]:");
    if (host_end) port_text = host_end + 2;
  } else {
    host_end = strrchr(entry, ':');
    if (host_end) port_text = host_end + 1;
  }
  if (!host_end) return false;
  const size_t host_len = static_cast<size_t>(host_end - host_start);
  // One byte of host is kept for the terminator, hence >= and not >.
  if (host_len == 0 || host_len >= host_size) return false;
  *port = parse_port(port_text);
  if (*port == 0) return false;
  memcpy(host, host_start, host_len);
  host[host_len] = '\0';
  return true;
}
}  // namespace

void svc_set_connect_str_table(const unsigned char table[8]) { memcpy(g_connect_str_table, table, 8); }

int decrypt_connect_str(const char *text, cJSON **inner) {
  *inner = nullptr;
  // Base64 turns four characters into at most three bytes, so the text's own size holds the
  // decoded bytes and a terminator: 8 characters give at most 6 bytes in a 9-byte block.
  const size_t size = strlen(text) + 1;
  uint8_t *bytes = static_cast<uint8_t *>(My_malloc(size));
  if (!bytes) return kResultNoMemory;
  const int n = lutil_b64_pton(text, bytes, size);
  if (n < 0) {
    My_free(bytes);
    return kResultUnexpected;
  }
  // XOR with the repeated table, byte 9 using entry 1 again. This must precede parsing, as the
  // bytes are JSON only once descrambled.
  for (int i = 0; i < n; ++i) bytes[i] ^= g_connect_str_table[i % 8];
  bytes[n] = '\0';
  *inner = cJSON_ParseWithLength(reinterpret_cast<const char *>(bytes), static_cast<size_t>(n));
  // cJSON keeps its own copies of the strings, so the buffer can go whether or not parsing
  // succeeded.
  My_free(bytes);
  return *inner ? 0 : kResultUnexpected;
}

// The address is mandatory and checked before any output is written, so a failure leaves the
// caller's buffers as they were. Token and ttl are optional and fall back to "" and 0 without
// failing the call.
int extract_vowebrtc2(const cJSON *inner, char *addr, int addr_size, char *token, int token_size, int *ttl) {
  const cJSON *block = protocol_block(inner, "vowebrtc2");
  if (!block) return kResultUnexpected;
  const cJSON *signal_addr = cJSON_GetObjectItemCaseSensitive(block, "signal_addr");
  if (!cJSON_IsString(signal_addr) || strlen(signal_addr->valuestring) >= static_cast<size_t>(addr_size)) {
    return kResultUnexpected;
  }
  copy_text(addr, static_cast<size_t>(addr_size), signal_addr->valuestring);  // fits: checked above
  if (token) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(block, "signal_token");
    // A token that does not fit becomes empty instead of being cut: with token_size 64, 63
    // characters are copied and 64 are not.
    if (cJSON_IsString(t) && strlen(t->valuestring) < static_cast<size_t>(token_size)) {
      copy_text(token, static_cast<size_t>(token_size), t->valuestring);
    } else {
      token[0] = '\0';
    }
  }
  if (ttl) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(block, "ttl");
    *ttl = (cJSON_IsNumber(t) && t->valueint > 0) ? t->valueint : 0;
  }
  return 0;
}

int extract_whip(const cJSON *inner, char **end_addr, char **token) {
  const cJSON *block = protocol_block(inner, "whip");
  // block may be NULL here; the lookup then yields NULL, and the test below rejects both cases.
  const cJSON *addr = cJSON_GetObjectItemCaseSensitive(block, "end_addr");
  if (!block || !cJSON_IsString(addr)) return kResultUnexpected;
  *end_addr = My_strdup(addr->valuestring);
  if (!*end_addr) return kResultNoMemory;
  if (token) {
    // A missing token becomes an allocated "", which svc_whip_post_offer takes as "send no
    // Authorization line".
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(block, "token");
    *token = My_strdup(cJSON_IsString(t) ? t->valuestring : "");
    if (!*token) {
      // Both outputs or neither: the address is released and reset so that the caller cannot free
      // it a second time.
      My_free(*end_addr);
      *end_addr = nullptr;
      return kResultNoMemory;
    }
  }
  return 0;
}

// Early rejections leave *info untouched, but a failure after the memset can leave it partly
// filled, so its contents count only when the result is 0.
int parse_wakeup_info(const cJSON *inner, LuRtcWakeupInfo *info) {
  const cJSON *wakeup = cJSON_GetObjectItemCaseSensitive(inner, "wakeup_info");
  const cJSON *servers = cJSON_GetObjectItemCaseSensitive(wakeup, "wakeup_server");
  const cJSON *login = cJSON_GetObjectItemCaseSensitive(wakeup, "login_data");
  if (!cJSON_IsObject(wakeup) || !cJSON_IsString(servers) || !cJSON_IsString(login) ||
      strlen(servers->valuestring) > kWakeupServerTextMax) {
    return -1;
  }
  memset(info, 0, sizeof *info);
  const int n = lutil_b64_pton(login->valuestring, info->login_data, sizeof info->login_data);
  // Zero is refused along with decoding errors: empty login data is of no use here.
  if (n <= 0) return -1;
  info->login_data_length = n;

  // strtok_r writes terminators into the text it splits, so it works on a copy and leaves the JSON
  // document intact.
  char list[kWakeupServerTextMax + 1];
  copy_text(list, sizeof list, servers->valuestring);  // fits: its length was checked above
  char *save = nullptr;
  // Empty entries vanish in strtok_r, so "a:1,,b:2" gives two servers. Entries beyond the maximum
  // are ignored.
  for (char *entry = strtok_r(list, ",", &save); entry && info->server_count < LURTC_WAKEUP_MAX_SERVERS;
       entry = strtok_r(nullptr, ",", &save)) {
    LuRtcWakeupServer &slot = info->servers[info->server_count];
    unsigned port = 0;
    // A rejected entry does not advance server_count, so the next one reuses the same slot and the
    // kept servers stay contiguous from index 0.
    if (!split_server(entry, slot.host, sizeof slot.host, &port)) {
      slot.host[0] = '\0';
      continue;
    }
    slot.port = static_cast<uint16_t>(port);
    ++info->server_count;
  }
  return info->server_count > 0 ? 0 : -1;
}

char *svc_bearer_header(const char *token) {
  const size_t len = strlen(token);
  if (len > static_cast<size_t>(kSvcBearerTokenMax)) return nullptr;
  // 22 characters of "Authorization: Bearer ", CR, LF and the terminator make 25; a 5-character
  // token needs 30 bytes.
  const size_t size = len + 25;
  char *header = static_cast<char *>(My_malloc(size));
  if (!header) return nullptr;
  TextBuilder tb;
  text_builder_init(&tb, header, size);
  text_builder_appendf(&tb, "Authorization: Bearer %s\r\n", token);
  if (text_builder_cut(&tb)) {  // the size above leaves room; a cut line is never sent
    My_free(header);
    return nullptr;
  }
  return header;
}

bool svc_make_nonce(char *out, size_t size) {
  // From the process-wide generator: rand() repeats across processes (and, where its state is
  // per thread, across threads), and the service refuses a repeated nonce as a replay.
  uint32_t w[4];
  // On failure the buffer is emptied too, so stale text cannot pass for a nonce.
  if (lu_random_bytes(reinterpret_cast<uint8_t *>(w), sizeof w) != 0) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  TextBuilder tb;
  text_builder_init(&tb, out, size);
  // The zero-padded width keeps leading zeros, so the random part has 32 digits whatever the words
  // are.
  text_builder_appendf(&tb, "%s%08x%08x%08x%08x", _uk.local_id, w[0], w[1], w[2], w[3]);
  return !text_builder_cut(&tb);  // a cut nonce would not be the one the service checks
}
