// Object-store uploads: whole and streamed PUTs, error classification. Requests are built by
// cs_oss_sign.cpp; nothing there calls back up here.
#include "cloudstorage/cs_oss.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "cloudstorage/cs_http_call.h"
#include "platform/alloc.h"
#include "platform/deadline.h"
#include "platform/logfile.h"
#include "platform/text_builder.h"

namespace {
// A URL as it may appear in a log line.
struct LoggedUrl {
  char text[1024];
  // The text lives inside the object, so a temporary built in a Logf argument stays valid until
  // that call has finished.
  explicit LoggedUrl(const char *url) { cs_oss_mask_url(url, text, sizeof text); }
};

const char kTag[] = "luRTC";
// Time limit of one step, not of the whole upload: the open, each chunk and the wait for the
// answer get 8000 ms apiece.
const int kStreamStepMs = 8000;

// While one of these pointers is null, its public call runs the store's own code. They are plain
// globals read without a lock.
cs_oss_upload_fn g_upload_fn = nullptr;
cs_oss_stream_open_fn g_stream_open_fn = nullptr;
cs_oss_stream_send_fn g_stream_send_fn = nullptr;
cs_oss_stream_finish_fn g_stream_finish_fn = nullptr;

// Callers may pass a null err_class, so the failure paths store their class through here.
void set_class(int *err_class, int value) {
  if (err_class) *err_class = value;
}

// The code of an XML error body: the text after "<Code>" up to the next "<". False when there
// is none, it is unterminated, or it has 64 characters or more.
bool extract_code(const char *body, char code[64]) {
  if (!body) return false;
  // Traced with "<Code>SlowDown</Code>": start moves past the six characters of the tag, end finds
  // the "<" of the closing tag, and the 8 characters between are copied and terminated. A code of
  // 63 characters still fits.
  const char *start = strstr(body, "<Code>");
  if (!start) return false;
  start += 6;
  const char *end = strchr(start, '<');
  if (!end || end - start >= 64) return false;
  memcpy(code, start, (size_t)(end - start));
  code[end - start] = '\0';
  return true;
}

bool contains(const char *text, const char *needle) { return strstr(text, needle) != nullptr; }

// Rules for COS alone, tried before the general ones. 0 means undecided and sends
// oss_classify_error on to classify_code. The order matters: a 403 with SignatureDoesNotMatch or
// AccessDenied is CS_OSS_AUTH here but would be CS_OSS_FORBIDDEN there.
int classify_cos_code(int status, const char *code) {
  if (status == 400 && strcmp(code, "ExpiredToken") == 0) return CS_OSS_AUTH;
  if (status == 403 && (strcmp(code, "AccessDenied") == 0 || strcmp(code, "InvalidAccessKeyId") == 0 ||
                        strcmp(code, "InvalidToken") == 0 || strcmp(code, "SignatureDoesNotMatch") == 0 ||
                        contains(code, "Request has expired")))
    return CS_OSS_AUTH;
  // Decided whatever the status, so a 5xx carrying this code does not become CS_OSS_SERVER.
  if (strcmp(code, "RequestTimeTooSkewed") == 0) return CS_OSS_OTHER;
  return 0;
}

// Class from the status alone: a code the store did not give, or one not recognised.
int classify_status(int status) {
  // For example 503 gives CS_OSS_SERVER, 429 CS_OSS_THROTTLED and 404 CS_OSS_OTHER.
  if (status >= 500) return CS_OSS_SERVER;
  if (status == 429) return CS_OSS_THROTTLED;
  return CS_OSS_OTHER;
}

int classify_code(int status, const char *code) {
  // Case-sensitive substring tests, the first match winning, so "Throttl" covers both Throttling
  // and Throttled. The code outranks the status: a 503 with SlowDown is CS_OSS_THROTTLED, not
  // CS_OSS_SERVER.
  if (contains(code, "SecurityToken") || contains(code, "ExpiredToken") || contains(code, "InvalidAccessKeyId"))
    return CS_OSS_AUTH;
  if (contains(code, "Signature") || contains(code, "AccessDenied") || contains(code, "Forbidden"))
    return CS_OSS_FORBIDDEN;
  if (contains(code, "SlowDown") || contains(code, "Throttl") || contains(code, "TooMany"))
    return CS_OSS_THROTTLED;
  // An unrecognised code (InternalError, ServiceUnavailable, ...) keeps the class of its status:
  // a server-side failure taken as final would lose an object a retry could have stored.
  return classify_status(status);
}

// Clearing the pointers lets cs_oss_stream_abort run again on the same stream without freeing a
// buffer twice.
void release_stream_buffers(cs_oss_stream *s) {
  Mx_free(s->headers);
  Mx_free(s->url);
  s->headers = nullptr;
  s->url = nullptr;
}

int stream_open_real(cs_oss_stream *s, const cs_credentials *creds, const char *key, int *err_class) {
  set_class(err_class, 0);
  if (!s || !creds || !key) return -1;
  int provider = cs_provider_from_str(creds);
  if (provider < 0) {
    Logf(1, kTag, "%s unknown provider: %s\n", "oss_stream_open_real", creds->provider);
    set_class(err_class, CS_OSS_FORBIDDEN);
    return -1;
  }
  // Whatever s held is overwritten, not released, so a stream in use must be finished or aborted
  // before it is opened again. From here until the request is accepted, open stays 0.
  memset(s, 0, sizeof *s);
  HttpConnInit(&s->conn);
  // The name is kept because stream_finish_real classifies a refusal without having the
  // credentials.
  copy_text(s->provider, sizeof s->provider, creds->provider);  // a known provider name always fits
  // The 1 asks for an unsigned payload: the body does not exist yet, so neither its hash nor its
  // length can be signed.
  if (oss_build_request(creds, key, nullptr, 0, 1, &s->headers, &s->url) != 0) {
    set_class(err_class, CS_OSS_OTHER);
    return -1;
  }
  HttpRequestOpts opts;
  memset(&opts, 0, sizeof opts);
  opts.body_mode = 1;
  opts.extra_headers = s->headers;
  int rc = HttpSimpleRequest(&s->conn, HTTP_PUT, s->url, &opts, nullptr, 0, kStreamStepMs);
  if (rc < 0) {
    Logf(1, kTag, "%s stream PUT %s open error: %d (%s)\n", "oss_stream_open_real", LoggedUrl(s->url).text, rc,
         http_errstr(rc));
    // The connection is closed directly because open is still 0, and cs_oss_stream_abort would
    // skip it.
    HttpConnClose(&s->conn);
    release_stream_buffers(s);
    set_class(err_class, CS_OSS_NETWORK);
    return rc;
  }
  s->open = 1;
  Logf(4, kTag, "%s stream PUT %s open\n", "oss_stream_open_real", LoggedUrl(s->url).text);
  return 0;
}

// Sends one chunk (the zero chunk when len is 0); a failure aborts the stream as a network
// error. 0 or the negative HTTP result.
int stream_send_chunk(cs_oss_stream *s, const void *data, size_t len, const char *caller, const char *what,
                      int *err_class, char *frame = nullptr) {
  // Narrowing len to int loses nothing: the senders refuse lengths above 0x7fffffff, and the zero
  // chunk passes 0.
  int rc = frame ? HttpConnSendChunkFramed(&s->conn, frame, (int)len, kStreamStepMs)
                 : HttpConnSendChunk(&s->conn, data, (int)len, kStreamStepMs);
  if (rc > 0) return 0;
  // A send result of 0 is a failure too. It becomes a negative code because callers read 0 from
  // this function as success.
  if (rc == 0) rc = HTTP_E_FAIL;
  // Logged before the abort, which frees the URL.
  Logf(1, kTag, "%s stream PUT %s %s error: %d (%s)\n", caller, LoggedUrl(s->url).text, what, rc, http_errstr(rc));
  cs_oss_stream_abort(s);
  set_class(err_class, CS_OSS_NETWORK);
  return rc;
}

int stream_send_real(cs_oss_stream *s, const void *data, size_t len, int *err_class) {
  set_class(err_class, 0);
  // An empty chunk is refused because in chunked coding a zero-length chunk ends the body. Only
  // stream_finish_real may send it.
  if (!s || !s->open || !data || len == 0 || len > 0x7fffffff) return -1;
  return stream_send_chunk(s, data, len, "oss_stream_send_real", "send", err_class);
}

int stream_finish_real(cs_oss_stream *s, int *err_class) {
  set_class(err_class, 0);
  if (!s || !s->open) return -1;
  // On failure stream_send_chunk has already aborted the stream and set the class, so the result
  // is passed straight on.
  int rc = stream_send_chunk(s, nullptr, 0, "oss_stream_finish_real", "zero-chunk", err_class);
  if (rc != 0) return rc;
  HttpResponse resp;
  // Zeroed because the response is cleaned even when receiving fails.
  memset(&resp, 0, sizeof resp);
  rc = HttpRecvResponse(&s->conn, &resp, kStreamStepMs);
  if (rc != 0) {
    Logf(1, kTag, "%s stream PUT %s recv error: %d (%s)\n", "oss_stream_finish_real", LoggedUrl(s->url).text, rc,
         http_errstr(rc));
    HttpCleanResponse(&resp);
    cs_oss_stream_abort(s);
    set_class(err_class, CS_OSS_NETWORK);
    // A positive rc is turned into -1, since the caller would take a positive result for an HTTP
    // status.
    return rc < 0 ? rc : -1;
  }
  int result = 0;
  if (resp.status >= 200 && resp.status <= 299) {
    Logf(4, kTag, "%s stream PUT %s ok\n", "oss_stream_finish_real", LoggedUrl(s->url).text);
  } else {
    int cls = oss_classify_error(cs_provider_from_text(s->provider), resp.status, resp.body);
    Logf(1, kTag, "%s stream PUT %s fail: status %d oss_err=%d\n", "oss_stream_finish_real", LoggedUrl(s->url).text,
         resp.status, cls);
    set_class(err_class, cls);
    result = resp.status;
  }
  HttpCleanResponse(&resp);
  // The abort also serves as the normal close: after success or refusal alike, the connection is
  // closed and the buffers are freed. The log line and the classification above need the URL and
  // the response, so this comes last.
  cs_oss_stream_abort(s);
  return result;
}

}  // namespace

void cs_oss_mask_url(const char *url, char *out, size_t size) {
  if (!url) url = "";
  // Userinfo first (it may hold a password), then the pre-authorised request id. "***" stands
  // for at least one character less one, so the masked text needs at most three more.
  std::string masked(strlen(url) + 4, '\0');
  http_util_mask_url(url, &masked[0], (int)masked.size());
  // Drops the unused zero bytes behind the text, so that the search and replacement below work on
  // the URL alone.
  masked.resize(strlen(masked.c_str()));
  const size_t at = masked.find("/p/");
  if (at != std::string::npos) {
    const size_t start = at + 3;
    const size_t end = masked.find('/', start);
    masked.replace(start, end == std::string::npos ? std::string::npos : end - start, "***");
  }
  copy_text(out, size, masked.c_str());  // a log line may show a cut URL; the masks are applied first
}

int oss_classify_error(int provider, int status, const char *body) {
  char code[64];
  if (extract_code(body, code)) {
    // Only COS has rules of its own; for other providers cls starts at 0 and goes directly to
    // classify_code.
    int cls = provider == CS_PROVIDER_COS ? classify_cos_code(status, code) : 0;
    if (cls == 0) cls = classify_code(status, code);
    Logf(4, kTag, "%s storage code=%s err=%d\n", "oss_classify_error", code, cls);
    return cls;
  }
  return classify_status(status);
}

int oss_upload_real(const cs_credentials *creds, const char *key, const void *body, size_t body_len,
                    int *err_class, int timeout_ms) {
  // The upper bound keeps the cast of body_len to int below from overflowing.
  if (!creds || !key || !body || body_len == 0 || body_len > 0x7fffffff) return -1;
  set_class(err_class, 0);
  int provider = cs_provider_from_str(creds);
  if (provider < 0) {
    Logf(1, kTag, "%s unknown provider: %s\n", "oss_upload_real", creds->provider);
    set_class(err_class, CS_OSS_FORBIDDEN);
    return -1;
  }
  char *headers = nullptr, *url = nullptr;
  if (oss_build_request(creds, key, body, body_len, 0, &headers, &url) != 0) {
    set_class(err_class, CS_OSS_OTHER);
    return -1;
  }
  // 51199 bytes get 8000 ms and 51200 bytes get 16000 ms.
  if (timeout_ms <= 0) timeout_ms = body_len < 51200 ? 8000 : 16000;

  HttpResponse resp;
  const Deadline call = deadline_start(timeout_ms);
  int rc = cs_http_call_once(HTTP_PUT, url, headers, body, (int)body_len, timeout_ms, &resp);
  const int took = deadline_elapsed_ms(&call);
  int result;
  // A nonzero rc means there is no usable status, so resp.status is read only in the branches
  // below.
  if (rc != 0) {
    Logf(1, kTag, "%s PUT %s network error: %d (%s), %zu bytes, %d ms\n", "oss_upload_real", LoggedUrl(url).text, rc,
         http_errstr(rc), body_len, took);
    set_class(err_class, CS_OSS_NETWORK);
    result = rc;
  } else if (resp.status >= 200 && resp.status <= 299) {
    Logf(4, kTag, "%s PUT %s ok: %zu bytes, %d ms\n", "oss_upload_real", LoggedUrl(url).text, body_len, took);
    result = 0;
  } else {
    int cls = oss_classify_error(provider, resp.status, resp.body);
    set_class(err_class, cls);
    Logf(1, kTag, "%s PUT %s fail: status %d oss_err=%d, %zu bytes, %d ms\n", "oss_upload_real", LoggedUrl(url).text,
         resp.status, cls, body_len, took);
    result = resp.status;
  }
  // Every outcome after a successful build comes through here. The response and the URL are
  // released last because classification and logging still read them.
  HttpCleanResponse(&resp);
  Mx_free(headers);
  Mx_free(url);
  return result;
}

int cs_oss_upload_object(const cs_credentials *creds, const char *key, const void *body,
                         size_t body_len, int *err_class, int timeout_ms) {
  if (g_upload_fn) return g_upload_fn(creds, key, body, body_len, err_class, timeout_ms);
  return oss_upload_real(creds, key, body, body_len, err_class, timeout_ms);
}

int cs_oss_stream_open(cs_oss_stream *s, const cs_credentials *creds, const char *key, int *err_class) {
  if (g_stream_open_fn) return g_stream_open_fn(s, creds, key, err_class);
  return stream_open_real(s, creds, key, err_class);
}

int cs_oss_stream_send(cs_oss_stream *s, const void *data, size_t len, int *err_class) {
  if (g_stream_send_fn) return g_stream_send_fn(s, data, len, err_class);
  return stream_send_real(s, data, len, err_class);
}

int cs_oss_stream_send_framed(cs_oss_stream *s, char *frame, size_t len, int *err_class) {
  // Handled first because adding the headroom to a null frame would give a non-null pointer that
  // passes for data. The plain call receives the null instead, and stream_send_real refuses it.
  if (!frame) return cs_oss_stream_send(s, nullptr, len, err_class);
  // The replacement sees only the payload, so it must not count on the room around it.
  if (g_stream_send_fn) return g_stream_send_fn(s, frame + HTTP_CHUNK_HEADROOM, len, err_class);
  set_class(err_class, 0);
  if (!s || !s->open || len == 0 || len > 0x7fffffff) return -1;
  return stream_send_chunk(s, frame + HTTP_CHUNK_HEADROOM, len, "oss_stream_send_real", "send", err_class, frame);
}

int cs_oss_stream_finish(cs_oss_stream *s, int *err_class) {
  if (g_stream_finish_fn) return g_stream_finish_fn(s, err_class);
  return stream_finish_real(s, err_class);
}

void cs_oss_stream_abort(cs_oss_stream *s) {
  if (!s) return;
  // Only an open stream has a connection to close here; clearing the flag makes later sends and
  // finishes return -1.
  if (s->open) {
    HttpConnClose(&s->conn);
    s->open = 0;
  }
  release_stream_buffers(s);
}

void cs_oss_set_upload_fn(cs_oss_upload_fn fn) { g_upload_fn = fn; }

void cs_oss_set_stream_fns(cs_oss_stream_open_fn open_fn, cs_oss_stream_send_fn send_fn,
                           cs_oss_stream_finish_fn finish_fn) {
  // All three are replaced together, so a null argument puts that one step back on the store's own
  // code.
  g_stream_open_fn = open_fn;
  g_stream_send_fn = send_fn;
  g_stream_finish_fn = finish_fn;
}
