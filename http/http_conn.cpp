// Opening, reusing and closing connections: direct, or through an HTTP proxy (plain requests
// in absolute form, TLS targets through a CONNECT tunnel). One deadline covers the connect,
// the tunnel and the TLS handshake.
#include <stdlib.h>
#include <string.h>

#include "http/http_internal.h"
#include "platform/deadline.h"
#include "platform/text_builder.h"
#include "platform/vesk_compat.h"

namespace {

constexpr int kProxyReplyMax = 4095;
constexpr int kProxyShortReply = 10;
constexpr unsigned kDefaultProxyPort = 8080;

int check_proxy_reply(const char *reply, int len);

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
  return lurtc_vesk_memmem(text, static_cast<size_t>(len), what, strlen(what)) != nullptr;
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
  TextBuilder tb;
  text_builder_init(&tb, request, sizeof request);
  text_builder_appendf(&tb, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n", host, port, host, port);
  if (text_builder_cut(&tb)) return HTTP_E_URL;
  int rc = TcpConnWaitWriteN(&tunnel, request, static_cast<int>(tb.len), deadline_left_ms(deadline));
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
  // The proxy host is cut to the record's capacity, as it always was.
  TextBuilder host;
  text_builder_init(&host, conn->host, sizeof conn->host);
  text_builder_append_n(&host, proxy ? proxy : "", n);
  conn->port = colon ? static_cast<uint32_t>(atoi(colon + 1)) : kDefaultProxyPort;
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

int HttpConnWaitRead(HttpConn *conn, void *buf, int size, int timeout_ms) {
  int rc = TcpConnWaitRead(conn, buf, size, timeout_ms);
  if (rc < 0) HttpConnClose(conn);
  return rc;
}

}  // extern "C"
