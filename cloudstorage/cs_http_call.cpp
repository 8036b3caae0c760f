#include "cloudstorage/cs_http_call.h"

#include <string.h>

int cs_http_call_once(HttpMethod method, const char *url, const char *extra_headers, const void *body,
                      int body_len, int timeout_ms, HttpResponse *resp) {
  memset(resp, 0, sizeof *resp);
  HttpConn conn;
  HttpConnInit(&conn);
  HttpRequestOpts opts;
  memset(&opts, 0, sizeof opts);
  opts.extra_headers = extra_headers;
  int rc = do_http(&conn, method, url, &opts, body, body_len, nullptr, timeout_ms, resp);
  HttpConnClose(&conn);
  // A positive result is not an answer either; callers see every failure as negative.
  return rc > 0 ? HTTP_E_FAIL : rc;
}
