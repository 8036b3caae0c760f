/*
 * Runs one HTTP request per call on a connection of its own, so calls share no state.
 */
#include "tests/support/service_control.h"

#include "http/httpclt.h"

namespace {
std::string exchange(HttpMethod method, const std::string &url, const std::string &body) {
  HttpConn conn;
  HttpConnInit(&conn);
  HttpRequestOpts opts{};
  opts.content_type = reinterpret_cast<uintptr_t>("application/json");
  HttpResponse resp{};
  const int rc = method == HTTP_GET ? http_get(&conn, url.c_str(), &opts, 10000, &resp)
                                    : http_post(&conn, url.c_str(), &opts, body.data(),
                                                static_cast<int>(body.size()), 10000, &resp);
  // The body is copied before HttpCleanResponse releases the response. The HTTP status is not
  // looked at, so an error reply's body is returned too, and an empty body looks the same as a
  // failed exchange.
  std::string out = rc == 0 && resp.body ? std::string(resp.body, static_cast<size_t>(resp.body_len)) : "";
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
  return out;
}
}  // namespace

std::string control_post(const std::string &base, const std::string &path, const std::string &body) {
  return exchange(HTTP_POST, base + path, body);
}

std::string control_get(const std::string &base, const std::string &path) {
  return exchange(HTTP_GET, base + path, "");
}
