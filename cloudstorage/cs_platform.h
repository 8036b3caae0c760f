// Client of the cloud-storage platform API: signed JSON POSTs to four paths, the response
// envelope, platform error kinds, and the records the service works with. Every call opens a
// fresh connection with a 10000 ms budget and closes it; all calls are synchronous.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "cloudstorage/cs_oss.h"

// Identity and addresses of one service. Fixed-capacity texts, always terminated.
struct cs_platform_ctx {
  char device_id[128];
  char device_secret[128];
  char token[1024];
  char platform[32];
  char sdk_version[32];
  char client_id[128];
  char base_url[272];
  char stats_base_url[272];
};

// Failure details of one request; cleared at the start of every request.
struct cs_platform_error {
  uint32_t kind;    // CS_PLAT_*; meaningful only when the call failed
  int32_t status;   // HTTP status, or the HTTP client error for CS_PLAT_NETWORK
  char code[64];
  char message[256];
  char request_id[64];
};

enum {
  CS_PLAT_NETWORK = 1,
  CS_PLAT_TOKEN = 2,
  CS_PLAT_SIGNATURE = 3,
  CS_PLAT_REPLAY = 4,
  CS_PLAT_ACCESS_DENIED = 5,
  CS_PLAT_INVALID_PARAMETER = 6,
  CS_PLAT_CONFLICT = 7,
  CS_PLAT_RATE_LIMITED = 8,
  CS_PLAT_NOT_FOUND = 9,
  CS_PLAT_SERVER = 10,
  CS_PLAT_OTHER = 11,
};

// Host names (optional port, no scheme) where the service talks to.
struct cs_dispatch_result {
  char endpoint[256];
  char upload_statistics_endpoint[256];  // may be empty
};

struct cs_upload_monitoring {
  int enabled;              // 0 or 1
  int report_interval_sec;  // 1 ... 2147483647
};

#define CS_PATH_DISPATCH "/sdk/v1/dispatch"
#define CS_PATH_CREDENTIALS "/sdk/v1/generate-upload-credentials"
#define CS_PATH_REPORT_INDEXES "/sdk/v1/report-recording-indexes"
#define CS_PATH_REPORT_STATS "/sdk/v1/report-upload-statistics"

// Signs and POSTs body (NULL: empty) to base_url + path; with_nonce adds "X-Vo-Nonce".
// *response receives a copy of the response body (caller frees with Mx_free) or NULL.
// 0 on status 200; the status for any other; the negative HTTP client error when the exchange
// failed; -1 when signing or allocation failed.
int cs_platform_post(const cs_platform_ctx *ctx, const char *base_url, const char *path, int with_nonce,
                     const char *body, size_t body_len, char **response, cs_platform_error *err);

// Asks where the service talks to ("/sdk/v1/dispatch", no nonce). Clears *out, then fills it
// from the reply: 0, a post failure (see cs_platform_post), or -1 for a reply without endpoint.
int cs_platform_dispatch(cs_platform_ctx *ctx, cs_dispatch_result *out, cs_platform_error *err);
// Fetches upload credentials (with a nonce). Clears *out, then fills it: 0, a post failure, or
// -1 (kind 11, *out cleared again) when the reply is not a complete, valid credentials record,
// including an object prefix that leaves no room for the whole object key.
int cs_platform_fetch_credentials(cs_platform_ctx *ctx, cs_credentials *out, cs_platform_error *err);
// Posts a recording-index report (body: JSON text, copied by the send) with a nonce. 0 and
// *accepted_count (when given) set from the reply; a post failure; -1 for a reply that is not JSON.
int cs_platform_report_indexes(cs_platform_ctx *ctx, const char *body, uint32_t *accepted_count,
                               cs_platform_error *err);
// Posts an upload-statistics report to stats_base_url, which must be non-empty (else -1, no
// traffic). 0 and *out (when given) set from the reply's monitoring settings; a post failure;
// -1 for a reply without valid settings (*out unchanged).
int cs_platform_report_upload_statistics(cs_platform_ctx *ctx, const char *body, cs_upload_monitoring *out,
                                         cs_platform_error *err);

// Fills *out from a dispatch reply: 0, or -1 (*out cleared) without a usable "data"."endpoint".
int cs_platform_parse_dispatch_response(const char *text, cs_dispatch_result *out);
// Reads "data"."upload_monitoring" of a reply whose code is "OK": 0 and *out filled, or -1 with
// *out unchanged.
int cs_platform_parse_upload_monitoring(const char *text, cs_upload_monitoring *out);
// Fills *out from a credentials reply; 0 when the record is complete and valid, else -1.
int cs_platform_parse_credentials(const char *text, cs_credentials *out);
// Decodes a base64 encryption key: 0 and 16 bytes in out, or -1 (out untouched) for anything
// that is not exactly 16 bytes.
int cs_platform_decode_enc_key(const char *b64, uint8_t out[16]);
// 32 lowercase hex digits and a NUL.
void cs_platform_gen_nonce(char out[33]);
// Platform error kind (CS_PLAT_*) of a status and the envelope's code (NULL or "": none).
uint32_t cs_platform_classify_error(int status, const char *code);
// 1 for the kinds worth retrying later (network, replay, rate limit, server), else 0.
int cs_platform_err_retryable(uint32_t kind);
// The statistics base URL that belongs to an API base URL (constant text).
const char *cs_platform_statistics_base_url(const char *api_base_url);
// The masked form of an access key id used in log lines: "abcd...wxyz", "***" or "(empty)".
void cs_platform_mask_key_id(const char *key_id, char *out, size_t size);
