// Object-store uploads: one signed PUT of a whole buffer, or a chunked PUT whose body is produced
// while recording. Each provider family signs its own way (S3 Signature Version 4, Aliyun OSS,
// Tencent COS q-sign, the version-2 header signature of OOS, OCI pre-authorised URLs). Failures
// are reduced to the object-store error classes below. All calls are synchronous.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "http/httpclt.h"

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

enum {
  CS_OSS_NETWORK = 1,    // the HTTP exchange failed
  CS_OSS_AUTH = 2,       // credentials expired or rejected: fetch new ones
  CS_OSS_FORBIDDEN = 3,  // signature mismatch, access denied, unknown provider
  CS_OSS_THROTTLED = 4,
  CS_OSS_SERVER = 5,     // 5xx without an error code
  CS_OSS_OTHER = 6,
};

#define CS_OSS_CONTENT_TYPE "application/octet-stream"
#define CS_OSS_HEADERS_SIZE 6144
#define CS_OSS_URL_SIZE 1024
#define CS_OSS_COS_KEY_VALIDITY_S 10800

// One streamed upload, owned by its caller; zero it before the first open.
struct cs_oss_stream {
  HttpConn conn;
  char *headers;  // owned: the signed extra headers
  char *url;      // owned
  char provider[32];
  int open;       // 1 while the request is in progress
};

// Provider code of creds->provider (exact, case-sensitive), or -1 (also for NULL).
int cs_provider_from_str(const cs_credentials *creds);

// Builds the signed header block and the URL of a PUT of key. unsigned_payload selects the
// streaming form (S3 "UNSIGNED-PAYLOAD", COS without length and MD5). Both outputs are owned by
// the caller (Mx_free). 0 or -1.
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

// One PUT of body (length > 0). timeout_ms <= 0 chooses 8000 ms below 51200 bytes, else 16000.
// 0; the HTTP status of a refused upload; a negative HTTP client error; -1 for bad arguments,
// an unknown provider or a request that could not be built. *err_class gets 0 or a class.
int cs_oss_upload_object(const cs_credentials *creds, const char *key, const void *body,
                         size_t body_len, int *err_class, int timeout_ms);
int oss_upload_real(const cs_credentials *creds, const char *key, const void *body, size_t body_len,
                    int *err_class, int timeout_ms);

// Streamed PUT: open sends the signed head with chunked coding, send writes one chunk, finish
// writes the last chunk and reads the answer. Every failure closes the stream.
int cs_oss_stream_open(cs_oss_stream *s, const cs_credentials *creds, const char *key, int *err_class);
int cs_oss_stream_send(cs_oss_stream *s, const void *data, size_t len, int *err_class);
int cs_oss_stream_finish(cs_oss_stream *s, int *err_class);
// Closes the connection and releases the buffers; safe on a closed or NULL stream.
void cs_oss_stream_abort(cs_oss_stream *s);

// Copies url for a log line: a pre-authorised URL carries its credential as the path segment
// after "/p/", which is shown as "***"; other URLs are copied as they are.
void cs_oss_mask_url(const char *url, char *out, size_t size);

// Error class 2..6 of a refused request from its status and the store's XML error body.
int oss_classify_error(int provider, int status, const char *body);

// Replaceable entry points (tests, embedders); set them before the upload worker starts.
typedef int (*cs_oss_upload_fn)(const cs_credentials *creds, const char *key, const void *body,
                                size_t body_len, int *err_class, int timeout_ms);
typedef int (*cs_oss_stream_open_fn)(cs_oss_stream *s, const cs_credentials *creds, const char *key,
                                     int *err_class);
typedef int (*cs_oss_stream_send_fn)(cs_oss_stream *s, const void *data, size_t len, int *err_class);
typedef int (*cs_oss_stream_finish_fn)(cs_oss_stream *s, int *err_class);
void cs_oss_set_upload_fn(cs_oss_upload_fn fn);
void cs_oss_set_stream_fns(cs_oss_stream_open_fn open_fn, cs_oss_stream_send_fn send_fn,
                           cs_oss_stream_finish_fn finish_fn);
