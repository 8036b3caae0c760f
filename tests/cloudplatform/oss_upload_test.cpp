// Object-store uploads of every provider family over real HTTP on loopback: S3 Signature
// Version 4 and the version-2 signature against OpenStack Swift with s3api, OSS, COS and OCI
// pre-authorised URLs against the verifying store. Objects are read back and compared byte for
// byte; refusals come from the stores' real error bodies.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <string>

#include "cloudstorage/cs_oss.h"
#include "cloudstorage/cs_platform.h"
#include "cloudstorage/cs_upload_stat.h"
#include "http/httpclt.h"
#include "platform/logfile.h"
#include "tests/cloudplatform/cp_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_process.h"
#include "tests/support/swift_reader.h"

namespace {

constexpr char kSwiftAk[] = "test:tester";
constexpr char kSwiftSk[] = "testing";
constexpr char kStoreAk[] = "STS.STOREKEYID0001";
constexpr char kStoreSk[] = "store-secret-Zq9";
constexpr char kStoreToken[] = "CAIS-store-security-token-0001";
constexpr char kBucket[] = "recordings";

std::unique_ptr<ServiceProcess> g_swift;
std::unique_ptr<ServiceProcess> g_store;

// Virtual-host names (<bucket>.<domain>) all live on loopback here.
int loopback_resolver(const char *, uint32_t *addrs, int max, int *) {
  if (max < 1) return -1;
  addrs[0] = htonl(INADDR_LOOPBACK);
  return 1;
}

std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    out[i] = (char)(seed >> 16);
  }
  return out;
}

struct Family {
  const char *provider;
  bool swift;
};
const Family kFamilies[] = {
    {"AWS_S3", true}, {"cmcc", true}, {"CT_OOS", true}, {"ALIYUN_OSS", false}, {"TENCENT_COS", false}, {"ORACLE_OCI", false},
};

class OssUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_swift.reset(new ServiceProcess(
        "services/swift/swift_launcher.py",
        {"--region", "us-east-1", "--storage-domain", "s3.local.test", "--bucket", kBucket}, 90));
    g_store.reset(new ServiceProcess(
        "services/object_store.py", {"--key", std::string(kStoreAk) + ":" + kStoreSk + ":" + kStoreToken,
                                     "--storage-domain", "store.local.test", "--par", "par-0001"}));
    _my_resolver = loopback_resolver;
  }
  static void TearDownTestSuite() {
    _my_resolver = nullptr;
    g_swift.reset();
    g_store.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(g_swift->running()) << "Swift did not start";
    ASSERT_TRUE(g_store->running());
    control_post(g_store->base_url(), "/_control/reset", "{}");
  }

  static cs_credentials creds_for(const Family &f) {
    cs_credentials c;
    if (f.swift) {
      c = make_credentials(f.provider, "s3.local.test:" + std::to_string(g_swift->port()), kBucket, "us-east-1",
                           kSwiftAk, kSwiftSk, "swift-ignores-this-token");
    } else if (strcmp(f.provider, "ORACLE_OCI") == 0) {
      c = make_credentials(f.provider, "https://127.0.0.1:" + std::to_string(g_store->port()) +
                                           "/p/par-0001/n/ns/b/" + kBucket + "/o/",
                           kBucket, "r", "", "", "");
    } else {
      c = make_credentials(f.provider, "store.local.test:" + std::to_string(g_store->port()), kBucket, "cn-test",
                           kStoreAk, kStoreSk, kStoreToken);
    }
    c.oss_use_http = 1;
    return c;
  }

  // The stored object, read through each store's own (unsigned or token) interface.
  static std::string read_back(const Family &f, const std::string &key) {
    if (!f.swift)
      return control_post(g_store->base_url(), "/_control/object",
                          std::string("{\"bucket\":\"") + kBucket + "\",\"key\":\"" + key + "\"}");
    std::string bytes;
    return swift_read_object(g_swift->base_url(), kBucket, key, &bytes) ? bytes : "(read through Swift failed)";
  }

  static void fail_next(const std::string &failures) {
    control_post(g_store->base_url(), "/_control/fail", "{\"failures\":" + failures + "}");
  }
};

TEST_F(OssUploadTest, EveryFamilyUploadsWholeAndStreamedObjectsByteExact) {
  int level = LogfGetLevel();
  LogfSetLevel(100);  // every level
  LogCapture log;
  for (const Family &f : kFamilies) {
    cs_credentials c = creds_for(f);
    std::string key = std::string("rec/dev 01+") + f.provider + "/1704164645000.cstr";
    std::string body = pseudo_random_bytes(70000, 7);
    int cls = -1;
    EXPECT_EQ(0, cs_oss_upload_object(&c, key.c_str(), body.data(), body.size(), &cls, 0)) << f.provider;
    EXPECT_EQ(0, cls);
    EXPECT_TRUE(read_back(f, key) == body) << f.provider << " whole object differs";

    std::string skey = key + ".stream";
    std::string streamed = pseudo_random_bytes(9192, 11);
    cs_oss_stream s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(0, cs_oss_stream_open(&s, &c, skey.c_str(), &cls)) << f.provider;
    EXPECT_EQ(1, s.open);
    for (size_t off = 0; off < streamed.size(); off += 4096) {
      size_t n = std::min<size_t>(4096, streamed.size() - off);
      ASSERT_EQ(0, cs_oss_stream_send(&s, streamed.data() + off, n, &cls)) << f.provider;
    }
    EXPECT_EQ(0, cs_oss_stream_finish(&s, &cls)) << f.provider;
    EXPECT_EQ(0, s.open);
    EXPECT_EQ(nullptr, s.url);
    EXPECT_TRUE(read_back(f, skey) == streamed) << f.provider << " streamed object differs";
  }
  // No secret of any store reaches the log, at any level.
  // The pre-authorised request id is the OCI credential: it is shown masked.
  for (const char *secret : {kSwiftSk, kStoreSk, kStoreToken, "swift-ignores-this-token", "par-0001"})
    EXPECT_FALSE(log.contains(secret)) << secret;
  EXPECT_TRUE(log.contains("stream PUT")) << "the capture saw no upload lines";
  LogfSetLevel(level);
}

TEST_F(OssUploadTest, SwiftRefusalsClassify) {
  const Family s3 = kFamilies[0], oos = kFamilies[2];
  std::string body = "abc";
  const struct {
    Family family;
    const char *ak, *sk, *bucket;
    int status, cls;
  } table[] = {
      {s3, kSwiftAk, "wrong-secret", kBucket, 403, CS_OSS_FORBIDDEN},     // SignatureDoesNotMatch
      {oos, kSwiftAk, "wrong-secret", kBucket, 403, CS_OSS_FORBIDDEN},
      // Swift's tempauth answers an unknown access key as a signature mismatch too.
      {s3, "test:nobody", kSwiftSk, kBucket, 403, CS_OSS_FORBIDDEN},
      {s3, kSwiftAk, kSwiftSk, "no-such-bucket", 404, CS_OSS_OTHER},     // NoSuchBucket
  };
  for (const auto &t : table) {
    cs_credentials c = creds_for(t.family);
    snprintf(c.access_key_id, sizeof c.access_key_id, "%s", t.ak);
    snprintf(c.access_key_secret, sizeof c.access_key_secret, "%s", t.sk);
    snprintf(c.bucket, sizeof c.bucket, "%s", t.bucket);
    int cls = -1;
    EXPECT_EQ(t.status, cs_oss_upload_object(&c, "k", body.data(), body.size(), &cls, 0)) << t.family.provider << t.sk;
    EXPECT_EQ(t.cls, cls) << t.family.provider << " " << t.ak << " " << t.sk << " " << t.bucket;
  }
}

TEST_F(OssUploadTest, StoreRefusalsClassify) {
  const Family oss = kFamilies[3], cos = kFamilies[4], oci = kFamilies[5];
  std::string body = "abc";
  const struct {
    Family family;
    const char *setup;  // scripted failure, or a knob
    int status, cls;
  } table[] = {
      {oss, R"([{"status":503,"code":"SlowDown"}])", 503, CS_OSS_THROTTLED},
      {cos, R"([{"status":503,"raw":""}])", 503, CS_OSS_SERVER},
      // Codes the rules do not name are classed by their status.
      {oss, R"([{"status":500,"code":"InternalError"}])", 500, CS_OSS_SERVER},
      {cos, R"([{"status":503,"code":"ServiceUnavailable"}])", 503, CS_OSS_SERVER},
      {oss, R"([{"status":429,"code":"QpsLimitExceeded"}])", 429, CS_OSS_THROTTLED},
      {oss, R"([{"status":409,"code":"InvalidObjectState"}])", 409, CS_OSS_OTHER},
      {cos, R"([{"status":429,"raw":"busy"}])", 429, CS_OSS_THROTTLED},
      {cos, "wrong-secret", 403, CS_OSS_AUTH},   // COS: SignatureDoesNotMatch means new credentials
      {oss, "wrong-secret", 403, CS_OSS_FORBIDDEN},
      {oss, "expire", 403, CS_OSS_AUTH},         // SecurityTokenExpired
      {cos, "expire", 400, CS_OSS_AUTH},         // ExpiredToken
      {oci, "wrong-par", 404, CS_OSS_OTHER},
  };
  for (const auto &t : table) {
    control_post(g_store->base_url(), "/_control/reset", "{}");
    cs_credentials c = creds_for(t.family);
    std::string setup = t.setup;
    if (setup == "wrong-secret")
      snprintf(c.access_key_secret, sizeof c.access_key_secret, "not-the-secret");
    else if (setup == "expire")
      control_post(g_store->base_url(), "/_control/expire-token", "{}");
    else if (setup == "wrong-par")
      snprintf(c.endpoint, sizeof c.endpoint, "http://127.0.0.1:%d/p/par-9999/n/ns/b/x/o", g_store->port());
    else
      fail_next(setup);
    int cls = -1;
    EXPECT_EQ(t.status, cs_oss_upload_object(&c, "k", body.data(), body.size(), &cls, 0)) << t.family.provider << " " << setup;
    EXPECT_EQ(t.cls, cls) << t.family.provider << " " << setup;
  }
  // A COS stream is refused at the end, with the class of the store's answer.
  control_post(g_store->base_url(), "/_control/expire-token", "{}");
  cs_credentials c = creds_for(cos);
  cs_oss_stream s;
  memset(&s, 0, sizeof s);
  int cls = -1;
  ASSERT_EQ(0, cs_oss_stream_open(&s, &c, "k2", &cls));
  ASSERT_EQ(0, cs_oss_stream_send(&s, "x", 1, &cls));
  EXPECT_EQ(400, cs_oss_stream_finish(&s, &cls));
  EXPECT_EQ(CS_OSS_AUTH, cls);
}

TEST_F(OssUploadTest, NetworkFailuresAndBadArguments) {
  const Family oss = kFamilies[3];
  cs_credentials c = creds_for(oss);
  std::string body = pseudo_random_bytes(20000, 3);
  int cls = -1;
  // The store drops the connection after reading part of the body.
  fail_next(R"([{"reset_after":1000}])");
  int rc = cs_oss_upload_object(&c, "k", body.data(), body.size(), &cls, 0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(CS_OSS_NETWORK, cls);
  EXPECT_EQ(5u, cs_upload_stats_failure_code(rc, cls, &c));  // connection lost
  // A delay beyond the caller's budget is a timeout.
  control_post(g_store->base_url(), "/_control/delay", "{\"ms\":1500}");
  rc = cs_oss_upload_object(&c, "k", body.data(), body.size(), &cls, 500);
  EXPECT_EQ(HTTP_E_TIMEOUT, rc);
  EXPECT_EQ(CS_OSS_NETWORK, cls);
  control_post(g_store->base_url(), "/_control/delay", "{\"ms\":0}");
  // Nothing listens on port 1.
  snprintf(c.endpoint, sizeof c.endpoint, "store.local.test:1");
  EXPECT_LT(cs_oss_upload_object(&c, "k", body.data(), body.size(), &cls, 0), 0);
  EXPECT_EQ(CS_OSS_NETWORK, cls);

  // Refused before any request: empty body, unknown providers (case matters).
  c = creds_for(oss);
  EXPECT_EQ(-1, cs_oss_upload_object(&c, "k", body.data(), 0, &cls, 0));
  for (const char *p : {"s3", "Aliyun_OSS", ""}) {
    snprintf(c.provider, sizeof c.provider, "%s", p);
    cls = 0;
    EXPECT_EQ(-1, cs_oss_upload_object(&c, "k", body.data(), body.size(), &cls, 0)) << p;
    EXPECT_EQ(CS_OSS_FORBIDDEN, cls);
    cs_oss_stream s;
    memset(&s, 0, sizeof s);
    EXPECT_EQ(-1, cs_oss_stream_open(&s, &c, "k", &cls));
    EXPECT_EQ(CS_OSS_FORBIDDEN, cls);
    EXPECT_EQ(9u, cs_upload_stats_failure_code(-1, cls, &c));
  }
  JsonDoc seen(control_post(g_store->base_url(), "/_control/requests", "{}"));
  EXPECT_EQ(2, cJSON_GetArraySize(seen.doc));  // the reset and the delayed request only
  cs_oss_stream closed;
  memset(&closed, 0, sizeof closed);
  EXPECT_EQ(-1, cs_oss_stream_send(&closed, "x", 1, &cls));
  EXPECT_EQ(-1, cs_oss_stream_finish(&closed, &cls));
  cs_oss_stream_abort(&closed);
  cs_oss_stream_abort(nullptr);
}

}  // namespace
