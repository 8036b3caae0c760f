// Whole HTTP exchanges on memory bodies: send a request (from memory or a sender callback),
// read the final response, and leave the connection open for the next request or closed after
// a failure. Also the calls on a connection that lives only for one exchange.
#include <string.h>

#include "http/http_internal.h"
#include "platform/deadline.h"

namespace {

// Sends the request, then receives the answer with receive(ms left); records the bytes sent.
template <typename Receive>
int send_then_receive(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                      const void *body, int length, int timeout_ms, HttpResponse *resp, Receive receive) {
  // The clock starts before the request goes out, so sending and receiving share one budget: with
  // timeout_ms 1000 and 300 ms spent sending, receive gets 700.
  Deadline deadline = deadline_start(timeout_ms);
  int sent = HttpSimpleRequest(conn, method, url, opts, body, length, timeout_ms);
  // This return leaves resp untouched, so a caller that reads or cleans it after a failed send
  // must have set it up first.
  if (sent < 0) return sent;  // the connection is already closed
  int left = deadline_left_ms(&deadline);
  int rc = HTTP_E_TIMEOUT;
  // The request is out but its answer is unread. Left open, the connection would hand that late
  // answer to the next request, so it is closed and the result stays HTTP_E_TIMEOUT.
  if (left == 0) {
    HttpConnClose(conn);
  } else {
    rc = receive(left);
  }
  // Set after receive, so the count holds whatever the reader did to the record, and on the
  // timeout path as well.
  resp->sent_total = sent;
  return rc;
}

// A request on a connection that lives only for this call.
template <typename Fn>
int with_temporary_conn(Fn fn) {
  HttpConn conn;
  // A fresh connection has via_proxy 0, so calls made through here go directly to the host. The
  // close below runs whatever fn returned.
  HttpConnInit(&conn);
  int rc = fn(&conn);
  HttpConnClose(&conn);
  return rc;
}

// Folds two outcomes into one int: a nonzero rc passes through, a success status becomes 0, and
// another status is returned as itself. With rc 0, a 404 gives 404.
int status_result(int rc, int status) {
  if (rc != 0) return rc;
  return http_status_is_success(status) ? 0 : status;
}

// GET/POST with the caller's event callback: one response, no interim skipping.
int exchange_with_cb(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                     const void *body, int length, HttpEventCb cb, void *user_data, int timeout_ms,
                     HttpResponse *resp) {
  Deadline deadline = deadline_start(timeout_ms);
  int sent = HttpSimpleRequest(conn, method, url, opts, body, length, timeout_ms);
  if (sent < 0) return sent;
  int left = deadline_left_ms(&deadline);
  resp->sent_total = sent;
  if (left == 0) return sent;
  int rc = http_read_to_memory(conn, resp, cb, nullptr, user_data, 0, left);
  // Written again because the reader has had the record since the first assignment.
  resp->sent_total = sent;
  return rc;
}

}  // namespace

extern "C" {

int http_exchange_to_mem(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
                         const void *body, int length, int timeout_ms, HttpResponse *resp) {
  return send_then_receive(conn, method, url, opts, body, length, timeout_ms, resp, [&](int left) {
    // The 1 asks the reader to skip interim responses, so resp describes the final one;
    // exchange_with_cb and HttpRecvResponseEx pass 0.
    int rc = http_read_to_memory(conn, resp, nullptr, nullptr, nullptr, 1, left);
    // Bytes after the body mean the peer is out of step with us: start afresh next time.
    if (rc == 0 && resp->extra_len > 0) HttpConnClose(conn);
    // Still 0 when extra bytes closed the connection: this response is complete, and only reuse is
    // lost.
    return rc;
  });
}

int http_get(HttpConn *conn, const char *url, const HttpRequestOpts *opts, int timeout_ms,
             HttpResponse *resp) {
  return http_exchange_to_mem(conn, HTTP_GET, url, opts, nullptr, 0, timeout_ms, resp);
}

int http_post(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
              int length, int timeout_ms, HttpResponse *resp) {
  return http_exchange_to_mem(conn, HTTP_POST, url, opts, body, length, timeout_ms, resp);
}

int http_put(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
             int length, int timeout_ms, HttpResponse *resp) {
  return http_exchange_to_mem(conn, HTTP_PUT, url, opts, body, length, timeout_ms, resp);
}

int http_do(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            int timeout_ms, HttpResponse *resp) {
  return http_exchange_to_mem(conn, method, url, opts, nullptr, 0, timeout_ms, resp);
}

// The path picks the destination of the body: null collects it in resp, otherwise it goes to that
// file. Both ways share the same deadline handling.
int do_http(HttpConn *conn, HttpMethod method, const char *url, const HttpRequestOpts *opts,
            const void *body, int length, const char *path, int timeout_ms, HttpResponse *resp) {
  if (!path) return http_exchange_to_mem(conn, method, url, opts, body, length, timeout_ms, resp);
  return send_then_receive(conn, method, url, opts, body, length, timeout_ms, resp, [&](int left) {
    int rc = http_read_to_file(conn, resp, path, left);
    // A positive result also gives up the connection, yet reaches the caller unchanged.
    if (rc > 0) HttpConnClose(conn);
    return rc;
  });
}

int http_get_file(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const char *path,
                  int timeout_ms, HttpResponse *resp) {
  return do_http(conn, HTTP_GET, url, opts, nullptr, 0, path, timeout_ms, resp);
}

int http_get_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, HttpEventCb cb,
                     void *user_data, int timeout_ms, HttpResponse *resp) {
  return exchange_with_cb(conn, HTTP_GET, url, opts, nullptr, 0, cb, user_data, timeout_ms, resp);
}

int http_post_with_cb(HttpConn *conn, const char *url, const HttpRequestOpts *opts, const void *body,
                      int length, HttpEventCb cb, void *user_data, int timeout_ms, HttpResponse *resp) {
  return exchange_with_cb(conn, HTTP_POST, url, opts, body, length, cb, user_data, timeout_ms, resp);
}

int http_simple_do(HttpMethod method, const char *url, const HttpRequestOpts *opts, int timeout_ms,
                   HttpResponse *resp) {
  return with_temporary_conn(
      [&](HttpConn *c) { return http_do(c, method, url, opts, timeout_ms, resp); });
}

int http_simple_get(const char *url, const HttpRequestOpts *opts, int timeout_ms, HttpResponse *resp) {
  return http_simple_do(HTTP_GET, url, opts, timeout_ms, resp);
}

// Returns 0 only when the exchange worked and the status is a success. With a null path, do_http
// reads the body into memory and the clean-up here drops it.
int http_simple_get_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms) {
  HttpResponse resp;
  // A request that fails to send never fills resp, yet the clean-up and the status read below
  // still use it, so it must start zeroed.
  memset(&resp, 0, sizeof resp);
  int rc = with_temporary_conn(
      [&](HttpConn *c) { return http_get_file(c, url, opts, path, timeout_ms, &resp); });
  HttpCleanResponse(&resp);
  // The status is read after the clean-up, so HttpCleanResponse has to leave that field alone.
  return status_result(rc, resp.status);
}

int http_simple_put_file(const char *url, const HttpRequestOpts *opts, const char *path, int timeout_ms) {
  HttpResponse resp;
  memset(&resp, 0, sizeof resp);
  int rc = with_temporary_conn(
      [&](HttpConn *c) { return http_put_file(c, url, opts, path, timeout_ms, &resp); });
  HttpCleanResponse(&resp);
  return status_result(rc, resp.status);
}

// For a caller that has already sent its request on conn. With no callbacks, the body is collected
// in resp and the caller releases it with HttpCleanResponse.
int HttpRecvResponse(HttpConn *conn, HttpResponse *resp, int timeout_ms) {
  return HttpRecvResponseEx(conn, resp, nullptr, nullptr, nullptr, timeout_ms);
}

int HttpRecvResponseEx(HttpConn *conn, HttpResponse *resp, HttpEventCb cb, HttpHeaderCb header_cb,
                       void *user_data, int timeout_ms) {
  return http_read_to_memory(conn, resp, cb, header_cb, user_data, 0, timeout_ms);
}

// Unlike do_http, this adds no close of its own on a positive result; the caller decides what
// happens to conn.
int HttpRecvFile(HttpConn *conn, HttpResponse *resp, const char *path, int timeout_ms) {
  return http_read_to_file(conn, resp, path, timeout_ms);
}

// Does nothing, so it may be called at any time and more than once.
void HttpClientCleanup(void) {}

}  // extern "C"
