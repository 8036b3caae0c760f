// The request head with its fixed header rules, and bodies sent whole or as chunks.
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <string>

#include "http/http_internal.h"
#include "platform/alloc.h"
#include "platform/deadline.h"
#include "platform/my_base64.h"
#include "platform/text_builder.h"

namespace {

bool is_default_port(HttpScheme scheme, int port) {
  return HTTP_SCHEME_IS_TLS(scheme) ? port == 443 : port == 80;
}

bool caller_sends_date(const char *extra) {
  return extra && (strncmp(extra, "Date:", 5) == 0 || strstr(extra, "\r\nDate:") != nullptr);
}

// "Authorization: Basic base64(user:password)".
int append_basic_auth(char *buf, int size, int *used, const char *user, const char *password) {
  std::string plain = std::string(user) + ":" + (password ? password : "");
  std::string encoded(plain.size() / 3 * 4 + 8, '\0');
  int n = lutil_b64_ntop(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), &encoded[0],
                         encoded.size());
  if (n < 0) return HTTP_E_HEADER;
  return _http_header_append(buf, size, used, "Authorization: Basic %s\r\n", encoded.c_str());
}

struct ParsedUrl {
  HttpScheme scheme = 0;
  char user[48] = "";
  char password[48] = "";
  char host[HTTP_HOST_MAX] = "";
  int port = 0;
  const char *path = "";
};

int build_head(char *buf, int size, int *used, const HttpConn *conn, HttpMethod method,
               ParsedUrl &u, const HttpRequestOpts *opts, int body_len) {
  // The request target: the path with its query, starting with "/" even when the URL has only
  // a query, and never the fragment, which stays with the client (RFC 9110).
  const char *slash = *u.path == '/' ? "" : "/";
  int path_len = static_cast<int>(strcspn(u.path, "#"));
  bool omit_port = is_default_port(u.scheme, u.port);
  int rc;
  // A forward proxy needs the absolute form to know where a plain request goes.
  if (conn->via_proxy && u.scheme == HTTP_SCHEME_HTTP) {
    rc = omit_port ? _http_header_append(buf, size, used, "%s http://%s%s%.*s HTTP/1.1\r\n",
                                         http_method_name(method), u.host, slash, path_len, u.path)
                   : _http_header_append(buf, size, used, "%s http://%s:%d%s%.*s HTTP/1.1\r\n",
                                         http_method_name(method), u.host, u.port, slash, path_len, u.path);
  } else {
    rc = _http_header_append(buf, size, used, "%s %s%.*s HTTP/1.1\r\n", http_method_name(method), slash,
                             path_len, u.path);
  }
  if (rc) return rc;
  if (opts && opts->host_hook) {
    opts->host_hook("Host", u.host, HTTP_HOST_MAX, opts->user_data);
    u.host[HTTP_HOST_MAX - 1] = '\0';
  }
  if ((rc = _http_header_append(buf, size, used, "Host: %s", u.host))) return rc;
  if (!omit_port && (rc = _http_header_append(buf, size, used, ":%d", u.port))) return rc;
  const char *extra = opts ? opts->extra_headers : nullptr;
  if (caller_sends_date(extra)) {
    rc = _http_header_append(buf, size, used, "\r\n");
  } else {
    char date[40];
    http_util_time2inetp_r(static_cast<int64_t>(time(nullptr)), date);
    rc = _http_header_append(buf, size, used, "\r\nDate: %s\r\n", date);
  }
  if (rc) return rc;
  if (u.user[0]) {
    if ((rc = append_basic_auth(buf, size, used, u.user, u.password))) return rc;
  } else if (opts && opts->user && opts->user[0]) {
    if ((rc = append_basic_auth(buf, size, used, opts->user, opts->password))) return rc;
  }
  if (method != HTTP_GET) {
    // PUT and POST always carry a body, so an empty one is announced as such (RFC 9110):
    // without it some servers wait for a body or refuse the request.
    bool carries_body = method == HTTP_PUT || method == HTTP_POST;
    if (opts && opts->body_mode == 1)
      rc = _http_header_append(buf, size, used, "Transfer-Encoding: chunked\r\n");
    else if (body_len > 0 || carries_body)
      rc = _http_header_append(buf, size, used, "Content-Length: %d\r\n", body_len > 0 ? body_len : 0);
    if (rc) return rc;
    if (opts && opts->content_type == HTTP_CT_MULTIPART)
      rc = _http_header_append(buf, size, used, "Content-Type: multipart/form-data; boundary=%s\r\n",
                               opts->boundary ? opts->boundary : "");
    else if (opts && opts->content_type == HTTP_CT_FORM)
      rc = _http_header_append(buf, size, used, "Content-Type: application/x-www-form-urlencoded\r\n");
    else if (opts && opts->content_type != HTTP_CT_NONE)
      rc = _http_header_append(buf, size, used, "Content-Type: %s\r\n",
                               reinterpret_cast<const char *>(opts->content_type));
    if (rc) return rc;
  }
  if (extra && (rc = _http_header_append(buf, size, used, "%s", extra))) return rc;
  return _http_header_append(buf, size, used, "\r\n");
}

// The chunk's size line ("%x\r\n") into line (HTTP_CHUNK_HEADROOM + 1 bytes): its length, or
// -1 when it does not fit.
int format_size_line(char *line, size_t size, int length) {
  TextBuilder tb;
  text_builder_init(&tb, line, size);
  text_builder_appendf(&tb, "%x\r\n", static_cast<unsigned>(length));
  if (text_builder_cut(&tb) || tb.len > HTTP_CHUNK_HEADROOM) return -1;
  return static_cast<int>(tb.len);
}

}  // namespace

extern "C" {

int _http_header_append(char *buf, int size, int *used, const char *format, ...) {
  if (!buf || !used || *used < 0 || *used >= size) return HTTP_E_HEADER;
  TextBuilder tb;
  text_builder_init(&tb, buf + *used, static_cast<size_t>(size - *used));
  va_list args;
  va_start(args, format);
  text_builder_vappendf(&tb, format, args);
  va_end(args);
  if (text_builder_cut(&tb)) {
    buf[*used] = '\0';  // what was there before stays as it was
    return HTTP_E_HEADER;
  }
  *used += static_cast<int>(tb.len);
  return 0;
}

int HttpSendHead(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                 int body_len, int timeout_ms) {
  Deadline deadline = deadline_start(timeout_ms);
  ParsedUrl u;
  if (!http_parse_url(url, &u.scheme, u.user, sizeof u.user, u.password, sizeof u.password, u.host,
                      sizeof u.host, &u.port, &u.path))
    return HTTP_E_URL;
  int rc = _HttpConnOpen(conn, u.scheme, u.host, static_cast<unsigned>(u.port), timeout_ms);
  if (rc) return rc;
  conn->head_request = method == HTTP_HEAD;
  if (deadline_expired(&deadline)) {
    HttpConnClose(conn);
    return HTTP_E_TIMEOUT;
  }
  const char *extra = opts ? opts->extra_headers : nullptr;
  size_t extra_len = extra ? strlen(extra) : 0;
  if (extra_len > HTTP_EXTRA_HEADERS_MAX) {
    HttpConnClose(conn);
    return HTTP_E_HEADER;
  }
  int size = HTTP_HEAD_BUF + static_cast<int>(extra_len);
  char *head = static_cast<char *>(My_malloc(static_cast<size_t>(size)));
  if (!head) {
    HttpConnClose(conn);
    return HTTP_E_NOMEM;
  }
  int used = 0;
  head[0] = '\0';
  rc = build_head(head, size, &used, conn, method, u, opts, body_len);
  if (rc == 0) rc = TcpConnWaitWriteN(conn, head, used, deadline_left_ms(&deadline));
  My_free(head);
  if (rc < 0) HttpConnClose(conn);
  return rc;
}

int HttpSimpleRequest(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                      const void *body, int body_len, int timeout_ms) {
  Deadline deadline = deadline_start(timeout_ms);
  int head = HttpSendHead(conn, method, url, opts, body_len, timeout_ms);
  if (head < 0 || method == HTTP_GET) return head;
  if (opts && opts->body_sender) {
    int rc = opts->body_sender(conn, opts, opts->user_data, deadline_left_ms(&deadline));
    if (rc < 0) {
      HttpConnClose(conn);
      return rc;
    }
    return head + rc;
  }
  if (opts && opts->body_mode == 1) return head;
  if (body && body_len > 0) {
    int rc = TcpConnWaitWriteN(conn, body, body_len, deadline_left_ms(&deadline));
    if (rc < 0) {
      HttpConnClose(conn);
      return rc;
    }
    return head + body_len;
  }
  return head;
}

int HttpConnSend(HttpConn *conn, const void *data, int length, int timeout_ms) {
  int rc = TcpConnWaitWriteN(conn, data, length, timeout_ms);
  if (rc < 0) HttpConnClose(conn);
  return rc;
}

namespace {

// Frames the chunk in place and writes it: send_first for a streamed body (the socket's own
// send limit bounds a blocked write), else with a wait for room before each write.
int send_framed(HttpConn *conn, char *frame, int length, int timeout_ms, bool send_first) {
  if (!frame || length <= 0) return HTTP_E_FAIL;
  // The size line goes right before the data, so line, data and CRLF leave in one write.
  char size_line[HTTP_CHUNK_HEADROOM + 1];
  const int line_len = format_size_line(size_line, sizeof size_line, length);
  if (line_len < 0) return HTTP_E_FAIL;
  char *start = frame + HTTP_CHUNK_HEADROOM - line_len;
  memcpy(start, size_line, static_cast<size_t>(line_len));
  memcpy(frame + HTTP_CHUNK_HEADROOM + length, "\r\n", HTTP_CHUNK_TAILROOM);
  const int total = line_len + length + HTTP_CHUNK_TAILROOM;
  int rc = send_first ? TcpConnSendAll(conn, start, total, timeout_ms)
                      : TcpConnWaitWriteN(conn, start, total, timeout_ms);
  if (rc < 0) {
    HttpConnClose(conn);
    return rc;
  }
  return rc == total ? length : 0;
}

}  // namespace

int HttpConnSendChunkFramed(HttpConn *conn, char *frame, int length, int timeout_ms) {
  return send_framed(conn, frame, length, timeout_ms, true);
}

int HttpConnSendChunk(HttpConn *conn, const void *data, int length, int timeout_ms) {
  if (length == 0) return HttpConnSend(conn, "0\r\n\r\n", 5, timeout_ms);
  if (length < 0) return HTTP_E_FAIL;
  if (!data) {
    // No data here: the size line and the CRLF, as one write; the result is the line's count.
    char line[HTTP_CHUNK_HEADROOM + HTTP_CHUNK_TAILROOM + 1];
    const int line_len = format_size_line(line, sizeof line, length);
    if (line_len < 0) return HTTP_E_FAIL;
    memcpy(line + line_len, "\r\n", HTTP_CHUNK_TAILROOM);
    const int rc = HttpConnSend(conn, line, line_len + HTTP_CHUNK_TAILROOM, timeout_ms);
    return rc == line_len + HTTP_CHUNK_TAILROOM ? line_len : rc < 0 ? rc : 0;
  }
  // The chunk is framed in one buffer and sent with one write: three small writes each cost a
  // system call and, without Nagle, a packet of their own.
  constexpr int kStackChunk = 2048;
  const size_t framed = static_cast<size_t>(HTTP_CHUNK_HEADROOM) + static_cast<size_t>(length) + HTTP_CHUNK_TAILROOM;
  char stack_frame[HTTP_CHUNK_HEADROOM + kStackChunk + HTTP_CHUNK_TAILROOM];
  char *frame = length <= kStackChunk ? stack_frame : static_cast<char *>(My_malloc(framed));
  if (!frame) return HTTP_E_NOMEM;
  memcpy(frame + HTTP_CHUNK_HEADROOM, data, static_cast<size_t>(length));
  int rc = send_framed(conn, frame, length, timeout_ms, false);
  if (frame != stack_frame) My_free(frame);
  return rc;
}

}  // extern "C"
