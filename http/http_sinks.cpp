// Where the response reader's events go: the memory sink (body, extra bytes, header callback)
// and the download sink (a 2xx body into a temporary file renamed over the target when whole),
// and the loop that reads past interim answers to the final one.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "http/http_internal.h"
#include "platform/alloc.h"
#include "platform/deadline.h"
#include "platform/logfile.h"
#include "platform/sync.h"
#include "platform/text_builder.h"
#include "platform/vesk_compat.h"

namespace {

constexpr int kMemGrowStep = 4096;
constexpr int kFileBodyGrowStep = 1024;
constexpr int kMemCapacityMax = 1048576;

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

bool is_success(int status) { return http_status_is_success(status) != 0; }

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
// Its name is short and of its own, not the target's name with a suffix, so a target whose
// name is near the file system's limit can still be downloaded. A name that exists is refused,
// so two downloads never share one.
bool open_temp_file(HttpFileSink *sink) {
  static std::atomic<unsigned> counter{0};
  const char *slash = strrchr(sink->path, '/');
  const std::string dir(sink->path, slash ? static_cast<size_t>(slash - sink->path + 1) : 0);
  for (int attempt = 0; attempt < 100 && !sink->file; ++attempt) {
    char name[48];
    TextBuilder tb;
    text_builder_init(&tb, name, sizeof name);
    text_builder_appendf(&tb, ".download-%u-%u.part", static_cast<unsigned>(SA_GetTickCount()), counter.fetch_add(1));
    if (text_builder_cut(&tb)) break;
    sink->temp = dir + name;
    sink->file = lurtc_vesk_fopen_new(sink->temp.c_str());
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
  if (rc == 0 && keep && lurtc_vesk_rename_over(sink->temp.c_str(), sink->path) != 0) {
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

}  // namespace

extern "C" {

int http_status_is_success(int status) { return status >= 200 && status <= 299; }

int http_read_to_memory(HttpConn *conn, HttpResponse *resp, HttpEventCb event_cb, HttpHeaderCb header_cb,
                        void *user_data, int skip_interim, int timeout_ms) {
  HttpMemSink sink = {resp, 0, event_cb, header_cb, user_data};
  int rc = skip_interim ? read_final_response(conn, resp, &sink, timeout_ms)
                        : HttpRecvResponseFrom(conn, resp, httpRespDataCb_toMem, &sink, timeout_ms, nullptr, 0);
  return settle_mem_response(conn, resp, rc);
}

int http_read_to_file(HttpConn *conn, HttpResponse *resp, const char *path, int timeout_ms) {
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

}  // extern "C"
