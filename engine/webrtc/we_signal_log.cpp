/*
 * Turns a signalling URL and a token into texts for log lines: the URL is parsed and rebuilt, the
 * token reduced to its length and the start of its SHA-256.
 */
#include "engine/webrtc/we_signal_log.h"

#include <stdio.h>
#include <string.h>

#include "engine/webrtc/we_ws_url.h"
#include "mbedtls/md.h"

std::string signal_url_for_log(const char *url) {
  WsUrl parsed;
  if (!ws_url_parse(url, &parsed)) return "(unparsable url)";
  return ws_url_text(parsed);
}

std::string signal_token_for_log(const char *token) {
  if (!token) return "none";
  // Eight hex digits tell two tokens apart in a log without revealing either.
  constexpr size_t kDigestBytesShown = 4;
  uint8_t digest[32];
  std::string shown;
  const mbedtls_md_info_t *sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // When the digest cannot be computed, shown stays empty and the text ends in a bare "sha256:".
  if (sha256 && mbedtls_md(sha256, reinterpret_cast<const unsigned char *>(token), strlen(token), digest) == 0) {
    for (size_t i = 0; i < kDigestBytesShown; i++) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", digest[i]);
      shown += hex;
    }
  }
  return "len=" + std::to_string(strlen(token)) + " sha256:" + shown;
}
