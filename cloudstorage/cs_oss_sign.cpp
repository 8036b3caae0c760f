// Request building for every object-store family: the provider table, the virtual-host URL and
// the signed header block. Every text is built with a bounded builder; a part that does not fit
// fails the request rather than sending a signature over a cut text.
#include "cloudstorage/cs_oss_sign.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cloudstorage/cs_sign.h"
#include "http/httpclt.h"
#include "platform/alloc.h"
#include "platform/crypto_wrapper.h"
#include "platform/my_base64.h"
#include "platform/text_builder.h"
#include "platform/vesk_compat.h"
#include "platform/format_check.h"

namespace {

// Capacities of the texts that are signed (terminator included).
constexpr size_t kS3CanonicalSize = 8192;
constexpr size_t kCosHttpStringSize = 8192;
// Holds the text oss_build_auth_ex signs, including the security token and the object key; a
// longer text fails the request.
constexpr size_t kV2StringToSignSize = 4096;
constexpr size_t kAuthorizationSize = 256;  // the out[256] of oss_build_auth_ex

struct ProviderName {
  const char *text;
  int code;
};
// Names are compared exactly, case included, and several may share one code: "S3" and "cmcc" are
// both signed by build_s3.
const ProviderName kProviders[] = {
    {"ALIYUN_OSS", CS_PROVIDER_ALIYUN}, {"AWS_S3", CS_PROVIDER_S3},      {"S3", CS_PROVIDER_S3},
    {"CMCC_EOS", CS_PROVIDER_S3},       {"cmcc", CS_PROVIDER_S3},        {"chinamobile", CS_PROVIDER_S3},
    {"CHINA_UNICOM", CS_PROVIDER_S3},   {"chinaunicom", CS_PROVIDER_S3}, {"TENCENT_COS", CS_PROVIDER_COS},
    {"txyun", CS_PROVIDER_COS},         {"CT_OOS", CS_PROVIDER_OOS},     {"ctyun", CS_PROVIDER_OOS},
    {"ORACLE_OCI", CS_PROVIDER_OCI},    {"oracle", CS_PROVIDER_OCI},
};

// Lower-case names in alphabetical order, as Signature Version 4 requires. The canonical request
// in build_s3 lists its header lines in the same order, so a header added here must be added there
// and to the headers sent.
const char kS3SignedHeaders[] = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";

// Everything a family's builder needs, computed once.
struct RequestParts {
  // Borrowed, like key and body: the parts live only for one oss_build_request_at call.
  const cs_credentials *creds;
  const char *key;          // as given: signed raw by OSS and COS, whose servers decode the path
  char encoded_key[CS_OSS_URL_SIZE];  // as sent on the request line
  char host[400];
  const char *scheme;
  // The one time from which every date in the request is derived, so signed and sent dates cannot
  // differ.
  int64_t now;
  char date_rfc1123[40];
  const void *body;
  size_t body_len;
  // Nonzero for a streamed body, whose hash and length are unknown when the headers are signed.
  int unsigned_payload;
};

// The slash is kept so that the key's directories remain path separators; the other bytes accepted
// are the unreserved characters of URLs.
bool is_unreserved_key_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

const char *skip_scheme(const char *endpoint) {
  const char *sep = strstr(endpoint, "://");
  return sep ? sep + 3 : endpoint;
}

// Formats into a fixed buffer: true when the whole text fit.
bool format_whole(char *buf, size_t cap, const char *format, ...) LU_FORMAT_PRINTF(3, 4);
// The builders return -1 on false, so a cut text is neither signed nor sent.
bool format_whole(char *buf, size_t cap, const char *format, ...) {
  TextBuilder tb;
  text_builder_init(&tb, buf, cap);
  va_list args;
  va_start(args, format);
  text_builder_vappendf(&tb, format, args);
  va_end(args);
  return !text_builder_cut(&tb);
}

// The key has an explicit length because derived keys are raw bytes that may contain zeros; msg
// ends at its terminator.
void hmac_sha256(const uint8_t *key, size_t key_len, const char *msg, uint8_t out[32]) {
  sha256_hmac(key, (int)key_len, (const uint8_t *)msg, (int)strlen(msg), out);
}

// AWS Signature Version 4, service "s3".
int build_s3(const RequestParts &p, char *headers) {
  const cs_credentials *c = p.creds;
  char payload_hash[65];
  // The chosen text appears in the signed header line, as the last line of the canonical request
  // and in the header sent. All three must agree.
  if (p.unsigned_payload)
    snprintf(payload_hash, sizeof payload_hash, "UNSIGNED-PAYLOAD");
  else
    cs_sha256_hex(p.body, p.body_len, payload_hash);

  struct tm tm;
  if (!lurtc_vesk_gmtime_r(&p.now, &tm)) return -1;
  char date_stamp[48], amz_date[24];
  // 5 March 2024 gives "20240305". The stamp scopes both the signing key and the credential, and
  // uses the same p.now as amz_date.
  snprintf(date_stamp, sizeof date_stamp, "%04d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
           tm.tm_mday);
  cs_format_vo_date(&p.now, amz_date);

  char *canonical = (char *)Mx_malloc(kS3CanonicalSize);
  if (!canonical) return -1;
  // The empty line after the path stands for an empty query string, and the one after the token
  // ends the header lines. The path is the encoded key, exactly as it goes into the URL.
  const bool whole = format_whole(canonical, kS3CanonicalSize,
                                  "PUT\n/%s\n\ncontent-type:%s\nhost:%s\nx-amz-content-sha256:%s\nx-amz-date:%s\n"
                                  "x-amz-security-token:%s\n\n%s\n%s",
                                  p.encoded_key, CS_OSS_CONTENT_TYPE, p.host, payload_hash, amz_date,
                                  c->security_token, kS3SignedHeaders, payload_hash);
  char signature[65];
  // A canonical request that did not fit is never signed; rc becomes -1 and the buffer is still
  // freed.
  int rc = whole ? cs_sigv4_signature(c->access_key_secret, date_stamp, c->region, "s3", amz_date, canonical,
                                      signature)
                 : -1;
  Mx_free(canonical);
  if (rc != 0) return -1;

  char auth[512];
  // Date stamp, region and service must repeat the scope that cs_sigv4_signature signs.
  if (!format_whole(auth, sizeof auth,
                    "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,Signature=%s",
                    c->access_key_id, date_stamp, c->region, kS3SignedHeaders, signature))
    return -1;
  // Host is signed but not listed here. It has to match the URL, which oss_build_request_at builds
  // from the same p.host.
  return format_whole(headers, CS_OSS_HEADERS_SIZE,
                      "Content-Type: %s\r\nx-amz-content-sha256: %s\r\nx-amz-date: %s\r\n"
                      "x-amz-security-token: %s\r\nAuthorization: %s\r\n",
                      CS_OSS_CONTENT_TYPE, payload_hash, amz_date, c->security_token, auth)
             ? 0
             : -1;
}

// Appends "&name=<urlencoded value>" (or without "&" at the start) to the COS http string.
// false when memory runs out; a text that does not fit marks the builder cut.
bool cos_append_param(TextBuilder *tb, const char *name, const char *value, bool first) {
  // Every byte may grow to three characters.
  size_t need = strlen(value) * 3 + 1;
  // A value of 3 characters gets 10 bytes: nine if each is escaped, and the terminator.
  char *encoded = (char *)Mx_malloc(need);
  if (!encoded) return false;
  http_util_urlencode(value, encoded, (int)need);
  text_builder_appendf(tb, "%s%s=%s", first ? "" : "&", name, encoded);
  Mx_free(encoded);
  return true;
}

// Tencent COS q-sign (HMAC-SHA1). A streamed PUT carries no Content-Length, so content-length
// is signed only when the request has one: a listed header that is absent does not verify.
int build_cos(const RequestParts &p, char *headers) {
  const cs_credentials *c = p.creds;
  char md5_b64[32] = "";
  // One flag steers the signed parameters, the header list and the Content-MD5 header, so the
  // three stay in step.
  bool with_length = !p.unsigned_payload;
  if (with_length) {
    uint8_t md5[16];
    md5_md((const uint8_t *)p.body, (int)p.body_len, md5);
    if (lutil_b64_ntop(md5, sizeof md5, md5_b64, sizeof md5_b64) < 0) return -1;
  }
  char key_time[48];
  // The validity window as "start;end" in seconds. The same text derives the key, enters the
  // string to sign and is sent twice in the authorization, so it is formatted once.
  snprintf(key_time, sizeof key_time, "%lld;%lld", (long long)p.now,
           (long long)(p.now + CS_OSS_COS_KEY_VALIDITY_S));
  uint8_t mac[20];
  // The secret signs only the time window. The result, written as 40 hex characters, is the key
  // for the request itself.
  sha1_hmac((const uint8_t *)c->access_key_secret, (int)strlen(c->access_key_secret),
            (const uint8_t *)key_time, strlen(key_time), mac);
  char sign_key[41];
  http_util_bin2hex(mac, 20, sign_key, 0);

  char *http_string = (char *)Mx_malloc(kCosHttpStringSize);
  if (!http_string) return -1;
  TextBuilder tb;
  text_builder_init(&tb, http_string, kCosHttpStringSize);
  // The method is in lower case, the key is unescaped, and the empty line stands for no URL
  // parameters.
  text_builder_appendf(&tb, "put\n/%s\n\n", p.key);
  char length_text[24];
  snprintf(length_text, sizeof length_text, "%zu", p.body_len);
  bool ok = true;
  // Parameters follow in alphabetical order of their names, the same order as q-header-list below.
  if (with_length) {
    ok = cos_append_param(&tb, "content-length", length_text, true) &&
         cos_append_param(&tb, "content-md5", md5_b64, false);
  }
  // Without the two length parameters content-type comes first and must not start with "&".
  ok = ok && cos_append_param(&tb, "content-type", CS_OSS_CONTENT_TYPE, !with_length) &&
       cos_append_param(&tb, "date", p.date_rfc1123, false) && cos_append_param(&tb, "host", p.host, false) &&
       cos_append_param(&tb, "x-cos-security-token", c->security_token, false);
  text_builder_append(&tb, "\n");
  // Two kinds of failure meet here: ok is false when memory ran out, and the builder is marked cut
  // when the text was too long.
  if (!ok || text_builder_cut(&tb)) {
    Mx_free(http_string);
    return -1;
  }
  uint8_t sha[20];
  sha1_md((const uint8_t *)http_string, (int)tb.len, sha);
  Mx_free(http_string);
  char http_sha[41];
  http_util_bin2hex(sha, 20, http_sha, 0);

  char string_to_sign[128];
  snprintf(string_to_sign, sizeof string_to_sign, "sha1\n%s\n%s\n", key_time, http_sha);
  // The key is the hex text itself, 40 characters, not the 20 bytes it stands for.
  sha1_hmac((const uint8_t *)sign_key, 40, (const uint8_t *)string_to_sign, strlen(string_to_sign), mac);
  char signature[41];
  http_util_bin2hex(mac, 20, signature, 0);

  char auth[512];
  // q-header-list must name exactly the parameters hashed above: six with a length, four for a
  // streamed body.
  if (!format_whole(auth, sizeof auth,
                    "q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s&q-header-list=%s"
                    "content-type;date;host;x-cos-security-token&q-url-param-list=&q-signature=%s",
                    c->access_key_id, key_time, key_time, with_length ? "content-length;content-md5;" : "",
                    signature))
    return -1;
  TextBuilder out;
  text_builder_init(&out, headers, CS_OSS_HEADERS_SIZE);
  text_builder_appendf(&out, "Date: %s\r\nContent-Type: %s\r\n", p.date_rfc1123, CS_OSS_CONTENT_TYPE);
  if (with_length) text_builder_appendf(&out, "Content-MD5: %s\r\n", md5_b64);
  text_builder_appendf(&out, "x-cos-security-token: %s\r\nAuthorization: %s\r\n", c->security_token, auth);
  return text_builder_cut(&out) ? -1 : 0;
}

// Version-2 style header signature: OOS (prefix "AWS") and Aliyun OSS (prefix "OSS").
int build_v2(const RequestParts &p, bool oos, char *headers) {
  const cs_credentials *c = p.creds;
  char auth[kAuthorizationSize];
  // OOS verifies the resource exactly as it was sent; Aliyun signs the decoded key.
  int rc = oss_build_auth_ex(c, oos ? CS_OSS_CONTENT_TYPE : "", p.date_rfc1123,
                             oos ? "x-amz-security-token" : "x-oss-security-token", oos ? "AWS" : "OSS",
                             oos ? p.encoded_key : p.key, auth);
  // A failure here includes a string to sign or an authorization that did not fit.
  if (rc != 0) return -1;
  bool whole;
  // Each header block mirrors what was signed: OOS signs the content type and sends it, while
  // Aliyun signs an empty one and leaves the header out.
  if (oos)
    whole = format_whole(headers, CS_OSS_HEADERS_SIZE,
                         "Date: %s\r\nContent-Type: %s\r\nx-amz-security-token: %s\r\nAuthorization: %s\r\n",
                         p.date_rfc1123, CS_OSS_CONTENT_TYPE, c->security_token, auth);
  else
    whole = format_whole(headers, CS_OSS_HEADERS_SIZE, "Date: %s\r\nx-oss-security-token: %s\r\nAuthorization: %s\r\n",
                         p.date_rfc1123, c->security_token, auth);
  return whole ? 0 : -1;
}

// OCI pre-authorised URL: the endpoint is the URL prefix, the request itself is unsigned.
int build_oci(const RequestParts &p, char *headers, char *url) {
  const char *endpoint = p.creds->endpoint;
  // The endpoint carries the authorisation in its path, so without one there is nothing to send
  // to.
  if (!endpoint[0]) return -1;
  const char *rest = skip_scheme(endpoint);
  size_t rest_len = strlen(rest);
  while (rest_len > 0 && rest[rest_len - 1] == '/') rest_len--;
  if (rest_len == 0) return -1;
  // Trailing slashes were trimmed, so exactly one separates prefix and key: "h/p/x/" and key "a"
  // give "h/p/x/a" after the scheme. This builder fills the URL itself; the bucket is not added.
  if (!format_whole(url, CS_OSS_URL_SIZE, "%s%.*s/%s", p.scheme, (int)rest_len, rest, p.encoded_key)) return -1;
  return format_whole(headers, CS_OSS_HEADERS_SIZE, "Date: %s\r\nContent-Type: %s\r\n", p.date_rfc1123,
                      CS_OSS_CONTENT_TYPE)
             ? 0
             : -1;
}

}  // namespace

int cs_provider_from_text(const char *text) {
  if (!text) return -1;
  for (const ProviderName &p : kProviders)
    if (strcmp(text, p.text) == 0) return p.code;
  return -1;
}

int cs_provider_from_str(const cs_credentials *creds) { return creds ? cs_provider_from_text(creds->provider) : -1; }

int cs_sigv4_signature(const char *secret, const char *date_stamp, const char *region, const char *service,
                       const char *amz_date, const char *canonical_request, char out[65]) {
  if (!secret || !date_stamp || !region || !service || !amz_date || !canonical_request || !out) return -1;
  // Signing key: HMAC chain over date stamp, region, service and terminator.
  size_t secret_len = strlen(secret);
  // Four bytes for "AWS4", the secret and its terminator.
  char *secret_key = (char *)Mx_malloc(secret_len + 5);
  if (!secret_key) return -1;
  memcpy(secret_key, "AWS4", 4);
  memcpy(secret_key + 4, secret, secret_len + 1);
  uint8_t k_date[32], k_region[32], k_service[32], k_signing[32];
  // Each step's output is the key of the next, so the final key is valid for one date, region and
  // service only. The copy of the secret is needed for the first step alone.
  hmac_sha256((const uint8_t *)secret_key, secret_len + 4, date_stamp, k_date);
  Mx_free(secret_key);
  hmac_sha256(k_date, 32, region, k_region);
  hmac_sha256(k_region, 32, service, k_service);
  hmac_sha256(k_service, 32, "aws4_request", k_signing);

  char canonical_hash[65];
  cs_sha256_hex(canonical_request, strlen(canonical_request), canonical_hash);
  char string_to_sign[512];
  // The scope in the third line must equal the one build_s3 writes after the access key id.
  if (!format_whole(string_to_sign, sizeof string_to_sign, "AWS4-HMAC-SHA256\n%s\n%s/%s/%s/aws4_request\n%s",
                    amz_date, date_stamp, region, service, canonical_hash))
    return -1;
  uint8_t mac[32];
  hmac_sha256(k_signing, 32, string_to_sign, mac);
  // 32 bytes become 64 hex characters and a terminator, which fills out exactly.
  http_util_bin2hex(mac, 32, out, 0);
  return 0;
}

int oss_encode_key(const char *key, char *dst, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  if (!dst || size == 0) return -1;
  size_t used = 0;
  // Read as unsigned so that bytes from 0x80 up give valid indexes into digits: 0xE4 becomes
  // "%E4". A null key encodes to an empty text.
  for (const unsigned char *s = (const unsigned char *)(key ? key : ""); *s; s++) {
    size_t need = is_unreserved_key_byte(*s) ? 1 : 3;
    // Equality fails as well, which reserves the terminator's byte: a space, written "%20", needs
    // a size of 4. On failure dst holds the whole characters that fitted, terminated.
    if (used + need >= size) {
      dst[used] = '\0';
      return -1;
    }
    if (need == 1) {
      dst[used++] = (char)*s;
    } else {
      dst[used++] = '%';
      dst[used++] = digits[*s >> 4];
      dst[used++] = digits[*s & 15];
    }
  }
  dst[used] = '\0';
  return 0;
}

int oss_build_auth_ex(const cs_credentials *creds, const char *content_type, const char *date,
                      const char *token_header, const char *prefix, const char *key, char out[256]) {
  if (!creds || !date || !token_header || !prefix || !key || !out) return -1;
  char *to_sign = (char *)Mx_malloc(kV2StringToSignSize);
  if (!to_sign) return -1;
  TextBuilder tb;
  text_builder_init(&tb, to_sign, kV2StringToSignSize);
  // The empty second line is the Content-MD5, which these requests do not send. Then come content
  // type, date, the token header and the resource "/bucket/key"; an absent content type still
  // keeps its line.
  text_builder_appendf(&tb, "%s\n\n%s\n%s\n%s:%s\n/%s/%s", "PUT", content_type ? content_type : "", date,
                       token_header, creds->security_token, creds->bucket, key);
  if (text_builder_cut(&tb)) {
    Mx_free(to_sign);
    return -1;
  }
  uint8_t mac[20];
  // Signs tb.len bytes, valid only because a cut text was rejected just above.
  sha1_hmac((const uint8_t *)creds->access_key_secret, (int)strlen(creds->access_key_secret),
            (const uint8_t *)to_sign, tb.len, mac);
  Mx_free(to_sign);
  char signature[32];
  // The 20 bytes of the MAC take 28 base64 characters and a terminator, so 32 are enough.
  if (lutil_b64_ntop(mac, sizeof mac, signature, sizeof signature) < 0) return -1;
  return format_whole(out, kAuthorizationSize, "%s %s:%s", prefix, creds->access_key_id, signature) ? 0 : -1;
}

// Taking the time as an argument makes the result repeatable for fixed input. On success the
// caller owns both texts and releases them with Mx_free; on failure both are NULL once the
// arguments have passed the first check.
int oss_build_request_at(const cs_credentials *creds, const char *key, const void *body,
                         size_t body_len, int unsigned_payload, int64_t now, char **headers,
                         char **url) {
  if (!creds || !key || !headers || !url) return -1;
  *headers = NULL;
  *url = NULL;
  RequestParts p;
  p.creds = creds;
  p.key = key;
  p.scheme = creds->oss_use_http ? "http://" : "https://";
  p.now = now;
  p.body = body;
  // A null body counts as length 0, whatever the caller passed.
  p.body_len = body ? body_len : 0;
  p.unsigned_payload = unsigned_payload;
  if (oss_encode_key(key, p.encoded_key, sizeof p.encoded_key) != 0) return -1;
  if (!format_whole(p.host, sizeof p.host, "%s.%s", creds->bucket, skip_scheme(creds->endpoint))) return -1;
  http_util_time2inetp_r(now, p.date_rfc1123);

  char *h = (char *)Mx_malloc(CS_OSS_HEADERS_SIZE);
  char *u = (char *)Mx_malloc(CS_OSS_URL_SIZE);
  // If either allocation failed, the builders are skipped and the common failure path below
  // releases the other.
  int rc = (h && u) ? 0 : -1;
  int provider = cs_provider_from_str(creds);
  if (rc == 0) {
    // The default branch takes Aliyun and also an unknown provider's -1; the upload and
    // stream-open code in cs_oss.cpp turns unknown names away before it builds a request.
    switch (provider) {
      case CS_PROVIDER_S3: rc = build_s3(p, h); break;
      case CS_PROVIDER_COS: rc = build_cos(p, h); break;
      case CS_PROVIDER_OOS: rc = build_v2(p, true, h); break;
      case CS_PROVIDER_OCI: rc = build_oci(p, h, u); break;
      default: rc = build_v2(p, false, h); break;
    }
  }
  // OCI is left out because build_oci has already written its URL; the others use the virtual host
  // that was signed.
  if (rc == 0 && provider != CS_PROVIDER_OCI &&
      !format_whole(u, CS_OSS_URL_SIZE, "%s%s/%s", p.scheme, p.host, p.encoded_key))
    rc = -1;
  if (rc != 0) {
    Mx_free(h);
    Mx_free(u);
    return -1;
  }
  *headers = h;
  *url = u;
  return 0;
}

int oss_build_request(const cs_credentials *creds, const char *key, const void *body, size_t body_len,
                      int unsigned_payload, char **headers, char **url) {
  // Signs with the current wall clock in seconds, so a wrong system clock shows up in every signed
  // date.
  return oss_build_request_at(creds, key, body, body_len, unsigned_payload, (int64_t)time(NULL), headers,
                              url);
}
