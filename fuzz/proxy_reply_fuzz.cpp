// A CONNECT proxy's answer, any bytes in any split, through the real tunnel set-up: the proxy
// end of a socket pair holds the answer, the client asks for a tunnel to an https target and
// reads it. Input: byte 0 is the split (0: one stream; n > 0: records of at most n bytes, so
// every cut of the status line and of the head's end is reachable), the rest is the answer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_peer.h"
#include "http/http_internal.h"
#include "platform/logfile.h"

namespace {

int _proxy_end = -1;   // the socket the connector hands out
int _answer_end = -1;  // the proxy's side, kept open so the CONNECT request can be written

int pair_connector(const char *, unsigned, int, SA_socket *out) {
  *out = _proxy_end;
  _proxy_end = -1;
  return 0;
}

bool make_proxy(const uint8_t *data, size_t size, int piece) {
  return fuzz_peer_queue(data, size, piece, &_proxy_end, &_answer_end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  LogfSetLevel(0);  // refusals are expected here; their log lines are noise
  _tcp_connector = pair_connector;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!make_proxy(data + 1, size - 1, data[0] % 61)) return 0;
  HttpConn conn;
  HttpConnInitProxy(&conn, "proxy.invalid:3128");
  int rc = _HttpConnOpen(&conn, HTTP_SCHEME_HTTPS, "target.invalid", 443, 1000);
  // No TLS server is behind the answer, so nothing may succeed, and a failure leaves no socket.
  if (rc == 0) abort();
  if (conn.sock != SA_INVALID_SOCKET || conn.tls) abort();
  HttpConnClose(&conn);
  if (_proxy_end >= 0) close(_proxy_end);
  close(_answer_end);
  _proxy_end = _answer_end = -1;
  return 0;
}
