// SDP from a WebRTC peer, as our engine reads it: whatever the text, the parser stays inside it,
// and an answer built on what it read parses again. (Candidate lines have their own target.)
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "engine/webrtc/we_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  SdpDescription remote;
  std::string error;
  if (sdp_parse(text, &remote, &error)) {
    if (remote.data_index < 0 || (size_t)remote.data_index >= remote.sections.size()) abort();
    SdpLocalParams local{1, "ufrag", "password", "AB:CD", "active", 5000, 65536, {}, true};
    SdpDescription answer;
    if (!sdp_parse(sdp_build(local, &remote), &answer, &error)) abort();
  }
  return 0;
}
