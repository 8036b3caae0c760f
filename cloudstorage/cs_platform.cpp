// Client of the cloud-storage platform API.
#include "cloudstorage/cs_platform.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "build_config.h"
#include "cloudstorage/cs_http_call.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_sign.h"
#include "platform/alloc.h"
#include "platform/logfile.h"
#include "platform/my_base64.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

namespace {

const char kTag[] = "luRTC";
const int kPlatformTimeoutMs = 10000;
// Capacities of the request's texts, terminator included.
constexpr size_t kUrlSize = 512;
// The block carries the authorization value, which alone can take more than 1000 characters for a
// long token. build_header_block fails when the texts together exceed this size.
constexpr size_t kHeaderBlockSize = 2048;
// A token in cs_platform_ctx has up to 1023 characters, which leaves 76 for whatever
// cs_bearer_header puts around it, the terminator already counted. A value that does not fit makes
// build_header_block fail.
constexpr size_t kAuthorizationSize = 1100;
constexpr size_t kSignHeaderSize = 256;

// Set once the C library's generator has been seeded by the nonce fallback, for the life of the
// process.
int g_seeded = 0;

void clear_error(cs_platform_error *err) {
  if (err) memset(err, 0, sizeof *err);
}

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The envelope's texts, when the body is a JSON object that has them.
void fill_envelope(cs_platform_error *err, const char *body) {
  // A body that is not JSON leaves the texts as the caller cleared them. The code then stays
  // empty, and cs_platform_classify_error falls back to the HTTP status.
  if (!err || !body) return;
  cJSON *root = cJSON_Parse(body);
  if (!root) return;
  const struct {
    const char *name;
    char *dst;
    size_t size;
  } fields[] = {{"code", err->code, sizeof err->code},
                {"message", err->message, sizeof err->message},
                {"request_id", err->request_id, sizeof err->request_id}};
  for (const auto &f : fields) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, f.name);
    if (cJSON_IsString(item)) copy_text(f.dst, f.size, item->valuestring);  // the fields keep 63, 255, 63 characters
  }
  cJSON_Delete(root);
}

// The result points into root's tree, so it is valid only until cJSON_Delete(root). A "data"
// member of another type counts as absent.
const cJSON *data_object(const cJSON *root) {
  const cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
  return cJSON_IsObject(data) ? data : nullptr;
}

// Copies a string member into dst when it is a non-empty string shorter than size.
bool take_string(const cJSON *obj, const char *name, char *dst, size_t size) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // Too long a value is refused whole, because a cut endpoint or secret would be a different
  // value. With a 256-byte dst, 255 characters pass and 256 do not. On false dst is untouched, so
  // callers clear it first.
  if (!cJSON_IsString(item) || !item->valuestring[0] || strlen(item->valuestring) >= size) return false;
  memcpy(dst, item->valuestring, strlen(item->valuestring) + 1);
  return true;
}

// Accepts digits only, and leaves *out alone on failure. The digit check comes first because
// strtoull by itself would skip leading spaces and accept a sign, turning "-1" into a huge number.
bool parse_u64_decimal(const char *text, uint64_t *out) {
  if (!text || !*text) return false;
  for (const char *p = text; *p; p++)
    if (*p < '0' || *p > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // refuse a good value. 18446744073709551615 passes, one more is refused.
  errno = 0;
  unsigned long long v = strtoull(text, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// An integer-valued JSON number within [lo, hi].
bool integer_in_range(const cJSON *item, double lo, double hi, long long *out) {
  if (!cJSON_IsNumber(item)) return false;
  // The range test is written as a negated "inside" so that NaN, which fails every comparison, is
  // refused too. It also has to precede the cast, which is undefined for a double outside long
  // long. 7.0 passes, 7.5 does not.
  double v = item->valuedouble;
  if (!(v >= lo && v <= hi) || floor(v) != v) return false;
  *out = (long long)v;
  return true;
}

// Has to run before the rejected record is cleared, since it shows which fields arrived. Of the
// encryption key only the length is logged, and the access key fields are left out.
void log_invalid_credentials(const cs_credentials *c) {
  Logf(1, kTag,
       "%s invalid upload credentials: provider=%s oss_id=%s bucket=%s endpoint=%s expires=%llu "
       "retention=%d enc=%s enc_key_len=%u\n",
       "cs_platform_fetch_credentials", c->provider, c->oss_id, c->bucket, c->endpoint,
       (unsigned long long)c->expires_at_ms, c->retention_days, c->enc_algorithm[0] ? c->enc_algorithm : "(none)",
       (unsigned)c->enc_key_len);
}

// The secret, the security token and the encryption key appear only as lengths, and the key id and
// endpoint in masked form. Keep it so when adding fields, as this line goes to the log file.
void log_valid_credentials(const cs_credentials *c) {
  char ak[16];
  cs_platform_mask_key_id(c->access_key_id, ak, sizeof ak);
  char endpoint[sizeof c->endpoint + 8];
  cs_oss_mask_url(c->endpoint, endpoint, sizeof endpoint);
  Logf(4, kTag,
       "%s upload credentials: provider=%s oss_id=%s region=%s bucket=%s endpoint=%s object_prefix=%s "
       "expires_at_ms=%llu retention_days=%d enc=%s ak=%s sk_len=%u token_len=%u enc_key_len=%u\n",
       "cs_platform_fetch_credentials", c->provider, c->oss_id, c->region, c->bucket, endpoint,
       c->object_prefix, (unsigned long long)c->expires_at_ms, c->retention_days,
       c->enc_algorithm[0] ? c->enc_algorithm : "(none)", ak, (unsigned)strlen(c->access_key_secret),
       (unsigned)strlen(c->security_token), (unsigned)c->enc_key_len);
}

// Reads the text up to the first ":", "/", "?" or "#" after an optional http(s) scheme.
void url_host(const char *url, char *host, size_t size, bool *https) {
  const char *scheme_end = strstr(url, "://");
  const size_t scheme_len = scheme_end ? static_cast<size_t>(scheme_end - url) : 0;
  *https = scheme_len == 5 && strncasecmp(url, "https", 5) == 0;
  if (scheme_end && (*https || (scheme_len == 4 && strncasecmp(url, "http", 4) == 0))) url = scheme_end + 3;
  size_t n = strcspn(url, ":/?#");
  // A longer host is cut to size - 1 characters, so size must be at least 1.
  if (n >= size) n = size - 1;
  memcpy(host, url, n);
  host[n] = '\0';
}

}  // namespace

// Both ends are shown only from nine characters up, because with eight or fewer the first four and
// last four would spell out the whole id. The longest result is 11 characters plus the terminator.
void cs_platform_mask_key_id(const char *key_id, char *out, size_t size) {
  size_t len = key_id ? strlen(key_id) : 0;
  if (len == 0)
    snprintf(out, size, "(empty)");
  else if (len <= 8)
    snprintf(out, size, "***");
  else
    snprintf(out, size, "%.4s...%s", key_id, key_id + len - 4);
}

// A code in the envelope takes precedence over the status, so status 503 with an unknown code is
// CS_PLAT_OTHER, while 503 without a code is CS_PLAT_SERVER. It is also called for status 200,
// where the resulting kind has no meaning.
uint32_t cs_platform_classify_error(int status, const char *code) {
  if (!code || !code[0]) {
    if (status == 429) return CS_PLAT_RATE_LIMITED;
    return status < 500 ? CS_PLAT_OTHER : CS_PLAT_SERVER;
  }
  if (starts_with(code, "AuthFailure.Token")) return CS_PLAT_TOKEN;
  if (starts_with(code, "AuthFailure.Signature")) return CS_PLAT_SIGNATURE;
  // "Conflict.Replay" must be tested before the plain "Conflict" prefix further down, which would
  // match it as well and turn a retryable replay into a conflict that is not retried.
  if (starts_with(code, "AuthFailure.Replay") || starts_with(code, "Conflict.Replay") ||
      starts_with(code, "AuthFailure.RequestExpired"))
    return CS_PLAT_REPLAY;
  if (starts_with(code, "AccessDenied")) return CS_PLAT_ACCESS_DENIED;
  if (starts_with(code, "InvalidParameter")) return CS_PLAT_INVALID_PARAMETER;
  if (starts_with(code, "Conflict")) return CS_PLAT_CONFLICT;
  if (starts_with(code, "LimitExceeded")) return CS_PLAT_RATE_LIMITED;
  if (starts_with(code, "ResourceNotFound")) return CS_PLAT_NOT_FOUND;
  if (strcmp(code, "ServiceUnavailable") == 0 || strcmp(code, "InternalError") == 0) return CS_PLAT_SERVER;
  return CS_PLAT_OTHER;
}

// A replay refusal is worth another try because cs_platform_post makes a new date, and a new nonce
// where one is used, for each request. Kinds such as a bad signature or parameter would meet the
// same answer again.
int cs_platform_err_retryable(uint32_t kind) {
  return kind == CS_PLAT_NETWORK || kind == CS_PLAT_REPLAY || kind == CS_PLAT_RATE_LIMITED ||
         kind == CS_PLAT_SERVER;
}

// A nonce is what lets the platform refuse a replayed request, so it comes from the library's
// own seeded generator: the C library's one is shared with the application, which may seed it
// again and make nonces repeat. That one is only the fallback when the generator fails.
void cs_platform_gen_nonce(char out[33]) {
  static const char digits[] = "0123456789abcdef";
  uint8_t bytes[16];
  if (lu_random_bytes(bytes, sizeof bytes) != 0) {
    // Seeding only the first time matters: two calls within the same tick would otherwise restart
    // the same sequence and give equal nonces.
    if (!g_seeded) {
      srand(SA_GetTickCount());
      g_seeded = 1;
    }
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rand());
  }
  // Each byte becomes two digits, high half first: 0xA7 is written as "a7". Sixteen bytes thus
  // fill out[0] to out[31].
  for (size_t i = 0; i < sizeof bytes; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[32] = '\0';
}

int cs_platform_decode_enc_key(const char *b64, uint8_t out[16]) {
  if (!b64 || !out) return -1;
  uint8_t buf[17];
  // Comparing with exactly 16 refuses shorter and longer keys as well as a decoding error.
  // Decoding into buf, which has one byte to spare, is what keeps out untouched in those cases.
  if (lutil_b64_pton(b64, buf, sizeof buf) != 16) return -1;
  memcpy(out, buf, 16);
  return 0;
}

const char *cs_platform_statistics_base_url(const char *api_base_url) {
  // Only the host and the scheme of the API address decide. A port is dropped by url_host, so a
  // test host on another port still gets the test statistics URL. NULL or a URL without a scheme
  // ends at an http address.
  char host[272];
  bool https = false;
  url_host(api_base_url ? api_base_url : "", host, sizeof host, &https);
  bool test = strcasecmp(host, LU_CS_TEST_HOST) == 0 || strcasecmp(host, LU_CS_LEGACY_TEST_HOST) == 0;
  if (test) return https ? LU_CS_STATS_URL_TEST_HTTPS : LU_CS_STATS_URL_TEST_HTTP;
  return https ? LU_CS_STATS_URL_PROD_HTTPS : LU_CS_STATS_URL_PROD_HTTP;
}

namespace {

// The signed header block of one request into headers (kHeaderBlockSize bytes); false when a
// value does not fit, which would send a broken signature.
bool build_header_block(const cs_platform_ctx *ctx, const char *date, const char *nonce, const char *signature,
                        char *headers) {
  char authorization[kAuthorizationSize];
  char sign_header[kSignHeaderSize];
  // Either helper may find its buffer too small. Failing here stops cs_platform_post before
  // anything is sent.
  if (!cs_bearer_header(ctx->token, authorization, sizeof authorization) ||
      !cs_sign_header(ctx, signature, sign_header, sizeof sign_header))
    return false;
  TextBuilder tb;
  text_builder_init(&tb, headers, kHeaderBlockSize);
  text_builder_appendf(&tb,
                       "Content-Type:application/json;charset=UTF-8\r\nX-Vo-Platform: %s\r\nX-Vo-Sdk-Version: %s\r\n"
                       "X-Vo-Client-Id: %s\r\nX-Vo-Date: %s\r\nAuthorization: %s\r\nX-Vo-Signature: %s\r\n",
                       ctx->platform, ctx->sdk_version, ctx->client_id, date, authorization, sign_header);
  // An empty nonce means the request was made without one, and the header is left out altogether.
  // The same empty text went into the signature.
  if (nonce[0]) text_builder_appendf(&tb, "X-Vo-Nonce: %s\r\n", nonce);
  return !text_builder_cut(&tb);
}

}  // namespace

int cs_platform_post(const cs_platform_ctx *ctx, const char *base_url, const char *path, int with_nonce,
                     const char *body, size_t body_len, char **response, cs_platform_error *err) {
  clear_error(err);
  if (response) *response = nullptr;
  // The upper limit on body_len exists because the HTTP call takes the length as an int. err is
  // already cleared at this point, so an early -1 leaves its kind at 0.
  if (!ctx || !base_url || !path || body_len > 0x7fffffff) return -1;
  char url[kUrlSize];
  TextBuilder url_text;
  text_builder_init(&url_text, url, sizeof url);
  // With a base URL from cs_platform_ctx (up to 271 characters) and the longest of the four paths
  // (35 characters) this needs 307 bytes, well within the buffer.
  text_builder_appendf(&url_text, "%s%s", base_url, path);
  if (text_builder_cut(&url_text)) return -1;  // a cut URL would post somewhere else
  char logged_url[kUrlSize + 4];
  http_util_mask_url(url, logged_url, (int)sizeof logged_url);

  // Date and nonce are made once and go both into the signature and into the headers. The two must
  // carry the same texts, or the signature would not match the request.
  char date[17];
  cs_format_vo_date(nullptr, date);
  char nonce[33] = "";
  if (with_nonce) cs_platform_gen_nonce(nonce);
  // Keeps signature and send in agreement: a NULL body counts as empty in both, whatever length
  // was passed.
  if (!body) body_len = 0;

  char signature[65];
  if (cs_sign_v3("POST", path, "", ctx, date, nonce, ctx->token, body, body_len, ctx->device_secret,
                 signature) != 0)
    return -1;
  char *headers = (char *)Mx_malloc(kHeaderBlockSize);
  if (!headers) return -1;
  if (!build_header_block(ctx, date, nonce, signature, headers)) {
    Mx_free(headers);
    return -1;
  }
  Logf(4, kTag, "%s POST %s (nonce=%s)\n", "cs_platform_post", logged_url, with_nonce ? nonce : "(none)");

  HttpResponse resp;
  int rc = cs_http_call_once(HTTP_POST, url, headers, body ? body : "", (int)body_len, kPlatformTimeoutMs, &resp);
  Mx_free(headers);
  if (rc != 0) {
    // rc is the HTTP client's error here, not an HTTP status. No envelope exists, so the kind is
    // set directly instead of through cs_platform_classify_error.
    Logf(1, kTag, "%s POST %s network error: %d (%s)\n", "cs_platform_post", logged_url, rc, http_errstr(rc));
    if (err) {
      err->kind = CS_PLAT_NETWORK;
      err->status = rc;
    }
    HttpCleanResponse(&resp);
    return rc;
  }
  // The copy is needed because resp is released before returning. It is made for error statuses
  // too, so callers must free the text even when the result is not 0.
  if (response && resp.body) {
    *response = Mx_strndup(resp.body, (size_t)resp.body_len);
    if (!*response) {
      // Without the copy the caller would parse nothing and take the request for done.
      HttpCleanResponse(&resp);
      return -1;
    }
  }
  // Classification and the log line need the envelope even when the caller passed no err, hence
  // the local stand-by.
  cs_platform_error local;
  cs_platform_error *e = err ? err : &local;
  clear_error(e);
  e->status = resp.status;
  fill_envelope(e, resp.body);
  e->kind = cs_platform_classify_error(resp.status, e->code);
  if (resp.status >= 200 && resp.status <= 299)
    Logf(4, kTag, "%s POST %s -> status %d\n", "cs_platform_post", logged_url, resp.status);
  else
    Logf(1, kTag, "%s POST %s -> status %d: code=%s message=%s (request_id=%s)\n", "cs_platform_post", logged_url,
         resp.status, e->code, e->message, e->request_id);
  int status = resp.status;
  HttpCleanResponse(&resp);
  // Only 200 becomes 0. A 204 is logged like a success but returned as 204, which callers treat as
  // a failure.
  return status == 200 ? 0 : status;
}

int cs_platform_parse_dispatch_response(const char *text, cs_dispatch_result *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  cJSON *root = text ? cJSON_Parse(text) : nullptr;
  const cJSON *data = root ? data_object(root) : nullptr;
  int rc = -1;
  if (data && take_string(data, "endpoint", out->endpoint, sizeof out->endpoint)) {
    // The result is ignored because this member is optional. If it is missing or too long, the
    // field stays empty from the memset above.
    take_string(data, "upload_statistics_endpoint", out->upload_statistics_endpoint,
                sizeof out->upload_statistics_endpoint);
    rc = 0;
  } else {
    memset(out, 0, sizeof *out);
  }
  cJSON_Delete(root);
  return rc;
}

int cs_platform_dispatch(cs_platform_ctx *ctx, cs_dispatch_result *out, cs_platform_error *err) {
  if (!ctx || !out) return -1;
  memset(out, 0, sizeof *out);
  char *text = nullptr;
  int rc = cs_platform_post(ctx, ctx->base_url, CS_PATH_DISPATCH, 0, nullptr, 0, &text, err);
  if (rc == 0) rc = cs_platform_parse_dispatch_response(text, out);
  Mx_free(text);
  return rc;
}

// On failure *out keeps the fields that could be read, which cs_platform_fetch_credentials logs
// before clearing them. Other callers must not use a record that came with -1.
int cs_platform_parse_credentials(const char *text, cs_credentials *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  cJSON *root = text ? cJSON_Parse(text) : nullptr;
  const cJSON *data = root ? data_object(root) : nullptr;
  if (!data) {
    cJSON_Delete(root);
    return -1;
  }
  const struct {
    const char *name;
    char *dst;
    size_t size;
  } fields[] = {
      {"provider", out->provider, sizeof out->provider},
      {"oss_id", out->oss_id, sizeof out->oss_id},
      {"region", out->region, sizeof out->region},
      {"endpoint", out->endpoint, sizeof out->endpoint},
      {"bucket", out->bucket, sizeof out->bucket},
      {"object_prefix", out->object_prefix, sizeof out->object_prefix},
      {"access_key_id", out->access_key_id, sizeof out->access_key_id},
      {"access_key_secret", out->access_key_secret, sizeof out->access_key_secret},
      {"security_token", out->security_token, sizeof out->security_token},
  };
  bool complete = true;
  // take_string stands before "&& complete" so that it runs for each field even after one has
  // failed. Swapped, the first missing field would leave all later ones empty in the log.
  for (const auto &f : fields) complete = take_string(data, f.name, f.dst, f.size) && complete;

  const cJSON *expires = cJSON_GetObjectItemCaseSensitive(data, "expires_at_ms");
  // The time is expected as a decimal string, which avoids the rounding of large integers in a
  // JSON number's double. A number or malformed text leaves 0, which the final check refuses.
  if (cJSON_IsString(expires)) parse_u64_decimal(expires->valuestring, &out->expires_at_ms);
  long long retention = 0;
  // The whole int32 range is read although only positive values are valid, so that a refused value
  // such as -5 still shows in the log.
  if (integer_in_range(cJSON_GetObjectItemCaseSensitive(data, "recording_retention_days"), -2147483648.0,
                       2147483647.0, &retention))
    out->retention_days = (int32_t)retention;
  const cJSON *enc = cJSON_GetObjectItemCaseSensitive(data, "encryption");
  bool have_algorithm = false;
  if (cJSON_IsObject(enc)) {
    have_algorithm = take_string(enc, "algorithm", out->enc_algorithm, sizeof out->enc_algorithm);
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(enc, "key");
    if (cJSON_IsString(key) && cs_platform_decode_enc_key(key->valuestring, out->enc_key) == 0)
      out->enc_key_len = 16;
  }
  cJSON_Delete(root);
  // A prefix with no room for the whole object key would make keys collide: refused here, where
  // the platform can be told, rather than cut when a slice is named.
  bool valid = complete && cs_provider_from_str(out) >= 0 && have_algorithm && out->expires_at_ms != 0 &&
               out->retention_days > 0 && out->enc_key_len == 16 &&
               strlen(out->object_prefix) <= static_cast<size_t>(kCsObjectPrefixMax);
  return valid ? 0 : -1;
}

int cs_platform_fetch_credentials(cs_platform_ctx *ctx, cs_credentials *out, cs_platform_error *err) {
  if (!ctx || !out) return -1;
  memset(out, 0, sizeof *out);
  char *text = nullptr;
  int rc = cs_platform_post(ctx, ctx->base_url, CS_PATH_CREDENTIALS, 1, nullptr, 0, &text, err);
  if (rc != 0) {
    Mx_free(text);
    return rc;
  }
  cJSON *root = text ? cJSON_Parse(text) : nullptr;
  // A reply without a data object returns early with the platform's own code and message left in
  // err. The generic message further down is only for a record that is present but invalid.
  bool has_data = root && data_object(root);
  cJSON_Delete(root);
  if (!has_data) {
    Mx_free(text);
    return -1;
  }
  rc = cs_platform_parse_credentials(text, out);
  Mx_free(text);
  if (rc == 0) {
    log_valid_credentials(out);
    return 0;
  }
  log_invalid_credentials(out);
  if (err) {
    err->kind = CS_PLAT_OTHER;
    copy_text(err->message, sizeof err->message, "invalid credentials payload");
  }
  // Nothing of a rejected record is kept: it may hold a secret without its other halves.
  memset(out, 0, sizeof *out);
  return -1;
}

int cs_platform_report_indexes(cs_platform_ctx *ctx, const char *body, uint32_t *accepted_count,
                               cs_platform_error *err) {
  if (accepted_count) *accepted_count = 0;
  if (!ctx) return -1;
  char *text = nullptr;
  int rc = cs_platform_post(ctx, ctx->base_url, CS_PATH_REPORT_INDEXES, 1, body, body ? strlen(body) : 0,
                            &text, err);
  if (rc == 0) {
    cJSON *root = text ? cJSON_Parse(text) : nullptr;
    if (!root) {
      rc = -1;
    } else {
      const cJSON *data = data_object(root);
      long long count = 0;
      // A missing or unusable count does not fail the report: the platform answered 200, so the
      // result stays 0 and *accepted_count stays 0.
      if (data && accepted_count &&
          integer_in_range(cJSON_GetObjectItemCaseSensitive(data, "accepted_count"), 0, 4294967295.0, &count))
        *accepted_count = (uint32_t)count;
    }
    cJSON_Delete(root);
  }
  Mx_free(text);
  return rc;
}

int cs_platform_parse_upload_monitoring(const char *text, cs_upload_monitoring *out) {
  if (!text || !out) return -1;
  cJSON *root = cJSON_Parse(text);
  int rc = -1;
  const cJSON *code = root ? cJSON_GetObjectItemCaseSensitive(root, "code") : nullptr;
  const cJSON *data = root ? data_object(root) : nullptr;
  const cJSON *mon = data ? cJSON_GetObjectItemCaseSensitive(data, "upload_monitoring") : nullptr;
  // Both settings are checked before either is written, so the caller never sees a new flag next
  // to an old interval. An interval of 0 is refused even when enabled is false.
  if (cJSON_IsString(code) && strcmp(code->valuestring, "OK") == 0 && cJSON_IsObject(mon)) {
    const cJSON *enabled = cJSON_GetObjectItemCaseSensitive(mon, "enabled");
    long long interval = 0;
    if (cJSON_IsBool(enabled) &&
        integer_in_range(cJSON_GetObjectItemCaseSensitive(mon, "report_interval_sec"), 1, 2147483647.0,
                         &interval)) {
      out->enabled = cJSON_IsTrue(enabled) ? 1 : 0;
      out->report_interval_sec = (int)interval;
      rc = 0;
    }
  }
  cJSON_Delete(root);
  return rc;
}

int cs_platform_report_upload_statistics(cs_platform_ctx *ctx, const char *body, cs_upload_monitoring *out,
                                         cs_platform_error *err) {
  // Needed here because the early return below happens before cs_platform_post, which would
  // otherwise do the clearing.
  clear_error(err);
  if (!ctx || !ctx->stats_base_url[0]) return -1;
  char *text = nullptr;
  int rc = cs_platform_post(ctx, ctx->stats_base_url, CS_PATH_REPORT_STATS, 0, body, body ? strlen(body) : 0,
                            &text, err);
  if (rc == 0) {
    cs_upload_monitoring parsed;
    rc = cs_platform_parse_upload_monitoring(text, &parsed);
    if (rc == 0 && out) *out = parsed;
  }
  Mx_free(text);
  return rc;
}
