// Object-store request signing: the upload credentials record, the provider table and the
// signed header block and URL of a PUT for every provider family (S3 Signature Version 4,
// Aliyun OSS, Tencent COS q-sign, the version-2 header signature of OOS, OCI pre-authorised
// URLs). Pure functions apart from reading the clock and scratch allocations: no I/O, so the
// upload side (cs_oss.h) calls down into this file and never the reverse.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Upload credentials for one object store, filled from the platform's reply.
struct cs_credentials {
  char provider[32];
  char oss_id[128];
  char region[64];
  char endpoint[256];
  char bucket[128];
  char object_prefix[256];
  char access_key_id[128];
  char access_key_secret[128];
  char security_token[2048];
  uint64_t expires_at_ms;
  int32_t retention_days;
  char enc_algorithm[32];
  uint8_t enc_key[16];
  uint8_t enc_key_len;
  int32_t oss_use_http;  // set by the service: plain http to the store instead of https
};

enum {
  CS_PROVIDER_ALIYUN = 0,
  CS_PROVIDER_S3 = 1,
  CS_PROVIDER_COS = 2,
  CS_PROVIDER_OOS = 3,
  CS_PROVIDER_OCI = 4,
};

#define CS_OSS_CONTENT_TYPE "application/octet-stream"
#define CS_OSS_HEADERS_SIZE 6144
#define CS_OSS_URL_SIZE 1024
#define CS_OSS_COS_KEY_VALIDITY_S 10800

// Provider code of creds->provider (exact, case-sensitive), or -1 (also for NULL).
int cs_provider_from_str(const cs_credentials *creds);
// Provider code of a provider text (exact, case-sensitive), or -1 (also for NULL).
int cs_provider_from_text(const char *text);

// Builds the signed header block and the URL of a PUT of key. unsigned_payload selects the
// streaming form (S3 "UNSIGNED-PAYLOAD", COS without length and MD5). Both outputs are owned by
// the caller (Mx_free). 0, or -1 (nothing handed out) when a part does not fit or memory runs out.
int oss_build_request(const cs_credentials *creds, const char *key, const void *body, size_t body_len,
                      int unsigned_payload, char **headers, char **url);
// The same at a given time (seconds since 1970), so that signatures can be reproduced.
int oss_build_request_at(const cs_credentials *creds, const char *key, const void *body,
                         size_t body_len, int unsigned_payload, int64_t now, char **headers,
                         char **url);
// Version-2 style authorization "<prefix> <access key id>:<base64 HMAC-SHA1>" over
// "PUT\n\n<content type>\n<date>\n<token header>:<token>\n/<bucket>/<key>". 0 or -1.
int oss_build_auth_ex(const cs_credentials *creds, const char *content_type, const char *date,
                      const char *token_header, const char *prefix, const char *key, char out[256]);
// Signature Version 4 from a complete canonical request: the signing key chain over date stamp,
// region, service and "aws4_request", and hex HMAC-SHA256 of the string to sign. 0 or -1.
int cs_sigv4_signature(const char *secret, const char *date_stamp, const char *region, const char *service,
                       const char *amz_date, const char *canonical_request, char out[65]);
// Percent-encodes an object key as it goes on the request line: every byte but A-Z a-z 0-9
// "-._~/" becomes upper-case %XX. Cut at a whole item; dst always terminated. 0, or -1 when cut.
int oss_encode_key(const char *key, char *dst, size_t size);
