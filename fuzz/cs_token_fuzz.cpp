// Bearer tokens come from the application and the platform: any text, a JWT or not, yields an
// expiry that is unknown (0) or a real time in milliseconds no later than the year 9999, without
// reading or writing past the decoder's bounded buffers. The first byte chooses whether the rest
// is the token itself or a payload wrapped into a JWT, so the fuzzer reaches the JSON member too.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cloudstorage/cs_token.h"
#include "platform/my_base64.h"

namespace {
constexpr uint64_t kLatestExpiryMs = 253402300799000ull;  // 9999-12-31T23:59:59Z

// header "." base64url(payload) "." signature, the payload without padding.
std::string wrap_as_jwt(const uint8_t *payload, size_t size) {
  std::vector<char> b64(size / 3 * 4 + 8);
  if (lutil_b64_ntop(payload, size, b64.data(), b64.size()) < 0) return std::string();
  std::string token = "eyJhbGciOiJIUzI1NiJ9.";
  for (const char *c = b64.data(); *c && *c != '='; ++c) token += *c == '+' ? '-' : *c == '/' ? '_' : *c;
  return token + ".c2ln";
}

void check_expiry(uint64_t expiry) {
  if (expiry > kLatestExpiryMs) __builtin_trap();
  // Once due, a warning stays due: later times never take it back.
  for (uint32_t lead_s : {1u, 300u, 0xffffffffu}) {
    if (cs_token_expiring_due(expiry, lead_s, expiry / 2) && !cs_token_expiring_due(expiry, lead_s, expiry))
      __builtin_trap();
  }
  if (cs_token_expiring_due(0, 300, expiry)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool wrap = data[0] & 1;
  const std::string token =
      wrap ? wrap_as_jwt(data + 1, size - 1) : std::string(reinterpret_cast<const char *>(data) + 1, size - 1);
  check_expiry(cs_token_expiry_ms(token.c_str()));
  return 0;
}
