// The HTTP/1.1 client as the rest of the library uses it: whole exchanges on a caller-owned
// connection, the request/response steps the service clients drive themselves, and the URL and
// text helpers they share. Everything runs on the caller's thread and is bounded by a time
// limit in milliseconds that covers the whole call (connect and TLS handshake included). One
// HttpConn is owned by its caller, kept alive between requests and closed on every failure, so
// the next request reconnects. The connector, TLS and engine internals are in http_internal.h.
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
// Result codes. 0 is success; http_errstr gives the texts.
enum {
  HTTP_E_FAIL = -1,          // TLS set-up, bad chunk framing, a sink refusing a body
  HTTP_E_TIMEOUT = -2,       // the call's time is up
  HTTP_E_RESET = -3,         // connection reset by the peer
  HTTP_E_PEER_CLOSED = -4,   // the peer closed before the response was complete
  HTTP_E_RESOLVE = -5,       // name resolution failed
  HTTP_E_CONNECT = -6,       // TCP connect failed
  HTTP_E_SSL = -7,           // TLS handshake or certificate verification failed
  HTTP_E_GENERIC = -8,       // a send failed
  HTTP_E_WS_HANDSHAKE = -9,  // reserved, never raised here
  HTTP_E_INVALID_HANDLE = -10,
  HTTP_E_SERVER_DOWN = -11,  // connection refused; proxy closed without a reply
  HTTP_E_INVALID_PROTO = -12,  // proxy reply short or not a 200
  HTTP_E_SOCKET = -13,
  HTTP_E_NOMEM = -14,
  HTTP_E_HEADER = -101,      // bad status line or header; request head too long
  HTTP_E_URL = -102,         // URL cannot be parsed or is not supported
  HTTP_E_CREATE_FILE = -103,
  HTTP_E_OPEN_FILE = -104,
};

// The fixed text of a result code; "Unknown error" for every code without its own text.
// The text is static and never freed.
const char *http_errstr(int code);

// ---------------------------------------------------------------------------------------------
// URLs and text helpers (stateless and reentrant).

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

// Splits an absolute URL into terminated copies (out arguments may be NULL; a part that does not
// fit fails) and *path, a pointer into url at the "/", "?" or "#" after the authority. 1 or 0;
// userinfo ends at the authority's last "@", ports are 1..65535 digits, "[" hosts are refused.
int http_parse_url(const char *url, HttpScheme *scheme, char *user, int user_size, char *password,
                   int password_size, char *host, int host_size, int *port, const char **path);
// Percent-encodes src into dst (size >= 1 bytes) keeping letters, digits and "-._~"; stops
// silently at the last whole item that fits and always terminates. Returns dst.
char *http_util_urlencode(const char *src, char *dst, int size);
// Two hex digits per byte, high nibble first, then a NUL; dst holds 2 * count + 1 bytes.
// Returns dst.
char *http_util_bin2hex(const uint8_t *bytes, int count, char *dst, int upper);
// The RFC 1123 date of t (UTC) into dst, which holds at least 30 bytes; returns the characters
// written (29 for four-digit years).
int http_util_time2inetp_r(int64_t t, char *dst);
// Copies url into dst (size bytes, always terminated, cut when longer) with the userinfo of its
// authority, up to the last "@" before the first "/", "?" or "#", replaced by "***", so that a
// URL can be logged without its password. NULL reads as "". Returns dst.
char *http_util_mask_url(const char *url, char *dst, int size);

// ---------------------------------------------------------------------------------------------
// Connections.

struct TlsSession;

// One client connection, owned by its caller (usually on its stack); see HttpConnInit.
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

// host, out IPv4 addresses (network order), capacity, out port or NULL -> count >= 1 or a
// negative error.
typedef int (*HttpResolver)(const char *host, uint32_t *addrs, int max, int *port);
// When set, replaces the system resolver for every host name (literals are never resolved).
// A process-wide pointer, set before use and read without a lock.
extern HttpResolver _my_resolver;

// Sets the CA bundle file that verifies servers (process-wide; NULL restores the default
// system bundle). The path is copied; the bundle is loaded at the next handshake, and sessions
// already open keep the anchors they had. A path that is not a regular file verifies nothing.
void http_set_ca_file(const char *path);

// Makes conn a fresh record: no socket, no TLS, not proxied, empty host, port 0. Call once
// before the first request.
void HttpConnInit(HttpConn *conn);
// Closes the socket (and TLS) and forgets host, port and proxy mode. NULL is ignored.
void HttpConnClose(HttpConn *conn);

// ---------------------------------------------------------------------------------------------
// Requests and responses.

struct HttpRequestOpts;
// Sends the whole body after the head: bytes sent or a negative error (the engine then closes).
typedef int (*HttpBodySender)(HttpConn *conn, const struct HttpRequestOpts *opts, void *user_data,
                              int timeout_ms);
// May rewrite the host text (size bytes, terminated) just before the Host header is written.
typedef void (*HttpHostHook)(const char *name, char *host, int size, void *user_data);

// content_type values below are the two built-in types; any other value is a pointer to text.
#define HTTP_CT_NONE ((uintptr_t)0)
#define HTTP_CT_FORM ((uintptr_t)1)
#define HTTP_CT_MULTIPART ((uintptr_t)2)
#define HTTP_EXTRA_HEADERS_MAX 0x3000

// Optional per-request settings, owned by the caller and only read during the call.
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

// What a response left behind. The owned buffers are released by HttpCleanResponse.
typedef struct HttpResponse {
  uint32_t upload_size;  // file bytes really written by a file upload the server accepted (2xx)
  int status;
  char *location;  // owned: the last Location value
  char *body;      // owned, NUL-terminated by the whole-exchange calls
  int body_len;
  uint8_t redirect;  // X-Vo-Redirect, kept in 8 bits
  char *extra;  // owned: bytes after the body (or after an interim response)
  int extra_len;
  int recv_total;  // every byte received for this exchange, interim answers included
  int sent_total;  // bytes of the request sent, head and body
} HttpResponse;

enum {
  HTTP_EV_STATUS = 0,  // length: the status code
  HTTP_EV_LENGTH = 1,  // length: the Content-Length, only when a body follows
  HTTP_EV_DATA = 2,    // body bytes, chunk framing removed
  HTTP_EV_END = 3,     // the bytes that followed the body (may be none)
  HTTP_EV_HEADER = 4,  // one header line without its CRLF, NUL-terminated
};
// 0 continues; any other value stops the reader and becomes its result.
typedef int (*HttpEventCb)(int event, const void *data, int length, void *user_data);
// One header split at its first ":" (value without leading blanks); nonzero stops the reader.
typedef int (*HttpHeaderCb)(const char *name, const char *value, void *user_data);

// Opens or reuses the connection for url and writes the request head (PUT and POST always
// announce their length, 0 included; GET never). Returns the head's bytes or a negative error;
// any error after the connection opened closes it.
int HttpSendHead(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                 int body_len, int timeout_ms);
// HttpSendHead, then the body: through opts->body_sender when set, none for chunked mode
// without a sender (the caller sends the chunks), else body[0..body_len). Returns head plus
// body bytes, or a negative error with the connection closed.
int HttpSimpleRequest(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                      const void *body, int body_len, int timeout_ms);
// One chunk of a chunked body: length 0 writes the last chunk "0\r\n\r\n". Returns the data
// bytes written (the last chunk's 5), 0 when a write wrote nothing, or a negative error with
// the connection closed.
int HttpConnSendChunk(HttpConn *conn, const void *data, int length, int timeout_ms);
// Room HttpConnSendChunkFramed needs around the data for the chunk's framing.
#define HTTP_CHUNK_HEADROOM 10 /* up to eight hex digits and CRLF */
#define HTTP_CHUNK_TAILROOM 2
// One chunk of length > 0 data bytes at frame + HTTP_CHUNK_HEADROOM, framed in place (the size
// line written into the headroom, CRLF into the HTTP_CHUNK_TAILROOM bytes after the data) and
// sent as one write, without copying the data. Meant for a streamed body: the write is tried
// at once and waits for room only when refused, so on a plain socket a peer that stops reading
// is noticed after the socket's own send limit (6 s) rather than exactly at timeout_ms.
// Results as HttpConnSendChunk.
int HttpConnSendChunkFramed(HttpConn *conn, char *frame, int length, int timeout_ms);
// Reads one response into resp (body NUL-terminated). 0 on success; on failure the response
// is cleaned, the connection closed and the error returned.
int HttpRecvResponse(HttpConn *conn, HttpResponse *resp, int timeout_ms);
// As HttpRecvResponse, with events forwarded to cb (the body then goes to cb, not to resp) and
// other header lines to header_cb; either may be NULL. A callback's stop value is returned.
int HttpRecvResponseEx(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, HttpHeaderCb header_cb,
                       void *user_data, int timeout_ms);
// Releases body, location and extra and zeroes their lengths. NULL is ignored.
void HttpCleanResponse(HttpResponse *resp);

// ---------------------------------------------------------------------------------------------
// Whole exchanges: send, then read the final response into memory (interim 1xx answers other
// than 101 are skipped). 0: a final response was read, whatever its status; negative: error,
// and the connection is closed; positive: a callback's stop value. resp is overwritten; the
// caller releases it with HttpCleanResponse.

int http_get(HttpConn *conn, const char *url, const HttpRequestOpts *opts, int timeout_ms,
             HttpResponse *resp);
// body is copied to the connection as it is; length 0 sends an empty body.
int http_post(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
              int length, int timeout_ms, HttpResponse *resp);
int http_put(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
             int length, int timeout_ms, HttpResponse *resp);
// Any method with an optional body; with a path, a 2xx body goes to that file (see
// http_get_file in http_internal.h), else to memory.
int do_http(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            const void *body, int length, const char *path, int timeout_ms, HttpResponse *resp);

#ifdef __cplusplus
}
#endif
