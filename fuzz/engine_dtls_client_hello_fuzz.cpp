// Datagrams from a DTLS client before the server has its ClientHello: the assembler reads only
// inside each datagram, joins at most once, and what it joins is one whole ClientHello record.
// The input is a run of datagrams, each behind a two-byte big-endian length.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "engine/webrtc/we_dtls_client_hello.h"

namespace {

void check_joined(const std::vector<uint8_t> &r) {
  // record header 13 (type 22, epoch 0, length), handshake header 12 (ClientHello, whole)
  if (r.size() < 25 || r[0] != 22 || r[3] != 0 || r[4] != 0) abort();
  const size_t record_length = (size_t)r[11] << 8 | r[12];
  const size_t message = (size_t)r[14] << 16 | (size_t)r[15] << 8 | r[16];
  const size_t offset = (size_t)r[19] << 16 | (size_t)r[20] << 8 | r[21];
  const size_t fragment = (size_t)r[22] << 16 | (size_t)r[23] << 8 | r[24];
  if (r[13] != 1 || record_length != r.size() - 13 || message != r.size() - 25 || offset != 0 ||
      fragment != message || message > kClientHelloMax)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ClientHelloAssembler assembler;
  bool joined_once = false;
  size_t at = 0;
  while (size - at >= 2) {
    size_t length = (size_t)data[at] << 8 | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    // A copy of exactly the datagram's size, so that a read past it is caught.
    std::vector<uint8_t> datagram(data + at, data + at + length);
    at += length;
    std::vector<uint8_t> joined;
    ClientHelloStep step = client_hello_take(&assembler, datagram.data(), datagram.size(), &joined);
    if (step == ClientHelloStep::kJoined) {
      if (joined_once) abort();
      joined_once = true;
      check_joined(joined);
    } else if (!joined.empty() || (joined_once && step != ClientHelloStep::kPass)) {
      abort();
    }
  }
  return 0;
}
