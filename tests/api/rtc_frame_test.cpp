/*
 * Exercises the RTC API's error texts, option setter, build information and command counter. The
 * option tests call the public setter and then read the library's own _cfg and _uk records, so
 * they check what was stored as well as the return code. Those records are shared by the tests and
 * are not restored afterwards, so each test first sets the values it later compares. LogCapture
 * lets a test assert both that a refusal was logged and that a secret was not.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/version.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc/luRTC_config.h"
#include "tests/support/log_capture.h"
#include "varIrUZU.h"

namespace {
using lurtc::_cfg;
using lurtc::_uk;

// Integer options are passed by address. The pointer refers to this function's parameter, so it is
// valid only until the call returns.
int set_int(int option, int value) { return LuRtcSetOption(option, &value); }

TEST(RtcErrorText, KnownAndUnknownCodes) {
  EXPECT_STREQ(LuRtcGetErrorStr(0), "OK");
  EXPECT_STREQ(LuRtcGetErrorStr(-40001), "LURTC_E_NOT_INITIALIZED (未初始化)");
  EXPECT_STREQ(LuRtcGetErrorStr(-40015), "LURTC_E_UNEXPECTED_RESPONSE (服务器响应格式非预期)");
  EXPECT_STREQ(LuRtcGetErrorStr(-7), "LURTC_E_HTTP_SSL (SSL握手失败)");
  EXPECT_STREQ(LuRtcGetErrorStr(-102), "LURTC_E_HTTP_URL (URL格式错误)");
  EXPECT_STREQ(LuRtcGetErrorStr(-103), "LURTC_E_HTTP_CREATE_FILE (创建文件失败)");
  // These values include -40016, one past the last text checked above, a gap at -40004 and
  // positive numbers. They share one fallback string.
  for (int code : {-40016, -40004, 1, 200, -1, -105}) EXPECT_STREQ(LuRtcGetErrorStr(code), "未知错误码") << code;
}

// The rows run in order and accepted values stay in _cfg, so a refusal is tested against the value
// accepted before it. For the send buffer, 16384 and -1 are accepted while 16383 and 1 are
// refused.
TEST(RtcOptions, IntegerChecksKeepThePreviousValueOnRefusal) {
  struct Case {
    int option;
    int value;
    int expected;
  } cases[] = {
      {LURTC_OPT_MAX_CONNECTIONS, 3, 0},         {LURTC_OPT_MAX_CONNECTIONS, 0, -40003},
      {LURTC_OPT_MAX_CONNECTIONS, -2, -40003},   {LURTC_OPT_NETWORK_TYPE, 1, 0},
      {LURTC_OPT_NETWORK_TYPE, 2, -40003},       {LURTC_OPT_NETWORK_TYPE, -1, -40003},
      {LURTC_OPT_WAKEUP, 1, 0},                  {LURTC_OPT_WAKEUP, -1, -40003},
      {LURTC_OPT_RESTRICTED_NETWORK, 1, 0},      {LURTC_OPT_RESTRICTED_NETWORK, 2, -40003},
      {LURTC_OPT_CONN_CACHE, 0, 0},              {LURTC_OPT_CONN_CACHE, 5, -40003},
      {LURTC_OPT_MAX_SEND_BUFFER, 16383, -40003}, {LURTC_OPT_MAX_SEND_BUFFER, 1, -40003},
      {LURTC_OPT_MAX_SEND_BUFFER, 16384, 0},     {LURTC_OPT_MAX_SEND_BUFFER, -1, 0},
      {LURTC_OPT_SOCK_POLL_TIMEOUT, 77, 0},      {13, 1, -40003},
      {0, 1, -40003},
  };
  for (const Case &c : cases) {
    // Comparing a copy of the whole record catches a refused call that changes some other field,
    // not just the option's own.
    const lurtc::LuRtcConfig before = _cfg;
    EXPECT_EQ(set_int(c.option, c.value), c.expected) << "option " << c.option << " value " << c.value;
    if (c.expected != 0) {
      EXPECT_EQ(memcmp(&before, &_cfg, sizeof before), 0) << "option " << c.option;
    }
  }
  EXPECT_EQ(_cfg.max_connections, 3);
  EXPECT_EQ(_cfg.network_type, 1);
  // The cache row with value 0 leaves its bit clear, and the refused values -1, 2 and 5 do not
  // disturb the bits set by the accepted rows.
  EXPECT_EQ(_cfg.features, lurtc::kFeatureWakeup | lurtc::kFeatureRestrictedNetwork);
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_MAX_CONNECTIONS, nullptr), -40003);
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SOCK_POLL_TIMEOUT, nullptr), -40003);

  // Each switch may touch only its own bit: starting from wakeup plus restricted network, turning
  // the cache on and wakeup off must leave restricted network plus cache.
  ASSERT_EQ(set_int(LURTC_OPT_CONN_CACHE, 1), 0);
  ASSERT_EQ(set_int(LURTC_OPT_WAKEUP, 0), 0);
  EXPECT_EQ(_cfg.features, lurtc::kFeatureRestrictedNetwork | lurtc::kFeatureConnCache);
}

TEST(RtcOptions, SendBufferZeroMeansTheDefault) {
  // A non-default size goes in first, so the 524288 expected after storing 0 cannot be a value
  // that was there all along.
  ASSERT_EQ(set_int(LURTC_OPT_MAX_SEND_BUFFER, 65536), 0);
  EXPECT_EQ(lurtc::effective_max_send_buffer(), 65536u);
  ASSERT_EQ(set_int(LURTC_OPT_MAX_SEND_BUFFER, 0), 0);
  EXPECT_EQ(lurtc::effective_max_send_buffer(), 524288u);
}

TEST(RtcOptions, ServiceUrlNeedsAnHttpSchemeAndIsCut) {
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, "https://127.0.0.1:8443"), 0);
  LogCapture capture;
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, "ftp://example"), -40003);
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, "HTTPS://127.0.0.1"), -40003);
  EXPECT_TRUE(capture.contains("LuRtcSetOption Unsupported url scheme."));
  EXPECT_STREQ(_cfg.service_url, "https://127.0.0.1:8443");

  // A long path is cut to 127 characters; a cut that would fall inside the host or the
  // userinfo is refused, so no password fragment can be kept where the log mask misses it.
  const std::string long_path = "http://127.0.0.1:8443/" + std::string(200, 'p');
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, long_path.c_str()), 0);
  // The prefix is 22 characters long, so the stored text keeps it and 105 of the 200 path
  // characters.
  EXPECT_EQ(std::string(_cfg.service_url), long_path.substr(0, 127));
  // The last entry is the tight case: 7 scheme characters plus 121 host characters make 128, so a
  // cut at 127 would lose just the final host character.
  const std::string refused[] = {
      "http://" + std::string(200, 'h'),
      "https://user:" + std::string(130, 's') + "@127.0.0.1/",
      "http://" + std::string(121, 'h') + "?q=1",
  };
  for (const std::string &url : refused) {
    EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, url.c_str()), -40003) << url;
    EXPECT_EQ(std::string(_cfg.service_url), long_path.substr(0, 127));
  }
  EXPECT_TRUE(capture.contains("LuRtcSetOption url host part too long."));
}

// Unlike a long URL path, an overlong key is refused rather than cut: 63 characters fit, 64 do
// not, and an empty key is refused too. The accepted and refused keys use different letters, and
// the log is searched for runs of four, so a partly printed key is also caught.
TEST(RtcOptions, SecretKeyBoundsAndNeverLogged) {
  LogCapture capture;
  const std::string key63(63, 'k');
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SECRET_KEY, key63.c_str()), 0);
  EXPECT_EQ(std::string(_uk.secret_key), key63);
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SECRET_KEY, ""), -40003);
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SECRET_KEY, std::string(64, 'x').c_str()), -40003);
  EXPECT_EQ(std::string(_uk.secret_key), key63);
  EXPECT_EQ(capture.text().find("kkkk"), std::string::npos) << capture.text();
  EXPECT_EQ(capture.text().find("xxxx"), std::string::npos);
}

TEST(RtcOptions, TextFieldsAreCopiedOrReplaced) {
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_ICCID, "898600112233445566778899"), 0);
  // The 24-digit input is stored as its first 23 digits and the call still reports success.
  EXPECT_STREQ(_cfg.iccid, "89860011223344556677889");
  std::string app = "app-one";
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_APP_ID, app.c_str()), 0);
  app[0] = 'X';  // the library keeps its own copy
  EXPECT_STREQ(_cfg.app_id, "app-one");
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_APP_ID, "app-two"), 0);
  EXPECT_STREQ(_cfg.app_id, "app-two");
  ASSERT_EQ(LuRtcSetOption(LURTC_OPT_CLIENT_ID, "client"), 0);
  EXPECT_STREQ(_cfg.client_id, "client");
  EXPECT_EQ(LuRtcSetConnFlag(0xA5A5u), 0);
  EXPECT_EQ(lurtc::_conn_flag, 0xA5A5u);
}

TEST(RtcInfo, VersionAndBuildInformation) {
  EXPECT_STREQ(LuRtcGetVersion(), "v2.6.3");
  const char *info = LuRtcGetBuildInfo();
  // This compares the two addresses, not the text behind them.
  EXPECT_EQ(info, LuRtcGetBuildInfo()) << "built once, same buffer";
  cJSON *doc = cJSON_Parse(info);
  ASSERT_NE(doc, nullptr) << info;
  std::vector<std::string> keys;
  // Walking the child list keeps document order, so a reordered, missing or extra key fails the
  // comparison.
  for (cJSON *item = doc->child; item; item = item->next) keys.push_back(item->string);
  EXPECT_EQ(keys, (std::vector<std::string>{"lurtc", "mbedtls", "votrp", "BuildTime"}));
  // The expected version comes from the linked library at run time, so no mbedtls number is fixed
  // here.
  char linked[18];
  mbedtls_version_get_string(linked);
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "mbedtls")->valuestring, linked);
  // rfind with position 0 can match only at the start, which makes this a prefix test; what
  // follows the dash is left open.
  EXPECT_EQ(std::string(cJSON_GetObjectItem(doc, "lurtc")->valuestring).rfind("v2.6.3-", 0), 0u);
  EXPECT_EQ(std::string(cJSON_GetObjectItem(doc, "votrp")->valuestring).rfind("v1.5.30-", 0), 0u);
  EXPECT_NE(std::string(cJSON_GetObjectItem(doc, "BuildTime")->valuestring).find(','), std::string::npos);
  cJSON_Delete(doc);
}

TEST(RtcInfo, CommandSequenceCountsAtomicallyAndWraps) {
  const uint16_t first = atomic_get_cmd_sn();
  // first + 1 is computed as int, so without the cast a first value of 65535 would give 65536
  // instead of the wrapped 0.
  EXPECT_EQ(static_cast<uint16_t>(atomic_get_cmd_sn()), static_cast<uint16_t>(first + 1));
  // 4 threads x 10000 calls: every value handed out once.
  std::vector<std::vector<uint16_t>> seen(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, and the outer vector is not resized meanwhile, so the
  // threads need no lock and contend only on the counter.
  for (auto &out : seen) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 10000; ++i) out.push_back(atomic_get_cmd_sn());
    });
  }
  for (auto &t : threads) t.join();
  std::set<uint16_t> all;
  for (const auto &out : seen) all.insert(out.begin(), out.end());
  // 40000 calls stay below the 65536 distinct values, so a wrap cannot cause a repeat. Raising the
  // total above that would break this check.
  EXPECT_EQ(all.size(), 40000u);
  // Run up to 65535 and check that 0 follows it.
  uint16_t v = atomic_get_cmd_sn();
  while (v != 65535) v = atomic_get_cmd_sn();
  // The worker threads have been joined, so no call of theirs can slip in between, and zero is
  // handed out like any other number.
  EXPECT_EQ(atomic_get_cmd_sn(), 0);
  EXPECT_EQ(atomic_get_cmd_sn(), 1);
}
}  // namespace
