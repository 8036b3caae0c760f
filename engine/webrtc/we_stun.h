// STUN messages (RFC 8489) with the attributes TURN (RFC 8656) and ICE (RFC 8445) use, without any
// I/O: a parser that takes any bytes and returns a view into them, typed attribute readers, a
// builder into a caller's bounded buffer that ends with MESSAGE-INTEGRITY and FINGERPRINT, TURN
// ChannelData framing (datagrams and TCP streams), and the first-byte demultiplexing of RFC 7983.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/net_udp.h"

constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr size_t kStunHeaderSize = 20;
constexpr size_t kStunTransactionIdSize = 12;
constexpr size_t kStunIntegritySize = 20;  // HMAC-SHA1
// A parsed message keeps at most this many attributes; real ones carry about ten.
constexpr size_t kStunMaxAttributes = 32;

enum class StunClass : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

// Methods.
constexpr uint16_t kStunBinding = 0x001;
constexpr uint16_t kTurnAllocate = 0x003;
constexpr uint16_t kTurnRefresh = 0x004;
constexpr uint16_t kTurnSend = 0x006;
constexpr uint16_t kTurnData = 0x007;
constexpr uint16_t kTurnCreatePermission = 0x008;
constexpr uint16_t kTurnChannelBind = 0x009;

// Attribute types. Below 0x8000 an agent must understand the attribute (comprehension-required).
constexpr uint16_t kStunAttrMappedAddress = 0x0001;
constexpr uint16_t kStunAttrUsername = 0x0006;
constexpr uint16_t kStunAttrMessageIntegrity = 0x0008;
constexpr uint16_t kStunAttrErrorCode = 0x0009;
constexpr uint16_t kStunAttrUnknownAttributes = 0x000A;
constexpr uint16_t kStunAttrChannelNumber = 0x000C;
constexpr uint16_t kStunAttrLifetime = 0x000D;
constexpr uint16_t kStunAttrXorPeerAddress = 0x0012;
constexpr uint16_t kStunAttrData = 0x0013;
constexpr uint16_t kStunAttrRealm = 0x0014;
constexpr uint16_t kStunAttrNonce = 0x0015;
constexpr uint16_t kStunAttrXorRelayedAddress = 0x0016;
constexpr uint16_t kStunAttrRequestedTransport = 0x0019;
constexpr uint16_t kStunAttrDontFragment = 0x001A;
constexpr uint16_t kStunAttrXorMappedAddress = 0x0020;
constexpr uint16_t kStunAttrPriority = 0x0024;
constexpr uint16_t kStunAttrUseCandidate = 0x0025;
constexpr uint16_t kStunAttrSoftware = 0x8022;
constexpr uint16_t kStunAttrFingerprint = 0x8028;
constexpr uint16_t kStunAttrIceControlled = 0x8029;
constexpr uint16_t kStunAttrIceControlling = 0x802A;

// Error codes (ERROR-CODE class * 100 + number).
constexpr int kStunErrorTryAlternate = 300;
constexpr int kStunErrorBadRequest = 400;
constexpr int kStunErrorUnauthorized = 401;
constexpr int kStunErrorForbidden = 403;
constexpr int kStunErrorUnknownAttribute = 420;
constexpr int kStunErrorAllocationMismatch = 437;
constexpr int kStunErrorStaleNonce = 438;
constexpr int kStunErrorWrongCredentials = 441;
constexpr int kStunErrorUnsupportedTransport = 442;
constexpr int kStunErrorAllocationQuota = 486;
constexpr int kStunErrorRoleConflict = 487;
constexpr int kStunErrorServerError = 500;
constexpr int kStunErrorInsufficientCapacity = 508;

// REQUESTED-TRANSPORT's protocol number for UDP relaying.
constexpr uint8_t kTurnTransportUdp = 17;

struct StunTransactionId {
  uint8_t bytes[kStunTransactionIdSize] = {};
  bool operator==(const StunTransactionId &other) const;
  bool operator!=(const StunTransactionId &other) const { return !(*this == other); }
};

struct StunAttribute {
  uint16_t type = 0;
  uint16_t length = 0;            // of the value, padding excluded
  const uint8_t *value = nullptr; // into the parsed bytes
  size_t offset = 0;              // of the attribute's header from the message start
};

// A view of one parsed message; it points into the bytes given to stun_parse, which must outlive it.
// Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are left out, as RFC 8489 says to ignore
// them.
struct StunMessage {
  const uint8_t *data = nullptr;
  size_t size = 0;  // header included
  StunClass message_class = StunClass::kRequest;
  uint16_t method = 0;
  StunTransactionId transaction_id;
  StunAttribute attributes[kStunMaxAttributes];
  size_t attribute_count = 0;
};

enum class StunParse {
  kOk,
  kTooShort,           // fewer than 20 bytes, or fewer than the header's length says
  kNotStun,            // the two top bits are not zero
  kBadCookie,          // no magic cookie (an RFC 3489 message or not STUN at all)
  kBadLength,          // length not a multiple of 4, or bytes after the message
  kAttributeOverrun,   // an attribute or its padding runs past the message
  kTooManyAttributes,  // more than kStunMaxAttributes
  kAfterFingerprint,   // an attribute follows FINGERPRINT
};

// Parses exactly size bytes as one STUN message into *out (a view into data). Any bytes are safe.
StunParse stun_parse(const uint8_t *data, size_t size, StunMessage *out);
// A short name for a parse result ("ok", "too short", ...), for logs and tests.
const char *stun_parse_text(StunParse result);

// The first attribute of that type, or nullptr.
const StunAttribute *stun_find(const StunMessage &message, uint16_t type);
// Comprehension-required attribute types (below 0x8000) this codec does not know, for a 420
// answer: up to capacity of them into out; returns how many were found (may exceed capacity).
size_t stun_unknown_required(const StunMessage &message, uint16_t *out, size_t capacity);

// Typed readers: each returns false when the attribute is absent or its value is malformed.
// XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS or XOR-RELAYED-ADDRESS (type says which), IPv4 or IPv6.
bool stun_read_xor_address(const StunMessage &message, uint16_t type, NetAddr *out);
// MAPPED-ADDRESS (no XOR), IPv4 or IPv6.
bool stun_read_mapped_address(const StunMessage &message, NetAddr *out);
// A 32-bit value (PRIORITY, LIFETIME).
bool stun_read_u32(const StunMessage &message, uint16_t type, uint32_t *out);
// A 64-bit value (ICE-CONTROLLED, ICE-CONTROLLING tie-breakers).
bool stun_read_u64(const StunMessage &message, uint16_t type, uint64_t *out);
// The raw bytes of a text attribute (USERNAME, REALM, NONCE, SOFTWARE), copied; at most 763 bytes
// (the largest RFC 8489 allows), longer ones are malformed. Escape before logging: peer text.
bool stun_read_text(const StunMessage &message, uint16_t type, std::string *out);
// ERROR-CODE: code 300..699 and the reason phrase (peer text).
bool stun_read_error_code(const StunMessage &message, int *code, std::string *reason);
// UNKNOWN-ATTRIBUTES: up to capacity types into out, *count = how many were stored.
bool stun_read_unknown_attributes(const StunMessage &message, uint16_t *out, size_t capacity, size_t *count);
// CHANNEL-NUMBER's channel (any value; the caller checks the range).
bool stun_read_channel_number(const StunMessage &message, uint16_t *out);
// REQUESTED-TRANSPORT's protocol number.
bool stun_read_requested_transport(const StunMessage &message, uint8_t *out);
// DATA's bytes, pointing into the message.
bool stun_read_data(const StunMessage &message, const uint8_t **data, size_t *size);

// Keys for MESSAGE-INTEGRITY. Short-term (ICE): the password itself. Long-term (TURN):
// MD5(username ":" realm ":" password), 16 raw bytes. Credentials are used as given (no SASLprep:
// ours come from configuration and the service as ASCII). Empty string when MD5 failed.
std::string stun_long_term_key(const std::string &username, const std::string &realm, const std::string &password);

enum class StunCheck { kOk, kMissing, kMismatch };
// MESSAGE-INTEGRITY over the message up to that attribute, with the length field as if it were the
// last attribute, keyed with key.
StunCheck stun_check_integrity(const StunMessage &message, const std::string &key);
// FINGERPRINT (CRC-32 of everything before it, xor 0x5354554e); it must be the last attribute.
StunCheck stun_check_fingerprint(const StunMessage &message);

// Builds one message into a caller's buffer; nothing is written past capacity. Append attributes
// in order, then add_integrity and/or add_fingerprint last, then check ok() once: a value that did
// not fit, an over-long value or anything after FINGERPRINT makes the whole message fail.
class StunBuilder {
 public:
  StunBuilder(uint8_t *buffer, size_t capacity, StunClass message_class, uint16_t method,
              const StunTransactionId &transaction_id);

  // Padding is zero; RFC 5769's vectors pad with spaces, and any value is valid on the wire.
  void set_padding_byte(uint8_t value) { padding_byte_ = value; }

  void add(uint16_t type, const void *value, size_t length);
  void add_text(uint16_t type, const std::string &text);
  void add_u32(uint16_t type, uint32_t value);
  void add_u64(uint16_t type, uint64_t value);
  void add_flag(uint16_t type);  // empty value: USE-CANDIDATE, DONT-FRAGMENT
  void add_xor_address(uint16_t type, const NetAddr &address);
  void add_mapped_address(const NetAddr &address);
  void add_error_code(int code, const std::string &reason);
  void add_unknown_attributes(const uint16_t *types, size_t count);
  void add_channel_number(uint16_t channel);
  void add_requested_transport(uint8_t protocol);
  // MESSAGE-INTEGRITY keyed with key (see stun_long_term_key), over everything so far.
  void add_integrity(const std::string &key);
  void add_fingerprint();

  bool ok() const { return ok_; }
  // The message's bytes so far (a complete message after each add); 0 when !ok().
  size_t size() const { return ok_ ? size_ : 0; }

 private:
  uint8_t *begin_attribute(uint16_t type, size_t length);
  void end_attribute(size_t length);
  void set_length_field(size_t body_length);
  void add_address(uint16_t type, const NetAddr &address, bool xored);

  uint8_t *buffer_;
  size_t capacity_;
  size_t size_ = 0;
  bool ok_ = true;
  bool sealed_ = false;  // FINGERPRINT added: nothing may follow
  uint8_t padding_byte_ = 0;
};

// TURN ChannelData (RFC 8656 section 12): a 4-byte header (channel, length) and the data.
constexpr uint16_t kTurnChannelMin = 0x4000;
constexpr uint16_t kTurnChannelMax = 0x4FFF;
constexpr size_t kChannelDataHeaderSize = 4;

// Writes one ChannelData message into out; over a stream transport (padded) the data is followed
// by zeros up to a multiple of 4. Returns the bytes written, 0 when the channel is out of range,
// the data longer than 65535 bytes or capacity too small.
size_t channel_data_write(uint8_t *out, size_t capacity, uint16_t channel, const uint8_t *data, size_t size,
                          bool padded);
// Reads one ChannelData message from a datagram: false unless the channel is in range and the
// length fits. Bytes after the data (padding) are ignored. *data points into the input.
bool channel_data_parse(const uint8_t *input, size_t size, uint16_t *channel, const uint8_t **data,
                        size_t *data_size);

// Splits a TURN-over-TCP byte stream into its messages: STUN messages (20 + length) and ChannelData
// (4 + length, padded to 4). kComplete sets *frame_size; kInvalid means the stream is out of step.
enum class StreamFrame { kNeedMore, kComplete, kInvalid };
StreamFrame turn_stream_frame(const uint8_t *data, size_t available, size_t *frame_size);

// What a datagram on an ICE socket is, by its first byte (RFC 7983).
enum class PacketKind { kStun, kChannelData, kDtls, kRtp, kOther };
PacketKind packet_kind(const uint8_t *data, size_t size);
