/*
 * Fetches a stored object in two exchanges, each on its own connection. The first trades the test
 * account's credentials for a token, which arrives in a response header; the second sends that
 * token with a GET for the object. A failure in the first shows up as an empty token and stops the
 * read before the second.
 */
#include "tests/support/swift_reader.h"

#include <string.h>
#include <strings.h>

#include "cloudstorage/cs_oss_sign.h"
#include "http/httpclt.h"

namespace {

constexpr int kExchangeMs = 10000;

// Called with the response's headers; user is the string that receives the token. The name is
// compared without regard to case, as HTTP header names require.
int capture_token(const char *name, const char *value, void *user) {
  if (strcasecmp(name, "X-Auth-Token") == 0) *static_cast<std::string *>(user) = value;
  return 0;
}

}  // namespace

std::string swift_token(const std::string &base_url) {
  HttpConn conn;
  HttpConnInit(&conn);
  HttpRequestOpts opts;
  memset(&opts, 0, sizeof opts);
  opts.extra_headers = "X-Auth-User: test:tester\r\nX-Auth-Key: testing\r\n";
  HttpResponse resp;
  memset(&resp, 0, sizeof resp);
  std::string token;
  const std::string auth_url = base_url + "/auth/v1.0";
  if (HttpSendHead(&conn, HTTP_GET, auth_url.c_str(), &opts, 0, kExchangeMs) >= 0)
    HttpRecvResponseEx(&conn, &resp, nullptr, capture_token, &token, kExchangeMs);
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
  return token;
}

bool swift_read_object(const std::string &base_url, const std::string &container, const std::string &key,
                       std::string *bytes) {
  const std::string token = swift_token(base_url);
  char encoded[512];
  // The key is encoded for use in the URL path; a key whose encoding fails ends the read here.
  if (token.empty() || oss_encode_key(key.c_str(), encoded, sizeof encoded) != 0) return false;
  const std::string headers = "X-Auth-Token: " + token + "\r\n";
  HttpConn conn;
  HttpConnInit(&conn);
  HttpRequestOpts opts;
  memset(&opts, 0, sizeof opts);
  opts.extra_headers = headers.c_str();
  HttpResponse resp;
  memset(&resp, 0, sizeof resp);
  const std::string url = base_url + "/v1/AUTH_test/" + container + "/" + encoded;
  const bool read = http_get(&conn, url.c_str(), &opts, kExchangeMs, &resp) == 0 && resp.status == 200;
  // *bytes is written only on a 200 reply, so a failed read leaves the caller's string as it was.
  if (read) bytes->assign(resp.body ? resp.body : "", static_cast<size_t>(resp.body_len));
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
  return read;
}
