// multipart/form-data uploads: a chunked body of the fields, then each file or data part, all
// sent within one time limit.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "http/http_internal.h"
#include "platform/deadline.h"

namespace {

// Turns the caller's part list into a POST whose body is produced while it is being sent, so no
// total length is needed up front. http_post_multiparts installs _send_multi_parts_cb as the body
// sender, and HttpSimpleRequest runs it once the head is out. The callback walks the list twice,
// for fields and then for the rest, and each piece goes through HttpConnSendChunk, where a zero
// length ends the body.
constexpr int kMultipartPiece = 20480;

struct MultipartJob {
  const HttpPart *parts;
  int count;
};

// Cuts at the last '/' only: "/tmp/a/b.txt" gives "b.txt". NULL gives "", so the result can always
// be appended.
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
  // A zero-length chunk would end the body before the file parts, so nothing is sent when there
  // are no fields.
  if (all.empty()) return 0;
  int rc = HttpConnSendChunk(conn, all.data(), static_cast<int>(all.size()), deadline_left_ms(deadline));
  return rc < 0 ? rc : 0;
}

int send_file_part(HttpConn *conn, const HttpPart &p, const Deadline *deadline) {
  FILE *f = fopen(static_cast<const char *>(p.value), "rb");
  // The part's headers are already sent by now, so the request cannot continue; the negative code
  // makes HttpSimpleRequest close the connection.
  if (!f) return HTTP_E_OPEN_FILE;
  std::vector<char> piece(kMultipartPiece);
  int rc = 0;
  size_t got;
  // A 50000-byte file leaves as chunks of 20480, 20480 and 9040 bytes; an empty file sends none.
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
  // Without an explicit filename, a file part uses its path and a data part its field name.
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
  // Turns the positive byte count into 0, because the caller's loop runs only while rc is 0.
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
  // The boundary text itself ends in "--"; the final delimiter adds two more dashes.
  const char closing[] = "--" HTTP_MULTIPART_BOUNDARY "--\r\n";
  rc = HttpConnSendChunk(conn, closing, static_cast<int>(sizeof closing - 1), deadline_left_ms(&deadline));
  if (rc < 0) return rc;
  rc = HttpConnSendChunk(conn, nullptr, 0, deadline_left_ms(&deadline));
  if (rc < 0) {
    HttpConnClose(conn);
    return rc;
  }
  // HttpSimpleRequest adds this result to the head's length, so body bytes stay uncounted.
  return 0;
}

}  // namespace

extern "C" {

int http_post_multiparts(HttpConn *conn, const char *url, const HttpRequestOpts *opts,
                         const HttpPart *parts, int count, int timeout_ms, HttpResponse *resp) {
  MultipartJob job = {parts, count};
  // Works on a copy, leaving the caller's options unchanged.
  HttpRequestOpts o = opts ? *opts : HttpRequestOpts{};
  o.body_mode = 1;
  o.content_type = HTTP_CT_MULTIPART;
  o.boundary = HTTP_MULTIPART_BOUNDARY;
  o.body_sender = _send_multi_parts_cb;
  o.user_data = &job;
  return http_exchange_to_mem(conn, HTTP_POST, url, &o, nullptr, 0, timeout_ms, resp);
}

}  // extern "C"
