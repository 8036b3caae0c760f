// Uploads of a whole file or a region of one: the file is read in pieces and written with what
// is left of the call's time; only the bytes really written are counted.
#include <stdio.h>

#include "http/http_internal.h"
#include "platform/deadline.h"

namespace {

constexpr int kUploadPiece = 4096;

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
  int rc = http_exchange_to_mem(conn, HTTP_PUT, url, &o, nullptr, region->length, timeout_ms, resp);
  // Only what the server took counts as uploaded, and only the bytes really written.
  if (rc == 0) resp->upload_size = http_status_is_success(resp->status) ? static_cast<uint32_t>(job.sent) : 0;
  return rc;
}

}  // namespace

extern "C" {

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

}  // extern "C"
