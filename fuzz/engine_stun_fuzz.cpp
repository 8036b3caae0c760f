// STUN messages and TURN ChannelData from a peer or a relay server: the parser and every attribute
// reader stay inside the message, integrity and fingerprint checks run on whatever parsed, a
// parsed message rebuilt from its attributes parses back to the same attributes, and a TCP byte
// stream made of the input splits into frames that lie inside it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/webrtc/we_stun.h"

namespace {

void read_every_attribute(const StunMessage &m) {
  NetAddr address{};
  uint32_t u32;
  uint64_t u64;
  std::string text;
  int code;
  uint16_t types[8];
  size_t count;
  uint16_t channel;
  uint8_t protocol;
  const uint8_t *data;
  size_t size;
  for (uint16_t type : {kStunAttrXorMappedAddress, kStunAttrXorPeerAddress, kStunAttrXorRelayedAddress})
    stun_read_xor_address(m, type, &address);
  stun_read_mapped_address(m, &address);
  stun_read_u32(m, kStunAttrPriority, &u32);
  stun_read_u32(m, kStunAttrLifetime, &u32);
  stun_read_u64(m, kStunAttrIceControlling, &u64);
  for (uint16_t type : {kStunAttrUsername, kStunAttrRealm, kStunAttrNonce, kStunAttrSoftware})
    stun_read_text(m, type, &text);
  stun_read_error_code(m, &code, &text);
  stun_read_unknown_attributes(m, types, 8, &count);
  stun_read_channel_number(m, &channel);
  stun_read_requested_transport(m, &protocol);
  if (stun_read_data(m, &data, &size) && (data < m.data || data + size > m.data + m.size)) abort();
  stun_unknown_required(m, types, 8);
  stun_check_integrity(m, "fuzz");
  stun_check_fingerprint(m);
}

// Rebuilds the attributes other than MESSAGE-INTEGRITY and FINGERPRINT and parses the result.
void check_rebuild(const StunMessage &m) {
  static uint8_t buffer[70000];
  StunBuilder builder(buffer, sizeof buffer, m.message_class, m.method, m.transaction_id);
  size_t kept = 0;
  for (size_t i = 0; i < m.attribute_count; ++i) {
    const StunAttribute &a = m.attributes[i];
    if (a.value < m.data || a.value + a.length > m.data + m.size) abort();
    if (a.type == kStunAttrMessageIntegrity || a.type == kStunAttrFingerprint) continue;
    builder.add(a.type, a.value, a.length);
    ++kept;
  }
  if (!builder.ok()) abort();  // no larger than what parsed
  // Integrity and fingerprint add 32 bytes and two attributes, which a message at the limits
  // has no room for.
  if (kept + 2 > kStunMaxAttributes || m.size + 32 > kStunHeaderSize + 0xFFFF) return;
  builder.add_integrity("fuzz");
  builder.add_fingerprint();
  if (!builder.ok()) abort();
  StunMessage again;
  if (stun_parse(buffer, builder.size(), &again) != StunParse::kOk || again.attribute_count != kept + 2 ||
      again.method != m.method || again.message_class != m.message_class ||
      stun_check_integrity(again, "fuzz") != StunCheck::kOk || stun_check_fingerprint(again) != StunCheck::kOk)
    abort();
  size_t j = 0;
  for (size_t i = 0; i < m.attribute_count; ++i) {
    const StunAttribute &a = m.attributes[i];
    if (a.type == kStunAttrMessageIntegrity || a.type == kStunAttrFingerprint) continue;
    const StunAttribute &b = again.attributes[j++];
    if (b.type != a.type || b.length != a.length || memcmp(b.value, a.value, a.length) != 0) abort();
  }
}

void split_as_stream(const uint8_t *data, size_t size) {
  size_t at = 0;
  size_t frame = 0;
  while (at < size && turn_stream_frame(data + at, size - at, &frame) == StreamFrame::kComplete) {
    if (frame == 0 || frame > size - at) abort();
    uint16_t channel;
    const uint8_t *payload;
    size_t payload_size;
    if (packet_kind(data + at, frame) == PacketKind::kChannelData &&
        channel_data_parse(data + at, frame, &channel, &payload, &payload_size) &&
        payload + payload_size > data + at + frame)
      abort();
    at += frame;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  packet_kind(data, size);
  StunMessage m;
  if (stun_parse(data, size, &m) == StunParse::kOk) {
    read_every_attribute(m);
    check_rebuild(m);
  }
  uint16_t channel;
  const uint8_t *payload;
  size_t payload_size;
  if (channel_data_parse(data, size, &channel, &payload, &payload_size) && payload + payload_size > data + size)
    abort();
  split_as_stream(data, size);
  return 0;
}
