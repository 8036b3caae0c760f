// Reading the bearer token's expiry and deciding when to warn about it.
#include <gtest/gtest.h>

#include <string>

#include "cloudstorage/cs_token.h"
#include "platform/my_base64.h"

namespace {

std::string b64url(const std::string &text) {
  std::string out(text.size() * 2 + 8, '\0');
  const int n = lutil_b64_ntop(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &out[0], out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string jwt(const std::string &payload) { return b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".sig"; }

TEST(TokenTest, ExpiryFromTheJwtPayload) {
  struct Case {
    std::string token;
    uint64_t expiry_ms;
  } cases[] = {
      {jwt(R"({"exp":1700000000})"), 1700000000000ull},
      {jwt(R"({"sub":"d","exp":1700000000.5})"), 1700000000500ull},
      {jwt(R"({"sub":"no expiry"})"), 0},
      {jwt(R"({"exp":-5})"), 0},
      {jwt(R"({"exp":0})"), 0},
      {jwt(R"({"exp":"1700000000"})"), 0},
      {jwt(R"({"exp":1e300})"), 0},     // would overflow in milliseconds
      {jwt(R"({"exp":1e400})"), 0},     // infinite
      {jwt(R"({"exp":253402300800})"), 0},  // past the year 9999
      {jwt("not json"), 0},
      {"no-dots-at-all", 0},
      {"one.dot-only", 0},
      {"a..b", 0},  // empty payload
      {"a.QUJDRE.b", 0},  // "ABCD": decodes, but no JSON
      {"a.Q.b", 0},  // one character left over: length % 4 == 1
  };
  for (const Case &c : cases) EXPECT_EQ(c.expiry_ms, cs_token_expiry_ms(c.token.c_str())) << c.token;
  EXPECT_EQ(0u, cs_token_expiry_ms(nullptr));
}

TEST(TokenTest, PayloadsBeyondTheDecodeBoundAreRefused) {
  // 2900 bytes of padding decode within 3000 bytes; 3100 do not.
  const std::string fits = R"({"exp":1700000000,"pad":")" + std::string(2900, 'x') + "\"}";
  const std::string too_long = R"({"exp":1700000000,"pad":")" + std::string(3100, 'x') + "\"}";
  EXPECT_EQ(1700000000000ull, cs_token_expiry_ms(jwt(fits).c_str()));
  EXPECT_EQ(0u, cs_token_expiry_ms(jwt(too_long).c_str()));
}

TEST(TokenTest, ExpiringWarningDueAtTheLeadAndAtOnceWhenTheLeadExceedsTheLifetime) {
  const uint64_t expiry = 1700000000000ull;
  struct Case {
    uint64_t expiry_ms;
    uint32_t lead_s;
    uint64_t now_ms;
    int due;
  } cases[] = {
      {expiry, 60, expiry - 60001, 0},
      {expiry, 60, expiry - 59999, 1},
      {expiry, 0, expiry + 1, 0},        // no lead: never warned
      {0, 60, expiry, 0},                // unknown expiry
      {5000, 4294967295u, 1, 1},         // lead longer than the whole life: at once
      {expiry, 4294967295u, 1, 1},       // 32-bit seconds times 1000 does not wrap
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.due, cs_token_expiring_due(c.expiry_ms, c.lead_s, c.now_ms)) << c.expiry_ms << " " << c.lead_s;
  }
}

}  // namespace
