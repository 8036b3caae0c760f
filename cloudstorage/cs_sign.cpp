#include "cloudstorage/cs_sign.h"

#include <mbedtls/md.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cloudstorage/cs_platform.h"
#include "http/httpclt.h"
#include "platform/alloc.h"
#include "platform/crypto_wrapper.h"
#include "platform/text_builder.h"
#include "platform/vesk_compat.h"

char *cs_sha256_hex(const void *data, size_t len, char buf[65]) {
  // The digest layer takes a size_t, so bodies of any length hash whole (the int-sized helper
  // would refuse those past INT_MAX and leave the digest unset).
  uint8_t digest[32] = {0};
  static const uint8_t empty = 0;
  mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), data ? (const uint8_t *)data : &empty, data ? len : 0,
             digest);
  return http_util_bin2hex(digest, sizeof digest, buf, 0);
}

int cs_sign_v3(const char *method, const char *path, const char *query, const cs_platform_ctx *ctx,
               const char *date, const char *nonce, const char *token, const void *body,
               size_t body_len, const char *key, char out[65]) {
  if (!method || !path || !query || !ctx || !date || !nonce || !key || !out) return -1;
  if (!token) token = "";
  if (!body) body_len = 0;

  char token_hash[65], body_hash[65];
  cs_sha256_hex(token, strlen(token), token_hash);
  cs_sha256_hex(body, body_len, body_hash);

  char *canonical = (char *)Mx_malloc(CS_SIGN_CANONICAL_MAX + 1);
  if (!canonical) return -1;
  TextBuilder tb;
  text_builder_init(&tb, canonical, CS_SIGN_CANONICAL_MAX + 1);
  text_builder_appendf(&tb, "%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s", method, path, query, ctx->device_id, date, nonce,
                       token_hash, body_hash);
  if (text_builder_cut(&tb)) {
    Mx_free(canonical);
    return -2;
  }
  uint8_t mac[32];
  int rc = sha256_hmac((const uint8_t *)key, (int)strlen(key), (const uint8_t *)canonical, (int)tb.len, mac);
  Mx_free(canonical);
  if (rc != 0) return -1;
  http_util_bin2hex(mac, sizeof mac, out, 0);
  return 0;
}

// A header value is a credential: a cut one would only be refused by the server, so a value
// that does not fit is an error here.
char *cs_sign_header(const cs_platform_ctx *ctx, const char *signature, char *buf, size_t size) {
  if (!ctx || !signature || !buf || size == 0) return NULL;
  TextBuilder tb;
  text_builder_init(&tb, buf, size);
  text_builder_appendf(&tb, "ZORudO3 %s.%s", ctx->device_id, signature);
  return text_builder_cut(&tb) ? NULL : buf;
}

char *cs_bearer_header(const char *token, char *buf, size_t size) {
  if (!token || !buf || size == 0) return NULL;
  TextBuilder tb;
  text_builder_init(&tb, buf, size);
  text_builder_appendf(&tb, "Bearer %s", token);
  return text_builder_cut(&tb) ? NULL : buf;
}

char *cs_format_vo_date(const int64_t *seconds, char *buf) {
  int64_t t = seconds ? *seconds : (int64_t)time(NULL);
  struct tm tm;
  if (!lurtc_vesk_gmtime_r(&t, &tm)) {
    buf[0] = '\0';
    return buf;
  }
  // Formatted in room for any field width, then cut to the 16 characters of the form.
  char text[80];
  snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  snprintf(buf, 17, "%.16s", text);
  return buf;
}
