// Request signing: the platform signature's properties and every object-store signature against
// golden vectors produced by the vendors' own signing code (see tools/generate-signature-vectors.sh).
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>

#include "cloudstorage/cs_oss.h"
#include "cloudstorage/cs_platform.h"
#include "cloudstorage/cs_sign.h"
#include "platform/alloc.h"
#include "platform/crypto_wrapper.h"
#include "platform/my_base64.h"
#include "tests/cloudplatform/cp_test_util.h"
#include "tests/support/service_process.h"

namespace {

std::string data_file(const char *name) {
  return read_text_file(source_path(std::string("tests/cloudplatform/data/") + name));
}

// The fixed inputs of the vectors, by case name.
std::map<std::string, const cJSON *> cases_by_name(const JsonDoc &doc) {
  // The map stores pointers into doc's tree, not copies, so doc must outlive it. If two items
  // share a name, the later one replaces the earlier.
  std::map<std::string, const cJSON *> out;
  const cJSON *item;
  cJSON_ArrayForEach(item, doc["cases"]) out[json_str(item, "name")] = item;
  return out;
}

// Result of one build. The default of -1 means "not built", and the strings stay empty unless rc
// is 0.
struct Built {
  int rc = -1;
  std::string headers, url;
};

// Turns one case into credentials and a body and builds its request. The time comes from the
// case's "now" rather than the clock, so the date and signature come out the same on each run and
// can be compared with stored text.
Built build_for(const cJSON *c, const char *provider, bool unsigned_payload) {
  cs_credentials creds = make_credentials(provider, json_str(c, "endpoint"), json_str(c, "bucket"),
                                          json_str(c, "region"), json_str(c, "access_key_id"),
                                          json_str(c, "access_key_secret"), json_str(c, "security_token"));
  // The body is stored as hex because JSON text cannot carry arbitrary bytes. Its size is passed
  // separately, so zero bytes inside it count.
  std::string body = hex_to_bytes(json_str(c, "body_hex"));
  char *headers = nullptr, *url = nullptr;
  Built b;
  b.rc = oss_build_request_at(&creds, json_str(c, "key").c_str(), body.data(), body.size(),
                              unsigned_payload ? 1 : 0, (int64_t)cJSON_GetObjectItem(c, "now")->valuedouble,
                              &headers, &url);
  // Copying only on success matters: on failure the two pointers may still be null, and a
  // std::string must not be assigned from null.
  if (b.rc == 0) {
    b.headers = headers;
    b.url = url;
  }
  Mx_free(headers);
  Mx_free(url);
  return b;
}

// The oracle may separate the parts with ", " where the request uses ",".
std::string strip_spaces_after_commas(std::string s) {
  // Each pass removes one space and searches again from the start, so a run of spaces goes too:
  // "a,  b" becomes "a, b", then "a,b". The text shrinks each time, so the loop ends.
  for (size_t p; (p = s.find(", ")) != std::string::npos;) s.erase(p + 1, 1);
  return s;
}

// Removes at most one suffix, since it returns at the first match: "put-unsigned" gives "put". A
// name that consists of the suffix alone is kept, because the size must be greater than n, so the
// result is not an empty case name.
std::string base_case_name(std::string name) {
  for (const char *suffix : {"-unsigned", "-stream"}) {
    size_t n = strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return name.substr(0, name.size() - n);
  }
  return name;
}

// Builds the request of each golden vector in file for provider, from the case the vector names
// (without its "-unsigned"/"-stream" suffix) and with the vector's flag_member (none: NULL) as the
// build's flag, and hands the vector, its name and the build to check. The number of vectors built.
int for_each_golden_vector(const char *file, const char *provider, const char *flag_member,
                           const std::function<void(const cJSON *, const std::string &, const Built &)> &check) {
  JsonDoc cases(data_file("signature_cases.json")), vectors(data_file(file));
  // The map points into cases, which is declared first and therefore lives longer than the map.
  auto by_name = cases_by_name(cases);
  int built = 0;
  const cJSON *v;
  cJSON_ArrayForEach(v, vectors["vectors"]) {
    const std::string name = json_str(v, "name");
    // A vector that lacks the member counts as false: cJSON_GetObjectItem then gives null, and
    // cJSON_IsTrue accepts null.
    const bool flag = flag_member && cJSON_IsTrue(cJSON_GetObjectItem(v, flag_member));
    // The lookup uses at(), which throws for an unknown case name, so a vector without its case
    // fails the test instead of being skipped.
    Built b = build_for(by_name.at(base_case_name(name)), provider, flag);
    EXPECT_EQ(0, b.rc) << name;
    // gtest's ASSERT macros need a void function, so a failed build is recorded with EXPECT and
    // ends the loop here. The count then stays short, and the caller's check of the count fails as
    // well.
    if (b.rc != 0) break;
    check(v, name, b);
    built++;
  }
  return built;
}

// The structure is zeroed first, so the fields other than device_id have a known value and two
// contexts differ only where a test changes them.
cs_platform_ctx test_ctx() {
  cs_platform_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  snprintf(ctx.device_id, sizeof ctx.device_id, "dev-42");
  return ctx;
}

}  // namespace

// Signs the same input twice to show that the result is repeatable, then signs nine variants that
// each differ from the base in exactly one argument. A variant that still gave the base signature
// would mean that this argument is not covered by it.
TEST(PlatformSignature, EveryCanonicalLineAndTheKeyChangeTheSignature) {
  cs_platform_ctx ctx = test_ctx();
  cs_platform_ctx other = test_ctx();
  snprintf(other.device_id, sizeof other.device_id, "dev-43");
  const char body[] = "{\"a\":1}";
  // A signature is 64 hex digits, and the 65th byte holds the terminator.
  char base[65], again[65];
  ASSERT_EQ(0, cs_sign_v3("POST", "/p", "", &ctx, "20240102T030405Z", "n1", "tok", body, 7, "key", base));
  ASSERT_EQ(0, cs_sign_v3("POST", "/p", "", &ctx, "20240102T030405Z", "n1", "tok", body, 7, "key", again));
  EXPECT_STREQ(base, again);
  EXPECT_EQ(64u, strlen(base));
  char sig[65];
  struct Variant {
    const char *method, *path, *query;
    const cs_platform_ctx *ctx;
    const char *date, *nonce, *token, *body;
    size_t body_len;
    const char *key;
  } variants[] = {
      {"PUT", "/p", "", &ctx, "20240102T030405Z", "n1", "tok", body, 7, "key"},
      {"POST", "/q", "", &ctx, "20240102T030405Z", "n1", "tok", body, 7, "key"},
      {"POST", "/p", "a=1", &ctx, "20240102T030405Z", "n1", "tok", body, 7, "key"},
      {"POST", "/p", "", &other, "20240102T030405Z", "n1", "tok", body, 7, "key"},
      {"POST", "/p", "", &ctx, "20240102T030406Z", "n1", "tok", body, 7, "key"},
      {"POST", "/p", "", &ctx, "20240102T030405Z", "", "tok", body, 7, "key"},
      {"POST", "/p", "", &ctx, "20240102T030405Z", "n1", "tok2", body, 7, "key"},
      {"POST", "/p", "", &ctx, "20240102T030405Z", "n1", "tok", body, 6, "key"},
      {"POST", "/p", "", &ctx, "20240102T030405Z", "n1", "tok", body, 7, "key2"},
  };
  // The variant with body length 6 passes the same buffer without its closing brace, so it shows
  // that the length decides what is signed, not the terminator. The variant with other changes
  // only the device id.
  for (const Variant &v : variants) {
    ASSERT_EQ(0, cs_sign_v3(v.method, v.path, v.query, v.ctx, v.date, v.nonce, v.token, v.body, v.body_len,
                            v.key, sig));
    EXPECT_STRNE(base, sig) << v.method << v.path << v.query << v.date << v.nonce << v.token << v.key;
  }
}

TEST(PlatformSignature, MatchesHmacOverTheDocumentedCanonicalString) {
  // No body and no nonce: line 6 is empty and line 8 is the digest of zero bytes. The expected
  // value was computed with openssl over the same eight lines.
  cs_platform_ctx ctx = test_ctx();
  char sig[65];
  // An empty nonce, a null token and a null body of length 0 are valid input and must be signed,
  // unlike the null nonce refused in the next test.
  ASSERT_EQ(0, cs_sign_v3("POST", "/sdk/v1/dispatch", "", &ctx, "20240102T030405Z", "", nullptr, nullptr, 0,
                          "device-secret", sig));
  EXPECT_STREQ("810d339eb3860f1e8296a568fabe5b5d8b174cb5675abc9c69c292a4bf5454fe", sig);
}

TEST(PlatformSignature, ArgumentsAndLimits) {
  cs_platform_ctx ctx = test_ctx();
  char sig[65];
  // A null method, context, nonce or key is refused with -1. The other arguments are kept valid in
  // each call, so only the null one can be the cause.
  EXPECT_EQ(-1, cs_sign_v3(nullptr, "/p", "", &ctx, "d", "", "", nullptr, 0, "k", sig));
  EXPECT_EQ(-1, cs_sign_v3("POST", "/p", "", nullptr, "d", "", "", nullptr, 0, "k", sig));
  EXPECT_EQ(-1, cs_sign_v3("POST", "/p", "", &ctx, "d", nullptr, "", nullptr, 0, "k", sig));
  EXPECT_EQ(-1, cs_sign_v3("POST", "/p", "", &ctx, "d", "", "", nullptr, 0, nullptr, sig));
  // Everything but the path: "POST", "dev-42", the date, two digests and 7 line feeds = 161.
  std::string fits(2047 - 161, 'p'), too_long(2048 - 161, 'p');
  // The fixed part is 4 + 6 + 16 + 64 + 64 + 7 = 161 characters. A path of 1886 brings the text to
  // 2047, the longest that is signed.
  EXPECT_EQ(0, cs_sign_v3("POST", fits.c_str(), "", &ctx, "20240102T030405Z", "", "", nullptr, 0, "k", sig));
  // One more path character makes 2048, which is refused with -2, a different code from the -1 for
  // bad arguments.
  EXPECT_EQ(-2, cs_sign_v3("POST", too_long.c_str(), "", &ctx, "20240102T030405Z", "", "", nullptr, 0, "k", sig));
}

TEST(PlatformSignature, HeaderValuesAndDates) {
  cs_platform_ctx ctx = test_ctx();
  char buf[64];
  EXPECT_STREQ("ZORudO3 dev-42.abc", cs_sign_header(&ctx, "abc", buf, sizeof buf));
  EXPECT_STREQ("Bearer t", cs_bearer_header("t", buf, sizeof buf));
  EXPECT_EQ(nullptr, cs_bearer_header("t", buf, 0));
  EXPECT_EQ(nullptr, cs_sign_header(nullptr, "abc", buf, sizeof buf));
  // A header value that does not fit whole is refused, not sent cut: exact size and one short.
  char exact[sizeof "ZORudO3 dev-42.abc"];
  // This compares addresses, not text: success returns the caller's own buffer. The text has 18
  // characters, so 19 bytes are just enough with the terminator and 18 are not.
  EXPECT_EQ(exact, cs_sign_header(&ctx, "abc", exact, sizeof exact));
  EXPECT_EQ(nullptr, cs_sign_header(&ctx, "abc", exact, sizeof exact - 1));
  char bearer[sizeof "Bearer t"];
  EXPECT_EQ(bearer, cs_bearer_header("t", bearer, sizeof bearer));
  EXPECT_EQ(nullptr, cs_bearer_header("t", bearer, sizeof bearer - 1));
  char date[17];
  const struct {
    int64_t t;
    const char *text;
  } dates[] = {{0, "19700101T000000Z"}, {1704164645, "20240102T030405Z"}, {951782400, "20000229T000000Z"}};
  // The dates cover the epoch, an ordinary time and 29 February 2000, a leap day in a century
  // year, which exists only because 2000 is divisible by 400.
  for (const auto &d : dates) EXPECT_STREQ(d.text, cs_format_vo_date(&d.t, date));
  // No fixed text can be expected for a null time, so only the length of 16 is checked.
  EXPECT_EQ(16u, strlen(cs_format_vo_date(nullptr, date)));
  char hex[65];
  EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", cs_sha256_hex("abc", 3, hex));
}

// The flag also selects how the payload enters the signature, so the x-amz-content-sha256 header
// is compared along with the authorization. Comparing hash and date separately shows which input
// was wrong when the signature differs.
TEST(ObjectStoreSignature, S3SigV4MatchesBotocore) {
  const int checked = for_each_golden_vector(
      "s3_sigv4_vectors.json", "AWS_S3", "unsigned_payload",
      [](const cJSON *v, const std::string &name, const Built &b) {
        // Only the oracle's text is normalised. The request's own header is compared as it stands,
        // so a space after a comma there would fail.
        EXPECT_EQ(strip_spaces_after_commas(json_str(v, "authorization")), header_value(b.headers, "Authorization"))
            << name;
        EXPECT_EQ(json_str(v, "payload_hash"), header_value(b.headers, "x-amz-content-sha256")) << name;
        EXPECT_EQ(json_str(v, "amz_date"), header_value(b.headers, "x-amz-date")) << name;
      });
  // The exact count makes the test fail when vectors are lost from the file or the loop stopped
  // early; without it an empty file would pass.
  EXPECT_EQ(8, checked);
}

// Takes the canonical request ready-made from the file, so it checks only the steps after it: the
// string to sign, the derived key and the final signature. A failure here while the botocore test
// passes points away from how requests are put together.
TEST(ObjectStoreSignature, SigV4CoreMatchesTheAwsTestSuite) {
  JsonDoc vectors(data_file("sigv4_suite_vectors.json"));
  int checked = 0;
  const cJSON *v;
  cJSON_ArrayForEach(v, vectors["vectors"]) {
    char sig[65];
    ASSERT_EQ(0, cs_sigv4_signature(json_str(v, "secret").c_str(), json_str(v, "date_stamp").c_str(),
                                    json_str(v, "region").c_str(), json_str(v, "service").c_str(),
                                    json_str(v, "amz_date").c_str(), json_str(v, "canonical_request").c_str(), sig));
    EXPECT_EQ(json_str(v, "signature"), sig) << json_str(v, "name");
    checked++;
  }
  // A lower bound is enough to catch an empty or cut file, and vectors can be added without
  // changing it.
  EXPECT_GE(checked, 20);
}

TEST(ObjectStoreSignature, VersionTwoStyleMatchesBotocoreHmacV1) {
  const int checked = for_each_golden_vector(
      "oos_v2_vectors.json", "CT_OOS", nullptr, [](const cJSON *v, const std::string &name, const Built &b) {
        EXPECT_EQ(json_str(v, "authorization"), header_value(b.headers, "Authorization")) << name;
        // The date is part of the signed text in this scheme, so the header must carry the same
        // date that was signed.
        EXPECT_EQ(json_str(v, "date"), header_value(b.headers, "Date"));
      });
  EXPECT_EQ(checked, 4) << "every golden vector was compared";
}

// The version-2 string to sign holds 4095 characters: a key that makes it exactly that long is
// signed, one character more is refused (never signed cut), and the authorization matches
// HMAC-SHA1 over the whole text.
TEST(ObjectStoreSignature, VersionTwoStringToSignLimitIsExact) {
  cs_credentials c = make_credentials("CT_OOS", "oos.test", "bkt", "r", "AK", "SK", "T");
  // Rebuilds the signed text up to the key: the verb, two empty lines, the date, the token header
  // and the bucket path. With these values that is 17 characters, so the key below gets 4095 - 17
  // = 4078.
  const std::string head = std::string("PUT\n\n\nD\nh:") + c.security_token + "\n/" + c.bucket + "/";
  const std::string key(4095 - head.size(), 'k');
  char auth[256];
  ASSERT_EQ(0, oss_build_auth_ex(&c, "", "D", "h", "AWS", key.c_str(), auth));
  const std::string to_sign = head + key;
  // An HMAC-SHA1 has 20 bytes, which become 28 base64 characters plus a terminator and so fit in
  // the 32 bytes of b64.
  uint8_t mac[20];
  sha1_hmac((const uint8_t *)"SK", 2, (const uint8_t *)to_sign.data(), to_sign.size(), mac);
  char b64[32];
  ASSERT_GT(lutil_b64_ntop(mac, sizeof mac, b64, sizeof b64), 0);
  EXPECT_EQ(std::string("AWS AK:") + b64, auth);
  // The extra character makes the text 4096 long.
  EXPECT_EQ(-1, oss_build_auth_ex(&c, "", "D", "h", "AWS", (key + "k").c_str(), auth));
}

TEST(ObjectStoreSignature, AliyunOssMatchesAliOss) {
  const int checked = for_each_golden_vector(
      "aliyun_oss_vectors.json", "ALIYUN_OSS", nullptr, [](const cJSON *v, const std::string &name, const Built &b) {
        EXPECT_EQ(json_str(v, "authorization"), header_value(b.headers, "Authorization")) << name;
        // The content type is part of this scheme's signed text, so a value sent without being
        // signed would make the store compute another signature.
        EXPECT_EQ("", header_value(b.headers, "Content-Type"));
      });
  EXPECT_EQ(checked, 4) << "every golden vector was compared";
}

TEST(ObjectStoreSignature, TencentCosMatchesCosSdk) {
  const int checked = for_each_golden_vector(
      "tencent_cos_vectors.json", "TENCENT_COS", "stream", [](const cJSON *v, const std::string &name, const Built &b) {
        // The check is not given the build's flag, so it reads the member again to know what to
        // expect.
        const bool stream = cJSON_IsTrue(cJSON_GetObjectItem(v, "stream"));
        std::string auth = header_value(b.headers, "Authorization");
        EXPECT_EQ(json_str(v, "authorization"), auth) << name;
        // A stream has no Content-Length and no MD5, so neither is named in the signed list.
        EXPECT_EQ(stream, auth.find("content-length") == std::string::npos) << name;
        // Comparing with stream tests both directions: a streamed request must lack the MD5, and a
        // buffered one must have it.
        EXPECT_EQ(stream, header_value(b.headers, "Content-MD5").empty()) << name;
      });
  EXPECT_EQ(checked, 8) << "every golden vector was compared";
}

TEST(ObjectStoreRequest, KeysAreEncodedOnceAndPlainKeysUnchanged) {
  // The table fixes the encoding rules: a space becomes %20 and not "+", a literal "+" and "%" are
  // escaped, each byte of a UTF-8 character is escaped by itself in upper-case hex, and "/" stays
  // as the separator.
  const struct {
    const char *key, *encoded;
  } table[] = {
      {"rec/dev-1/170.cstr", "rec/dev-1/170.cstr"},
      {"a b+c", "a%20b%2Bc"},
      {"caf\xc3\xa9=%", "caf%C3%A9%3D%25"},
      {"~._-/", "~._-/"},
  };
  for (const auto &t : table) {
    char out[64];
    ASSERT_EQ(0, oss_encode_key(t.key, out, sizeof out));
    EXPECT_STREQ(t.encoded, out);
  }
  char tiny[4];
  // The full result "a%20b" needs 6 bytes. After "a" three bytes are left, too few for "%20" and
  // the terminator, so encoding stops there: the buffer holds a terminated "a" and never part of
  // an escape.
  EXPECT_EQ(-1, oss_encode_key("a b", tiny, sizeof tiny));
  EXPECT_STREQ("a", tiny);
}

// Two URL shapes are covered. The S3 and cmcc rows put the bucket in front of the host, while the
// Oracle rows keep the endpoint's path and append the key after a single slash, however many
// slashes the endpoint ended with.
TEST(ObjectStoreRequest, UrlsPerFamily) {
  const struct {
    const char *provider, *endpoint;
    int use_http;
    const char *url;
  } table[] = {
      {"S3", "https://s3.example.test", 0, "https://bkt.s3.example.test/k%20ey"},
      {"cmcc", "eos.example.test:9000", 1, "http://bkt.eos.example.test:9000/k%20ey"},
      {"ORACLE_OCI", "http://oci.example.test/p/PAR/b/bkt/o//", 0, "https://oci.example.test/p/PAR/b/bkt/o/k%20ey"},
      {"oracle", "oci.example.test/o", 1, "http://oci.example.test/o/k%20ey"},
  };
  for (const auto &t : table) {
    cs_credentials c = make_credentials(t.provider, t.endpoint, "bkt", "r", "ak", "sk", "tok");
    // This setting alone decides the scheme: the third row's endpoint says http, yet with 0 here
    // the URL becomes https.
    c.oss_use_http = t.use_http;
    char *headers = nullptr, *url = nullptr;
    ASSERT_EQ(0, oss_build_request(&c, "k ey", "x", 1, 0, &headers, &url)) << t.provider;
    EXPECT_STREQ(t.url, url);
    Mx_free(headers);
    Mx_free(url);
  }
  // Without its scheme and slashes this endpoint has no host left, so the build must fail and hand
  // out no headers.
  cs_credentials c = make_credentials("ORACLE_OCI", "https:///", "bkt", "r", "ak", "sk", "tok");
  char *headers = nullptr, *url = nullptr;
  EXPECT_EQ(-1, oss_build_request(&c, "k", "x", 1, 0, &headers, &url));
  EXPECT_EQ(nullptr, headers);
}
