#include "cloudstorage/cs_token.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <string.h>

#include "platform/my_base64.h"

namespace {
// 9999-12-31T23:59:59Z: anything later is not a real expiry and would overflow in milliseconds.
constexpr double kLatestExpirySeconds = 253402300799.0;

// The payload part of a JWT (between the first and the second "."), or false.
bool jwt_payload(const char *token, const char **start, size_t *len) {
  const char *first = strchr(token, '.');
  if (!first) return false;
  const char *second = strchr(first + 1, '.');
  if (!second) return false;
  *start = first + 1;
  *len = static_cast<size_t>(second - *start);
  return *len >= 1 && *len <= kCsJwtPayloadMaxChars;
}

// base64url to padded standard base64 in out (at least len + 4 bytes); false when the length
// cannot be base64 (one character left over).
bool base64url_to_base64(const char *in, size_t len, char *out) {
  if (len % 4 == 1) return false;
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = in[i];
    out[n++] = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (n % 4 != 0) out[n++] = '=';
  out[n] = '\0';
  return true;
}

uint64_t expiry_from_json(const char *json, size_t len) {
  cJSON *doc = cJSON_ParseWithLength(json, len);
  if (!doc) return 0;
  uint64_t expiry = 0;
  const cJSON *exp = cJSON_GetObjectItemCaseSensitive(doc, "exp");
  if (cJSON_IsNumber(exp)) {
    const double seconds = exp->valuedouble;
    if (isfinite(seconds) && seconds > 0 && seconds <= kLatestExpirySeconds) {
      expiry = static_cast<uint64_t>(seconds * 1000.0);
    }
  }
  cJSON_Delete(doc);
  return expiry;
}
}  // namespace

uint64_t cs_token_expiry_ms(const char *token) {
  const char *payload = nullptr;
  size_t len = 0;
  if (!token || !jwt_payload(token, &payload, &len)) return 0;
  char b64[kCsJwtPayloadMaxChars + 4];
  if (!base64url_to_base64(payload, len, b64)) return 0;
  // Decoded text: 4096 base64 characters give at most 3072 bytes; more than 3000 is refused.
  unsigned char decoded[kCsJwtPayloadMaxChars / 4 * 3 + 1];
  const int n = lutil_b64_pton(b64, decoded, sizeof decoded);
  if (n <= 0 || static_cast<size_t>(n) > kCsJwtDecodedMax) return 0;
  return expiry_from_json(reinterpret_cast<const char *>(decoded), static_cast<size_t>(n));
}

int cs_token_expiring_due(uint64_t expiry_ms, uint32_t lead_s, uint64_t now_ms) {
  if (expiry_ms == 0 || lead_s == 0) return 0;
  const uint64_t lead_ms = static_cast<uint64_t>(lead_s) * 1000u;
  if (lead_ms >= expiry_ms) return 1;
  return expiry_ms - lead_ms < now_ms ? 1 : 0;
}
