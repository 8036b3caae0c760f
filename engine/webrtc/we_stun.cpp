/*
 * Parses, checks and builds STUN messages, and frames TURN ChannelData, in buffers the caller
 * owns. stun_parse validates the header and the attribute list once and records pointers into the
 * input, so those bytes must outlive the StunMessage; the read and check functions then work from
 * that record through stun_find. StunBuilder appends attributes in order and keeps the header's
 * length field current; a failed step makes the later ones refuse too. Integrity has to be added
 * after the attributes it should cover, and the fingerprint last, because it seals the message.
 * For byte streams, turn_stream_frame uses packet_kind and the length field to find where a frame
 * ends.
 */
#include "engine/webrtc/we_stun.h"

#include <string.h>

#include <array>

#include <mbedtls/md.h>

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kAttributeHeaderSize = 4;
// Applied to received text and to the reason of an error code, when reading and when building.
constexpr size_t kMaxTextBytes = 763;  // REALM, NONCE, SOFTWARE: < 128 characters of up to 6 bytes
// Types from here up may be ignored by a receiver that does not know them; lower ones must be
// understood.
constexpr uint16_t kComprehensionOptional = 0x8000;
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr uint8_t kFamilyIpv6 = 0x02;
// One reserved byte, the family byte and two port bytes precede the address: 4 + 4 = 8 for IPv4, 4
// + 16 = 20 for IPv6.
constexpr size_t kIpv4ValueSize = 8;
constexpr size_t kIpv6ValueSize = 20;

// These helpers go byte by byte in network order, so neither alignment nor the host's byte order
// matters.
uint16_t read_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t read_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void write_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void write_u32(uint8_t *p, uint32_t v) {
  write_u16(p, static_cast<uint16_t>(v >> 16));
  write_u16(p + 2, static_cast<uint16_t>(v));
}
// Rounds up to a multiple of 4: 5 becomes 8, while 8 and 0 stay as they are.
size_t padded(size_t length) { return (length + 3) & ~static_cast<size_t>(3); }

// The message type interleaves the 12 method bits with the 2 class bits (RFC 8489 section 5).
uint16_t encode_type(StunClass message_class, uint16_t method) {
  // Method bits 4 to 6 move up by one and bits 7 to 11 by two, which leaves bits 4 and 8 of the
  // type for the class. Method 3 with class value 3 gives 0x0003 | 0x0010 | 0x0100 = 0x0113.
  const unsigned c = static_cast<unsigned>(message_class);
  return static_cast<uint16_t>((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2 |
                               (c & 1) << 4 | (c & 2) << 7);
}
// The exact inverse of encode_type: 0x0113 yields method 3, and class bits 1 and 2 that combine to
// 3.
void decode_type(uint16_t type, StunClass *message_class, uint16_t *method) {
  *method = static_cast<uint16_t>((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
  *message_class = static_cast<StunClass>((type >> 4 & 1) | (type >> 7 & 2));
}

// CRC-32 (ISO-HDLC, reflected 0xEDB88320) as FINGERPRINT uses it; mbedTLS offers none.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // Bits leave at the low end, and the polynomial is folded in when a 1 drops out. For n = 128
    // seven shifts leave 1, and the eighth gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// Starts from all ones and inverts the result, as this CRC variant requires; an input of no bytes
// gives 0.
uint32_t crc32(const uint8_t *data, size_t size) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// HMAC-SHA1 of a header whose length field is replaced, then of the body bytes after it: the
// integrity of a received message covers it as if MESSAGE-INTEGRITY had been the last attribute.
bool hmac_sha1(const std::string &key, const uint8_t header[kStunHeaderSize], const uint8_t *body, size_t body_size,
               uint8_t out[kStunIntegritySize]) {
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  if (!info) return false;
  mbedtls_md_context_t context;
  // Initialised before the chain below so that the free is valid at whichever step the chain
  // stops. The 1 passed to setup asks for HMAC support.
  mbedtls_md_init(&context);
  const bool ok = mbedtls_md_setup(&context, info, 1) == 0 &&
                  mbedtls_md_hmac_starts(&context, reinterpret_cast<const uint8_t *>(key.data()), key.size()) == 0 &&
                  mbedtls_md_hmac_update(&context, header, kStunHeaderSize) == 0 &&
                  mbedtls_md_hmac_update(&context, body, body_size) == 0 &&
                  mbedtls_md_hmac_finish(&context, out) == 0;
  mbedtls_md_free(&context);
  return ok;
}

// Compares without an early exit, so the time taken says nothing about where a forgery differs.
bool equal_in_constant_time(const uint8_t *a, const uint8_t *b, size_t size) {
  uint8_t difference = 0;
  for (size_t i = 0; i < size; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

// Lists types below 0x8000, since stun_unknown_required skips the optional ones before asking. A
// newly supported required type must be added here, or it is counted as unknown.
bool known_attribute(uint16_t type) {
  static const uint16_t kKnown[] = {
      kStunAttrMappedAddress, kStunAttrUsername,     kStunAttrMessageIntegrity,  kStunAttrErrorCode,
      kStunAttrUnknownAttributes, kStunAttrChannelNumber, kStunAttrLifetime,   kStunAttrXorPeerAddress,
      kStunAttrData,          kStunAttrRealm,        kStunAttrNonce,             kStunAttrXorRelayedAddress,
      kStunAttrRequestedTransport, kStunAttrDontFragment, kStunAttrXorMappedAddress, kStunAttrPriority,
      kStunAttrUseCandidate};
  for (uint16_t known : kKnown)
    if (known == type) return true;
  return false;
}

// Reads an address attribute's value; xored ones are masked with the cookie (and for IPv6 the
// transaction id) as RFC 8489 section 14.2 says.
bool read_address(const StunMessage &message, const StunAttribute *attribute, bool xored, NetAddr *out) {
  // Four bytes are enough to read the family and port; the exact length is then checked against
  // the family.
  if (!attribute || attribute->length < 4) return false;
  const uint8_t *v = attribute->value;
  uint8_t mask[16];
  // The mask is the cookie followed by the transaction id. IPv4 uses just the first 4 bytes of it,
  // IPv6 all 16.
  write_u32(mask, kStunMagicCookie);
  memcpy(mask + 4, message.transaction_id.bytes, kStunTransactionIdSize);
  NetAddr address{};
  size_t address_size;
  if (v[1] == kFamilyIpv4 && attribute->length == kIpv4ValueSize) {
    address.family = 4;
    address_size = 4;
  } else if (v[1] == kFamilyIpv6 && attribute->length == kIpv6ValueSize) {
    address.family = 6;
    address_size = 16;
  } else {
    return false;
  }
  address.port = read_u16(v + 2);
  // The port is masked with the cookie's upper half, 0x2112: port 3478 (0x0D96) travels as 0x2C84.
  if (xored) address.port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
  for (size_t i = 0; i < address_size; ++i) address.bytes[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
  *out = address;
  return true;
}

}  // namespace

bool StunTransactionId::operator==(const StunTransactionId &other) const {
  return memcmp(bytes, other.bytes, kStunTransactionIdSize) == 0;
}

// Accepts exactly one message filling the whole input. The cheap header checks come first, and out
// is written only on success.
StunParse stun_parse(const uint8_t *data, size_t size, StunMessage *out) {
  if (!data || size < kStunHeaderSize) return StunParse::kTooShort;
  // The top two bits of a STUN message are zero, which tells it from ChannelData and RTP.
  if (data[0] & 0xC0) return StunParse::kNotStun;
  if (read_u32(data + 4) != kStunMagicCookie) return StunParse::kBadCookie;
  // The length field leaves out the 20-byte header. With a field of 8 the input must be 28 bytes:
  // 27 is too short and 32 a bad length.
  const size_t body_length = read_u16(data + 2);
  if (body_length % 4) return StunParse::kBadLength;
  if (kStunHeaderSize + body_length > size) return StunParse::kTooShort;
  if (kStunHeaderSize + body_length < size) return StunParse::kBadLength;

  StunMessage message;
  message.data = data;
  message.size = size;
  decode_type(read_u16(data), &message.message_class, &message.method);
  memcpy(message.transaction_id.bytes, data + 8, kStunTransactionIdSize);
  bool after_integrity = false;
  bool after_fingerprint = false;
  // Every position is a multiple of 4 below size, so a 4-byte attribute header always fits.
  for (size_t position = kStunHeaderSize; position < size;) {
    const uint16_t type = read_u16(data + position);
    const uint16_t length = read_u16(data + position + 2);
    // The length field holds the unpadded size while the walk steps over the padding: a value of 5
    // bytes takes 4 + 8 = 12.
    const size_t next = position + kAttributeHeaderSize + padded(length);
    if (next > size) return StunParse::kAttributeOverrun;
    if (after_fingerprint) return StunParse::kAfterFingerprint;
    // What follows MESSAGE-INTEGRITY is not covered by it, so such attributes are bounds-checked
    // but not recorded; FINGERPRINT is the exception. Unrecorded ones do not count towards the
    // limit.
    if (!after_integrity || type == kStunAttrFingerprint) {
      if (message.attribute_count == kStunMaxAttributes) return StunParse::kTooManyAttributes;
      StunAttribute &attribute = message.attributes[message.attribute_count++];
      attribute.type = type;
      attribute.length = length;
      attribute.value = data + position + kAttributeHeaderSize;
      // Measured from the start of the message; the integrity and fingerprint checks use it to
      // know how many bytes they cover.
      attribute.offset = position;
    }
    if (type == kStunAttrMessageIntegrity) after_integrity = true;
    if (type == kStunAttrFingerprint) after_fingerprint = true;
    position = next;
  }
  *out = message;
  return StunParse::kOk;
}

const char *stun_parse_text(StunParse result) {
  switch (result) {
    case StunParse::kOk: return "ok";
    case StunParse::kTooShort: return "too short";
    case StunParse::kNotStun: return "not STUN";
    case StunParse::kBadCookie: return "no magic cookie";
    case StunParse::kBadLength: return "bad length";
    case StunParse::kAttributeOverrun: return "attribute past the end";
    case StunParse::kTooManyAttributes: return "too many attributes";
    case StunParse::kAfterFingerprint: return "attribute after FINGERPRINT";
  }
  return "unknown";
}

// The first attribute of a type wins and later duplicates go unseen. The pointer leads into
// message and lasts no longer than it does.
const StunAttribute *stun_find(const StunMessage &message, uint16_t type) {
  for (size_t i = 0; i < message.attribute_count; ++i)
    if (message.attributes[i].type == type) return &message.attributes[i];
  return nullptr;
}

// Returns how many were found, which may exceed what was stored: ten with a capacity of 8 fills 8
// slots and returns 10. A repeated type counts each time.
size_t stun_unknown_required(const StunMessage &message, uint16_t *out, size_t capacity) {
  size_t found = 0;
  for (size_t i = 0; i < message.attribute_count; ++i) {
    const uint16_t type = message.attributes[i].type;
    if (type >= kComprehensionOptional || known_attribute(type)) continue;
    if (found < capacity) out[found] = type;
    ++found;
  }
  return found;
}

bool stun_read_xor_address(const StunMessage &message, uint16_t type, NetAddr *out) {
  return read_address(message, stun_find(message, type), true, out);
}

bool stun_read_mapped_address(const StunMessage &message, NetAddr *out) {
  return read_address(message, stun_find(message, kStunAttrMappedAddress), false, out);
}

bool stun_read_u32(const StunMessage &message, uint16_t type, uint32_t *out) {
  const StunAttribute *attribute = stun_find(message, type);
  // The length must match exactly; out is left alone on failure, as in the other readers.
  if (!attribute || attribute->length != 4) return false;
  *out = read_u32(attribute->value);
  return true;
}

bool stun_read_u64(const StunMessage &message, uint16_t type, uint64_t *out) {
  const StunAttribute *attribute = stun_find(message, type);
  if (!attribute || attribute->length != 8) return false;
  *out = static_cast<uint64_t>(read_u32(attribute->value)) << 32 | read_u32(attribute->value + 4);
  return true;
}

// Copies the bytes by length, without their padding and without checking the encoding.
bool stun_read_text(const StunMessage &message, uint16_t type, std::string *out) {
  const StunAttribute *attribute = stun_find(message, type);
  if (!attribute || attribute->length > kMaxTextBytes) return false;
  out->assign(reinterpret_cast<const char *>(attribute->value), attribute->length);
  return true;
}

bool stun_read_error_code(const StunMessage &message, int *code, std::string *reason) {
  const StunAttribute *attribute = stun_find(message, kStunAttrErrorCode);
  // The lower bound is tested first so that length - 4 cannot wrap.
  if (!attribute || attribute->length < 4 || attribute->length - 4u > kMaxTextBytes) return false;
  // The hundreds digit sits in the low three bits and the rest in the next byte: 4 and 1 make 401.
  // The mask drops the reserved bits above the class.
  const int error_class = attribute->value[2] & 0x07;
  const int number = attribute->value[3];
  if (error_class < 3 || error_class > 6 || number > 99) return false;
  *code = error_class * 100 + number;
  reason->assign(reinterpret_cast<const char *>(attribute->value + 4), attribute->length - 4u);
  return true;
}

// Unlike stun_unknown_required, count is the number stored, so a list longer than capacity is cut
// without notice.
bool stun_read_unknown_attributes(const StunMessage &message, uint16_t *out, size_t capacity, size_t *count) {
  const StunAttribute *attribute = stun_find(message, kStunAttrUnknownAttributes);
  if (!attribute || attribute->length % 2) return false;
  size_t stored = 0;
  for (size_t i = 0; i + 1 < attribute->length && stored < capacity; i += 2) out[stored++] = read_u16(attribute->value + i);
  *count = stored;
  return true;
}

// The channel is the upper half of a 4-byte value; the lower half is ignored.
bool stun_read_channel_number(const StunMessage &message, uint16_t *out) {
  const StunAttribute *attribute = stun_find(message, kStunAttrChannelNumber);
  if (!attribute || attribute->length != 4) return false;
  *out = read_u16(attribute->value);
  return true;
}

bool stun_read_requested_transport(const StunMessage &message, uint8_t *out) {
  const StunAttribute *attribute = stun_find(message, kStunAttrRequestedTransport);
  if (!attribute || attribute->length != 4) return false;
  *out = attribute->value[0];
  return true;
}

// Hands out a pointer into the parsed input, not a copy; size excludes the padding and may be 0.
bool stun_read_data(const StunMessage &message, const uint8_t **data, size_t *size) {
  const StunAttribute *attribute = stun_find(message, kStunAttrData);
  if (!attribute) return false;
  *data = attribute->value;
  *size = attribute->length;
  return true;
}

std::string stun_long_term_key(const std::string &username, const std::string &realm, const std::string &password) {
  const std::string input = username + ":" + realm + ":" + password;
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  uint8_t digest[16];
  if (!info || mbedtls_md(info, reinterpret_cast<const uint8_t *>(input.data()), input.size(), digest) != 0) return "";
  // The key is 16 raw bytes that may include zeros, so it must be handled by length and not as a C
  // string.
  return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

StunCheck stun_check_integrity(const StunMessage &message, const std::string &key) {
  const StunAttribute *integrity = stun_find(message, kStunAttrMessageIntegrity);
  if (!integrity) return StunCheck::kMissing;
  if (integrity->length != kStunIntegritySize) return StunCheck::kMismatch;
  // A copy, so the length can be rewritten without touching the received bytes.
  uint8_t header[kStunHeaderSize];
  memcpy(header, message.data, kStunHeaderSize);
  // The length the message had when the HMAC was made. With the attribute at offset 48 it is 48 +
  // 4 + 20 - 20 = 52, even if a FINGERPRINT after it raised the received length to 60.
  write_u16(header + 2,
            static_cast<uint16_t>(integrity->offset + kAttributeHeaderSize + kStunIntegritySize - kStunHeaderSize));
  uint8_t expected[kStunIntegritySize];
  if (!hmac_sha1(key, header, message.data + kStunHeaderSize, integrity->offset - kStunHeaderSize, expected))
    return StunCheck::kMismatch;
  return equal_in_constant_time(expected, integrity->value, kStunIntegritySize) ? StunCheck::kOk
                                                                                 : StunCheck::kMismatch;
}

StunCheck stun_check_fingerprint(const StunMessage &message) {
  const StunAttribute *fingerprint = stun_find(message, kStunAttrFingerprint);
  if (!fingerprint) return StunCheck::kMissing;
  // The parser refuses attributes after it, so it is the last and the length field covers it.
  if (fingerprint->length != 4) return StunCheck::kMismatch;
  // Covers everything before the attribute, including the header with its length field as
  // received.
  const uint32_t expected = crc32(message.data, fingerprint->offset) ^ kFingerprintXor;
  return read_u32(fingerprint->value) == expected ? StunCheck::kOk : StunCheck::kMismatch;
}

StunBuilder::StunBuilder(uint8_t *buffer, size_t capacity, StunClass message_class, uint16_t method,
                         const StunTransactionId &transaction_id)
    : buffer_(buffer), capacity_(capacity) {
  // The method must fit the 12 bits encode_type spreads out. On failure the buffer is not written
  // and may be null, so later steps must check ok_ before touching it.
  if (!buffer || capacity < kStunHeaderSize || method > 0x0FFF) {
    ok_ = false;
    return;
  }
  write_u16(buffer_, encode_type(message_class, method));
  write_u16(buffer_ + 2, 0);
  write_u32(buffer_ + 4, kStunMagicCookie);
  memcpy(buffer_ + 8, transaction_id.bytes, kStunTransactionIdSize);
  size_ = kStunHeaderSize;
}

// Room for one attribute with a value of length bytes: a pointer to its value, or nullptr when it
// does not fit (the builder has then failed).
uint8_t *StunBuilder::begin_attribute(uint16_t type, size_t length) {
  // Checks both the buffer and the 16-bit length field, with padding counted. Testing ok_ first
  // means that size_ is at least the header size and no more than capacity_, so the subtractions
  // cannot wrap.
  if (!ok_ || sealed_ || length > 0xFFFF || capacity_ - size_ < kAttributeHeaderSize + padded(length) ||
      size_ + kAttributeHeaderSize + padded(length) - kStunHeaderSize > 0xFFFF) {
    ok_ = false;
    return nullptr;
  }
  // Nothing is committed yet: size_ moves only in end_attribute, which must be given the same
  // length.
  uint8_t *attribute = buffer_ + size_;
  write_u16(attribute, type);
  write_u16(attribute + 2, static_cast<uint16_t>(length));
  return attribute + kAttributeHeaderSize;
}

void StunBuilder::end_attribute(size_t length) {
  uint8_t *value = buffer_ + size_ + kAttributeHeaderSize;
  // A value of 5 bytes gets 3 padding bytes and size_ grows by 12, while the attribute's own
  // length field stays 5.
  memset(value + length, padding_byte_, padded(length) - length);
  size_ += kAttributeHeaderSize + padded(length);
  set_length_field(size_ - kStunHeaderSize);
}

void StunBuilder::set_length_field(size_t body_length) { write_u16(buffer_ + 2, static_cast<uint16_t>(body_length)); }

void StunBuilder::add(uint16_t type, const void *value, size_t length) {
  uint8_t *out = begin_attribute(type, length);
  if (!out) return;
  // add_flag passes a null value with length 0, which memcpy must not be given.
  if (length) memcpy(out, value, length);
  end_attribute(length);
}

void StunBuilder::add_text(uint16_t type, const std::string &text) { add(type, text.data(), text.size()); }

void StunBuilder::add_u32(uint16_t type, uint32_t value) {
  uint8_t bytes[4];
  write_u32(bytes, value);
  add(type, bytes, sizeof bytes);
}

void StunBuilder::add_u64(uint16_t type, uint64_t value) {
  uint8_t bytes[8];
  write_u32(bytes, static_cast<uint32_t>(value >> 32));
  write_u32(bytes + 4, static_cast<uint32_t>(value));
  add(type, bytes, sizeof bytes);
}

void StunBuilder::add_flag(uint16_t type) { add(type, nullptr, 0); }

void StunBuilder::add_address(uint16_t type, const NetAddr &address, bool xored) {
  uint8_t value[kIpv6ValueSize] = {};
  size_t address_size;
  if (address.family == 4) {
    value[1] = kFamilyIpv4;
    address_size = 4;
  } else if (address.family == 6) {
    value[1] = kFamilyIpv6;
    address_size = 16;
  } else {
    ok_ = false;
    return;
  }
  uint8_t mask[16];
  write_u32(mask, kStunMagicCookie);
  // The mask needs the transaction id the constructor wrote into the buffer, which is why both
  // callers test ok_ before coming here.
  memcpy(mask + 4, buffer_ + 8, kStunTransactionIdSize);
  write_u16(value + 2, static_cast<uint16_t>(address.port ^ (xored ? kStunMagicCookie >> 16 : 0)));
  for (size_t i = 0; i < address_size; ++i) value[4 + i] = static_cast<uint8_t>(address.bytes[i] ^ (xored ? mask[i] : 0));
  add(type, value, 4 + address_size);
}

void StunBuilder::add_xor_address(uint16_t type, const NetAddr &address) {
  if (ok_) add_address(type, address, true);
}

void StunBuilder::add_mapped_address(const NetAddr &address) {
  if (ok_) add_address(kStunAttrMappedAddress, address, false);
}

void StunBuilder::add_error_code(int code, const std::string &reason) {
  if (code < 300 || code > 699 || reason.size() > kMaxTextBytes) {
    ok_ = false;
    return;
  }
  // Two reserved zero bytes, then the class and the number: code 487 is stored as 4 and 87, with
  // the reason after them.
  std::string value(4, '\0');
  value[2] = static_cast<char>(code / 100);
  value[3] = static_cast<char>(code % 100);
  value += reason;
  add(kStunAttrErrorCode, value.data(), value.size());
}

void StunBuilder::add_unknown_attributes(const uint16_t *types, size_t count) {
  // The types are written straight into the buffer, two bytes each; three of them make a value of
  // 6 bytes plus 2 of padding.
  uint8_t *out = begin_attribute(kStunAttrUnknownAttributes, count * 2);
  if (!out) return;
  for (size_t i = 0; i < count; ++i) write_u16(out + 2 * i, types[i]);
  end_attribute(count * 2);
}

// The shift puts the channel in the first two bytes and zeros in the reserved two: 0x4001 becomes
// 40 01 00 00.
void StunBuilder::add_channel_number(uint16_t channel) { add_u32(kStunAttrChannelNumber, static_cast<uint32_t>(channel) << 16); }

void StunBuilder::add_requested_transport(uint8_t protocol) {
  // The protocol takes the first byte and three reserved zeros follow: 17 (UDP) becomes 11 00 00
  // 00.
  add_u32(kStunAttrRequestedTransport, static_cast<uint32_t>(protocol) << 24);
}

void StunBuilder::add_integrity(const std::string &key) {
  uint8_t *out = begin_attribute(kStunAttrMessageIntegrity, kStunIntegritySize);
  if (!out) return;
  // The HMAC covers the header with its length already counting this attribute.
  set_length_field(size_ + kAttributeHeaderSize + kStunIntegritySize - kStunHeaderSize);
  // Covers the header and the attributes before this one, since size_ has not moved yet;
  // stun_check_integrity rebuilds the same input.
  if (!hmac_sha1(key, buffer_, buffer_ + kStunHeaderSize, size_ - kStunHeaderSize, out)) {
    ok_ = false;
    return;
  }
  end_attribute(kStunIntegritySize);
}

void StunBuilder::add_fingerprint() {
  uint8_t *out = begin_attribute(kStunAttrFingerprint, 4);
  if (!out) return;
  // Set before the CRC is taken, because the CRC covers the header and a receiver computes it over
  // the final length.
  set_length_field(size_ + kAttributeHeaderSize + 4 - kStunHeaderSize);
  write_u32(out, crc32(buffer_, size_) ^ kFingerprintXor);
  end_attribute(4);
  // Makes begin_attribute refuse further attributes, matching stun_parse, which rejects a message
  // that has one after FINGERPRINT.
  sealed_ = true;
}

// Returns the bytes written, or 0 when refused; a valid frame is at least the header, so 0 is
// unambiguous. Five bytes of data give 12 when padded and 9 when not, and the length field says 5
// in both cases.
size_t channel_data_write(uint8_t *out, size_t capacity, uint16_t channel, const uint8_t *data, size_t size,
                          bool padded_to_4) {
  if (channel < kTurnChannelMin || channel > kTurnChannelMax || size > 0xFFFF) return 0;
  const size_t total = kChannelDataHeaderSize + (padded_to_4 ? padded(size) : size);
  if (!out || capacity < total || (size && !data)) return 0;
  // memmove: callers may have put the data at out + 4 already.
  if (size) memmove(out + kChannelDataHeaderSize, data, size);
  // The header is written after the move, so data overlapping the first four bytes has been copied
  // out before they are overwritten.
  write_u16(out, channel);
  write_u16(out + 2, static_cast<uint16_t>(size));
  memset(out + kChannelDataHeaderSize + size, 0, total - kChannelDataHeaderSize - size);
  return total;
}

bool channel_data_parse(const uint8_t *input, size_t size, uint16_t *channel, const uint8_t **data,
                        size_t *data_size) {
  if (!input || size < kChannelDataHeaderSize) return false;
  const uint16_t number = read_u16(input);
  const size_t length = read_u16(input + 2);
  // Bytes beyond the stated length are accepted, since padding may follow the data. The size check
  // above keeps the subtraction from wrapping.
  if (number < kTurnChannelMin || number > kTurnChannelMax || length > size - kChannelDataHeaderSize) return false;
  *channel = number;
  *data = input + kChannelDataHeaderSize;
  *data_size = length;
  return true;
}

// Finds the end of the first frame in the bytes received so far. kNeedMore asks for a retry with
// more data, and frame_size is set only with kComplete.
StreamFrame turn_stream_frame(const uint8_t *data, size_t available, size_t *frame_size) {
  if (available == 0) return StreamFrame::kNeedMore;
  const PacketKind kind = packet_kind(data, available);
  if (kind != PacketKind::kStun && kind != PacketKind::kChannelData) return StreamFrame::kInvalid;
  // Both layouts keep their length in bytes 2 and 3, so four bytes settle the size of either.
  if (available < 4) return StreamFrame::kNeedMore;
  const size_t length = read_u16(data + 2);
  size_t total;
  if (kind == PacketKind::kStun) {
    if (length % 4) return StreamFrame::kInvalid;
    total = kStunHeaderSize + length;
  } else {
    // Padding belongs to the frame on a stream, although the length field omits it: a length of 5
    // waits for 4 + 8 = 12 bytes. Leaving it out would misplace the start of the next frame.
    total = kChannelDataHeaderSize + padded(length);
  }
  if (available < total) return StreamFrame::kNeedMore;
  *frame_size = total;
  return StreamFrame::kComplete;
}

// Decides by the first byte alone, so a match shows which parser to try and not that the packet is
// well formed. The range 64 to 79 is 0x40 to 0x4F, the high byte of a channel number; values in
// the gaps are kOther.
PacketKind packet_kind(const uint8_t *data, size_t size) {
  if (!data || size == 0) return PacketKind::kOther;
  const uint8_t first = data[0];
  if (first <= 3) return PacketKind::kStun;
  if (first >= 20 && first <= 63) return PacketKind::kDtls;
  if (first >= 64 && first <= 79) return PacketKind::kChannelData;
  if (first >= 128 && first <= 191) return PacketKind::kRtp;
  return PacketKind::kOther;
}
