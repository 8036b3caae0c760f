// The URL parser and the log masking of URLs, on any text. Input: byte 0 picks the capacity of
// the user, password and host buffers (so every "does not fit" edge is reachable), the rest is
// the URL. Checks what callers rely on: terminated parts within their buffers, a port in
// 1..65535, a path inside the URL, the same answer with and without a host buffer, and a masked
// URL that never shows the userinfo.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "http/httpclt.h"
#include "platform/logfile.h"

namespace {

void check_terminated(const char *text, int size) {
  if (memchr(text, '\0', static_cast<size_t>(size)) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  LogfSetLevel(0);  // refusals are expected here; their log lines are noise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int cap = 1 + data[0] % HTTP_HOST_MAX;
  const std::string url(reinterpret_cast<const char *>(data + 1), size - 1);  // stops at a NUL
  const char *text = url.c_str();

  HttpScheme scheme = -1;
  char user[HTTP_HOST_MAX], password[HTTP_HOST_MAX], host[HTTP_HOST_MAX];
  int port = -1;
  const char *path = nullptr;
  int ok = http_parse_url(text, &scheme, user, cap, password, cap, host, cap, &port, &path);
  if (ok) {
    check_terminated(user, cap);
    check_terminated(password, cap);
    check_terminated(host, cap);
    if (scheme < HTTP_SCHEME_HTTP || scheme > HTTP_SCHEME_WSS) abort();
    if (port < 1 || port > 65535) abort();
    if (!path || path < text || path > text + strlen(text)) abort();
    if (*path && *path != '/' && *path != '?' && *path != '#') abort();
    if (strchr(host, '[') || strchr(host, ']') || strchr(host, '/') || strchr(host, '?') || strchr(host, '#'))
      abort();
    // Path-only mode reads the same port and path.
    int port2 = -1;
    const char *path2 = nullptr;
    if (!http_parse_url(text, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &port2, &path2)) abort();
    if (port2 != port || path2 != path) abort();
    // Credentials never survive masking.
    if (user[0] || password[0]) {
      char masked[256];
      http_util_mask_url(text, masked, sizeof masked);
      if (!strstr(masked, "://***@")) abort();
    }
  }
  char small[16];
  http_util_mask_url(text, small, 1 + data[0] % sizeof small);
  check_terminated(small, 1 + data[0] % sizeof small);
  return 0;
}
