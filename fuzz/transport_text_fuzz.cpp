// Texts the transport takes from the engine and the far peer: remote candidate JSON and the
// local SDP whose candidate addresses WHIP rewrites. Neither may read or write past a buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "transport/votrp_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';

  char candidate[512], sdp_mid[64];
  int mline = -1;
  parse_ice_candidate_json(text, candidate, sdp_mid, &mline);
  if (strnlen(candidate, sizeof candidate) == sizeof candidate || strnlen(sdp_mid, sizeof sdp_mid) == sizeof sdp_mid) {
    abort();
  }

  // An exact-size output: the rewrite must report -1 rather than write past it.
  const int cap = static_cast<int>(size) + 64;
  char *out = static_cast<char *>(malloc(static_cast<size_t>(cap)));
  const int n = whip_rewrite_candidates(text, static_cast<int>(size), "127.0.0.1", out, cap);
  if (n >= cap || n < -1) abort();
  free(out);
  free(text);
  return 0;
}
