#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform/alloc.h"
#include "platform/logfile.h"
#include "platform/my_base64.h"
#include "rtc/luRTC_config.h"
#include "rtc/svc.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/json_doc.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_control.h"
#include "tests/support/service_process.h"

namespace {
using lurtc::_cfg;
using lurtc::_uk;

constexpr char kDevice[] = "dev-1";
constexpr char kSecret[] = "k3y-secret";
constexpr char kToken[] = "app-token";

void set_identity(const char *local_id, const char *secret) {
  snprintf(_uk.local_id, sizeof _uk.local_id, "%s", local_id);
  snprintf(_uk.secret_key, sizeof _uk.secret_key, "%s", secret);
}

// A reference RTC service on loopback with one device and one app token.
class SvcTest : public ::testing::Test {
 protected:
  static std::vector<std::string> service_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--device", std::string(kDevice) + ":" + kSecret,
                                     "--token", std::string(kToken) + ":" + kDevice,
                                     "--connect-str-table", LU_CONNECT_STR_TABLE_HEX, "--test-control"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void SetUp() override {
    ASSERT_TRUE(service.running());
    base = service.base_url();
    set_identity(kDevice, kSecret);
    _cfg.network_type = 0;
    _cfg.iccid[0] = '\0';
    _cfg.features = lurtc::kFeatureConnCache;
    post_control("/_control/reset", "{}");
  }
  void TearDown() override { lurtc::_cbs = nullptr; }

  std::string post_control(const char *path, const std::string &body) { return control_post(base, path, body); }
  // The requests the service received, oldest first.
  JsonDoc received() {
    const std::string text = control_get(base, "/_control/received");
    return JsonDoc(text.empty() ? "[]" : text);
  }
  void script(const std::string &path, int status, const std::string &body, const std::string &headers = "{}") {
    cJSON *s = cJSON_CreateObject();
    cJSON_AddStringToObject(s, "path", path.c_str());
    cJSON_AddNumberToObject(s, "status", status);
    cJSON_AddStringToObject(s, "body", body.c_str());
    cJSON_AddItemToObject(s, "headers", cJSON_Parse(headers.c_str()));
    char *text = cJSON_PrintUnformatted(s);
    post_control("/_control/script", text);
    cJSON_free(text);
    cJSON_Delete(s);
  }

  static ServiceProcess service;
  std::string base;
};
ServiceProcess SvcTest::service("services/rtc_service.py",
                                SvcTest::service_args({"--wakeup", std::string(kDevice) +
                                                                       "=[::1]:9000,127.0.0.2:80,127.0.0.3:70000|login-bytes"}));

TEST(SvcSignature, MatchesAnIndependentImplementation) {
  // Vectors computed with the reference service's own signing code.
  set_identity(kDevice, kSecret);
  char sig[64];
  EXPECT_STREQ(signReq("https://127.0.0.1:8443/v1/start", "{}", sig), "iORtNUPKat2K_YhunkvIKUQzOrjBvRwsmg1Gd40O7e4");
  EXPECT_STREQ(signReq("http://127.0.0.1/v1/x?b=2&&a=1", nullptr, sig), "2smBaIuGt3BwSN3Xgfq5oC77FwF0CvSWIWs_7wvtDOE");
}

TEST(SvcHeaderBlock, AppendKeepsOnlyWholePieces) {
  char block[16];
  int used = 0;
  EXPECT_EQ(_svc_header_append(block, sizeof block, &used, "%s", "0123456789"), 0);
  EXPECT_EQ(_svc_header_append(block, sizeof block, &used, "%s", "abcde"), 0);  // 15 + NUL fits
  EXPECT_EQ(used, 15);
  EXPECT_EQ(_svc_header_append(block, sizeof block, &used, "%s", "x"), -101);
  EXPECT_STREQ(block, "0123456789abcde");
  int bad = 16;
  EXPECT_EQ(_svc_header_append(block, sizeof block, &bad, "x"), -101);
  EXPECT_EQ(_svc_header_append(nullptr, sizeof block, &used, "x"), -101);
}

TEST(SvcHeaderBlock, OversizedExtraHeadersFailBeforeConnecting) {
  set_identity("", "");
  std::string extra(15867, 'h');
  // Port 1 refuses connections: reaching the network would give -6, not -101.
  EXPECT_EQ(svcReq_s("http://127.0.0.1:1/v1/x", extra.c_str(), "{}", nullptr), -101);
}

TEST(SvcConnectString, DecodingFailures) {
  for (const char *text : {"not base64!", "bm90IGpzb24=" /* decodes, but not to JSON */}) {
    cJSON *inner = reinterpret_cast<cJSON *>(1);  // must be cleared
    EXPECT_EQ(decrypt_connect_str(text, &inner), -40015) << text;
    EXPECT_EQ(inner, nullptr) << text;
  }
}

TEST(SvcWakeup, ServerListRules) {
  JsonDoc inner(std::string(R"({"wakeup_info":{"wakeup_server":"[fe80::1]:9000,10.0.0.1:80,10.0.0.2:70000,)") +
             R"(10.0.0.3:1,10.0.0.4:2","login_data":"bG9naW4="}})");
  LuRtcWakeupInfo info;
  ASSERT_EQ(parse_wakeup_info(inner.doc, &info), 0);
  EXPECT_EQ(info.login_data_length, 5);
  EXPECT_EQ(memcmp(info.login_data, "login", 5), 0);
  ASSERT_EQ(info.server_count, 3);
  EXPECT_STREQ(info.servers[0].host, "fe80::1");
  EXPECT_EQ(info.servers[0].port, 9000);
  EXPECT_STREQ(info.servers[1].host, "10.0.0.1");
  EXPECT_EQ(info.servers[1].port, 80);
  EXPECT_STREQ(info.servers[2].host, "10.0.0.3");
  EXPECT_EQ(info.servers[2].port, 1);

  const char *rejected[] = {
      R"({"wakeup_info":{"wakeup_server":"host:0,:80,[::1]9000","login_data":"bG9naW4="}})",
      R"({"wakeup_info":{"wakeup_server":"a:1","login_data":""}})",
      R"({"wakeup_info":{"wakeup_server":"a:1"}})",
  };
  for (const char *text : rejected) {
    JsonDoc doc{std::string(text)};
    EXPECT_EQ(parse_wakeup_info(doc.doc, &info), -1) << text;
  }
}

LuRtcWakeupInfo g_wakeup;
int g_wakeup_calls = 0;
std::string g_event_text;
int g_event = -1;

TEST_F(SvcTest, StartIsSignedAndYieldsSignallingParameters) {
  static LuRtcCallbacks cbs{};
  cbs.on_wakeup_info = [](const LuRtcWakeupInfo *info) {
    g_wakeup = *info;
    ++g_wakeup_calls;
  };
  lurtc::_cbs = &cbs;
  _cfg.features |= lurtc::kFeatureWakeup;
  _cfg.network_type = 1;
  snprintf(_cfg.iccid, sizeof _cfg.iccid, "8986001122");
  char addr[128], token[256];
  int ttl = 0;
  ASSERT_EQ(svc_start(base.c_str(), addr, sizeof addr, token, sizeof token, &ttl), 0);
  EXPECT_EQ(std::string(addr), "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/signal");
  EXPECT_EQ(strlen(token), 32u);
  EXPECT_EQ(ttl, 600);
  ASSERT_EQ(g_wakeup_calls, 1);
  ASSERT_EQ(g_wakeup.server_count, 2);
  EXPECT_STREQ(g_wakeup.servers[0].host, "::1");
  EXPECT_STREQ(g_wakeup.servers[1].host, "127.0.0.2");

  JsonDoc got = received();
  const cJSON *request = cJSON_GetArrayItem(got.doc, 0);
  JsonDoc body{std::string(cJSON_GetObjectItem(request, "body")->valuestring)};
  std::vector<std::string> keys;
  for (cJSON *m = body.doc->child; m; m = m->next) keys.push_back(m->string);
  EXPECT_EQ(keys, (std::vector<std::string>{"local_id", "chip", "os", "network", "sdkver", "p2p_protocols", "wakeup",
                                            "restricted_network", "iccid", "nonce", "ts"}));
  EXPECT_STREQ(body["network"]->valuestring, "4g");
  EXPECT_STREQ(body["os"]->valuestring, "linux");
  EXPECT_EQ(std::string(body["nonce"]->valuestring).rfind(kDevice, 0), 0u);
  EXPECT_EQ(std::string(body["nonce"]->valuestring).size(), strlen(kDevice) + 32);
  const cJSON *headers = cJSON_GetObjectItem(request, "headers");
  EXPECT_STREQ(cJSON_GetObjectItem(headers, "X-Vo-Platform")->valuestring, "vesk");
  EXPECT_STREQ(cJSON_GetObjectItem(headers, "X-Vo-Sdk-Version")->valuestring, "v2.6.3");
}

TEST_F(SvcTest, ServiceRefusesWrongKeysAndReplays) {
  char addr[128], token[256];
  set_identity(kDevice, "wrong-key");
  EXPECT_EQ(svc_start(base.c_str(), addr, sizeof addr, token, sizeof token, nullptr), 4011);
  set_identity(kDevice, "");
  EXPECT_EQ(svc_start(base.c_str(), addr, sizeof addr, token, sizeof token, nullptr), 4010);

  set_identity(kDevice, kSecret);
  const std::string url = base + "/v1/start";
  const std::string body = std::string(R"({"local_id":"dev-1","nonce":"fixed-nonce-1","ts":)") +
                           std::to_string(time(nullptr)) + "}";
  cJSON *data = nullptr;
  EXPECT_EQ(svcReq_s(url.c_str(), nullptr, body.c_str(), &data), 0);
  cJSON_Delete(data);
  EXPECT_EQ(svcReq_s(url.c_str(), nullptr, body.c_str(), nullptr), 4013) << "the same nonce twice";
}

TEST_F(SvcTest, ConnectNeedsAValidBearerToken) {
  char addr[128], token[256];
  int ttl = 0;
  ASSERT_EQ(svc_connect(base.c_str(), kToken, kDevice, addr, sizeof addr, token, sizeof token, &ttl), 0);
  EXPECT_EQ(ttl, 600) << "outer ttl";
  EXPECT_NE(token[0], '\0');
  EXPECT_EQ(svc_connect(base.c_str(), "stolen", kDevice, addr, sizeof addr, token, sizeof token, &ttl), 4030);
  EXPECT_EQ(svc_connect(base.c_str(), kToken, "other-device", addr, sizeof addr, token, sizeof token, &ttl), 4030);
}

TEST_F(SvcTest, ConnectTakesTheInnerTtlWhenTheOuterOneIsNotPositive) {
  char addr[128], token[256];
  int ttl = 0;
  // A connect string with an inner ttl of 45, scrambled the way the service does it.
  const unsigned char table[8] = LU_CONNECT_STR_TABLE_BYTES;
  std::string inner = R"({"p2p_protocols":{"vowebrtc2":{"signal_addr":"ws://127.0.0.1:1/s","signal_token":"t","ttl":45}}})";
  std::vector<uint8_t> scrambled(inner.begin(), inner.end());
  for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= table[i % 8];
  char b64[512];
  ASSERT_GT(lutil_b64_ntop(scrambled.data(), scrambled.size(), b64, sizeof b64), 0);
  for (int outer : {0, 30}) {
    script("/v1/connect", 200,
           std::string(R"({"code":200,"data":{"ttl":)") + std::to_string(outer) + R"(,"connect_str":")" + b64 + "\"}}");
    ASSERT_EQ(svc_connect(base.c_str(), kToken, kDevice, addr, sizeof addr, token, sizeof token, &ttl), 0);
    EXPECT_EQ(ttl, outer > 0 ? outer : 45);
    EXPECT_STREQ(addr, "ws://127.0.0.1:1/s");
  }
}

TEST_F(SvcTest, RefreshReplacesTheSignallingToken) {
  char addr[128], token[256], fresh[256];
  int ttl = 0;
  ASSERT_EQ(svc_start(base.c_str(), addr, sizeof addr, token, sizeof token, nullptr), 0);
  ASSERT_EQ(svc_refresh_signal_token(base.c_str(), token, fresh, sizeof fresh, &ttl), 0);
  EXPECT_STRNE(fresh, token);
  EXPECT_EQ(ttl, 600);
  EXPECT_EQ(svc_refresh_signal_token(base.c_str(), token, fresh, sizeof fresh, &ttl), 4041) << "old token is spent";
  EXPECT_STREQ(fresh, "");
}

TEST_F(SvcTest, WhipThroughTheEndpoint) {
  char *end_addr = nullptr, *whip_token = nullptr;
  ASSERT_EQ(svc_connect_whip(base.c_str(), kToken, kDevice, &end_addr, &whip_token), 0);
  EXPECT_EQ(std::string(end_addr), base + "/whip/endpoint");
  const char offer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  char *answer = nullptr;
  int answer_len = 0;
  ASSERT_EQ(svc_whip_post_offer(end_addr, whip_token, offer, static_cast<int>(strlen(offer)), &answer, &answer_len), 0);
  EXPECT_EQ(std::string(answer, static_cast<size_t>(answer_len)).rfind("v=0\r\n", 0), 0u);
  My_free(answer);
  EXPECT_EQ(svc_whip_post_offer(end_addr, "wrong", offer, static_cast<int>(strlen(offer)), &answer, &answer_len), 401);
  script("/whip/endpoint", 200, "v=0\r\n");
  EXPECT_EQ(svc_whip_post_offer(end_addr, whip_token, offer, static_cast<int>(strlen(offer)), &answer, &answer_len), 200)
      << "only 201 Created carries an answer";
  EXPECT_EQ(answer, nullptr);
  My_free(end_addr);
  My_free(whip_token);

  char *answer_sdp = nullptr;
  EXPECT_EQ(svc_connect_whip_offer(base.c_str(), kToken, kDevice, offer, 0, &answer_sdp, &answer_len, &end_addr,
                                   &whip_token),
            -40003);
  ASSERT_EQ(svc_connect_whip_offer(base.c_str(), kToken, kDevice, offer, static_cast<int>(strlen(offer)), &answer_sdp,
                                   &answer_len, &end_addr, &whip_token),
            0);
  EXPECT_EQ(answer_sdp, nullptr) << "this service points to its endpoint instead of answering";
  EXPECT_NE(end_addr, nullptr);
  My_free(end_addr);
  My_free(whip_token);
}

TEST_F(SvcTest, EnvelopeAndStatusHandling) {
  struct Case {
    int status;
    const char *body;
    const char *headers;
    int expected;
    const char *log;
  } cases[] = {
      {200, R"({"code":0,"data":null})", "{}", 0, nullptr},
      {200, R"({"code":4001,"message":"bad"})", "{}", 4001, "4001(bad)"},
      {200, R"({"code":4002})", "{}", 4002, "4002(unknown error)"},
      {200, R"({"data":{}})", "{}", -40015, nullptr},
      {200, "not json", "{}", -40015, "not json"},
      {200, "", "{}", -40015, "With Empty Response"},
      {404, "nothing here", "{}", 404, "status 404: nothing here"},
      {302, "", R"({"Location":"https://127.0.0.1:9/moved"})", 302, "location: https://127.0.0.1:9/moved"},
  };
  static LuRtcCallbacks cbs{};
  cbs.on_event = [](int event, const char *text, int length) {
    g_event = event;
    g_event_text.assign(text, static_cast<size_t>(length));
  };
  lurtc::_cbs = &cbs;
  const std::string url = base + "/v1/echo";
  for (const Case &c : cases) {
    script("/v1/echo", c.status, c.body, c.headers);
    LogCapture capture;
    cJSON *data = reinterpret_cast<cJSON *>(1);
    EXPECT_EQ(svcReq_s(url.c_str(), nullptr, "{}", &data), c.expected) << c.body;
    EXPECT_EQ(data, nullptr) << c.body;
    if (c.log) {
      EXPECT_TRUE(capture.contains(c.log)) << capture.text();
    }
  }
  EXPECT_EQ(g_event, LURTC_EVENT_REDIRECT);
  EXPECT_EQ(g_event_text, "https://127.0.0.1:9/moved");
}

TEST_F(SvcTest, GetWithoutKeyCarriesOnlyTheCallersHeaders) {
  const std::string url = base + "/v1/echo/plain";
  set_identity(kDevice, "");
  EXPECT_EQ(svcReq_s(url.c_str(), "X-Caller: 1\r\n", nullptr, nullptr), 0);
  set_identity(kDevice, kSecret);
  cJSON *data = nullptr;
  EXPECT_EQ(svcReq_s(url.c_str(), "X-Caller: 2\r\n", nullptr, &data), 0);
  JsonDoc echoed(data);
  EXPECT_STREQ(echoed["signer"]->valuestring, kDevice) << "the service verified our signature";
  JsonDoc got = received();
  const cJSON *plain = cJSON_GetObjectItem(cJSON_GetArrayItem(got.doc, 0), "headers");
  const cJSON *signed_ = cJSON_GetObjectItem(cJSON_GetArrayItem(got.doc, 1), "headers");
  EXPECT_STREQ(cJSON_GetObjectItem(plain, "X-Caller")->valuestring, "1");
  EXPECT_EQ(cJSON_GetObjectItem(plain, "X-Vo-Platform"), nullptr);
  EXPECT_NE(cJSON_GetObjectItem(signed_, "X-Vo-Signature"), nullptr);
  EXPECT_NE(cJSON_GetObjectItem(signed_, "X-Vo-Platform"), nullptr);
}

std::vector<std::string> g_results;
void collect(const char *text, void *user) {
  EXPECT_EQ(user, &g_results);
  g_results.emplace_back(text);
}

TEST_F(SvcTest, PassThroughRequests) {
  g_results.clear();
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, base.c_str()), 0);
  EXPECT_EQ(LuRtcServiceRequest("/v1/echo/x?b=2&a=1", R"({"q":1})", kToken, collect, &g_results), 0);
  ASSERT_EQ(g_results.size(), 1u);
  JsonDoc first{g_results[0]};
  EXPECT_STREQ(first["signer"]->valuestring, kDevice);
  EXPECT_STREQ(first["method"]->valuestring, "POST");
  EXPECT_EQ(std::string(first["authorization"]->valuestring), std::string("Bearer ") + kToken);

  script("/v1/echo/code", 200, R"({"code":4001,"message":"no"})");
  EXPECT_EQ(LuRtcServiceRequest("/v1/echo/code", nullptr, nullptr, collect, &g_results), 4001);
  script("/v1/echo/null", 200, R"({"code":200,"data":null})");
  EXPECT_EQ(LuRtcServiceRequest("/v1/echo/null", nullptr, nullptr, collect, &g_results), 0);
  EXPECT_EQ(g_results.size(), 1u) << "no callback without data";

  // A redirect answer repeats the request once at its url with its header lines.
  const std::string redirect = std::string(R"({"code":200,"data":{"url":")") + base +
                               R"(/v1/echo/second","header":{"X-Extra":"yes","X-Bad":"a\r\nX-Smuggled: 1","X-Empty":""}}})";
  script("/v1/echo/first", 200, redirect, R"({"X-Vo-Redirect":"1"})");
  EXPECT_EQ(LuRtcServiceRequest("/v1/echo/first", R"({"q":2})", nullptr, collect, &g_results), 0);
  EXPECT_EQ(g_results.size(), 1u) << "the redirected answer is not handed over";
  JsonDoc got = received();
  const cJSON *second = cJSON_GetArrayItem(got.doc, cJSON_GetArraySize(got.doc) - 1);
  EXPECT_STREQ(cJSON_GetObjectItem(second, "path")->valuestring, "/v1/echo/second");
  EXPECT_STREQ(cJSON_GetObjectItem(second, "body")->valuestring, R"({"q":2})");
  const cJSON *headers = cJSON_GetObjectItem(second, "headers");
  EXPECT_STREQ(cJSON_GetObjectItem(headers, "X-Extra")->valuestring, "yes");
  EXPECT_EQ(cJSON_GetObjectItem(headers, "X-Smuggled"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(headers, "X-Bad"), nullptr);

  // A "header" that is not an object names no lines; a URL with a line break is refused.
  script("/v1/echo/first", 200,
         std::string(R"({"code":200,"data":{"url":")") + base + R"(/v1/echo/third","header":["X-A:1"]}})",
         R"({"X-Vo-Redirect":"1"})");
  EXPECT_EQ(LuRtcServiceRequest("/v1/echo/first", nullptr, nullptr, collect, &g_results), 0);
  script("/v1/echo/first", 200,
         std::string(R"({"code":200,"data":{"url":")") + base + R"(/v1/echo\r\nX-Smuggled: 1"}})",
         R"({"X-Vo-Redirect":"1"})");
  EXPECT_EQ(LuRtcServiceRequest("/v1/echo/first", nullptr, nullptr, collect, &g_results), -102);
}

TEST_F(SvcTest, CutBearerTokenStillMakesAWellFormedRequest) {
  // The connect call keeps at most 615 token characters; the service must still see a valid
  // request (and refuse the cut token) rather than a broken head.
  char addr[128], token[256];
  const std::string long_token(700, 't');
  EXPECT_EQ(svc_connect(base.c_str(), long_token.c_str(), kDevice, addr, sizeof addr, token, sizeof token, nullptr),
            4030);
  JsonDoc got = received();
  const cJSON *request = cJSON_GetArrayItem(got.doc, cJSON_GetArraySize(got.doc) - 1);
  const cJSON *headers = cJSON_GetObjectItem(request, "headers");
  EXPECT_EQ(strlen(cJSON_GetObjectItem(headers, "Authorization")->valuestring), strlen("Bearer ") + 615);
  EXPECT_NE(std::string(cJSON_GetObjectItem(request, "body")->valuestring).find("peer_id"), std::string::npos);
}
}  // namespace

namespace {
TEST(SvcWhipOffer, ServiceMayAnswerTheOfferItself) {
  ServiceProcess answering("services/rtc_service.py",
                           {"--device", std::string(kDevice) + ":" + kSecret, "--token", std::string(kToken) + ":",
                            "--connect-str-table", LU_CONNECT_STR_TABLE_HEX, "--whip-mode", "answer"});
  ASSERT_TRUE(answering.running());
  set_identity(kDevice, kSecret);
  const char offer[] = "v=0\r\n";
  char *answer = nullptr, *end_addr = nullptr, *whip_token = nullptr;
  int length = 0;
  ASSERT_EQ(svc_connect_whip_offer(answering.base_url().c_str(), kToken, kDevice, offer, 5, &answer, &length,
                                   &end_addr, &whip_token),
            0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(static_cast<size_t>(length), strlen(answer));
  EXPECT_EQ(std::string(answer).rfind("v=0\r\n", 0), 0u);
  EXPECT_EQ(end_addr, nullptr);
  My_free(answer);
}
}  // namespace

namespace {
// The device registers over verified TLS: the service's certificate is checked against a CA
// made for this test, and one from an unknown CA is refused.
TEST(SvcOverTls, StartVerifiesTheServiceCertificate) {
  const httptest::Pki &pki = httptest::TestPki();
  for (const bool trusted : {true, false}) {
    const std::string cert = trusted ? pki.server_cert : pki.rogue_cert;
    const std::string key = trusted ? pki.server_key : pki.rogue_key;
    ServiceProcess tls_service("services/rtc_service.py",
                               {"--device", std::string(kDevice) + ":" + kSecret, "--connect-str-table",
                                LU_CONNECT_STR_TABLE_HEX, "--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(tls_service.running());
    httptest::ScopedHosts hosts({{"device.test", {"127.0.0.1"}}});
    http_set_ca_file(pki.ca_cert.c_str());
    set_identity(kDevice, kSecret);
    const std::string base = "https://device.test:" + std::to_string(tls_service.port());
    char addr[128], token[256];
    EXPECT_EQ(svc_start(base.c_str(), addr, sizeof addr, token, sizeof token, nullptr), trusted ? 0 : -7);
  }
  http_set_ca_file("/etc/ssl/certs/ca-certificates.crt");
}
}  // namespace

namespace {
// Hosts at the capacity limit of a wake-up server entry: 127 characters fit with their
// terminator, 128 do not and the entry is skipped.
TEST(SvcWakeup, HostLengthLimitIsCheckedByValue) {
  const std::string fits(127, 'h');
  const std::string too_long(128, 'g');
  struct Case {
    std::string servers;
    int count;
    std::string host;
    int port;
  } cases[] = {
      {fits + ":80", 1, fits, 80},
      {"[" + fits + "]:81", 1, fits, 81},
      {too_long + ":82," + fits + ":83", 1, fits, 83},
      {"[" + too_long + "]:84", 0, "", 0},
      {too_long + ":85", 0, "", 0},
  };
  for (const Case &c : cases) {
    JsonDoc inner{R"({"wakeup_info":{"wakeup_server":")" + c.servers + R"(","login_data":"bG9naW4="}})"};
    LuRtcWakeupInfo info;
    memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(parse_wakeup_info(inner.doc, &info), c.count > 0 ? 0 : -1) << c.servers;
    ASSERT_EQ(info.server_count, c.count) << c.servers;
    if (c.count == 0) continue;
    EXPECT_EQ(std::string(info.servers[0].host), c.host) << c.servers;
    EXPECT_EQ(info.servers[0].port, c.port) << c.servers;
    EXPECT_EQ(info.servers[1].host[0], '\0') << "the skipped entry leaves its slot empty";
  }
}

// Fails exactly one cJSON allocation, the one numbered g_fail_at (1-based); 0 fails none.
std::atomic<int> g_fail_at{0};
std::atomic<int> g_allocations{0};
void *malloc_failing_once(size_t size) {
  const int n = ++g_allocations;
  return n == g_fail_at.load() ? nullptr : malloc(size);
}

struct FailingJsonAllocations {
  explicit FailingJsonAllocations(int fail_at) {
    g_allocations = 0;
    g_fail_at = fail_at;
    cJSON_Hooks hooks{malloc_failing_once, free};
    cJSON_InitHooks(&hooks);
  }
  ~FailingJsonAllocations() { cJSON_InitHooks(nullptr); }
  static bool failed_one() { return g_fail_at.load() > 0 && g_allocations.load() >= g_fail_at.load(); }
};

// A request body that lost a member to a failed allocation is never sent: with each allocation
// failed in turn, every request the service receives carries all its members.
TEST_F(SvcTest, RequestBodiesAreWholeOrNotSent) {
  _cfg.network_type = 1;
  snprintf(_cfg.iccid, sizeof _cfg.iccid, "8986001122");
  char addr[128], token[256];
  const std::string b = base;
  struct Operation {
    const char *path;
    std::vector<std::string> members;
    std::function<int()> call;
  } operations[] = {
      {"/v1/start",
       {"local_id", "chip", "os", "network", "sdkver", "p2p_protocols", "wakeup", "restricted_network", "iccid",
        "nonce", "ts"},
       [&] { return svc_start(b.c_str(), addr, sizeof addr, token, sizeof token, nullptr); }},
      {"/v1/connect",
       {"peer_id", "chip", "os"},
       [&] { return svc_connect(b.c_str(), kToken, kDevice, addr, sizeof addr, token, sizeof token, nullptr); }},
      {"/v1/refresh-signal-token",
       {"signal_token", "nonce", "ts"},
       [&] { return svc_refresh_signal_token(b.c_str(), "old-token", token, sizeof token, nullptr); }},
      {"/v1/whipconnect",
       {"peer_id", "chip", "os", "offer_sdp"},
       [&] {
         char *answer = nullptr, *end_addr = nullptr, *whip_token = nullptr;
         int length = 0;
         int rc = svc_connect_whip_offer(b.c_str(), kToken, kDevice, "v=0\r\n", 5, &answer, &length, &end_addr,
                                         &whip_token);
         My_free(answer);
         My_free(end_addr);
         My_free(whip_token);
         return rc;
       }},
  };
  for (const Operation &op : operations) {
    bool unfailed_run = false;
    for (int fail_at = 1; !unfailed_run; ++fail_at) {
      post_control("/_control/reset", "{}");
      int rc;
      {
        FailingJsonAllocations failing(fail_at);
        rc = op.call();
        unfailed_run = !FailingJsonAllocations::failed_one();
      }
      JsonDoc got = received();
      const int sent = cJSON_GetArraySize(got.doc);
      if (sent == 0) {
        EXPECT_NE(rc, 0) << op.path << " allocation " << fail_at << ": nothing sent, yet success";
      }
      for (int i = 0; i < sent; ++i) {
        JsonDoc body{std::string(cJSON_GetObjectItem(cJSON_GetArrayItem(got.doc, i), "body")->valuestring)};
        std::vector<std::string> keys;
        for (cJSON *m = body.doc ? body.doc->child : nullptr; m; m = m->next) keys.push_back(m->string);
        EXPECT_EQ(keys, op.members) << op.path << " sent with allocation " << fail_at << " failed";
      }
      ASSERT_LT(fail_at, 1000) << op.path << ": the allocation count does not end";
    }
  }
}

// A password in a service URL never reaches the log, whatever line shows the URL.
TEST_F(SvcTest, PasswordInServiceUrlNeverReachesTheLog) {
  const std::string port = std::to_string(service.port());
  const std::string with_password = "http://alice:PASSWORD@127.0.0.1:" + port;
  script("/v1/echo/missing", 404, "nothing here");
  script("/v1/echo/refused", 200, R"({"code":4001,"message":"no"})");
  script("/v1/echo/empty", 200, "");
  script("/v1/echo/moved", 302, "", R"({"Location":"http://bob:PASSWORD@127.0.0.1:9/next"})");
  char saved[sizeof _cfg.service_url];
  memcpy(saved, _cfg.service_url, sizeof saved);
  const int level = LogfGetLevel();
  LogfSetLevel(LOG_LEVEL_MASK);  // every line of every level
  {
    LogCapture capture;
    ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, with_password.c_str()), LURTC_OK);
    char addr[128], token[256], fresh[256];
    EXPECT_EQ(svc_start(_cfg.service_url, addr, sizeof addr, token, sizeof token, nullptr), 0);
    EXPECT_EQ(svc_refresh_signal_token(_cfg.service_url, token, fresh, sizeof fresh, nullptr), 0);
    EXPECT_EQ(LuRtcServiceRequest("/v1/echo/missing", "{}", nullptr, nullptr, nullptr), 404);
    EXPECT_EQ(LuRtcServiceRequest("/v1/echo/refused", "{}", nullptr, nullptr, nullptr), 4001);
    EXPECT_EQ(LuRtcServiceRequest("/v1/echo/empty", "{}", nullptr, nullptr, nullptr), -40015);
    EXPECT_EQ(LuRtcServiceRequest("/v1/echo/moved", "{}", nullptr, nullptr, nullptr), 302);
    const std::string all = capture.text();
    EXPECT_EQ(all.find("PASSWORD"), std::string::npos) << all;
    EXPECT_NE(all.find("http://***@127.0.0.1:" + port + "/v1/echo/missing"), std::string::npos) << all;
    EXPECT_NE(all.find("location: http://***@127.0.0.1:9/next"), std::string::npos) << all;
  }
  LogfSetLevel(level);
  memcpy(_cfg.service_url, saved, sizeof saved);
}
}  // namespace
