// Object-store uploads: one signed PUT of a whole buffer, or a chunked PUT whose body is produced
// while recording. The requests are built and signed by cs_oss_sign.h; this side sends them and
// reduces failures to the object-store error classes below. All calls are synchronous.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "cloudstorage/cs_oss_sign.h"
#include "http/httpclt.h"

enum {
  CS_OSS_NETWORK = 1,    // the HTTP exchange failed
  CS_OSS_AUTH = 2,       // credentials expired or rejected: fetch new ones
  CS_OSS_FORBIDDEN = 3,  // signature mismatch, access denied, unknown provider
  CS_OSS_THROTTLED = 4,
  CS_OSS_SERVER = 5,     // 5xx without a recognised error code
  CS_OSS_OTHER = 6,
};

// One streamed upload, owned by its caller; zero it before the first open.
struct cs_oss_stream {
  HttpConn conn;
  char *headers;  // owned: the signed extra headers
  char *url;      // owned
  char provider[32];
  int open;       // 1 while the request is in progress
};

// One PUT of body (length > 0). timeout_ms <= 0 chooses 8000 ms below 51200 bytes, else 16000.
// 0; the HTTP status of a refused upload; a negative HTTP client error; -1 for bad arguments,
// an unknown provider or a request that could not be built. *err_class gets 0 or a class.
int cs_oss_upload_object(const cs_credentials *creds, const char *key, const void *body,
                         size_t body_len, int *err_class, int timeout_ms);
// The store's own upload, the default body of cs_oss_upload_object (which a test or embedder
// may replace): same arguments and results.
int oss_upload_real(const cs_credentials *creds, const char *key, const void *body, size_t body_len,
                    int *err_class, int timeout_ms);

// Streamed PUT: open sends the signed head with chunked coding, send writes one chunk, finish
// writes the last chunk and reads the answer. Every failure closes the stream. Results: 0; -1
// for missing arguments, a closed stream, an unknown provider (class 3) or a request that could
// not be built (class 6); a negative HTTP client error (class 1); from finish also the status of
// a refused upload (its class from oss_classify_error). The stream owns its buffers until closed.
int cs_oss_stream_open(cs_oss_stream *s, const cs_credentials *creds, const char *key, int *err_class);
int cs_oss_stream_send(cs_oss_stream *s, const void *data, size_t len, int *err_class);
// As cs_oss_stream_send for the len bytes at frame + HTTP_CHUNK_HEADROOM, the chunk framed in
// place around them (frame holds HTTP_CHUNK_HEADROOM bytes of room before the data and
// HTTP_CHUNK_TAILROOM after) and sent as one write without a copy. An installed send
// replacement gets the data as from cs_oss_stream_send.
int cs_oss_stream_send_framed(cs_oss_stream *s, char *frame, size_t len, int *err_class);
int cs_oss_stream_finish(cs_oss_stream *s, int *err_class);
// Closes the connection and releases the buffers; safe on a closed or NULL stream.
void cs_oss_stream_abort(cs_oss_stream *s);

// Copies url for a log line (cut to size, always terminated): userinfo is shown as "***", and
// so is the path segment after "/p/", where a pre-authorised URL carries its credential.
void cs_oss_mask_url(const char *url, char *out, size_t size);

// Error class 2..6 of a refused request from its status and the store's XML error body. A code
// the rules do not recognise is classed by its status, as a body without a code is.
int oss_classify_error(int provider, int status, const char *body);

// Replaceable entry points (tests, embedders); set them before the upload worker starts.
typedef int (*cs_oss_upload_fn)(const cs_credentials *creds, const char *key, const void *body,
                                size_t body_len, int *err_class, int timeout_ms);
typedef int (*cs_oss_stream_open_fn)(cs_oss_stream *s, const cs_credentials *creds, const char *key,
                                     int *err_class);
typedef int (*cs_oss_stream_send_fn)(cs_oss_stream *s, const void *data, size_t len, int *err_class);
typedef int (*cs_oss_stream_finish_fn)(cs_oss_stream *s, int *err_class);
// Install replacements (NULL restores the store's own call); not for while uploads run.
void cs_oss_set_upload_fn(cs_oss_upload_fn fn);
void cs_oss_set_stream_fns(cs_oss_stream_open_fn open_fn, cs_oss_stream_send_fn send_fn,
                           cs_oss_stream_finish_fn finish_fn);
