// The incremental response reader: status line, headers and body (fixed, chunked or up to the
// close) parsed in place in one receive buffer and handed to an event callback.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "http/http_internal.h"
#include "platform/alloc.h"
#include "platform/deadline.h"

namespace {

// Response reader. The whole response is parsed in one receive buffer; only a partial line or
// chunk-size line is carried to the buffer start.

class ResponseReader {
 public:
  ResponseReader(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data, int timeout_ms,
                 char *buf)
      : conn_(conn), resp_(resp), cb_(cb), ud_(user_data), buf_(buf), deadline_(deadline_start(timeout_ms)) {}

  void preload(const char *bytes, int n) {
    if (!bytes || n <= 0) return;
    if (n > HTTP_RECV_BUF) n = HTTP_RECV_BUF;
    memcpy(buf_, bytes, static_cast<size_t>(n));
    len_ = n;
    buf_[len_] = '\0';
  }

  int run() {
    int rc = read_status_line();
    if (rc) return rc;
    if ((rc = read_headers())) return rc;
    return read_body();
  }

 private:
  int emit(int event, const void *data, int length) {
    return cb_ ? cb_(event, data, length, ud_) : 0;
  }

  // Reads more after the buffered bytes. A full buffer reads nothing, which ends the exchange
  // as if the peer had closed: a line with its CR LF must fit the HTTP_RECV_BUF bytes, so the
  // longest header line accepted is 4094 characters.
  int fill() {
    int room = HTTP_RECV_BUF - len_;
    if (room <= 0) return HTTP_E_PEER_CLOSED;
    // Every read waits only for what is left of the call's time.
    int n = TcpConnWaitRead(conn_, buf_ + len_, room, deadline_left_ms(&deadline_));
    if (n < 0) return n;
    resp_->recv_total = resp_->recv_total > INT_MAX - n ? INT_MAX : resp_->recv_total + n;
    // Bytes that came in time are kept; a read that ended past the limit ends the call.
    if (deadline_.limit_ms >= 0 && deadline_elapsed_ms(&deadline_) > deadline_.limit_ms) return HTTP_E_TIMEOUT;
    if (n == 0) return HTTP_E_PEER_CLOSED;
    len_ += n;
    buf_[len_] = '\0';
    return 0;
  }

  // Moves the unparsed bytes to the buffer start.
  void compact() {
    if (pos_ > 0) {
      memmove(buf_, buf_ + pos_, static_cast<size_t>(len_ - pos_));
      len_ -= pos_;
      pos_ = 0;
      buf_[len_] = '\0';
    }
  }

  int find_crlf(int from) const {
    for (int i = from; i + 1 < len_; ++i)
      if (buf_[i] == '\r' && buf_[i + 1] == '\n') return i;
    return -1;
  }

  int read_status_line() {
    int eol;
    for (;;) {
      int check = len_ < 7 ? len_ : 7;
      if (memcmp(buf_, "HTTP/1.", static_cast<size_t>(check)) != 0) return HTTP_E_HEADER;
      if ((eol = find_crlf(0)) >= 0) break;
      int rc = fill();
      if (rc) return rc;
    }
    // "HTTP/1.x NNN": three digits right after the version and one space.
    if (eol < 12 || buf_[8] != ' ') return HTTP_E_HEADER;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
      if (buf_[i] < '0' || buf_[i] > '9') return HTTP_E_HEADER;
      status = status * 10 + (buf_[i] - '0');
    }
    if (eol > 12 && buf_[12] != ' ') return HTTP_E_HEADER;
    resp_->status = status;
    pos_ = eol + 2;
    return emit(HTTP_EV_STATUS, nullptr, status);
  }

  static bool parse_decimal(const char *s, long long max, long long *out) {
    while (*s == ' ' || *s == '\t') ++s;
    if (*s < '0' || *s > '9') return false;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
      v = v * 10 + (*s - '0');
      if (v > max) return false;
    }
    while (*s == ' ' || *s == '\t') ++s;
    *out = v;
    return *s == '\0';
  }

  // Header names are case-insensitive (RFC 9110), so every rule below compares them that way.
  int on_header(char *line, int length) {
    if (strncasecmp(line, "Content-Length:", 15) == 0) {
      long long v;
      if (!parse_decimal(line + 15, INT_MAX, &v)) return HTTP_E_HEADER;
      // Two different lengths leave the message boundary unknown: refuse rather than guess.
      if (content_length_ >= 0 && content_length_ != v) return HTTP_E_HEADER;
      content_length_ = static_cast<int>(v);
      return 0;
    }
    if (strncasecmp(line, "Location:", 9) == 0) {
      const char *v = line + 9;
      while (*v == ' ' || *v == '\t') ++v;
      char *copy = My_strdup(v);
      if (!copy) return HTTP_E_FAIL;
      My_free(resp_->location);
      resp_->location = copy;
      return 0;
    }
    if (strncasecmp(line, "X-Vo-Redirect:", 14) == 0) {
      resp_->redirect = static_cast<uint8_t>(strtoul(line + 14, nullptr, 10));
      return 0;
    }
    if (strncasecmp(line, "Transfer-Encoding:", 18) == 0) {
      chunked_ = has_chunked_token(line + 18);
      return 0;
    }
    return emit(HTTP_EV_HEADER, line, length);
  }

  // true when the comma-separated coding list names "chunked" (in any case).
  static bool has_chunked_token(const char *list) {
    for (const char *p = list; *p;) {
      while (*p == ' ' || *p == '\t' || *p == ',') ++p;
      size_t n = strcspn(p, ", \t;");
      if (n == 7 && strncasecmp(p, "chunked", 7) == 0) return true;
      p += n;
      while (*p && *p != ',') ++p;
    }
    return false;
  }

  // Waits until a whole line is buffered; *eol receives the position of its CR LF.
  int next_line(int *eol) {
    for (;;) {
      *eol = find_crlf(pos_);
      if (*eol >= 0) return 0;
      compact();
      int rc = fill();
      if (rc) return rc;
    }
  }

  int read_headers() {
    for (;;) {
      int eol = 0;
      if (int rc = next_line(&eol)) return rc;
      if (eol == pos_) {
        pos_ += 2;
        return 0;
      }
      buf_[eol] = '\0';
      int rc = on_header(buf_ + pos_, eol - pos_);
      buf_[eol] = '\r';
      if (rc) return rc;
      pos_ = eol + 2;
    }
  }

  int end_with_rest() {
    emit(HTTP_EV_END, buf_ + pos_, len_ - pos_);
    return 0;
  }

  // Whether a body follows is decided from the status and the method before any length is
  // looked at: a HEAD, 1xx, 204 or 304 answer may announce any length and still carries no body,
  // so nothing is announced to the sink and nothing is allocated for it.
  int read_body() {
    int status = resp_->status;
    bool bodyless = (status >= 100 && status <= 199) || status == 204 || status == 304 || conn_->head_request;
    if (bodyless) return end_with_rest();
    if (chunked_) return read_chunked();
    if (content_length_ < 0) return read_until_close();
    int rc = emit(HTTP_EV_LENGTH, nullptr, content_length_);
    if (rc) return rc;
    if (content_length_ == 0) return end_with_rest();
    return read_fixed();
  }

  int read_until_close() {
    for (;;) {
      if (len_ > pos_) {
        int rc = emit(HTTP_EV_DATA, buf_ + pos_, len_ - pos_);
        if (rc) return rc;
      }
      pos_ = len_ = 0;
      int rc = fill();
      if (rc) return rc;
    }
  }

  int read_fixed() {
    long long delivered = 0;
    for (;;) {
      int avail = len_ - pos_;
      if (delivered + avail < content_length_) {
        if (avail > 0) {
          int rc = emit(HTTP_EV_DATA, buf_ + pos_, avail);
          if (rc) return rc;
        }
        delivered += avail;
        pos_ = len_ = 0;
        int rc = fill();
        if (rc) return rc;
        continue;
      }
      int need = static_cast<int>(content_length_ - delivered);
      int rc = emit(HTTP_EV_DATA, buf_ + pos_, need);
      if (rc == 0) emit(HTTP_EV_END, buf_ + pos_ + need, avail - need);
      return rc;
    }
  }

  // Parses "hex[;ext]" up to the CR at eol. False when the size is missing or absurd.
  bool parse_chunk_size(int eol, long long *size) const {
    int i = pos_;
    long long v = 0;
    int digits = 0;
    for (; i < eol; ++i) {
      int c = static_cast<unsigned char>(buf_[i]);
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) break;
      v = v * 16 + d;
      if (v > INT_MAX) return false;
      ++digits;
    }
    while (i < eol && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    if (digits == 0 || (i < eol && buf_[i] != ';')) return false;
    *size = v;
    return true;
  }

  // Skips the trailer section after the last chunk, up to its empty line.
  int skip_trailers() {
    for (;;) {
      int eol = 0;
      if (int rc = next_line(&eol)) return rc;
      bool last = eol == pos_;
      pos_ = eol + 2;
      if (last) return 0;
    }
  }

  int refill_if_empty() {
    if (pos_ < len_) return 0;
    pos_ = len_ = 0;
    return fill();
  }

  int read_chunked() {
    enum { kSize, kData, kCrlf } state = kSize;
    long long chunk_left = 0;
    for (;;) {
      if (state == kSize) {
        int eol = find_crlf(pos_);
        if (len_ - pos_ < 3 || eol < 0) {
          compact();
          int rc = fill();
          if (rc) return rc;
          continue;
        }
        long long size;
        if (!parse_chunk_size(eol, &size)) return HTTP_E_FAIL;
        pos_ = eol + 2;
        if (size == 0) {
          int rc = skip_trailers();
          if (rc) return rc;
          return end_with_rest();
        }
        chunk_left = size;
        state = kData;
      } else if (state == kData) {
        int avail = len_ - pos_;
        int take = avail < chunk_left ? avail : static_cast<int>(chunk_left);
        if (take > 0) {
          int rc = emit(HTTP_EV_DATA, buf_ + pos_, take);
          if (rc) return rc;
          pos_ += take;
          chunk_left -= take;
        }
        if (chunk_left == 0) state = kCrlf;
      } else {
        if (len_ - pos_ < 2) {
          compact();
          int rc = fill();
          if (rc) return rc;
          continue;
        }
        if (buf_[pos_] != '\r' || buf_[pos_ + 1] != '\n') {
          emit(HTTP_EV_END, nullptr, 0);
          return HTTP_E_FAIL;
        }
        pos_ += 2;
        state = kSize;
      }
      int rc = refill_if_empty();
      if (rc) return rc;
    }
  }

  HttpConn *conn_;
  HttpResponse *resp_;
  HttpEventCb cb_;
  void *ud_;
  char *buf_;
  Deadline deadline_;
  int len_ = 0;
  int pos_ = 0;
  bool chunked_ = false;
  int content_length_ = -1;
};

}  // namespace

extern "C" {

int HttpRecvResponseFrom(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                         int timeout_ms, const char *pending, int pending_len) {
  char *buf = static_cast<char *>(My_malloc(HTTP_RECV_BUF + 1));  // + the terminator
  if (!buf) return HTTP_E_NOMEM;
  memset(resp, 0, sizeof *resp);
  buf[0] = '\0';
  ResponseReader reader(conn, resp, cb, user_data, timeout_ms, buf);
  reader.preload(pending, pending_len);
  int rc = reader.run();
  My_free(buf);
  return rc;
}

int _HttpRecvResponseWithCB(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                            int timeout_ms) {
  return HttpRecvResponseFrom(conn, resp, cb, user_data, timeout_ms, nullptr, 0);
}

int HttpRecvResponseWithCB(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                           int timeout_ms) {
  int rc = _HttpRecvResponseWithCB(conn, resp, cb, user_data, timeout_ms);
  if (rc) HttpCleanResponse(resp);
  return rc;
}

void HttpCleanResponse(HttpResponse *resp) {
  if (!resp) return;
  My_free(resp->body);
  My_free(resp->location);
  My_free(resp->extra);
  resp->body = nullptr;
  resp->location = nullptr;
  resp->extra = nullptr;
  resp->body_len = 0;
  resp->extra_len = 0;
}

}  // extern "C"
