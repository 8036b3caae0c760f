// Whole HTTP exchanges: send a request (body from memory, a file, a multipart list or a sender
// callback), read the response into memory or a file, and leave the connection open for the
// next request or closed after a failure. Also the one place that maps error codes to texts.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/httpclt.h"
#include "platform/alloc.h"
#include "platform/deadline.h"
#include "platform/logfile.h"
#include "platform/sync.h"

namespace {

const char *const _http_err_str[] = {
    "Unknown error",      // default
    "Timeouted",          // -2
    "Socket error",       // -3
    "Peer clsosed",       // -4
    "Can not resolve host",  // -5
    "Connect failed",     // -6
    "SSL error",          // -7
    "Generic error",      // -8
    "Websocket handshake failure",  // -9
    "Invalid handle",     // -10
    "Server is down",     // -11
};
const char *const _http_err_str2[] = {
    "Error header",        // -101
    "Invalid url",         // -102
    "Cannot create file",  // -103
    "Cannot open file",    // -104
};

constexpr int kMemGrowStep = 4096;
constexpr int kFileBodyGrowStep = 1024;
constexpr int kMemCapacityMax = 1048576;
constexpr int kUploadPiece = 4096;
constexpr int kMultipartPiece = 20480;

// ---------------------------------------------------------------------------------------------
// Sinks.

struct HttpMemSink {
  HttpResponse *resp;
  int capacity;
  HttpEventCb event_cb;
  HttpHeaderCb header_cb;
  void *user_data;
};

// A 2xx body is written to a temporary file next to the target and renamed over it only once
// the whole body is in, so the target never holds a partial download.
struct HttpFileSink {
  HttpResponse *resp;
  const char *path;
  std::string temp;  // the temporary name, empty until it is created
  FILE *file = nullptr;
  int capacity = 0;
  int end_seen = 0;
};

bool is_success(int status) { return status >= 200 && status <= 299; }

// Grows *body so that needed bytes fit; false when the cap is passed or memory runs out.
bool grow_body(HttpResponse *resp, int *capacity, long long needed, int step) {
  if (needed <= *capacity) return true;
  long long cap = *capacity;
  while (cap < needed) cap += step;
  if (cap > kMemCapacityMax) return false;
  char *p = static_cast<char *>(My_realloc(resp->body, static_cast<size_t>(cap)));
  if (!p) return false;
  resp->body = p;
  *capacity = static_cast<int>(cap);
  return true;
}

bool append_body(HttpResponse *resp, int *capacity, const void *data, int length, int step) {
  if (!grow_body(resp, capacity, static_cast<long long>(resp->body_len) + length + 1, step))
    return false;
  memcpy(resp->body + resp->body_len, data, static_cast<size_t>(length));
  resp->body_len += length;
  resp->body[resp->body_len] = '\0';
  return true;
}

bool allocate_announced_body(HttpResponse *resp, int *capacity, int length) {
  if (length > HTTP_MEM_BODY_MAX) return false;
  char *p = static_cast<char *>(My_malloc(static_cast<size_t>(length) + 1));
  if (!p) return false;
  My_free(resp->body);
  resp->body = p;
  resp->body[0] = '\0';
  resp->body_len = 0;
  *capacity = length + 1;
  return true;
}

void keep_extra(HttpResponse *resp, const void *data, int length) {
  My_free(resp->extra);
  resp->extra = nullptr;
  resp->extra_len = 0;
  if (!data || length <= 0) return;
  char *p = static_cast<char *>(My_malloc(static_cast<size_t>(length) + 1));
  if (!p) return;
  memcpy(p, data, static_cast<size_t>(length));
  p[length] = '\0';
  resp->extra = p;
  resp->extra_len = length;
}

int header_to_callback(HttpMemSink *sink, const char *line) {
  const char *colon = strchr(line, ':');
  if (!colon) return 0;
  std::string name(line, static_cast<size_t>(colon - line));
  const char *value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  return sink->header_cb(name.c_str(), value, sink->user_data);
}

int httpRespDataCb_toMem(int event, const void *data, int length, void *user_data) {
  HttpMemSink *sink = static_cast<HttpMemSink *>(user_data);
  HttpResponse *resp = sink->resp;
  switch (event) {
    case HTTP_EV_STATUS:
      resp->status = length;
      return sink->event_cb ? sink->event_cb(event, data, length, sink->user_data) : 0;
    case HTTP_EV_LENGTH:
      if (sink->event_cb) return sink->event_cb(event, data, length, sink->user_data);
      if (length == 0) return 0;
      return allocate_announced_body(resp, &sink->capacity, length) ? 0 : HTTP_E_FAIL;
    case HTTP_EV_DATA:
      if (sink->event_cb) return sink->event_cb(event, data, length, sink->user_data);
      return append_body(resp, &sink->capacity, data, length, kMemGrowStep) ? 0 : HTTP_E_FAIL;
    case HTTP_EV_END:
      if (length > 0) {
        if (sink->event_cb) return sink->event_cb(event, data, length, sink->user_data);
        keep_extra(resp, data, length);
      }
      return 0;
    case HTTP_EV_HEADER:
      return sink->header_cb ? header_to_callback(sink, static_cast<const char *>(data)) : 0;
    default:
      return 0;
  }
}

// Creates the temporary file in the target's directory (a rename never crosses file systems).
// "x" refuses a name that exists, so two downloads never share one.
bool open_temp_file(HttpFileSink *sink) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100 && !sink->file; ++attempt) {
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".part%u-%u", static_cast<unsigned>(SA_GetTickCount()), counter.fetch_add(1));
    sink->temp = std::string(sink->path) + suffix;
    sink->file = fopen(sink->temp.c_str(), "wbx");
  }
  if (!sink->file) {
    sink->temp.clear();
    Logf(1, "luRTC", "%s create local file %s: %s\n", "httpRespDataCb_toFile", sink->path, "NNN");
  }
  return sink->file != nullptr;
}

int httpRespDataCb_toFile(int event, const void *data, int length, void *user_data) {
  HttpFileSink *sink = static_cast<HttpFileSink *>(user_data);
  HttpResponse *resp = sink->resp;
  switch (event) {
    case HTTP_EV_STATUS:
      resp->status = length;
      return 0;
    case HTTP_EV_LENGTH:
      if (is_success(resp->status) || length == 0) return 0;
      return allocate_announced_body(resp, &sink->capacity, length) ? 0 : HTTP_E_FAIL;
    case HTTP_EV_DATA:
      if (!is_success(resp->status))
        return append_body(resp, &sink->capacity, data, length, kFileBodyGrowStep) ? 0 : HTTP_E_FAIL;
      if (!sink->file && !open_temp_file(sink)) return HTTP_E_CREATE_FILE;
      if (fwrite(data, 1, static_cast<size_t>(length), sink->file) != static_cast<size_t>(length))
        return HTTP_E_CREATE_FILE;  // a short write leaves a file that is not the body
      return 0;
    case HTTP_EV_END:
      sink->end_seen = 1;
      keep_extra(resp, data, length);
      return 0;
    default:
      return 0;
  }
}

// Moves a complete 2xx body to the target name (an empty body gives an empty file). Any
// other outcome removes the temporary file and leaves the target as it was.
int finish_download(HttpFileSink *sink, int rc) {
  bool keep = rc == 0 && sink->end_seen && is_success(sink->resp->status);
  if (keep && !sink->file && !open_temp_file(sink)) rc = HTTP_E_CREATE_FILE;
  if (sink->file && fclose(sink->file) != 0 && keep) rc = HTTP_E_CREATE_FILE;
  sink->file = nullptr;
  if (rc == 0 && keep && rename(sink->temp.c_str(), sink->path) != 0) {
    Logf(1, "luRTC", "%s create local file %s: %s\n", "httpRespDataCb_toFile", sink->path, "NNN");
    rc = HTTP_E_CREATE_FILE;
  }
  if (!sink->temp.empty() && (rc != 0 || !keep)) remove(sink->temp.c_str());
  return rc;
}

void terminate_body(HttpResponse *resp) {
  if (resp->body) resp->body[resp->body_len] = '\0';
}

// Reads one response, and again after each 100 Continue. Bytes of the final response that came
// with the interim one are parsed, not dropped.
// Before the next response of an exchange, a sink forgets what the interim one left in it.
void reset_sink(HttpMemSink *sink) { sink->capacity = 0; }
void reset_sink(HttpFileSink *sink) {
  sink->capacity = 0;
  sink->end_seen = 0;
}

// Interim answers (1xx) are skipped, except 101: a protocol switch is the final answer.
bool is_interim(int status) { return status >= 100 && status <= 199 && status != 101; }
int sink_callback(int event, const void *data, int length, HttpMemSink *sink) {
  return httpRespDataCb_toMem(event, data, length, sink);
}
int sink_callback(int event, const void *data, int length, HttpFileSink *sink) {
  return httpRespDataCb_toFile(event, data, length, sink);
}

// Reads until a final response: an interim answer is dropped and the bytes that arrived after
// it are parsed as the start of the next response. recv_total counts every byte of them all.
template <typename Sink>
int read_final_response(HttpConn *conn, HttpResponse *resp, Sink *sink, int timeout_ms) {
  const HttpEventCb cb = [](int event, const void *data, int length, void *user) {
    return sink_callback(event, data, length, static_cast<Sink *>(user));
  };
  Deadline deadline = deadline_start(timeout_ms);
  int rc = HttpRecvResponseFrom(conn, resp, cb, sink, timeout_ms, nullptr, 0);
  long long received = 0;
  while (rc == 0 && is_interim(resp->status)) {
    received += resp->recv_total;
    std::string carried(resp->extra ? resp->extra : "", static_cast<size_t>(resp->extra_len));
    HttpCleanResponse(resp);
    reset_sink(sink);
    rc = HttpRecvResponseFrom(conn, resp, cb, sink, deadline_left_ms(&deadline), carried.data(),
                              static_cast<int>(carried.size()));
  }
  received += resp->recv_total;
  resp->recv_total = received > INT_MAX ? INT_MAX : static_cast<int>(received);
  return rc;
}

// Ends an in-memory read: a failure cleans the response and closes the connection, a success
// terminates the body. Returns rc.
int settle_mem_response(HttpConn *conn, HttpResponse *resp, int rc) {
  if (rc != 0) {
    HttpCleanResponse(resp);
    HttpConnClose(conn);
    return rc;
  }
  terminate_body(resp);
  return 0;
}

// Sends the request, then receives the answer with receive(ms left); records the bytes sent.
template <typename Receive>
int send_then_receive(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                      const void *body, int length, int timeout_ms, HttpResponse *resp, Receive receive) {
  Deadline deadline = deadline_start(timeout_ms);
  int sent = HttpSimpleRequest(conn, method, url, opts, body, length, timeout_ms);
  if (sent < 0) return sent;  // the connection is already closed
  int left = deadline_left_ms(&deadline);
  int rc = HTTP_E_TIMEOUT;
  if (left == 0) {
    HttpConnClose(conn);
  } else {
    rc = receive(left);
  }
  resp->sent_total = sent;
  return rc;
}

// The common exchange: send, then read the final response into memory.
int exchange(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
             const void *body, int length, int timeout_ms, HttpResponse *resp, HttpMemSink *sink) {
  return send_then_receive(conn, method, url, opts, body, length, timeout_ms, resp, [&](int left) {
    int rc = settle_mem_response(conn, resp, read_final_response(conn, resp, sink, left));
    // Bytes after the body mean the peer is out of step with us: start afresh next time.
    if (rc == 0 && resp->extra_len > 0) HttpConnClose(conn);
    return rc;
  });
}

int exchange_to_mem(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                    const void *body, int length, int timeout_ms, HttpResponse *resp) {
  HttpMemSink sink = {resp, 0, nullptr, nullptr, nullptr};
  return exchange(conn, method, url, opts, body, length, timeout_ms, resp, &sink);
}

int recv_file(HttpConn *conn, HttpResponse *resp, const char *path, int timeout_ms) {
  HttpFileSink sink;
  sink.resp = resp;
  sink.path = path;
  int rc = finish_download(&sink, read_final_response(conn, resp, &sink, timeout_ms));
  if (rc == 0) {
    terminate_body(resp);
    // Bytes after the body mean the peer is out of step with us: start afresh next time.
    if (resp->extra_len > 0) HttpConnClose(conn);
    return 0;
  }
  HttpCleanResponse(resp);
  if (rc < 0) HttpConnClose(conn);
  return rc;
}

// A file upload in progress: the region and the bytes of it really written so far.
struct PutJob {
  HttpFileRegion *region;
  int sent;
};

// Body sender of the file uploads: the region's bytes from its current position.
int _put_body_cb(HttpConn *conn, const HttpRequestOpts *opts, void *user_data, int timeout_ms) {
  (void)opts;
  PutJob *job = static_cast<PutJob *>(user_data);
  HttpFileRegion *region = job->region;
  FILE *f = static_cast<FILE *>(region->file);
  char piece[kUploadPiece];
  int sent = 0;
  Deadline deadline = deadline_start(timeout_ms);
  while (sent < region->length) {
    int want = region->length - sent < kUploadPiece ? region->length - sent : kUploadPiece;
    size_t got = fread(piece, 1, static_cast<size_t>(want), f);
    if (got == 0) break;
    int rc = TcpConnWaitWriteN(conn, piece, static_cast<int>(got), deadline_left_ms(&deadline));
    if (rc < 0) {
      HttpConnClose(conn);
      return rc;
    }
    sent += rc;
    job->sent = sent;
  }
  return sent;
}

long file_size(FILE *f) {
  long pos = ftell(f);
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  long size = ftell(f);
  fseek(f, pos, SEEK_SET);
  return size;
}

int put_region(HttpConn *conn, const char *url, const HttpRequestOpts *opts, HttpFileRegion *region,
               int timeout_ms, HttpResponse *resp) {
  PutJob job = {region, 0};
  HttpRequestOpts o = opts ? *opts : HttpRequestOpts{};
  o.body_sender = _put_body_cb;
  o.user_data = &job;
  int rc = exchange_to_mem(conn, HTTP_PUT, url, &o, nullptr, region->length, timeout_ms, resp);
  // Only what the server took counts as uploaded, and only the bytes really written.
  if (rc == 0) resp->upload_size = is_success(resp->status) ? static_cast<uint32_t>(job.sent) : 0;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Multipart.

struct MultipartJob {
  const HttpPart *parts;
  int count;
};

const char *base_name(const char *path) {
  const char *slash = path ? strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : (path ? path : "");
}

int send_fields(HttpConn *conn, const MultipartJob *job, const Deadline *deadline) {
  std::string all;
  for (int i = 0; i < job->count; ++i) {
    const HttpPart &p = job->parts[i];
    if (p.kind != HTTP_PART_FIELD) continue;
    all += "--" HTTP_MULTIPART_BOUNDARY "\r\nContent-Disposition: form-data; name=\"";
    all += p.name ? p.name : "";
    all += "\"\r\n\r\n";
    all += p.value ? static_cast<const char *>(p.value) : "";
    all += "\r\n";
  }
  if (all.empty()) return 0;
  int rc = HttpConnSendChunk(conn, all.data(), static_cast<int>(all.size()), deadline_left_ms(deadline));
  return rc < 0 ? rc : 0;
}

int send_file_part(HttpConn *conn, const HttpPart &p, const Deadline *deadline) {
  FILE *f = fopen(static_cast<const char *>(p.value), "rb");
  if (!f) return HTTP_E_OPEN_FILE;
  std::vector<char> piece(kMultipartPiece);
  int rc = 0;
  size_t got;
  while ((got = fread(piece.data(), 1, piece.size(), f)) > 0) {
    rc = HttpConnSendChunk(conn, piece.data(), static_cast<int>(got), deadline_left_ms(deadline));
    if (rc < 0) break;
    rc = 0;
  }
  fclose(f);
  return rc;
}

int send_binary_part(HttpConn *conn, const HttpPart &p, const Deadline *deadline) {
  std::string head = "--" HTTP_MULTIPART_BOUNDARY "\r\nContent-Disposition: form-data; name=\"";
  head += p.name ? p.name : "";
  head += "\";filename=\"";
  const char *fallback = p.kind == HTTP_PART_FILE ? static_cast<const char *>(p.value) : p.name;
  head += base_name(p.filename ? p.filename : fallback);
  head += "\"\r\n";
  if (p.content_type) {
    head += "Content-Type: ";
    head += p.content_type;
    head += "\r\n\r\n";
  } else {
    head += "\r\n";
  }
  int rc = HttpConnSendChunk(conn, head.data(), static_cast<int>(head.size()), deadline_left_ms(deadline));
  if (rc < 0) return rc;
  if (p.kind == HTTP_PART_FILE) {
    rc = send_file_part(conn, p, deadline);
  } else if (p.value && p.length > 0) {
    rc = HttpConnSendChunk(conn, p.value, p.length, deadline_left_ms(deadline));
  }
  if (rc < 0) return rc;
  rc = HttpConnSendChunk(conn, "\r\n", 2, deadline_left_ms(deadline));
  return rc < 0 ? rc : 0;
}

int _send_multi_parts_cb(HttpConn *conn, const HttpRequestOpts *opts, void *user_data, int timeout_ms) {
  (void)opts;
  const MultipartJob *job = static_cast<const MultipartJob *>(user_data);
  // One limit for the whole body: every piece waits only for what is left of it.
  Deadline deadline = deadline_start(timeout_ms);
  int rc = send_fields(conn, job, &deadline);
  for (int i = 0; rc == 0 && i < job->count; ++i) {
    const HttpPart &p = job->parts[i];
    if (p.kind == HTTP_PART_FILE || p.kind == HTTP_PART_DATA) rc = send_binary_part(conn, p, &deadline);
  }
  if (rc < 0) return rc;
  const char closing[] = "--" HTTP_MULTIPART_BOUNDARY "--\r\n";
  rc = HttpConnSendChunk(conn, closing, static_cast<int>(sizeof closing - 1), deadline_left_ms(&deadline));
  if (rc < 0) return rc;
  rc = HttpConnSendChunk(conn, nullptr, 0, deadline_left_ms(&deadline));
  if (rc < 0) {
    HttpConnClose(conn);
    return rc;
  }
  return 0;
}

// A request on a connection that lives only for this call.
template <typename Fn>
int with_temporary_conn(Fn fn) {
  HttpConn conn;
  HttpConnInit(&conn);
  int rc = fn(&conn);
  HttpConnClose(&conn);
  return rc;
}

int status_result(int rc, int status) {
  if (rc != 0) return rc;
  return status >= 200 && status <= 299 ? 0 : status;
}

}  // namespace

extern "C" {

const char *http_errstr(int code) {
  if (code <= -2 && code >= -11) return _http_err_str[-code - 1];
  if (code <= -101 && code >= -104) return _http_err_str2[-code - 101];
  return _http_err_str[0];
}

int http_get(HttpConn *conn, const char *url, const HttpRequestOpts *opts, int timeout_ms,
             HttpResponse *resp) {
  return exchange_to_mem(conn, HTTP_GET, url, opts, nullptr, 0, timeout_ms, resp);
}

int http_post(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
              int length, int timeout_ms, HttpResponse *resp) {
  return exchange_to_mem(conn, HTTP_POST, url, opts, body, length, timeout_ms, resp);
}

int http_put(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
             int length, int timeout_ms, HttpResponse *resp) {
  return exchange_to_mem(conn, HTTP_PUT, url, opts, body, length, timeout_ms, resp);
}

int http_do(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            int timeout_ms, HttpResponse *resp) {
  return exchange_to_mem(conn, method, url, opts, nullptr, 0, timeout_ms, resp);
}

int do_http(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            const void *body, int length, const char *path, int timeout_ms, HttpResponse *resp) {
  if (!path) return exchange_to_mem(conn, method, url, opts, body, length, timeout_ms, resp);
  return send_then_receive(conn, method, url, opts, body, length, timeout_ms, resp, [&](int left) {
    int rc = recv_file(conn, resp, path, left);
    if (rc > 0) HttpConnClose(conn);
    return rc;
  });
}

int http_get_file(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const char *path,
                  int timeout_ms, HttpResponse *resp) {
  return do_http(conn, HTTP_GET, url, opts, nullptr, 0, path, timeout_ms, resp);
}

int http_put_file(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const char *path,
                  int timeout_ms, HttpResponse *resp) {
  FILE *f = path ? fopen(path, "rb") : nullptr;
  if (!f) return HTTP_E_OPEN_FILE;
  long size = file_size(f);
  if (size < 0 || size > 0x7fffffffL) {
    fclose(f);
    return HTTP_E_OPEN_FILE;
  }
  fseek(f, 0, SEEK_SET);
  HttpFileRegion region = {f, 0, static_cast<int>(size)};
  int rc = put_region(conn, url, opts, &region, timeout_ms, resp);
  fclose(f);
  return rc;
}

int http_put_file_seg(HttpConn *conn, const char *url, const HttpRequestOpts *opts,
                      HttpFileRegion *region, int timeout_ms, HttpResponse *resp) {
  if (!region || !region->file) return HTTP_E_OPEN_FILE;
  FILE *f = static_cast<FILE *>(region->file);
  if (region->offset >= 0 && fseek(f, region->offset, SEEK_SET) != 0) return HTTP_E_OPEN_FILE;
  if (region->length < 0) {
    // What is left from the start position, so Content-Length matches the bytes sent.
    long size = file_size(f);
    long start = ftell(f);
    if (size < 0 || start < 0 || size - start > 0x7fffffffL) return HTTP_E_OPEN_FILE;
    region->length = static_cast<int>(size - start);
  }
  return put_region(conn, url, opts, region, timeout_ms, resp);
}

static int exchange_with_cb(HttpConn *conn, HttpMethod method, const char *url,
                            const HttpRequestOpts *opts, const void *body, int length,
                            HttpEventCb cb, void *user_data, int timeout_ms, HttpResponse *resp) {
  Deadline deadline = deadline_start(timeout_ms);
  int sent = HttpSimpleRequest(conn, method, url, opts, body, length, timeout_ms);
  if (sent < 0) return sent;
  int left = deadline_left_ms(&deadline);
  resp->sent_total = sent;
  if (left == 0) return sent;
  HttpMemSink sink = {resp, 0, cb, nullptr, user_data};
  int rc = settle_mem_response(conn, resp,
                               HttpRecvResponseFrom(conn, resp, httpRespDataCb_toMem, &sink, left, nullptr, 0));
  resp->sent_total = sent;
  return rc;
}

int http_get_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, HttpEventCb cb,
                     void *user_data, int timeout_ms, HttpResponse *resp) {
  return exchange_with_cb(conn, HTTP_GET, url, opts, nullptr, 0, cb, user_data, timeout_ms, resp);
}

int http_post_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
                      int length, HttpEventCb cb, void *user_data, int timeout_ms, HttpResponse *resp) {
  return exchange_with_cb(conn, HTTP_POST, url, opts, body, length, cb, user_data, timeout_ms, resp);
}

int http_post_multiparts(HttpConn *conn, const char *url, const HttpRequestOpts *opts,
                         const HttpPart *parts, int count, int timeout_ms, HttpResponse *resp) {
  MultipartJob job = {parts, count};
  HttpRequestOpts o = opts ? *opts : HttpRequestOpts{};
  o.body_mode = 1;
  o.content_type = HTTP_CT_MULTIPART;
  o.boundary = HTTP_MULTIPART_BOUNDARY;
  o.body_sender = _send_multi_parts_cb;
  o.user_data = &job;
  return exchange_to_mem(conn, HTTP_POST, url, &o, nullptr, 0, timeout_ms, resp);
}

int http_simple_do(HttpMethod method, const char *url, const HttpRequestOpts *opts, int timeout_ms,
                   HttpResponse *resp) {
  return with_temporary_conn(
      [&](HttpConn *c) { return http_do(c, method, url, opts, timeout_ms, resp); });
}

int http_simple_get(const char *url, const HttpRequestOpts *opts, int timeout_ms, HttpResponse *resp) {
  return http_simple_do(HTTP_GET, url, opts, timeout_ms, resp);
}

int http_simple_get_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms) {
  HttpResponse resp;
  memset(&resp, 0, sizeof resp);
  int rc = with_temporary_conn(
      [&](HttpConn *c) { return http_get_file(c, url, opts, path, timeout_ms, &resp); });
  HttpCleanResponse(&resp);
  return status_result(rc, resp.status);
}

int http_simple_put_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms) {
  HttpResponse resp;
  memset(&resp, 0, sizeof resp);
  int rc = with_temporary_conn(
      [&](HttpConn *c) { return http_put_file(c, url, opts, path, timeout_ms, &resp); });
  HttpCleanResponse(&resp);
  return status_result(rc, resp.status);
}

int HttpRecvResponse(HttpConn *conn, HttpResponse *resp, int timeout_ms) {
  return HttpRecvResponseEx(conn, resp, nullptr, nullptr, nullptr, timeout_ms);
}

int HttpRecvResponseEx(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, HttpHeaderCb header_cb,
                       void *user_data, int timeout_ms) {
  HttpMemSink sink = {resp, 0, cb, header_cb, user_data};
  return settle_mem_response(conn, resp,
                             HttpRecvResponseFrom(conn, resp, httpRespDataCb_toMem, &sink, timeout_ms, nullptr, 0));
}

int HttpRecvFile(HttpConn *conn, HttpResponse *resp, const char *path, int timeout_ms) {
  return recv_file(conn, resp, path, timeout_ms);
}

void HttpClientCleanup(void) {}

}  // extern "C"
