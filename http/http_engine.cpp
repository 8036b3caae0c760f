// The HTTP/1.1 engine: opening or reusing a connection (direct or through a proxy), writing the
// request head, sending bodies, and the incremental response reader that hands status, headers
// and body bytes to an event callback.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "http/httpclt.h"
#include "platform/alloc.h"
#include "platform/deadline.h"
#include "platform/logfile.h"
#include "platform/my_base64.h"
#include "platform/sync.h"

namespace {

constexpr int kProxyReplyMax = 4095;
constexpr int kProxyShortReply = 10;

int check_proxy_reply(const char *reply, int len);

void copy_text(char *dst, size_t size, const char *src) {
  snprintf(dst, size, "%s", src ? src : "");
}

void forget_target(HttpConn *conn) {
  conn->target[0] = '\0';
  conn->target_port = 0;
  conn->target_tls = 0;
}

// A kept socket is stale when the peer closed it or sent something nobody asked for.
bool socket_is_stale(HttpConn *conn) {
  if (MbedTlsConnPending(conn) > 0) return true;
  int flags = SA_POLL_READ;
  return SA_pollfd(conn->sock, &flags, 0) != 0;
}

int attach_tls(HttpConn *conn, SA_socket s, const char *host, const Deadline *deadline) {
  if (conn->tls) {
    SA_closesocket(s);
    return HTTP_E_FAIL;
  }
  return MbedTlsConnInitTimed(conn, s, host, deadline_left_ms(deadline));
}

int connect_direct(HttpConn *conn, bool tls, const char *host, unsigned port, const Deadline *deadline) {
  SA_socket s = SA_INVALID_SOCKET;
  int rc = _tcp_connector(host, port, deadline_left_ms(deadline), &s);
  if (rc != 0) return rc;
  if (tls) return attach_tls(conn, s, host, deadline);
  conn->sock = s;
  return 0;
}

bool contains(const char *text, int len, const char *what) {
  return memmem(text, static_cast<size_t>(len), what, strlen(what)) != nullptr;
}

// Reads the proxy's answer to CONNECT up to the end of its head, or as far as it goes. Bytes
// are compared by length, so a NUL from the proxy cannot hide the end of the head.
int read_proxy_reply(HttpConn *tunnel, char *reply, int *len, const Deadline *deadline) {
  *len = 0;
  for (;;) {
    int n = TcpConnWaitRead(tunnel, reply + *len, kProxyReplyMax - *len, deadline_left_ms(deadline));
    if (n < 0) return n;
    if (n == 0) return 0;  // closed: judge what arrived
    *len += n;
    if (contains(reply, *len, "\r\n\r\n") || *len >= kProxyReplyMax) return 0;
    // A complete status line that is not a success needs no more bytes.
    if (contains(reply, *len, "\r\n") && check_proxy_reply(reply, *len) != 0) return 0;
  }
}

// The proxy's answer is judged on its status line: "HTTP/1.x 200" and then a space or CR. The
// status code itself must be 200, not merely "200" somewhere in the head.
int check_proxy_reply(const char *reply, int len) {
  if (len == 0) return HTTP_E_SERVER_DOWN;
  if (len <= kProxyShortReply) return HTTP_E_INVALID_PROTO;
  if (len < 13 || memcmp(reply, "HTTP/1.", 7) != 0 || memcmp(reply + 8, " 200", 4) != 0 ||
      (reply[12] != ' ' && reply[12] != '\r'))
    return HTTP_E_INVALID_PROTO;
  return 0;
}

// Asks the proxy on s for a tunnel to host:port. s stays open; the caller closes it on failure.
int open_tunnel(SA_socket s, const char *host, unsigned port, const Deadline *deadline) {
  HttpConn tunnel;
  HttpConnInit(&tunnel);
  tunnel.sock = s;
  char request[HTTP_HOST_MAX * 2 + 64];
  int n = snprintf(request, sizeof request, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n", host,
                   port, host, port);
  int rc = TcpConnWaitWriteN(&tunnel, request, n, deadline_left_ms(deadline));
  if (rc < 0) return rc;
  char reply[kProxyReplyMax];
  int len = 0;
  rc = read_proxy_reply(&tunnel, reply, &len, deadline);
  if (rc < 0) return rc == HTTP_E_TIMEOUT || len == 0 ? rc : HTTP_E_INVALID_PROTO;
  return check_proxy_reply(reply, len);
}

int open_via_proxy(HttpConn *conn, bool tls, const char *host, unsigned port, const Deadline *deadline) {
  if (conn->sock != SA_INVALID_SOCKET) {
    // A plain proxy socket serves any plain target; a tunnel serves only its own target.
    bool same = tls ? (conn->target_tls && conn->target_port == port && strcmp(conn->target, host) == 0)
                    : !conn->target_tls;
    if (same && !socket_is_stale(conn)) return 0;
    TcpConnClose(conn);
  }
  forget_target(conn);
  SA_socket s = SA_INVALID_SOCKET;
  int rc = _tcp_connector(conn->host, conn->port, deadline_left_ms(deadline), &s);
  if (rc != 0) return rc;
  if (!tls) {
    conn->sock = s;
    return 0;
  }
  rc = open_tunnel(s, host, port, deadline);
  if (rc != 0) {
    SA_closesocket(s);
    return rc;
  }
  rc = attach_tls(conn, s, host, deadline);
  if (rc != 0) return rc;
  copy_text(conn->target, sizeof conn->target, host);
  conn->target_port = port;
  conn->target_tls = 1;
  return 0;
}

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

// ---------------------------------------------------------------------------------------------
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
    if (deadline_expired(&deadline_)) return HTTP_E_TIMEOUT;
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

void HttpConnInit(HttpConn *conn) {
  memset(conn, 0, sizeof *conn);
  conn->sock = SA_INVALID_SOCKET;
}

int HttpConnInitProxy(HttpConn *conn, const char *proxy) {
  // An initialiser, like HttpConnInit: whatever the record held before is not looked at.
  HttpConnInit(conn);
  conn->via_proxy = 1;
  const char *colon = proxy ? strchr(proxy, ':') : nullptr;
  size_t n = colon ? static_cast<size_t>(colon - proxy) : (proxy ? strlen(proxy) : 0);
  if (n > HTTP_HOST_MAX - 1) n = HTTP_HOST_MAX - 1;
  if (n) memcpy(conn->host, proxy, n);
  conn->host[n] = '\0';
  conn->port = colon ? static_cast<uint32_t>(atoi(colon + 1)) : 8080;
  return static_cast<int>(conn->port);
}

int HttpConnAttach(HttpConn *conn, HttpScheme scheme, SA_socket sock) {
  if (conn->sock != SA_INVALID_SOCKET) return 0;
  if (HTTP_SCHEME_IS_TLS(scheme) && !conn->tls) return MbedTlsConnInit(conn, sock, conn->host);
  conn->sock = sock;
  return 0;
}

int _HttpConnOpen(HttpConn *conn, HttpScheme scheme, const char *host, unsigned port, int timeout_ms) {
  if (!conn || !host) return HTTP_E_URL;
  if (strlen(host) >= HTTP_HOST_MAX) return HTTP_E_URL;
  bool tls = HTTP_SCHEME_IS_TLS(scheme);
  Deadline deadline = deadline_start(timeout_ms);
  if (conn->via_proxy) return open_via_proxy(conn, tls, host, port, &deadline);
  if (strcmp(conn->host, host) != 0 || conn->port != port) {
    TcpConnClose(conn);
    conn->via_proxy = 0;
    copy_text(conn->host, sizeof conn->host, host);
    conn->port = port;
  } else if (conn->sock != SA_INVALID_SOCKET) {
    if (tls == (conn->tls != nullptr) && !socket_is_stale(conn)) return 0;
    TcpConnClose(conn);
  }
  return connect_direct(conn, tls, host, port, &deadline);
}

int HttpConnOpen(const char *url, HttpConn *conn, int timeout_ms) {
  if (!url) return _HttpConnOpen(conn, HTTP_SCHEME_HTTP, "", 0, timeout_ms);
  HttpScheme scheme = 0;
  char host[HTTP_HOST_MAX];
  int port = 0;
  if (!http_parse_url(url, &scheme, nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr))
    return HTTP_E_URL;
  return _HttpConnOpen(conn, scheme, host, static_cast<unsigned>(port), timeout_ms);
}

void HttpConnClose(HttpConn *conn) {
  if (!conn) return;
  TcpConnClose(conn);
  conn->via_proxy = 0;
  conn->host[0] = '\0';
  conn->port = 0;
  forget_target(conn);
}

int _http_header_append(char *buf, int size, int *used, const char *format, ...) {
  if (!buf || !used || *used < 0 || *used >= size) return HTTP_E_HEADER;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf + *used, static_cast<size_t>(size - *used), format, args);
  va_end(args);
  if (n < 0 || n >= size - *used) {
    buf[*used] = '\0';
    return HTTP_E_HEADER;
  }
  *used += n;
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

int HttpConnSendChunk(HttpConn *conn, const void *data, int length, int timeout_ms) {
  if (length == 0) return HttpConnSend(conn, "0\r\n\r\n", 5, timeout_ms);
  char size_line[16];
  int n = snprintf(size_line, sizeof size_line, "%x\r\n", static_cast<unsigned>(length));
  int rc = HttpConnSend(conn, size_line, n, timeout_ms);
  if (rc <= 0) return rc;
  int result = rc;
  if (data) {
    rc = HttpConnSend(conn, data, length, timeout_ms);
    if (rc <= 0) return rc;
    result = rc;
  }
  rc = HttpConnSend(conn, "\r\n", 2, timeout_ms);
  if (rc <= 0) return rc;
  return result;
}

int HttpConnWaitRead(HttpConn *conn, void *buf, int size, int timeout_ms) {
  int rc = TcpConnWaitRead(conn, buf, size, timeout_ms);
  if (rc < 0) HttpConnClose(conn);
  return rc;
}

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
