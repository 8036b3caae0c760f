// Platform client against the reference platform over real HTTP on loopback, and the pure parts
// of the client (classification, statistics URL, nonce, key decoding).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "build_config.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_platform.h"
#include "platform/alloc.h"
#include "platform/logfile.h"
#include "platform/my_base64.h"
#include "tests/cloudplatform/cp_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_process.h"

namespace {

constexpr char kDevice[] = "cam-0001";
constexpr char kSecret[] = "device-secret-0001";
constexpr char kToken[] = "bearer-token-0001";
constexpr char kAccessKeyId[] = "AKIDPLATFORMTEST5678";  // 20 characters
constexpr char kAccessSecret[] = "store-secret-value";
constexpr char kStoreToken[] = "store-security-token";

std::unique_ptr<ServiceProcess> g_platform;

class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_platform.reset(new ServiceProcess(
        "services/cs_platform_service.py",
        {"--device", std::string(kDevice) + ":" + kSecret, "--token", std::string(kToken) + ":" + kDevice,
         "--store-endpoint", "127.0.0.1:9", "--provider", "AWS_S3", "--store-key",
         std::string(kAccessKeyId) + ":" + kAccessSecret + ":" + kStoreToken}));
  }
  static void TearDownTestSuite() { g_platform.reset(); }

  void SetUp() override {
    ASSERT_TRUE(g_platform->running());
    base = g_platform->base_url();
    control("/_control/reset", "{}");
    memset(&ctx, 0, sizeof ctx);
    snprintf(ctx.device_id, sizeof ctx.device_id, "%s", kDevice);
    snprintf(ctx.device_secret, sizeof ctx.device_secret, "%s", kSecret);
    snprintf(ctx.token, sizeof ctx.token, "%s", kToken);
    snprintf(ctx.platform, sizeof ctx.platform, "linux");
    snprintf(ctx.sdk_version, sizeof ctx.sdk_version, "0.3.0");
    snprintf(ctx.client_id, sizeof ctx.client_id, "client-1");
    snprintf(ctx.base_url, sizeof ctx.base_url, "%s", base.c_str());
    snprintf(ctx.stats_base_url, sizeof ctx.stats_base_url, "%s", base.c_str());
  }
  std::string control(const std::string &path, const std::string &body) { return control_post(base, path, body); }
  void script(const char *path, const std::string &answers) {
    control("/_control/script", std::string("{\"path\":\"") + path + "\",\"answers\":" + answers + "}");
  }

  std::string base;
  cs_platform_ctx ctx;
};

TEST_F(PlatformTest, DispatchReturnsTheEndpoints) {
  control("/_control/dispatch", R"({"endpoint":"cs-a.example.test:8443","upload_statistics_endpoint":"st.example.test"})");
  cs_dispatch_result d;
  cs_platform_error err;
  ASSERT_EQ(0, cs_platform_dispatch(&ctx, &d, &err));
  EXPECT_STREQ("cs-a.example.test:8443", d.endpoint);
  EXPECT_STREQ("st.example.test", d.upload_statistics_endpoint);
  // An answer without an endpoint is not a dispatch result.
  script("/sdk/v1/dispatch", R"([{"data":{"upload_statistics_endpoint":"x"}}])");
  EXPECT_EQ(-1, cs_platform_dispatch(&ctx, &d, &err));
  EXPECT_STREQ("", d.endpoint);
}

TEST_F(PlatformTest, CredentialsAreParsedAndTheLogShowsNoSecret) {
  int level = LogfGetLevel();
  LogfSetLevel(100);  // every level
  LogCapture log;
  cs_credentials c;
  cs_platform_error err;
  ASSERT_EQ(0, cs_platform_fetch_credentials(&ctx, &c, &err));
  EXPECT_STREQ("AWS_S3", c.provider);
  EXPECT_STREQ(kAccessKeyId, c.access_key_id);
  EXPECT_STREQ(kAccessSecret, c.access_key_secret);
  EXPECT_STREQ(kStoreToken, c.security_token);
  EXPECT_EQ(16, c.enc_key_len);
  EXPECT_EQ(7, c.retention_days);
  EXPECT_GT(c.expires_at_ms, 1700000000000ull);
  EXPECT_TRUE(log.contains("ak=AKID...5678 sk_len=18 token_len=20 enc_key_len=16")) << log.text();
  EXPECT_FALSE(log.contains(kAccessSecret));
  EXPECT_FALSE(log.contains(kStoreToken));
  EXPECT_FALSE(log.contains(kSecret));
  char key_b64[32];
  ASSERT_GT(lutil_b64_ntop(c.enc_key, 16, key_b64, sizeof key_b64), 0);
  EXPECT_FALSE(log.contains(key_b64));
  EXPECT_FALSE(log.contains(kToken));
  LogfSetLevel(level);
  // Two fetches carry two different keys and nonces: the platform refuses replays.
  cs_credentials again;
  ASSERT_EQ(0, cs_platform_fetch_credentials(&ctx, &again, &err));
  EXPECT_NE(0, memcmp(c.enc_key, again.enc_key, 16));
}

TEST_F(PlatformTest, InvalidCredentialPayloadsAreRejected) {
  // A prefix one character too long for the whole object key "<prefix>HH-MM-SS-5.data".
  const std::string long_prefix = R"({"object_prefix":")" + std::string(kCsObjectPrefixMax + 1, 'p') + "\"}";
  const std::string overrides[] = {
      long_prefix,
      R"({"encryption_key":"AAECAwQFBgcICQoLDA0O"})",        // 15 bytes
      R"({"encryption_key":"AAECAwQFBgcICQoLDA0ODxA="})",    // 17 bytes
      R"({"recording_retention_days":0})",
      R"({"provider":"s3"})",
      R"({"security_token":null})",
      R"({"expires_at_ms":"12x"})",
      R"({"bucket":""})",
  };
  for (const std::string &o : overrides) {
    control("/_control/credentials", "{\"override\":" + o + "}");
    LogCapture log;
    cs_credentials c;
    memset(&c, 0xAA, sizeof c);  // whatever was there must not survive a refused payload
    cs_platform_error err;
    EXPECT_EQ(-1, cs_platform_fetch_credentials(&ctx, &c, &err)) << o;
    EXPECT_EQ((uint32_t)CS_PLAT_OTHER, err.kind) << o;
    EXPECT_STREQ("invalid credentials payload", err.message);
    EXPECT_TRUE(log.contains("invalid upload credentials")) << o;
    EXPECT_FALSE(log.contains(kAccessSecret));
    EXPECT_EQ(0, c.access_key_secret[0]);
  }
}

TEST_F(PlatformTest, ObjectPrefixThatLeavesRoomForTheKeyIsKept) {
  const std::string prefix(kCsObjectPrefixMax, 'p');
  control("/_control/credentials", R"({"override":{"object_prefix":")" + prefix + "\"}}");
  cs_credentials c;
  cs_platform_error err;
  ASSERT_EQ(0, cs_platform_fetch_credentials(&ctx, &c, &err));
  EXPECT_EQ(prefix, c.object_prefix);
}

TEST_F(PlatformTest, ScriptedFailuresClassifyByKind) {
  const struct {
    const char *answer;
    int result;
    uint32_t kind;
  } table[] = {
      {R"({"status":201,"code":"OK"})", 201, CS_PLAT_OTHER},
      {R"({"status":403,"code":"AuthFailure.TokenExpiredX"})", 403, CS_PLAT_TOKEN},
      {R"({"status":409,"code":"Conflict.ReplayX"})", 409, CS_PLAT_REPLAY},
      {R"({"status":409,"code":"ConflictOther"})", 409, CS_PLAT_CONFLICT},
      {R"({"status":503,"code":"ServiceUnavailableX"})", 503, CS_PLAT_OTHER},
      {R"({"status":503,"raw":"<html>down</html>"})", 503, CS_PLAT_SERVER},
      {R"({"status":429,"raw":""})", 429, CS_PLAT_RATE_LIMITED},
      {R"({"status":404,"raw":"nope"})", 404, CS_PLAT_OTHER},
  };
  for (const auto &t : table) {
    script("/sdk/v1/dispatch", std::string("[") + t.answer + "]");
    cs_dispatch_result d;
    cs_platform_error err;
    EXPECT_EQ(t.result, cs_platform_dispatch(&ctx, &d, &err)) << t.answer;
    EXPECT_EQ(t.kind, err.kind) << t.answer;
    EXPECT_EQ(t.result, err.status) << t.answer;
  }
}

TEST_F(PlatformTest, ThePlatformsOwnRefusalsClassify) {
  cs_dispatch_result d;
  cs_platform_error err;
  cs_platform_ctx bad = ctx;
  snprintf(bad.token, sizeof bad.token, "not-a-token");
  EXPECT_EQ(401, cs_platform_dispatch(&bad, &d, &err));
  EXPECT_EQ((uint32_t)CS_PLAT_TOKEN, err.kind);
  EXPECT_STREQ("AuthFailure.TokenInvalid", err.code);
  EXPECT_EQ(16u, strlen(err.request_id));  // "req-" and 12 hex digits
  bad = ctx;
  snprintf(bad.device_secret, sizeof bad.device_secret, "wrong");
  EXPECT_EQ(401, cs_platform_dispatch(&bad, &d, &err));
  EXPECT_EQ((uint32_t)CS_PLAT_SIGNATURE, err.kind);

  // A request replayed byte for byte (same nonce) is refused as a replay.
  cs_credentials c;
  ASSERT_EQ(0, cs_platform_fetch_credentials(&ctx, &c, &err));
  JsonDoc seen(control("/_control/reports", "{}"));
  const cJSON *req = cJSON_GetArrayItem(seen["requests"], cJSON_GetArraySize(seen["requests"]) - 1);
  const cJSON *h = cJSON_GetObjectItem(req, "headers");
  std::string headers;
  for (const char *name : {"X-Vo-Platform", "X-Vo-Sdk-Version", "X-Vo-Client-Id", "X-Vo-Date", "Authorization",
                           "X-Vo-Signature", "X-Vo-Nonce"})
    headers += std::string(name) + ": " + json_str(h, name) + "\r\n";
  HttpConn conn;
  HttpConnInit(&conn);
  HttpRequestOpts opts;
  memset(&opts, 0, sizeof opts);
  opts.extra_headers = headers.c_str();
  HttpResponse resp;
  memset(&resp, 0, sizeof resp);
  std::string url = base + CS_PATH_CREDENTIALS;
  ASSERT_EQ(0, http_post(&conn, url.c_str(), &opts, "", 0, 10000, &resp));
  EXPECT_EQ(409, resp.status);
  JsonDoc answer(resp.body ? resp.body : "");
  EXPECT_EQ((uint32_t)CS_PLAT_REPLAY, cs_platform_classify_error(resp.status, json_str(answer.doc, "code").c_str()));
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
}

// The request URL has room for 511 characters: one that fits is sent (and answered), one
// character more is refused before any traffic rather than posted cut.
TEST_F(PlatformTest, UrlThatDoesNotFitIsRefused) {
  // The padding goes into a query, so that the platform routes (and records) the request.
  const std::string head = std::string(CS_PATH_DISPATCH) + "?pad=";
  const std::string fits = head + std::string(511 - base.size() - head.size(), 'x');
  auto requests_seen = [&] {
    JsonDoc seen(control("/_control/reports", "{}"));
    return cJSON_GetArraySize(seen["requests"]);
  };
  const int before = requests_seen();
  char *text = nullptr;
  cs_platform_error err;
  EXPECT_GT(cs_platform_post(&ctx, base.c_str(), fits.c_str(), 0, nullptr, 0, &text, &err), 0);
  Mx_free(text);
  EXPECT_EQ(before + 1, requests_seen());
  text = nullptr;
  EXPECT_EQ(-1, cs_platform_post(&ctx, base.c_str(), (fits + "x").c_str(), 0, nullptr, 0, &text, &err));
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(before + 1, requests_seen());
}

TEST_F(PlatformTest, NetworkFailuresAreKindOne) {
  // A port on loopback that nothing listens on, and a connection reset mid-answer.
  cs_platform_ctx gone = ctx;
  snprintf(gone.base_url, sizeof gone.base_url, "http://127.0.0.1:1");
  cs_dispatch_result d;
  cs_platform_error err;
  int rc = cs_platform_dispatch(&gone, &d, &err);
  EXPECT_LT(rc, 0);
  EXPECT_EQ((uint32_t)CS_PLAT_NETWORK, err.kind);
  EXPECT_EQ(rc, err.status);
  EXPECT_TRUE(cs_platform_err_retryable(err.kind));

  script("/sdk/v1/dispatch", R"([{"reset":true}])");
  rc = cs_platform_dispatch(&ctx, &d, &err);
  EXPECT_LT(rc, 0);
  EXPECT_EQ((uint32_t)CS_PLAT_NETWORK, err.kind);
}

TEST_F(PlatformTest, IndexReportsAreStoredAndCounted) {
  const char body[] = R"({"segments":[{"oss_id":"o","files":[]},{"oss_id":"o","files":[]}]})";
  uint32_t accepted = 99;
  cs_platform_error err;
  ASSERT_EQ(0, cs_platform_report_indexes(&ctx, body, &accepted, &err));
  EXPECT_EQ(2u, accepted);
  control("/_control/accept", R"({"limit":1})");
  ASSERT_EQ(0, cs_platform_report_indexes(&ctx, body, &accepted, &err));
  EXPECT_EQ(1u, accepted);
  JsonDoc reports(control("/_control/reports", "{}"));
  EXPECT_EQ(2, cJSON_GetArraySize(reports["index_reports"]));
}

TEST_F(PlatformTest, StatisticsReportReturnsMonitoringSettings) {
  control("/_control/monitoring", R"({"enabled":false,"report_interval_sec":60})");
  cs_upload_monitoring m = {1, 1};
  cs_platform_error err;
  ASSERT_EQ(0, cs_platform_report_upload_statistics(&ctx, "{\"items\":[]}", &m, &err));
  EXPECT_EQ(0, m.enabled);
  EXPECT_EQ(60, m.report_interval_sec);
  JsonDoc reports(control("/_control/reports", "{}"));
  ASSERT_EQ(1, cJSON_GetArraySize(reports["stats_reports"]));
  EXPECT_STREQ("{\"items\":[]}", cJSON_GetArrayItem(reports["stats_reports"], 0)->valuestring);

  for (const char *bad : {"1.5", "0", "\"60\"", "2147483648"}) {
    control("/_control/monitoring", std::string("{\"enabled\":true,\"report_interval_sec\":") + bad + "}");
    m = {7, 7};
    EXPECT_EQ(-1, cs_platform_report_upload_statistics(&ctx, "{\"items\":[]}", &m, &err)) << bad;
    EXPECT_EQ(7, m.enabled);
  }
  // Without a statistics URL nothing is sent.
  ctx.stats_base_url[0] = '\0';
  EXPECT_EQ(-1, cs_platform_report_upload_statistics(&ctx, "{\"items\":[]}", &m, &err));
  JsonDoc after(control("/_control/reports", "{}"));
  EXPECT_EQ(5, cJSON_GetArraySize(after["stats_reports"]));
}

TEST(PlatformClassify, KindTable) {
  const struct {
    int status;
    const char *code;
    uint32_t kind;
  } table[] = {
      {0, nullptr, CS_PLAT_OTHER},           {429, "", CS_PLAT_RATE_LIMITED},
      {500, nullptr, CS_PLAT_SERVER},        {499, nullptr, CS_PLAT_OTHER},
      {403, "AuthFailure.TokenX", CS_PLAT_TOKEN},
      {403, "AuthFailure.SignatureBad", CS_PLAT_SIGNATURE},
      {403, "AuthFailure.ReplayNonce", CS_PLAT_REPLAY},
      {403, "AuthFailure.RequestExpired", CS_PLAT_REPLAY},
      {409, "Conflict.ReplayAgain", CS_PLAT_REPLAY},
      {409, "Conflict.Other", CS_PLAT_CONFLICT},
      {403, "AccessDenied.X", CS_PLAT_ACCESS_DENIED},
      {400, "InvalidParameterValue", CS_PLAT_INVALID_PARAMETER},
      {429, "LimitExceeded.Rate", CS_PLAT_RATE_LIMITED},
      {404, "ResourceNotFound.Dev", CS_PLAT_NOT_FOUND},
      {503, "ServiceUnavailable", CS_PLAT_SERVER},
      {500, "InternalError", CS_PLAT_SERVER},
      {500, "InternalErrorX", CS_PLAT_OTHER},
      {500, "Whatever", CS_PLAT_OTHER},
  };
  for (const auto &t : table)
    EXPECT_EQ(t.kind, cs_platform_classify_error(t.status, t.code)) << t.status << " " << (t.code ? t.code : "");
  for (uint32_t k = 1; k <= 11; k++)
    EXPECT_EQ(k == 1 || k == 4 || k == 8 || k == 10, cs_platform_err_retryable(k) == 1) << k;
}

TEST(PlatformClassify, StatisticsBaseUrlFollowsTheApiHost) {
  std::string test_host = LU_CS_TEST_HOST, legacy = LU_CS_LEGACY_TEST_HOST;
  std::string upper = test_host;
  for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
  const struct {
    std::string api;
    const char *expected;
  } table[] = {
      {"https://" + test_host, LU_CS_STATS_URL_TEST_HTTPS},
      {"HTTP://" + upper + ":8080/x", LU_CS_STATS_URL_TEST_HTTP},
      {"https://" + legacy + "?q", LU_CS_STATS_URL_TEST_HTTPS},
      {"https://" + test_host + ".evil.example", LU_CS_STATS_URL_PROD_HTTPS},
      {"http://127.0.0.1:8000", LU_CS_STATS_URL_PROD_HTTP},
      {test_host, LU_CS_STATS_URL_TEST_HTTP},
  };
  for (const auto &t : table) EXPECT_STREQ(t.expected, cs_platform_statistics_base_url(t.api.c_str())) << t.api;
  EXPECT_STREQ(LU_CS_STATS_URL_PROD_HTTP, cs_platform_statistics_base_url(nullptr));
}

// Nonces guard against replays, so they must not follow the C library's shared generator: an
// application that seeds it again (here twice alike) would make the library repeat a nonce.
TEST(PlatformHelpers, NoncesDoNotFollowTheApplicationsSeed) {
  char warm[33];
  cs_platform_gen_nonce(warm);  // whatever seeding happens on first use is behind us
  char after_first_seed[33], after_second_seed[33];
  srand(7);
  cs_platform_gen_nonce(after_first_seed);
  srand(7);
  cs_platform_gen_nonce(after_second_seed);
  EXPECT_EQ(32u, strspn(after_second_seed, "0123456789abcdef"));
  EXPECT_STRNE(after_first_seed, after_second_seed);
}

TEST(PlatformHelpers, NonceKeyAndMask) {
  char a[33], b[33];
  cs_platform_gen_nonce(a);
  cs_platform_gen_nonce(b);
  EXPECT_EQ(32u, strlen(a));
  EXPECT_EQ(32u, strspn(a, "0123456789abcdef"));
  EXPECT_STRNE(a, b);
  uint8_t key[16];
  EXPECT_EQ(0, cs_platform_decode_enc_key("AAECAwQFBgcICQoLDA0ODw==", key));
  EXPECT_EQ(15, key[15]);
  EXPECT_EQ(-1, cs_platform_decode_enc_key("AAECAwQFBgcICQoLDA0O", key));
  EXPECT_EQ(-1, cs_platform_decode_enc_key("not base64!", key));
  const struct {
    const char *id, *masked;
  } masks[] = {{"", "(empty)"}, {"12345678", "***"}, {"123456789", "1234...6789"}, {"AKIDPLATFORMTEST5678", "AKID...5678"}};
  for (const auto &m : masks) {
    char out[16];
    cs_platform_mask_key_id(m.id, out, sizeof out);
    EXPECT_STREQ(m.masked, out);
  }
}

}  // namespace

namespace {
TEST(UrlMasking, PreAuthorisedRequestIdIsHidden) {
  struct Case {
    const char *url;
    const char *logged;
  } cases[] = {
      {"https://objectstorage.test/p/Zx9-secret/n/ns/b/bkt/o/", "https://objectstorage.test/p/***/n/ns/b/bkt/o/"},
      {"http://127.0.0.1:9/p/par-0001", "http://127.0.0.1:9/p/***"},
      {"https://bucket.s3.test/rec/dev/1.cstr", "https://bucket.s3.test/rec/dev/1.cstr"},
      {"https://alice:PASSWORD@objectstorage.test/p/par-0001/o/x", "https://***@objectstorage.test/p/***/o/x"},
      {"http://a:b@127.0.0.1:1@127.0.0.2:9/k", "http://***@127.0.0.2:9/k"},
      {"", ""},
  };
  for (const Case &c : cases) {
    char out[256];
    cs_oss_mask_url(c.url, out, sizeof out);
    EXPECT_STREQ(out, c.logged) << c.url;
  }
  char small[12];
  cs_oss_mask_url("http://h/p/secret-token/x", small, sizeof small);
  EXPECT_STREQ(small, "http://h/p/") << "cut, still terminated and still masked";
}
}  // namespace
