// The data channel establishment protocol (RFC 8832): the OPEN and ACK messages that travel on a
// channel's stream with payload protocol id 50 before its first message.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr uint32_t kPpidDcep = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;
constexpr uint8_t kDcepReliable = 0x00;  // ordered, reliable

struct DcepMessage {
  uint8_t type = 0;
  uint8_t channel_type = 0;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

// The OPEN message of an ordered reliable channel.
std::string dcep_encode_open(const std::string &label, const std::string &protocol);
// The one-byte ACK.
std::string dcep_encode_ack(void);
// Reads an OPEN or ACK; false for anything else or when the lengths do not fit the data. An ACK
// may carry trailing bytes (some stacks send four).
bool dcep_parse(const uint8_t *data, size_t length, DcepMessage *out);
