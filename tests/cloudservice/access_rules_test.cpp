// Rules of the upload worker that need no network: when credentials may be used, which platform
// texts may go into URLs, and how store error classes map to result codes.
#include <gtest/gtest.h>

#include <memory>

#include "cloudstorage/cs_platform_access.h"
#include "cloudstorage/cs_remote_text.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_upload_worker.h"

namespace {

TEST(AccessRulesTest, CredentialsAreUsableUntilAMinuteBeforeTheirExpiry) {
  std::unique_ptr<cs_service> svc(new cs_service());
  const uint64_t now = 1700000000000ull;
  struct Case {
    int valid;
    uint64_t expires_at_ms;
    bool usable;
  } cases[] = {
      {1, 0, true},                // no expiry given
      {1, now + 60000, true},
      {1, now + 59000, false},     // renewed before the next upload
      {1, 1000, false},            // a small server value must not wrap into "far future"
      {1, 59999, false},
      {0, now + 3600000, false},
  };
  for (const Case &c : cases) {
    svc->creds_valid = c.valid;
    svc->creds.expires_at_ms = c.expires_at_ms;
    EXPECT_EQ(c.usable, svc_credentials_usable_locked(svc.get(), now)) << c.expires_at_ms;
  }
}

TEST(AccessRulesTest, PlatformTextsThatMayGoIntoUrls) {
  struct Case {
    const char *text;
    bool safe;
  } cases[] = {
      {"cs-a.example.test:8443", true},
      {"rec/cam-1/20240101/", true},
      {"https://127.0.0.1:9/p/par/n/ns/b/bucket/o/", true},
      {"rec/..data/", true},  // dots inside a segment are a name
      {"", false},
      {"user@host", false},
      {"host?x=1", false},
      {"host#frag", false},
      {"two words", false},
      {"host\r\nX-Injected: 1", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"rec/../etc/", false},
      {"..", false},
      {"rec/..", false},
  };
  for (const Case &c : cases) EXPECT_EQ(c.safe, cs_remote_text_safe(c.text)) << c.text;
  EXPECT_FALSE(cs_remote_text_safe(nullptr));
}

TEST(AccessRulesTest, StoreErrorClassesMapToResultCodes) {
  const int expected[][2] = {{CS_OSS_NETWORK, LUCS_E_NETWORK},       {CS_OSS_AUTH, LUCS_E_AUTH},
                             {CS_OSS_FORBIDDEN, LUCS_E_AUTH},        {CS_OSS_THROTTLED, LUCS_E_RATE_LIMITED},
                             {CS_OSS_SERVER, LUCS_E_SERVER_UNAVAILABLE}, {CS_OSS_OTHER, LUCS_E_PROTOCOL},
                             {0, LUCS_E_PROTOCOL}};
  for (const auto &e : expected) EXPECT_EQ(e[1], cs_oss_class_code(e[0])) << e[0];
}

}  // namespace
