/*
 * Converts channel-opening messages to and from bytes, with multi-byte fields most significant
 * byte first and both texts placed after a fixed header.
 */
#include "engine/webrtc/we_dcep.h"

namespace {

// Type 1, channel type 1, priority 2, reliability 4 and two lengths of 2 bytes each: 12.
constexpr size_t kOpenHeaderSize = 12;

void put_u16(std::string *s, uint16_t v) {
  s->push_back((char)(v >> 8));
  s->push_back((char)(v & 0xff));
}

uint16_t get_u16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

uint32_t get_u32(const uint8_t *p) {
  // Widened before shifting, since a byte promoted to int could overflow into the sign bit.
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

}  // namespace

std::string dcep_encode_open(const std::string &label, const std::string &protocol) {
  std::string m;
  m.push_back((char)kDcepOpen);
  m.push_back((char)kDcepReliable);
  put_u16(&m, 0);                 // priority
  m.append(4, '\0');              // reliability parameter
  put_u16(&m, (uint16_t)label.size());
  put_u16(&m, (uint16_t)protocol.size());
  m += label;
  m += protocol;
  return m;
}

std::string dcep_encode_ack(void) { return std::string(1, (char)kDcepAck); }

bool dcep_parse(const uint8_t *data, size_t length, DcepMessage *out) {
  *out = DcepMessage();
  if (!data || length < 1) return false;
  out->type = data[0];
  if (out->type == kDcepAck) return true;
  if (out->type != kDcepOpen || length < kOpenHeaderSize) return false;
  out->channel_type = data[1];
  out->priority = get_u16(data + 2);
  out->reliability = get_u32(data + 4);
  size_t label_length = get_u16(data + 8);
  size_t protocol_length = get_u16(data + 10);
  // The header check above keeps this subtraction from wrapping. With 20 bytes, 8 remain, so
  // lengths 5 and 4 are refused, leaving both texts empty but the numeric fields filled.
  if (length - kOpenHeaderSize < label_length + protocol_length) return false;
  out->label.assign((const char *)data + kOpenHeaderSize, label_length);
  out->protocol.assign((const char *)data + kOpenHeaderSize + label_length, protocol_length);
  return true;
}
