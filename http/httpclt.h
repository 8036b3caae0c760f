// The HTTP/1.1 client: URL utilities, TCP connector, TLS session, request/response engine and the
// whole-exchange calls. Everything runs on the caller's thread and is bounded by a timeout in
// milliseconds. One HttpConn is owned by its caller, kept alive between requests and closed on
// every failure, so the next request reconnects.
//
// Log tag "luRTC"; the first "%s" of every message is the reporting function's name.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/net_basic.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Error codes. http_errstr gives their texts.
enum {
  HTTP_E_FAIL = -1,
  HTTP_E_TIMEOUT = -2,
  HTTP_E_RESET = -3,
  HTTP_E_PEER_CLOSED = -4,
  HTTP_E_RESOLVE = -5,
  HTTP_E_CONNECT = -6,
  HTTP_E_SSL = -7,
  HTTP_E_GENERIC = -8,
  HTTP_E_WS_HANDSHAKE = -9,  // reserved, never raised here
  HTTP_E_INVALID_HANDLE = -10,
  HTTP_E_SERVER_DOWN = -11,
  HTTP_E_INVALID_PROTO = -12,
  HTTP_E_SOCKET = -13,
  HTTP_E_NOMEM = -14,
  HTTP_E_HEADER = -101,
  HTTP_E_URL = -102,
  HTTP_E_CREATE_FILE = -103,
  HTTP_E_OPEN_FILE = -104,
};

// The text of an error code; "Unknown error" for anything without its own text.
const char *http_errstr(int code);

// ---------------------------------------------------------------------------------------------
// URL parsing and HTTP utilities (stateless; all reentrant except http_util_time2inetp).

typedef int HttpScheme;  // 0 http, 1 https, 2 ws, 3 wss; 1 and 3 are the TLS schemes
enum { HTTP_SCHEME_HTTP = 0, HTTP_SCHEME_HTTPS = 1, HTTP_SCHEME_WS = 2, HTTP_SCHEME_WSS = 3 };
#define HTTP_SCHEME_IS_TLS(s) ((s) == HTTP_SCHEME_HTTPS || (s) == HTTP_SCHEME_WSS)

typedef unsigned HttpMethod;  // index into GET PUT POST DELETE HEAD CONNECT OPTIONS
enum {
  HTTP_GET = 0,
  HTTP_PUT = 1,
  HTTP_POST = 2,
  HTTP_DELETE = 3,
  HTTP_HEAD = 4,
  HTTP_CONNECT = 5,
  HTTP_OPTIONS = 6,
};

#define HTTP_HOST_MAX 96  // host text capacity, terminator included

// Splits an absolute URL. Every out argument may be NULL; *path points into url (the first "/"
// after the authority, or the terminating NUL). Credentials are taken only in the form
// user:password@ before the first "/". 1 on success, 0 on failure (only an unsupported scheme
// is logged). Without a host buffer the authority is skipped (port still stored).
int http_parse_url(const char *url, HttpScheme *scheme, char *user, int user_size, char *password,
                   int password_size, char *host, int host_size, int *port, const char **path);
// Percent-encodes everything but letters, digits and "-._~"; truncates silently at whole items
// and always terminates (size >= 1). Returns dst.
char *http_util_urlencode(const char *src, char *dst, int size);
// Decodes %XX escapes ("+" stays); returns the bytes written, terminator not counted.
int http_util_urldecode(const char *src, char *dst, int size);
// 1 for the 18 reserved characters of RFC 3986, else 0.
int _is_rfc3986_reserved_char(int c);
// Two hex digits per byte and a NUL; dst holds 2 * count + 1 bytes. Returns dst.
char *http_util_bin2hex(const uint8_t *bytes, int count, char *dst, int upper);
// Scans exactly nchars characters of hex; returns the bytes written (at most dst_size).
int http_util_hex2bin(const char *hex, int nchars, uint8_t *dst, int dst_size);
// RFC 1123 date into a static buffer overwritten by every call.
const char *http_util_time2inetp(uint32_t t);
// RFC 1123 date into dst (at least 30 bytes); returns the characters written.
int http_util_time2inetp_r(int64_t t, char *dst);
// Parses "[Day,] DD Mon YYYY HH:MM:SS" (text is modified); tm_year receives the year as
// written, tm_mon 0..11, tm_wday 0..6. 1 on success, 0 on failure.
int http_util_inetp2tm(char *text, struct tm *tm);
// The method's name; "" for an index above 6.
const char *http_method_name(HttpMethod method);
// Copies url into dst (size bytes, always terminated) with the userinfo of its authority, up to
// the last "@" before the first "/", "?" or "#", replaced by "***", so that a URL can be logged
// without its password. NULL reads as "". Returns dst.
char *http_util_mask_url(const char *url, char *dst, int size);

// ---------------------------------------------------------------------------------------------
// TCP connector.

struct TlsSession;

typedef struct HttpConn {
  SA_socket sock;           // connected socket, SA_INVALID_SOCKET when there is none
  struct TlsSession *tls;   // present exactly when the socket carries TLS; owned
  int via_proxy;            // 1 after HttpConnInitProxy
  char host[HTTP_HOST_MAX]; // host the socket is connected to (the proxy in proxy mode)
  uint32_t port;
  // Engine bookkeeping beyond the fields above:
  // in proxy mode, the target the socket currently serves, so a tunnel is never reused for
  // another host; and whether the last request was HEAD (its response has no body).
  char target[HTTP_HOST_MAX];
  uint32_t target_port;
  int target_tls;
  int head_request;
} HttpConn;

// host, port in host byte order, timeout ms, out socket -> 0 or a negative error.
typedef int (*TcpConnector)(const char *host, unsigned port, int timeout_ms, SA_socket *out);
// host, out IPv4 addresses (network order), capacity, out port or NULL -> count >= 1 or negative.
typedef int (*HttpResolver)(const char *host, uint32_t *addrs, int max, int *port);

#define TCP_MAX_ADDRS 6

extern TcpConnector _tcp_connector;  // used by the engine; TcpConnect until changed
extern HttpResolver _my_resolver;    // when set, replaces normal_resolver in all connectors

// 0 TcpConnect, 1 TcpConnectS, 2 TcpConnectS2; other values change nothing.
void http_set_connector(int selector);
int normal_resolver(const char *host, uint32_t *addrs, int max, int *port);
// Blocking connect bounded by timeout_ms: 0, -2, -11 or -6.
int timed_connect(SA_socket sock, const void *addr, unsigned addr_len, int timeout_ms);
// Tries the resolved addresses one after another.
int TcpConnect(const char *host, unsigned port, int timeout_ms, SA_socket *out);
// Races dotted IPv4 texts (at most 6); see TcpConnectMIp.
int TcpConnectM(const char *const *ips, int count, unsigned port, int timeout_ms, SA_socket *out);
// Races non-blocking connects to the first six addresses (network order; port in network
// order). Returns the index of the winner (lowest index among those ready together) or a
// negative error; every other socket is closed.
int TcpConnectMIp(const uint32_t *addrs, int count, uint16_t port_n, int timeout_ms, SA_socket *out);
// Resolves and races all addresses.
int TcpConnectS(const char *host, unsigned port, int timeout_ms, SA_socket *out);
// As TcpConnectS, but one or two addresses are doubled so that each gets two attempts.
int TcpConnectS2(const char *host, unsigned port, int timeout_ms, SA_socket *out);
// Connects through _tcp_connector and, with tls set, sets up TLS with host as server name.
int TcpConnConnect(int tls, const char *host, unsigned port, int timeout_ms, HttpConn *conn);
// Releases TLS or closes the socket; keeps host, port and proxy mode. NULL is ignored.
void TcpConnClose(HttpConn *conn);
// Reads what is there (TLS or plain): bytes, 0 at an orderly close, or a negative error.
// timeout_ms < 0: no wait before a plain read.
int TcpConnWaitRead(HttpConn *conn, void *buf, int size, int timeout_ms);
// Writes the whole buffer: length or a negative error. timeout_ms < 0: no time limit.
int TcpConnWaitWriteN(HttpConn *conn, const void *data, int length, int timeout_ms);

// ---------------------------------------------------------------------------------------------
// TLS session (mbedTLS, server certificate always verified).

#define HTTP_DEFAULT_CA_FILE "/etc/ssl/certs/ca-certificates.crt"

// Sets the CA bundle file that verifies servers (process-wide; NULL restores the default). The
// bundle is loaded at the next handshake; sessions already open keep the anchors they had.
void http_set_ca_file(const char *path);
// The CA bundle path in force (the returned text stays valid until the next setter call).
const char *http_get_ca_file(void);

// Sets up TLS on a connected socket with host as SNI and certificate name: 0, -1, -2 or -7.
// On failure the socket is closed exactly once here; callers never close it again.
int MbedTlsConnInit(HttpConn *conn, SA_socket sock, const char *host);
// As MbedTlsConnInit, with the handshake bounded by timeout_ms as well (negative: 10 s only).
int MbedTlsConnInitTimed(HttpConn *conn, SA_socket sock, const char *host, int timeout_ms);
// mbedTLS debug sink: prints "file:line: text" to standard output.
void my_debug(void *ctx, int level, const char *file, int line, const char *text);
// TLS branches of TcpConnWaitRead / TcpConnWaitWriteN and the release of every close path.
int MbedTlsConnRead(HttpConn *conn, void *buf, int size, int timeout_ms);
int MbedTlsConnWrite(HttpConn *conn, const void *data, int length, int timeout_ms);
void MbedTlsConnRelease(HttpConn *conn);
// Bytes already decrypted and waiting inside the TLS session (0 without TLS).
int MbedTlsConnPending(const HttpConn *conn);

// ---------------------------------------------------------------------------------------------
// Request and response engine.

struct HttpRequestOpts;
typedef int (*HttpBodySender)(HttpConn *conn, const struct HttpRequestOpts *opts, void *user_data,
                              int timeout_ms);
typedef void (*HttpHostHook)(const char *name, char *host, int size, void *user_data);

// content_type values below are the two built-in types; any other value is a pointer to text.
#define HTTP_CT_NONE ((uintptr_t)0)
#define HTTP_CT_FORM ((uintptr_t)1)
#define HTTP_CT_MULTIPART ((uintptr_t)2)
#define HTTP_EXTRA_HEADERS_MAX 0x3000

typedef struct HttpRequestOpts {
  int body_mode;           // 1: chunked transfer coding
  uintptr_t content_type;  // HTTP_CT_* or (uintptr_t)"media/type"
  const char *boundary;    // for HTTP_CT_MULTIPART
  const char *user;        // Basic credentials when the URL has none
  const char *password;
  const char *extra_headers;  // CRLF-terminated lines, at most 12288 bytes
  HttpBodySender body_sender;
  HttpHostHook host_hook;
  void *user_data;
} HttpRequestOpts;

typedef struct HttpResponse {
  uint32_t upload_size;
  int status;
  char *location;  // owned
  char *body;      // owned
  int body_len;
  uint8_t redirect;
  char *extra;  // owned: bytes after the body (or after an interim response)
  int extra_len;
  int recv_total;
  int sent_total;
} HttpResponse;

enum {
  HTTP_EV_STATUS = 0,
  HTTP_EV_LENGTH = 1,
  HTTP_EV_DATA = 2,
  HTTP_EV_END = 3,
  HTTP_EV_HEADER = 4,
};
// 0 continues; any other value stops the reader and becomes its result.
typedef int (*HttpEventCb)(int event, const void *data, int length, void *user_data);

#define HTTP_RECV_BUF 4096
#define HTTP_HEAD_BUF 4096

void HttpConnInit(HttpConn *conn);
// Initialises the record (like HttpConnInit) for requests through the proxy "host:port"
// (port 8080 without a colon); returns the port.
int HttpConnInitProxy(HttpConn *conn, const char *proxy);
int HttpConnAttach(HttpConn *conn, HttpScheme scheme, SA_socket sock);
int HttpConnOpen(const char *url, HttpConn *conn, int timeout_ms);
int _HttpConnOpen(HttpConn *conn, HttpScheme scheme, const char *host, unsigned port, int timeout_ms);
// Closes and forgets host, port and proxy mode. NULL is ignored.
void HttpConnClose(HttpConn *conn);
int HttpSendHead(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                 int body_len, int timeout_ms);
int HttpSimpleRequest(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                      const void *body, int body_len, int timeout_ms);
int HttpConnSend(HttpConn *conn, const void *data, int length, int timeout_ms);
int HttpConnSendChunk(HttpConn *conn, const void *data, int length, int timeout_ms);
int HttpConnWaitRead(HttpConn *conn, void *buf, int size, int timeout_ms);
int _HttpRecvResponseWithCB(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                            int timeout_ms);
int HttpRecvResponseWithCB(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                           int timeout_ms);
// As _HttpRecvResponseWithCB, with bytes already received (pending, may be NULL) parsed first.
int HttpRecvResponseFrom(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                         int timeout_ms, const char *pending, int pending_len);
void HttpCleanResponse(HttpResponse *resp);
int _http_header_append(char *buf, int size, int *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// ---------------------------------------------------------------------------------------------
// Whole-exchange calls. 0: a final response was read (any status); negative: error, and the
// connection is closed; positive: a callback's stop value (or a byte count where stated).

typedef int (*HttpHeaderCb)(const char *name, const char *value, void *user_data);

typedef struct HttpFileRegion {
  void *file;  // FILE*, opened for binary reading
  int offset;  // < 0: keep the current position
  int length;  // < 0: measure the file
} HttpFileRegion;

enum { HTTP_PART_FIELD = 0, HTTP_PART_FILE = 1, HTTP_PART_DATA = 2 };
typedef struct HttpPart {
  int kind;
  const char *name;
  const void *value;  // text (field), path (file) or bytes (data)
  const char *content_type;
  const char *filename;
  int length;  // data bytes (HTTP_PART_DATA)
} HttpPart;

#define HTTP_MEM_BODY_MAX 1048575
#define HTTP_MULTIPART_BOUNDARY "------07ae3f794fx2e9yz2sdfi23r--"

int http_get(HttpConn *conn, const char *url, const HttpRequestOpts *opts, int timeout_ms,
             HttpResponse *resp);
int http_post(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
              int length, int timeout_ms, HttpResponse *resp);
int http_put(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
             int length, int timeout_ms, HttpResponse *resp);
int http_do(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            int timeout_ms, HttpResponse *resp);
int do_http(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            const void *body, int length, const char *path, int timeout_ms, HttpResponse *resp);
int http_get_file(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const char *path,
                  int timeout_ms, HttpResponse *resp);
int http_put_file(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const char *path,
                  int timeout_ms, HttpResponse *resp);
int http_put_file_seg(HttpConn *conn, const char *url, const HttpRequestOpts *opts,
                      HttpFileRegion *region, int timeout_ms, HttpResponse *resp);
int http_get_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, HttpEventCb cb,
                     void *user_data, int timeout_ms, HttpResponse *resp);
int http_post_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
                      int length, HttpEventCb cb, void *user_data, int timeout_ms, HttpResponse *resp);
int http_post_multiparts(HttpConn *conn, const char *url, const HttpRequestOpts *opts,
                         const HttpPart *parts, int count, int timeout_ms, HttpResponse *resp);
int http_simple_do(HttpMethod method, const char *url, const HttpRequestOpts *opts, int timeout_ms,
                   HttpResponse *resp);
int http_simple_get(const char *url, const HttpRequestOpts *opts, int timeout_ms, HttpResponse *resp);
// 0 for a 2xx answer, else the status code or a negative error.
int http_simple_get_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms);
int http_simple_put_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms);
int HttpRecvResponse(HttpConn *conn, HttpResponse *resp, int timeout_ms);
int HttpRecvResponseEx(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, HttpHeaderCb header_cb,
                       void *user_data, int timeout_ms);
int HttpRecvFile(HttpConn *conn, HttpResponse *resp, const char *path, int timeout_ms);
void HttpClientCleanup(void);

#ifdef __cplusplus
}
#endif
