/*
 * Writes the HTTP upgrade request and judges the server's answer to it. The request step turns the
 * random key into text and derives the accept value from that same text; the caller keeps this
 * value and passes it to the check each time more of the response has arrived. The check finds the
 * end of the head, splits it into a status line and fields, and refuses at the first condition
 * that does not hold. Nothing is kept between calls, so each check starts again from the first
 * byte.
 */
#include "engine/webrtc/we_ws_handshake.h"

#include <string.h>

#include <vector>

#include "mbedtls/base64.h"
#include "mbedtls/md.h"

namespace {

const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char kHeadEnd[] = "\r\n\r\n";
constexpr size_t kSha1Bytes = 20;

// The buffer has room for the text and the terminating zero mbedTLS adds: 16 key bytes give 24
// characters and a 20-byte digest gives 28. More than 45 input bytes would not fit and return
// false.
bool base64(const uint8_t *data, size_t length, std::string *out) {
  char text[64];
  size_t written = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(text), sizeof text, &written, data, length) != 0)
    return false;
  out->assign(text, written);
  return true;
}

// Handles ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_nocase(const std::string &a, const char *b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string trimmed(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// true when the comma-separated list holds token (any case).
bool list_has_token(const std::string &list, const char *token) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // For the last item comma is npos, and the large count makes substr take the rest of the list.
    // In "keep-alive, Upgrade" the second item matches upgrade after trimming and case folding.
    if (equals_nocase(trimmed(list.substr(start, comma - start)), token)) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

struct ResponseHead {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value (trimmed)
};

// Splits a head (without its final empty line) into its status line and fields; false for a
// field line without a colon or with a folded continuation.
bool split_head(const std::string &head, ResponseHead *out) {
  size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    // After the last line end equals head.size(), so start lands past it and the loop stops.
    start = end + 2;
    if (first) {
      out->status_line = line;
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    // Also refuses an empty name and a line that begins with a blank, which would be the folded
    // continuation of the field before.
    if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return false;
    out->fields.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }
  return true;
}

// The status code of "HTTP/1.1 NNN reason"; -1 when the line is not of that form.
int status_code(const std::string &line) {
  const char prefix[] = "HTTP/1.1 ";
  // sizeof counts the terminating zero, hence the - 1. The length check guarantees three
  // characters to read as digits below.
  if (line.compare(0, sizeof prefix - 1, prefix) != 0 || line.size() < sizeof prefix - 1 + 3) return -1;
  int code = 0;
  for (size_t i = sizeof prefix - 1; i < sizeof prefix - 1 + 3; i++) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  // The code must end after three digits: "HTTP/1.1 101" and "HTTP/1.1 101 Switching Protocols"
  // give 101, "HTTP/1.1 1010" gives -1.
  if (line.size() > sizeof prefix - 1 + 3 && line[sizeof prefix - 1 + 3] != ' ') return -1;
  return code;
}

// Every value of the field name, joined as one list (RFC 9110's rule for repeated fields).
std::string field_list(const ResponseHead &head, const char *name, int *count) {
  std::string joined;
  *count = 0;
  // count tells a field that is present but empty from one that is absent; the joined text is
  // empty in both cases.
  for (const auto &field : head.fields) {
    if (!equals_nocase(field.first, name)) continue;
    if ((*count)++) joined += ",";
    joined += field.second;
  }
  return joined;
}

WsHandshakeResult refuse(std::string *why, const std::string &reason) {
  *why = reason;
  return WsHandshakeResult::kRefused;
}

}  // namespace

bool ws_handshake_accept_for(const std::string &key_text, std::string *accept) {
  std::string keyed = key_text + kAcceptGuid;
  uint8_t digest[kSha1Bytes];
  // The lookup gives null when mbedTLS was built without SHA-1.
  const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  if (!sha1 || mbedtls_md(sha1, reinterpret_cast<const unsigned char *>(keyed.data()), keyed.size(), digest) != 0)
    return false;
  return base64(digest, sizeof digest, accept);
}

bool ws_handshake_request(const WsUrl &url, const uint8_t key[kWsKeyBytes], std::string *request,
                          std::string *expected_accept) {
  std::string key_text;
  if (!base64(key, kWsKeyBytes, &key_text) || !ws_handshake_accept_for(key_text, expected_accept)) return false;
  *request = "GET " + url.target + " HTTP/1.1\r\n" +
             "Host: " + ws_url_host_header(url) + "\r\n" +
             "Upgrade: websocket\r\n"
             "Connection: Upgrade\r\n"
             "Sec-WebSocket-Key: " + key_text + "\r\n" +
             "Sec-WebSocket-Version: 13\r\n"
             "\r\n";
  return true;
}

WsHandshakeResult ws_handshake_check(const char *data, size_t length, const std::string &expected_accept,
                                     size_t *head_length, std::string *why) {
  // The whole end mark must lie within the first kWsMaxResponseHead bytes, even when more has been
  // received, so the outcome does not depend on how the bytes were split into reads.
  const size_t searched = length < kWsMaxResponseHead ? length : kWsMaxResponseHead;
  const std::string received(data, searched);
  size_t end = received.find(kHeadEnd);
  if (end == std::string::npos) {
    if (length >= kWsMaxResponseHead) return refuse(why, "response head too long");
    return WsHandshakeResult::kNeedMore;
  }
  ResponseHead head;
  if (!split_head(received.substr(0, end), &head)) return refuse(why, "malformed response head");
  int code = status_code(head.status_line);
  if (code != 101) return refuse(why, "no upgrade: " + head.status_line);
  int count = 0;
  if (!list_has_token(field_list(head, "Upgrade", &count), "websocket")) return refuse(why, "Upgrade is not websocket");
  if (!list_has_token(field_list(head, "Connection", &count), "upgrade"))
    return refuse(why, "Connection does not name upgrade");
  std::string accept = field_list(head, "Sec-WebSocket-Accept", &count);
  // Base64 is case-sensitive, so this comparison is exact, unlike the token checks above. A
  // repeated field is refused even if its values agree.
  if (count != 1 || accept != expected_accept) return refuse(why, "wrong Sec-WebSocket-Accept");
  // Called for the count alone: even an empty field means the server answered something the
  // request did not ask for.
  field_list(head, "Sec-WebSocket-Extensions", &count);
  if (count) return refuse(why, "extension not offered");
  field_list(head, "Sec-WebSocket-Protocol", &count);
  if (count) return refuse(why, "subprotocol not offered");
  *head_length = end + strlen(kHeadEnd);
  return WsHandshakeResult::kAccepted;
}
