// What a signalling address and a server's handshake answer may hold. The first line is read as
// a ws:// address: one that parses yields a request with no line break but its own. The rest is
// a response head: an accepted one ends inside what was read, and is accepted again when read up
// to its end only; a head that needs more bytes never exceeds the size limit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/webrtc/we_ws_handshake.h"
#include "engine/webrtc/we_ws_url.h"

namespace {

// The answer to key "the sample nonce", the one whose accept value the corpus carries.
const uint8_t kKey[kWsKeyBytes] = {'t', 'h', 'e', ' ', 's', 'a', 'm', 'p', 'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};

void check_address(const std::string &line, std::string *accept) {
  WsUrl url;
  if (!ws_url_parse(line.c_str(), &url)) return;
  std::string request;
  if (!ws_handshake_request(url, kKey, &request, accept)) abort();
  size_t lines = 0;
  for (size_t i = 0; i < request.size(); i++) {
    if (request[i] == '\r' && (i + 1 >= request.size() || request[i + 1] != '\n')) abort();
    if (request[i] == '\n' && (i == 0 || request[i - 1] != '\r')) abort();
    if (request[i] == '\n') lines++;
  }
  if (lines != 7) abort();  // request line, five fields, empty line
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const char *newline = static_cast<const char *>(memchr(text, '\n', size));
  std::string accept;
  if (!ws_handshake_accept_for("dGhlIHNhbXBsZSBub25jZQ==", &accept)) abort();
  size_t head_start = 0;
  if (newline) {
    check_address(std::string(text, newline - text), &accept);
    head_start = static_cast<size_t>(newline - text) + 1;
  }
  const char *head = text + head_start;
  const size_t length = size - head_start;
  size_t head_length = 0;
  std::string why;
  WsHandshakeResult r = ws_handshake_check(head, length, accept, &head_length, &why);
  if (r == WsHandshakeResult::kNeedMore && length >= kWsMaxResponseHead) abort();
  if (r == WsHandshakeResult::kRefused && why.empty()) abort();
  if (r == WsHandshakeResult::kAccepted) {
    if (head_length > length || head_length > kWsMaxResponseHead) abort();
    size_t again = 0;
    if (ws_handshake_check(head, head_length, accept, &again, &why) != WsHandshakeResult::kAccepted ||
        again != head_length)
      abort();
  }
  return 0;
}
