// DCEP messages from a WebRTC peer: the parser reads only inside the message, and an OPEN it
// accepts encodes back to the same label and protocol.
#include <stdint.h>
#include <stdlib.h>

#include "engine/webrtc/we_dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DcepMessage m;
  if (!dcep_parse(data, size, &m) || m.type != kDcepOpen) return 0;
  std::string again = dcep_encode_open(m.label, m.protocol);
  DcepMessage round;
  if (!dcep_parse((const uint8_t *)again.data(), again.size(), &round) || round.label != m.label ||
      round.protocol != m.protocol)
    abort();
  return 0;
}
