// The HTTP client's own files share this header; other modules use http/httpclt.h only.
//
// Reading order, each file calling only those above it:
//   url.cpp            URL parsing, percent-coding, hex, dates, method names, URL masking
//   http_errors.cpp    result code texts
//   tcp_connector.cpp  resolving, sequential and racing connects, timed reads and writes
//   tls_session.cpp    TLS over a connected socket, trust anchors
//   http_conn.cpp      opening, reusing and closing connections, CONNECT tunnels
//   http_request.cpp   the request head and bodies (whole or chunked)
//   http_response.cpp  the incremental response reader
//   http_sinks.cpp     response sinks: memory and download file, interim answers
//   http_calls.cpp     the whole exchanges on memory bodies
//   http_file_put.cpp  uploads of a file or a file region
//   http_multipart.cpp multipart/form-data uploads
//
// Names of the older functions are kept as the rest of the system knows them: a leading
// underscore marks the step without its clean-up (_HttpRecvResponseWithCB leaves a failed
// response as it is; HttpRecvResponseWithCB cleans it), not a private symbol.
#pragma once
#include "http/httpclt.h"
#include "platform/format_check.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// URLs and text helpers (url.cpp). All reentrant except http_util_time2inetp.

// Decodes %XX escapes of src into dst (size >= 1 bytes, "+" stays "+"), stopping at size - 1
// bytes; always terminates. Returns the bytes written, terminator not counted.
int http_util_urldecode(const char *src, char *dst, int size);
// 1 for the 18 reserved characters of RFC 3986, else 0.
int _is_rfc3986_reserved_char(int c);
// Scans exactly nchars characters of hex: pairs of digits form bytes, a lone digit before a
// non-hex character is a byte of its own, a trailing lone digit is dropped. Writes at most
// dst_size bytes; returns the bytes written.
int http_util_hex2bin(const char *hex, int nchars, uint8_t *dst, int dst_size);
// The RFC 1123 date of t in a static buffer that every call overwrites (not reentrant).
const char *http_util_time2inetp(uint32_t t);
// Parses "[Day,] DD Mon YYYY HH:MM:SS" (text is modified at the comma). tm_year receives the
// year as written, tm_mon 0..11 (-1 when unknown), tm_wday 0..6 (-1 when unknown). 1 on
// success, 0 on failure.
int http_util_inetp2tm(char *text, struct tm *tm);
// The method's name, a static text; "" for an index above 6.
const char *http_method_name(HttpMethod method);

// ---------------------------------------------------------------------------------------------
// TCP connector (tcp_connector.cpp). Every connector takes one time limit for the whole call:
// resolving and every address share it. No connector leaks a socket.

// host, port in host byte order, timeout ms, out socket -> 0 or a negative error.
typedef int (*TcpConnector)(const char *host, unsigned port, int timeout_ms, SA_socket *out);

#define TCP_MAX_ADDRS 6

// The connector the engine uses; TcpConnect until http_set_connector changes it. Process-wide,
// set before use and read without a lock.
extern TcpConnector _tcp_connector;

// Selects the engine's connector: 0 TcpConnect, 1 TcpConnectS, 2 TcpConnectS2; other values
// change nothing.
void http_set_connector(int selector);
// getaddrinfo for IPv4 only; a ":port" suffix is cut off (and stored when port is given).
// Returns the number of addresses (at most max) or HTTP_E_RESOLVE.
int normal_resolver(const char *host, uint32_t *addrs, int max, int *port);
// Blocking connect bounded by timeout_ms: 0, HTTP_E_TIMEOUT, HTTP_E_SERVER_DOWN or
// HTTP_E_CONNECT. The socket stays the caller's, open or not.
int timed_connect(SA_socket sock, const void *addr, unsigned addr_len, int timeout_ms);
// Tries the resolved addresses one after another, each with what is left of the limit.
// 0 with *out connected (blocking, 6 s I/O limits), or the last error.
int TcpConnect(const char *host, unsigned port, int timeout_ms, SA_socket *out);
// Races dotted IPv4 texts (at most 6); see TcpConnectMIp.
int TcpConnectM(const char *const *ips, int count, unsigned port, int timeout_ms, SA_socket *out);
// Races non-blocking connects to the first six addresses (network order; port in network
// order). Returns the index of the winner (lowest index among those ready together) with *out
// set, or a negative error; every other socket is closed.
int TcpConnectMIp(const uint32_t *addrs, int count, uint16_t port_n, int timeout_ms, SA_socket *out);
// Resolves and races all addresses: 0 or a negative error.
int TcpConnectS(const char *host, unsigned port, int timeout_ms, SA_socket *out);
// As TcpConnectS, but one or two addresses are doubled so that each gets two attempts.
int TcpConnectS2(const char *host, unsigned port, int timeout_ms, SA_socket *out);
// Connects through _tcp_connector and, with tls set, sets up TLS with host as server name in
// what is left of the limit. A record already holding TLS refuses (HTTP_E_FAIL) and the new
// socket is closed.
int TcpConnConnect(int tls, const char *host, unsigned port, int timeout_ms, HttpConn *conn);
// Releases TLS or closes the socket; keeps host, port and proxy mode. NULL is ignored.
void TcpConnClose(HttpConn *conn);
// Reads what is there (TLS or plain): bytes, 0 at an orderly close, or a negative error; the
// record is left as it is. timeout_ms < 0: no wait before a plain read.
int TcpConnWaitRead(HttpConn *conn, void *buf, int size, int timeout_ms);
// Writes the whole buffer within timeout_ms (< 0: no limit): length or a negative error.
int TcpConnWaitWriteN(HttpConn *conn, const void *data, int length, int timeout_ms);
// As TcpConnWaitWriteN, but sends at once and waits for writability only after the socket
// refused (would block): one system call per buffer on a socket with room. The socket's own
// send limit bounds one blocked write; the caller's limit is checked between writes. TLS and
// a limit already used up (0) take TcpConnWaitWriteN.
int TcpConnSendAll(HttpConn *conn, const void *data, int length, int timeout_ms);

// ---------------------------------------------------------------------------------------------
// TLS session (tls_session.cpp): mbedTLS, TLS 1.2 at least, server certificate always verified.

// The CA bundle path in force; the text stays valid until the next http_set_ca_file.
const char *http_get_ca_file(void);
// Sets up TLS on a connected socket with host as SNI and expected certificate name, the
// handshake bounded by 10 s: 0, HTTP_E_FAIL, HTTP_E_TIMEOUT or HTTP_E_SSL. On failure the
// socket is closed exactly once here; callers never close it again.
int MbedTlsConnInit(HttpConn *conn, SA_socket sock, const char *host);
// As MbedTlsConnInit, with the handshake also bounded by timeout_ms (negative: 10 s only).
int MbedTlsConnInitTimed(HttpConn *conn, SA_socket sock, const char *host, int timeout_ms);
// mbedTLS debug sink: prints "file:line: text" to ctx (a FILE*, standard output when NULL).
void my_debug(void *ctx, int level, const char *file, int line, const char *text);
// The TLS branch of TcpConnWaitRead: every wait gets what is left of timeout_ms.
int MbedTlsConnRead(HttpConn *conn, void *buf, int size, int timeout_ms);
// The TLS branch of TcpConnWaitWriteN, bounded as a whole by timeout_ms (< 0: no limit).
int MbedTlsConnWrite(HttpConn *conn, const void *data, int length, int timeout_ms);
// Frees the session and closes its socket (no close-notify); conn then has no socket.
void MbedTlsConnRelease(HttpConn *conn);
// Bytes already decrypted and waiting inside the TLS session (0 without TLS).
int MbedTlsConnPending(const HttpConn *conn);

// ---------------------------------------------------------------------------------------------
// Connections (http_conn.cpp).

// Initialises the record (like HttpConnInit) for requests through the proxy "host:port"
// (port 8080 without a colon; the host is cut to 95 characters). Returns the port.
int HttpConnInitProxy(HttpConn *conn, const char *proxy);
// Adopts an already connected socket when the record has none (a TLS scheme sets up TLS with
// the record's host, 10 s at most; on failure the socket is closed). Returns 0 or the TLS error;
// a record that already has a socket is left unchanged.
int HttpConnAttach(HttpConn *conn, HttpScheme scheme, SA_socket sock);
// Parses url and opens or reuses the connection for it (see _HttpConnOpen): 0, HTTP_E_URL or
// the connect error. NULL opens an empty host, which fails.
int HttpConnOpen(const char *url, HttpConn *conn, int timeout_ms);
// Keeps a live connection to the same host, port and TLS mode (a tunnel only for its own
// target), else closes it and connects afresh, directly or through the proxy, TLS included,
// within timeout_ms. 0 or a negative error (the record is then without a socket).
int _HttpConnOpen(HttpConn *conn, HttpScheme scheme, const char *host, unsigned port, int timeout_ms);
// As TcpConnWaitRead; any failure closes the connection.
int HttpConnWaitRead(HttpConn *conn, void *buf, int size, int timeout_ms);

// ---------------------------------------------------------------------------------------------
// Requests (http_request.cpp).

#define HTTP_HEAD_BUF 4096  // request head capacity before the extra headers are added

// Writes data whole; any failure closes the connection. Returns length or the error.
int HttpConnSend(HttpConn *conn, const void *data, int length, int timeout_ms);
// Appends printf-style text at buf + *used (size bytes in all). 0 with *used advanced, or
// HTTP_E_HEADER with *used and the text before it unchanged when it does not fit.
int _http_header_append(char *buf, int size, int *used, const char *format, ...)
    LU_FORMAT_PRINTF(4, 5);

// ---------------------------------------------------------------------------------------------
// Response reader (http_response.cpp).

#define HTTP_RECV_BUF 4096  // response bytes held at once: a header line with its CRLF must fit

// Reads one response, raising the events of HttpEventCb (no LENGTH event and no body for a
// HEAD request or a 1xx, 204 or 304 answer). 0, the callback's stop value or a negative error;
// resp is cleared first and, on failure, left as the reader had it.
int _HttpRecvResponseWithCB(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                            int timeout_ms);
// As _HttpRecvResponseWithCB; on any non-zero result the response is cleaned. The connection
// is never closed here.
int HttpRecvResponseWithCB(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                           int timeout_ms);
// As _HttpRecvResponseWithCB, with bytes already received (pending, copied, may be NULL)
// parsed before anything is read. They are not counted in recv_total again.
int HttpRecvResponseFrom(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, void *user_data,
                         int timeout_ms, const char *pending, int pending_len);

// ---------------------------------------------------------------------------------------------
// Sinks (http_sinks.cpp): where the reader's events go.

#define HTTP_MEM_BODY_MAX 1048575  // the largest announced body read into memory

// 1 for a 2xx status, else 0.
int http_status_is_success(int status);

// Reads the final response into memory (1xx answers but 101 skipped when skip_interim is set),
// events to event_cb and header lines to header_cb when given. Success terminates the body;
// failure cleans the response and closes the connection.
int http_read_to_memory(HttpConn *conn, HttpResponse *resp, HttpEventCb event_cb, HttpHeaderCb header_cb,
                        void *user_data, int skip_interim, int timeout_ms);
// Reads the final response; a 2xx body (empty too) replaces the file at path whole, through a
// temporary file in its directory; other statuses go to memory. On failure the file is as it
// was, the response is cleaned and, for a negative result, the connection closed.
int http_read_to_file(HttpConn *conn, HttpResponse *resp, const char *path, int timeout_ms);

// ---------------------------------------------------------------------------------------------
// Whole exchanges (http_calls.cpp, http_file_put.cpp, http_multipart.cpp). Results as in
// httpclt.h: 0, a negative error with the connection closed, or a callback's stop value.

// Sends the request and reads the final response into memory; bytes after the body close the
// connection (the peer is out of step).
int http_exchange_to_mem(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                         const void *body, int length, int timeout_ms, HttpResponse *resp);
// Any method without a body argument (a body_sender in opts still runs).
int http_do(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            int timeout_ms, HttpResponse *resp);
// GET into the file at path; see http_read_to_file.
int http_get_file(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const char *path,
                  int timeout_ms, HttpResponse *resp);
// GET/POST with the events forwarded to cb (one response, interim answers not skipped). When
// no time is left after sending, returns the bytes sent without reading.
int http_get_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, HttpEventCb cb,
                     void *user_data, int timeout_ms, HttpResponse *resp);
int http_post_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
                      int length, HttpEventCb cb, void *user_data, int timeout_ms, HttpResponse *resp);
// On a connection that lives only for the call (always closed before returning).
int http_simple_do(HttpMethod method, const char *url, const HttpRequestOpts *opts, int timeout_ms,
                   HttpResponse *resp);
int http_simple_get(const char *url, const HttpRequestOpts *opts, int timeout_ms, HttpResponse *resp);
// As http_get_file on a temporary connection: 0 for a 2xx answer, else the status code or a
// negative error.
int http_simple_get_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms);
// Reads one response into the file at path; see http_read_to_file.
int HttpRecvFile(HttpConn *conn, HttpResponse *resp, const char *path, int timeout_ms);
// Kept for callers of the older interface; there is nothing to release.
void HttpClientCleanup(void);

// A region of an open file to upload. The file stays the caller's.
typedef struct HttpFileRegion {
  void *file;  // FILE*, opened for binary reading
  int offset;  // < 0: keep the current position
  int length;  // < 0: from the start position to the end of the file
} HttpFileRegion;

// PUT of the whole file at path (Content-Length = its size; HTTP_E_OPEN_FILE when it cannot be
// opened). resp->upload_size: the bytes really written when the answer is 2xx, else 0.
int http_put_file(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const char *path,
                  int timeout_ms, HttpResponse *resp);
// PUT of a file region (its length is measured when negative); upload_size as http_put_file.
int http_put_file_seg(HttpConn *conn, const char *url, const HttpRequestOpts *opts,
                      HttpFileRegion *region, int timeout_ms, HttpResponse *resp);
// As http_put_file on a temporary connection: 0 for 2xx, else the status or a negative error.
int http_simple_put_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms);

enum { HTTP_PART_FIELD = 0, HTTP_PART_FILE = 1, HTTP_PART_DATA = 2 };
// One element of a multipart body; the texts and bytes are only read during the call.
typedef struct HttpPart {
  int kind;
  const char *name;
  const void *value;  // text (field), path (file) or bytes (data)
  const char *content_type;
  const char *filename;
  int length;  // data bytes (HTTP_PART_DATA)
} HttpPart;

#define HTTP_MULTIPART_BOUNDARY "------07ae3f794fx2e9yz2sdfi23r--"

// POST of a chunked multipart/form-data body: all fields first in one chunk, then each file
// or data part in list order, all within one time limit. HTTP_E_OPEN_FILE when a file part
// cannot be opened.
int http_post_multiparts(HttpConn *conn, const char *url, const HttpRequestOpts *opts,
                         const HttpPart *parts, int count, int timeout_ms, HttpResponse *resp);

#ifdef __cplusplus
}
#endif
