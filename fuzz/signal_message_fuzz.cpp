// Messages from a signalling service, as the engine's signalling client reads them: whatever the
// text, the parser stays inside it, and what it accepts keeps the protocol's limits.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/webrtc/we_signal_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SignalMessage m;
  std::string why;
  if (!signal_message_parse(reinterpret_cast<const char *>(data), size, &m, &why)) return 0;
  if (m.call_id.size() > kSignalMaxIdChars || m.sdp.size() > kSignalMaxSdpBytes) abort();
  if (m.servers.size() > kSignalMaxServers || m.candidates.size() > kSignalMaxCandidates) abort();
  for (const webrtc_turn_entry &e : m.servers)
    if (e.port == 0 || strnlen(e.host, sizeof e.host) == 0) abort();
  // What the client relays from a candidate message is a candidate it would send again.
  if (!m.candidates.empty()) {
    const char *first = m.candidates[0].c_str();
    std::string text;
    int skipped = 0;
    if (!signal_build_candidates("c", &first, 1, &text, &skipped) || skipped != 0) abort();
  }
  return 0;
}
