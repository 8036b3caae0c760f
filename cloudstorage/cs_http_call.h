// One whole HTTP exchange on a connection of its own. The platform client and the object-store
// single upload open a fresh connection for every request and close it afterwards; this is
// that one pattern.
#pragma once
#include "http/httpclt.h"

// Sends method to url with the extra header block (may be NULL) and body (body_len bytes, may
// be 0) within timeout_ms, reads the answer into *resp and closes the connection. 0 when an
// answer arrived (any status), else the negative HTTP client error. The caller releases *resp
// with HttpCleanResponse in both cases.
int cs_http_call_once(HttpMethod method, const char *url, const char *extra_headers, const void *body,
                      int body_len, int timeout_ms, HttpResponse *resp);
