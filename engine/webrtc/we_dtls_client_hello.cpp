#include "engine/webrtc/we_dtls_client_hello.h"

#include <string.h>

namespace {

// DTLS record header: type 1, version 2, epoch 2, sequence 6, length 2.
constexpr size_t kRecordHeader = 13;
constexpr size_t kRecordStart = 11;  // the header up to its length
// DTLS handshake header: type 1, length 3, message_seq 2, fragment_offset 3, fragment_length 3.
constexpr size_t kHandshakeHeader = 12;
constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kClientHello = 1;
// Records of one datagram looked at; a ClientHello split finer than this is left to the server.
constexpr size_t kMaxRecords = 64;

uint32_t read24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
uint16_t read16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void write24(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 16);
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)v;
}
void write16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// One ClientHello fragment read from a record.
struct Fragment {
  const uint8_t *record;  // its record header
  uint32_t message_length, offset, length;
  uint16_t message_seq;
  const uint8_t *bytes;
};

// Splits a datagram into ClientHello fragments; false when it holds anything else or is malformed.
bool read_fragments(const uint8_t *data, size_t length, std::vector<Fragment> *out) {
  size_t at = 0;
  while (at < length) {
    if (length - at < kRecordHeader || out->size() == kMaxRecords) return false;
    const uint8_t *record = data + at;
    const size_t content = read16(record + 11);
    if (record[0] != kContentHandshake || read16(record + 3) != 0 || content < kHandshakeHeader ||
        content > length - at - kRecordHeader)
      return false;
    const uint8_t *handshake = record + kRecordHeader;
    Fragment f{record, read24(handshake + 1), read24(handshake + 6), read24(handshake + 9), read16(handshake + 4),
               handshake + kHandshakeHeader};
    if (handshake[0] != kClientHello || f.length != content - kHandshakeHeader || f.message_length > kClientHelloMax ||
        f.offset > f.message_length || f.length > f.message_length - f.offset)
      return false;
    out->push_back(f);
    at += kRecordHeader + content;
  }
  return !out->empty();
}

void start(ClientHelloAssembler *a, const Fragment &f) {
  a->started = true;
  a->message_seq = f.message_seq;
  a->body.assign(f.message_length, 0);
  a->have.assign(f.message_length, false);
  a->received = 0;
  memcpy(a->record_start, f.record, kRecordStart);
}

void keep(ClientHelloAssembler *a, const Fragment &f) {
  for (uint32_t i = 0; i < f.length; i++) {
    const size_t at = f.offset + i;
    a->body[at] = f.bytes[i];
    if (!a->have[at]) {
      a->have[at] = true;
      a->received++;
    }
  }
}

// The held message as one unfragmented record, numbered as the first fragment's record was.
void join(const ClientHelloAssembler *a, std::vector<uint8_t> *joined) {
  const size_t message = a->body.size();
  joined->assign(kRecordHeader + kHandshakeHeader + message, 0);
  uint8_t *record = joined->data();
  memcpy(record, a->record_start, kRecordStart);
  write16(record + 11, (uint16_t)(kHandshakeHeader + message));
  uint8_t *handshake = record + kRecordHeader;
  handshake[0] = kClientHello;
  write24(handshake + 1, (uint32_t)message);
  write16(handshake + 4, a->message_seq);
  write24(handshake + 6, 0);
  write24(handshake + 9, (uint32_t)message);
  if (message) memcpy(handshake + kHandshakeHeader, a->body.data(), message);
}

}  // namespace

ClientHelloStep client_hello_take(ClientHelloAssembler *a, const uint8_t *data, size_t length,
                                  std::vector<uint8_t> *joined) {
  std::vector<Fragment> fragments;
  if (a->done || !read_fragments(data, length, &fragments)) return ClientHelloStep::kPass;
  for (const Fragment &f : fragments) {
    if (f.offset == 0 && f.length == f.message_length) {
      a->done = true;  // whole already: the server takes it as it is
      return ClientHelloStep::kPass;
    }
  }
  for (const Fragment &f : fragments) {
    // A fragment of another message (a resent ClientHello with a new sequence) starts over.
    if (!a->started || f.message_seq != a->message_seq || f.message_length != a->body.size()) start(a, f);
    keep(a, f);
  }
  if (a->received < a->body.size()) return ClientHelloStep::kHold;
  join(a, joined);
  a->done = true;
  return ClientHelloStep::kJoined;
}
