// The STUN codec against the RFC 5769 test vectors (parsed, verified and rebuilt byte for byte),
// against malformed input, and ChannelData framing and first-byte demultiplexing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/webrtc/we_stun.h"
#include "platform/net_udp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns the spaced hex text of the vectors into bytes. Blanks and newlines are skipped only
// between bytes, so the two digits of a byte must stand together and the number of digits must be
// even: the pointer moves two characters for each byte.
Bytes hex(const char *text) {
  Bytes out;
  for (const char *p = text; *p;) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// RFC 5769 section 2.1: a Binding request with short-term integrity, padded with spaces.
const Bytes kSampleRequest = hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");
// Short-term credentials use the password itself as the HMAC key, so this goes to the integrity
// calls with no derivation step, for the request and for both responses.
const char kSamplePassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// Sections 2.2 and 2.3: success responses with an IPv4 and an IPv6 XOR-MAPPED-ADDRESS.
const Bytes kIpv4Response = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
const Bytes kIpv6Response = hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");

// Section 2.4: a request with long-term integrity, the username in Katakana, zero padding.
const Bytes kLongTermRequest = hex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");
// Eighteen bytes, which is the 0012 length in the vector; the two zero bytes that follow there are
// padding and not part of the name.
const char kLongTermUser[] = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
// The vector's password after SASLprep: "The<SOFT HYPHEN>M<FEMININE ORDINAL>tr<ROMAN NINE>".
const char kLongTermPassword[] = "TheMatrIX";

// The id follows the 2-byte type, the 2-byte length and the 4-byte cookie, hence offset 8. The
// message must hold a full 20-byte header, as nothing here checks its size.
StunTransactionId transaction_of(const Bytes &message) {
  StunTransactionId id;
  memcpy(id.bytes, message.data() + 8, kStunTransactionIdSize);
  return id;
}

// The view points into the bytes: they must outlive it (no temporaries).
StunMessage parse_ok(const uint8_t *data, size_t size) {
  StunMessage message;
  const StunParse result = stun_parse(data, size, &message);
  // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded and
  // the test carries on with whatever the message then holds.
  EXPECT_EQ(result, StunParse::kOk) << stun_parse_text(result);
  return message;
}
StunMessage parse_ok(const Bytes &bytes) { return parse_ok(bytes.data(), bytes.size()); }
// Without this overload a temporary would bind to the const reference above and the returned view
// would dangle after the statement. Deleting it turns such a call into a compile error.
StunMessage parse_ok(Bytes &&bytes) = delete;

NetAddr address(const char *text) {
  NetAddr out{};
  EXPECT_TRUE(net_addr_from_text(text, &out)) << text;
  return out;
}

TEST(StunVectors, SampleRequestParsesAndVerifies) {
  const StunMessage message = parse_ok(kSampleRequest);
  EXPECT_EQ(message.message_class, StunClass::kRequest);
  EXPECT_EQ(message.method, kStunBinding);
  EXPECT_TRUE(message.transaction_id == transaction_of(kSampleRequest));
  std::string text;
  ASSERT_TRUE(stun_read_text(message, kStunAttrSoftware, &text));
  EXPECT_EQ(text, "STUN test client");
  ASSERT_TRUE(stun_read_text(message, kStunAttrUsername, &text));
  // Nine characters come back although the attribute takes twelve bytes: the length field counts
  // the value only, so the three padding spaces must not show up.
  EXPECT_EQ(text, "evtj:h6vY");
  uint32_t priority = 0;
  ASSERT_TRUE(stun_read_u32(message, kStunAttrPriority, &priority));
  EXPECT_EQ(priority, 0x6e0001ffu);
  uint64_t tie_breaker = 0;
  ASSERT_TRUE(stun_read_u64(message, kStunAttrIceControlled, &tie_breaker));
  EXPECT_EQ(tie_breaker, 0x932ff9b151263b36ull);
  // The tie-breaker is present under the other role's type, and both have the same 8-byte form, so
  // this fails only if the reader goes by the attribute type.
  EXPECT_FALSE(stun_read_u64(message, kStunAttrIceControlling, &tie_breaker));
  EXPECT_EQ(stun_check_integrity(message, kSamplePassword), StunCheck::kOk);
  EXPECT_EQ(stun_check_integrity(message, "wrong password"), StunCheck::kMismatch);
  EXPECT_EQ(stun_check_fingerprint(message), StunCheck::kOk);
}

TEST(StunVectors, ResponsesCarryTheMappedAddress) {
  struct Case {
    const Bytes *bytes;
    const char *mapped;
  } cases[] = {{&kIpv4Response, "192.0.2.1:32853"},
               {&kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mapped);
    const StunMessage message = parse_ok(*c.bytes);
    EXPECT_EQ(message.message_class, StunClass::kSuccess);
    EXPECT_EQ(message.method, kStunBinding);
    NetAddr mapped{};
    // The port is XORed with the top half of the cookie: a147 ^ 2112 = 8055, which is 32853. An
    // IPv4 address uses the whole cookie: e112a643 ^ 2112a442 = c0000201, or 192.0.2.1. An IPv6
    // address also needs the transaction id for its last twelve bytes.
    ASSERT_TRUE(stun_read_xor_address(message, kStunAttrXorMappedAddress, &mapped));
    EXPECT_EQ(net_addr_to_text(mapped), net_addr_to_text(address(c.mapped)));
    EXPECT_FALSE(stun_read_xor_address(message, kStunAttrXorPeerAddress, &mapped));
    std::string software;
    ASSERT_TRUE(stun_read_text(message, kStunAttrSoftware, &software));
    EXPECT_EQ(software, "test vector");
    EXPECT_EQ(stun_check_integrity(message, kSamplePassword), StunCheck::kOk);
    EXPECT_EQ(stun_check_fingerprint(message), StunCheck::kOk);
  }
}

TEST(StunVectors, LongTermRequestVerifiesWithTheDerivedKey) {
  const StunMessage message = parse_ok(kLongTermRequest);
  std::string user, realm, nonce;
  ASSERT_TRUE(stun_read_text(message, kStunAttrUsername, &user));
  ASSERT_TRUE(stun_read_text(message, kStunAttrRealm, &realm));
  ASSERT_TRUE(stun_read_text(message, kStunAttrNonce, &nonce));
  EXPECT_EQ(user, kLongTermUser);
  EXPECT_EQ(realm, "example.org");
  EXPECT_EQ(nonce, "f//499k954d6OL34oL9FSTvy64sA");
  // The long-term key is an MD5 digest over username, realm and password, which is why it has
  // sixteen bytes. The username and realm are the ones just read from the message, so an error in
  // reading them would also break the integrity check below.
  const std::string key = stun_long_term_key(user, realm, kLongTermPassword);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(stun_check_integrity(message, key), StunCheck::kOk);
  // The password itself is the short-term key, not the long-term one.
  EXPECT_EQ(stun_check_integrity(message, kLongTermPassword), StunCheck::kMismatch);
  // This vector carries no FINGERPRINT, and absence has to be told apart from a wrong value.
  EXPECT_EQ(stun_check_fingerprint(message), StunCheck::kMissing);
}

// Each vector rebuilt from its transaction id and attributes gives the same bytes.
TEST(StunVectors, BuilderReproducesEachVector) {
  // Shared by all the builders below, one after another. Each result is compared before the next
  // builder overwrites it; the longest vector takes 116 bytes.
  uint8_t buffer[256];
  {
    StunBuilder b(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, transaction_of(kSampleRequest));
    // The padding is part of what the HMAC and the CRC cover, so zero padding would change not
    // just the filler bytes but the integrity and fingerprint values too.
    b.set_padding_byte(' ');
    b.add_text(kStunAttrSoftware, "STUN test client");
    b.add_u32(kStunAttrPriority, 0x6e0001ff);
    b.add_u64(kStunAttrIceControlled, 0x932ff9b151263b36ull);
    b.add_text(kStunAttrUsername, "evtj:h6vY");
    // Order matters from here: the HMAC covers what was added before it, and the fingerprint
    // covers everything before itself, the HMAC included.
    b.add_integrity(kSamplePassword);
    b.add_fingerprint();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(Bytes(buffer, buffer + b.size()), kSampleRequest);
  }
  struct Response {
    const Bytes *bytes;
    const char *mapped;
  } responses[] = {{&kIpv4Response, "192.0.2.1:32853"},
                   {&kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const Response &r : responses) {
    SCOPED_TRACE(r.mapped);
    // The id is given at construction because the IPv6 address added below is XORed with it.
    StunBuilder b(buffer, sizeof buffer, StunClass::kSuccess, kStunBinding, transaction_of(*r.bytes));
    b.set_padding_byte(' ');
    b.add_text(kStunAttrSoftware, "test vector");
    b.add_xor_address(kStunAttrXorMappedAddress, address(r.mapped));
    b.add_integrity(kSamplePassword);
    b.add_fingerprint();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(Bytes(buffer, buffer + b.size()), *r.bytes);
  }
  {
    StunBuilder b(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, transaction_of(kLongTermRequest));
    // No padding byte is set for this vector, so the builder's default has to be the zero that the
    // vector uses. The attributes follow the vector's order, nonce before realm, since the
    // comparison is byte for byte.
    b.add_text(kStunAttrUsername, kLongTermUser);
    b.add_text(kStunAttrNonce, "f//499k954d6OL34oL9FSTvy64sA");
    b.add_text(kStunAttrRealm, "example.org");
    b.add_integrity(stun_long_term_key(kLongTermUser, "example.org", kLongTermPassword));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(Bytes(buffer, buffer + b.size()), kLongTermRequest);
  }
}

// Every TURN attribute the client sends or reads, written and read back.
TEST(StunCodec, TurnAttributesRoundTrip) {
  StunTransactionId id;
  // Gives every byte of the id a different value, so that a mistake in XORing the IPv6 peer
  // address with it would show.
  for (size_t i = 0; i < kStunTransactionIdSize; ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  const NetAddr peer = address("[2001:db8::7]:4000");
  const NetAddr relayed = address("10.1.2.3:50000");
  const NetAddr mapped = address("127.0.0.1:9");
  // Three 2-byte entries make a 6-byte value, so this list needs padding, and so does the 5-byte
  // payload below. Reading both back shows that padding is not taken for content.
  const uint16_t unknown[] = {0x0031, 0x7001, 0x0002};
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  uint8_t buffer[512];
  StunBuilder b(buffer, sizeof buffer, StunClass::kError, kTurnChannelBind, id);
  b.add_xor_address(kStunAttrXorPeerAddress, peer);
  b.add_xor_address(kStunAttrXorRelayedAddress, relayed);
  b.add_mapped_address(mapped);
  // On the wire the code is split into a class and a number, 4 and 38 here, and the reader has to
  // join them again as 4 * 100 + 38.
  b.add_error_code(438, "Stale Nonce");
  b.add_unknown_attributes(unknown, 3);
  b.add_channel_number(0x4001);
  b.add_requested_transport(kTurnTransportUdp);
  b.add_u32(kStunAttrLifetime, 600);
  b.add_flag(kStunAttrDontFragment);
  b.add(kStunAttrData, payload, sizeof payload);
  b.add_fingerprint();
  ASSERT_TRUE(b.ok());

  // Only the bytes written are passed. The whole 512-byte buffer would be refused with kBadLength
  // because of the bytes after the message.
  const StunMessage m = parse_ok(buffer, b.size());
  EXPECT_EQ(m.message_class, StunClass::kError);
  EXPECT_EQ(m.method, kTurnChannelBind);
  EXPECT_TRUE(m.transaction_id == id);
  NetAddr read{};
  ASSERT_TRUE(stun_read_xor_address(m, kStunAttrXorPeerAddress, &read));
  EXPECT_TRUE(read == peer);
  ASSERT_TRUE(stun_read_xor_address(m, kStunAttrXorRelayedAddress, &read));
  EXPECT_TRUE(read == relayed);
  ASSERT_TRUE(stun_read_mapped_address(m, &read));
  EXPECT_TRUE(read == mapped);
  int code = 0;
  std::string reason;
  ASSERT_TRUE(stun_read_error_code(m, &code, &reason));
  EXPECT_EQ(code, 438);
  EXPECT_EQ(reason, "Stale Nonce");
  uint16_t types[4];
  size_t count = 0;
  ASSERT_TRUE(stun_read_unknown_attributes(m, types, 4, &count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(types[1], 0x7001);
  uint16_t channel = 0;
  ASSERT_TRUE(stun_read_channel_number(m, &channel));
  EXPECT_EQ(channel, 0x4001);
  uint8_t protocol = 0;
  ASSERT_TRUE(stun_read_requested_transport(m, &protocol));
  EXPECT_EQ(protocol, kTurnTransportUdp);
  uint32_t lifetime = 0;
  ASSERT_TRUE(stun_read_u32(m, kStunAttrLifetime, &lifetime));
  EXPECT_EQ(lifetime, 600u);
  // A flag has no value to read; its presence is the whole message, so the lookup itself is the
  // test.
  EXPECT_NE(stun_find(m, kStunAttrDontFragment), nullptr);
  const uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(stun_read_data(m, &data, &size));
  EXPECT_EQ(Bytes(data, data + size), Bytes(payload, payload + sizeof payload));
  EXPECT_EQ(stun_check_fingerprint(m), StunCheck::kOk);
  EXPECT_EQ(stun_check_integrity(m, "k"), StunCheck::kMissing);
  // 0x0031 and 0x0002 are comprehension-required and unknown; 0x7001 is only inside the list.
  uint16_t required[2];
  // The result is zero because those numbers sit inside the value of one attribute and are not
  // attribute types of this message.
  EXPECT_EQ(stun_unknown_required(m, required, 2), 0u);
}

TEST(StunCodec, UnknownComprehensionRequiredAttributesAreListed) {
  StunTransactionId id;
  uint8_t buffer[128];
  StunBuilder b(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, id);
  b.add_u32(0x0031, 1);
  b.add_u32(0xC001, 2);  // comprehension-optional: ignored
  b.add_u32(0x0032, 3);
  ASSERT_TRUE(b.ok());
  const StunMessage m = parse_ok(buffer, b.size());
  uint16_t out[1];
  // The count covers both required attributes, 0x0031 and 0x0032, though the array has room for
  // one. The result can therefore exceed the capacity, and a caller must not use it as the number
  // of entries written.
  EXPECT_EQ(stun_unknown_required(m, out, 1), 2u);
  EXPECT_EQ(out[0], 0x0031);
}

TEST(StunCodec, BuilderFailsWhenTheMessageDoesNotFit) {
  StunTransactionId id;
  uint8_t buffer[64];
  memset(buffer, 0xEE, sizeof buffer);
  // The builder is told of 40 of the 64 bytes, so the 0xEE fill from offset 40 on reveals a write
  // past its capacity.
  StunBuilder b(buffer, 40, StunClass::kRequest, kStunBinding, id);
  b.add_text(kStunAttrUsername, "0123456789");  // 20 + 4 + 12 = 36: fits
  ASSERT_TRUE(b.ok());
  b.add_u32(kStunAttrPriority, 1);  // 44 > 40
  EXPECT_FALSE(b.ok());
  // After a failure the size is 0 and not the 36 bytes that did fit, so a message cut short cannot
  // be taken for a complete one.
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(buffer[40], 0xEE);  // nothing written past the capacity

  StunBuilder sealed(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, id);
  sealed.add_fingerprint();
  // Room is not the reason for this failure, as 20 + 8 + 8 = 36 bytes fit in 64. Nothing may
  // follow the fingerprint, which has to be the last attribute.
  sealed.add_u32(kStunAttrPriority, 1);
  EXPECT_FALSE(sealed.ok());

  StunBuilder bad_address(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, id);
  bad_address.add_xor_address(kStunAttrXorPeerAddress, NetAddr{});
  EXPECT_FALSE(bad_address.ok());
}

// Malformed messages, each made from the sample request by one change.
TEST(StunCodec, MalformedMessagesAreRefused) {
  struct Case {
    const char *name;
    Bytes bytes;
    StunParse expected;
  };
  // Overwrites bytes in a copy, taken by value, so the shared sample stays intact for the other
  // cases. It never grows the message: the position plus the number of values must stay within the
  // base.
  auto with = [](size_t at, std::initializer_list<uint8_t> values, Bytes base = kSampleRequest) {
    for (uint8_t v : values) base[at++] = v;
    return base;
  };
  auto first = [](size_t n) { return Bytes(kSampleRequest.begin(), kSampleRequest.begin() + n); };
  Bytes longer = kSampleRequest;
  longer.push_back(0);
  // The length is raised from 88 to 96 to count the 8-byte attribute appended next. The message is
  // then consistent, and only the position after FINGERPRINT is left to refuse.
  Bytes after_fingerprint = with(2, {0x00, 0x60});
  for (uint8_t v : {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 1}) after_fingerprint.push_back(v);
  Bytes too_many = hex("00010000 2112a442 000000000000000000000000");
  for (size_t i = 0; i <= kStunMaxAttributes; ++i)
    for (uint8_t v : {0x80, 0x99, 0x00, 0x00}) too_many.push_back(v);
  // Only the low length byte is set, so this works while 4 * (kStunMaxAttributes + 1) stays below
  // 256, that is for a limit of 62 at most. A higher limit would need byte 2 as well.
  too_many[3] = static_cast<uint8_t>(4 * (kStunMaxAttributes + 1));
  // A body shorter than the header claims, 84 bytes against 88, is kTooShort, while a longer one,
  // 89 against 88, is kBadLength.
  const Case cases[] = {
      {"empty", {}, StunParse::kTooShort},
      {"header cut", first(19), StunParse::kTooShort},
      {"body cut", first(kSampleRequest.size() - 4), StunParse::kTooShort},
      {"top bits set", with(0, {0xC0}), StunParse::kNotStun},
      {"wrong cookie", with(4, {0x21, 0x12, 0xa4, 0x43}), StunParse::kBadCookie},
      {"length not a multiple of 4", with(2, {0x00, 0x57}), StunParse::kBadLength},
      {"bytes after the message", longer, StunParse::kBadLength},
      {"attribute past the end", with(22, {0xFF, 0xF0}), StunParse::kAttributeOverrun},
      // A 9-byte USERNAME needs 12 bytes with its padding; the message has room for 8 or 9.
      {"padding past the end", hex("0001000c 2112a442 b7e7a701bc34d686fa87dfae 00060009 6576746a3a683676"),
       StunParse::kAttributeOverrun},
      {"unpadded last attribute", hex("0001000d 2112a442 b7e7a701bc34d686fa87dfae 00060009 6576746a3a68367659"),
       StunParse::kBadLength},
      {"attribute after FINGERPRINT", after_fingerprint, StunParse::kAfterFingerprint},
      {"too many attributes", too_many, StunParse::kTooManyAttributes},
  };
  for (const Case &c : cases) {
    StunMessage m;
    EXPECT_EQ(stun_parse(c.bytes.data(), c.bytes.size(), &m), c.expected) << c.name;
  }
}

// Messages that parse but whose integrity or fingerprint must not pass.
TEST(StunCodec, DamagedIntegrityAndFingerprintAreCaught) {
  struct Case {
    const char *name;
    size_t flip_at;  // byte to change in the sample request
    StunCheck integrity;
    StunCheck fingerprint;
  };
  // Here 108 - 8 - 20 = 80: the fingerprint attribute takes the last 8 bytes, and the 20-byte HMAC
  // stands right before it.
  const size_t integrity_value = kSampleRequest.size() - 8 - 20;
  // Offset 10 lies in the transaction id (8 to 19), 72 is the last of the nine username bytes and
  // 75 the last of their three padding bytes. Changing the fingerprint leaves the integrity intact
  // because the HMAC covers only what comes before it.
  const Case cases[] = {
      {"transaction id", 10, StunCheck::kMismatch, StunCheck::kMismatch},
      {"username byte", 72, StunCheck::kMismatch, StunCheck::kMismatch},
      {"integrity value", integrity_value + 5, StunCheck::kMismatch, StunCheck::kMismatch},
      {"fingerprint value", kSampleRequest.size() - 1, StunCheck::kOk, StunCheck::kMismatch},
      // Padding is not covered by meaning, but it is by the HMAC and the CRC.
      {"username padding", 75, StunCheck::kMismatch, StunCheck::kMismatch},
  };
  for (const Case &c : cases) {
    Bytes bytes = kSampleRequest;
    // Flipping one bit is sure to change the byte. None of the offsets falls on a type or length
    // field, so the message still parses and only the checks can notice.
    bytes[c.flip_at] ^= 0x01;
    const StunMessage m = parse_ok(bytes);
    EXPECT_EQ(stun_check_integrity(m, kSamplePassword), c.integrity) << c.name;
    EXPECT_EQ(stun_check_fingerprint(m), c.fingerprint) << c.name;
  }
  // A MESSAGE-INTEGRITY of the wrong length, and one that is missing altogether.
  StunTransactionId id;
  uint8_t buffer[64];
  StunBuilder short_integrity(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, id);
  // Sixteen bytes where an HMAC-SHA1 has twenty. The framing is still valid, so parsing accepts
  // it, and the check reports a mismatch rather than a missing attribute.
  short_integrity.add(kStunAttrMessageIntegrity, kSampleRequest.data(), 16);
  const StunMessage cut = parse_ok(buffer, short_integrity.size());
  EXPECT_EQ(stun_check_integrity(cut, kSamplePassword), StunCheck::kMismatch);
  // This reuses the buffer that the previous message still points into, so that message must not
  // be read from here on.
  StunBuilder b(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, id);
  b.add_fingerprint();
  const StunMessage bare = parse_ok(buffer, b.size());
  EXPECT_EQ(stun_check_integrity(bare, kSamplePassword), StunCheck::kMissing);
  EXPECT_EQ(stun_check_fingerprint(bare), StunCheck::kOk);
}

// Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored, not trusted.
TEST(StunCodec, AttributesAfterIntegrityAreIgnored) {
  StunTransactionId id;
  uint8_t buffer[128];
  StunBuilder b(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, id);
  // The HMAC is computed as if the message ended with this attribute, so what is added afterwards
  // does not disturb it.
  b.add_integrity("key");
  b.add_flag(kStunAttrUseCandidate);
  b.add_fingerprint();
  ASSERT_TRUE(b.ok());
  const StunMessage m = parse_ok(buffer, b.size());
  // The message parses, yet the lookup hides the flag: it stands outside the HMAC, so anyone could
  // have added it on the way.
  EXPECT_EQ(stun_find(m, kStunAttrUseCandidate), nullptr);
  EXPECT_EQ(stun_check_integrity(m, "key"), StunCheck::kOk);
  EXPECT_EQ(stun_check_fingerprint(m), StunCheck::kOk);
}

TEST(StunCodec, MalformedAttributeValuesAreRefused) {
  StunTransactionId id;
  uint8_t buffer[1024];
  StunBuilder b(buffer, sizeof buffer, StunClass::kError, kTurnAllocate, id);
  // The second byte is the address family, 1 for IPv4 and 2 for IPv6; 3 is neither.
  const uint8_t bad_family[8] = {0, 0x03, 0, 1, 1, 2, 3, 4};
  b.add(kStunAttrXorMappedAddress, bad_family, sizeof bad_family);
  // The family says IPv6, but only four address bytes follow the port where sixteen are needed.
  const uint8_t short_v6[8] = {0, 0x02, 0, 1, 1, 2, 3, 4};
  b.add(kStunAttrXorPeerAddress, short_v6, sizeof short_v6);
  b.add(kStunAttrMappedAddress, bad_family, 3);
  // The third byte is the error class, which runs from 3 to 6. The adds below reuse these bytes
  // cut to lengths that do not suit their types, such as 3 bytes for a 4-byte lifetime or for a
  // list of 2-byte entries.
  const uint8_t bad_class[4] = {0, 0, 7, 1};
  b.add(kStunAttrErrorCode, bad_class, sizeof bad_class);
  b.add(kStunAttrLifetime, bad_class, 3);
  b.add(kStunAttrIceControlling, bad_class, 4);
  b.add(kStunAttrUnknownAttributes, bad_class, 3);
  b.add(kStunAttrChannelNumber, bad_class, 2);
  // One byte more than the 763 that a realm may have. The builder accepts it, so the limit has to
  // be enforced on reading.
  b.add_text(kStunAttrRealm, std::string(764, 'r'));
  ASSERT_TRUE(b.ok());
  const StunMessage m = parse_ok(buffer, b.size());
  NetAddr a{};
  EXPECT_FALSE(stun_read_xor_address(m, kStunAttrXorMappedAddress, &a));
  EXPECT_FALSE(stun_read_xor_address(m, kStunAttrXorPeerAddress, &a));
  EXPECT_FALSE(stun_read_mapped_address(m, &a));
  int code;
  std::string text;
  EXPECT_FALSE(stun_read_error_code(m, &code, &text));
  uint32_t u32;
  uint64_t u64;
  EXPECT_FALSE(stun_read_u32(m, kStunAttrLifetime, &u32));
  EXPECT_FALSE(stun_read_u64(m, kStunAttrIceControlling, &u64));
  uint16_t types[4];
  size_t count;
  EXPECT_FALSE(stun_read_unknown_attributes(m, types, 4, &count));
  uint16_t channel;
  EXPECT_FALSE(stun_read_channel_number(m, &channel));
  EXPECT_FALSE(stun_read_text(m, kStunAttrRealm, &text));
}

TEST(ChannelData, WritesAndParsesOverDatagramsAndStreams) {
  const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t out[16];
  EXPECT_EQ(channel_data_write(out, sizeof out, 0x4000, payload, 5, false), 9u);
  EXPECT_EQ(Bytes(out, out + 9), hex("40000005 68656c6c6f"));
  // With padding the 4 + 5 bytes grow to 12, but the length field still says 5. The parse below
  // gets all 12 bytes and must return only the 5.
  EXPECT_EQ(channel_data_write(out, sizeof out, 0x4FFF, payload, 5, true), 12u);
  EXPECT_EQ(Bytes(out, out + 12), hex("4fff0005 68656c6c6f000000"));
  uint16_t channel = 0;
  const uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(channel_data_parse(out, 12, &channel, &data, &size));
  EXPECT_EQ(channel, 0x4FFF);
  EXPECT_EQ(Bytes(data, data + size), Bytes(payload, payload + 5));

  // Refused: channels out of range, a buffer too small, a length past the datagram.
  EXPECT_EQ(channel_data_write(out, sizeof out, 0x3FFF, payload, 5, false), 0u);
  EXPECT_EQ(channel_data_write(out, sizeof out, 0x5000, payload, 5, false), 0u);
  // The 9 bytes without padding would fit in 11, but the padded form needs 12.
  EXPECT_EQ(channel_data_write(out, 11, 0x4000, payload, 5, true), 0u);
  const Bytes refused[] = {hex("400000"), hex("3fff0001 00"), hex("50000001 00"), hex("40000006 68656c6c6f")};
  for (const Bytes &bytes : refused)
    EXPECT_FALSE(channel_data_parse(bytes.data(), bytes.size(), &channel, &data, &size));
}

TEST(ChannelData, StreamSplitsIntoWholeMessages) {
  Bytes stream = kIpv4Response;
  const Bytes channel_data = hex("40010005 68656c6c6f000000");
  stream.insert(stream.end(), channel_data.begin(), channel_data.end());
  size_t frame = 0;
  // Every cut inside the first message, from 0 to 79 bytes, must ask for more and not guess at a
  // frame.
  for (size_t cut = 0; cut < kIpv4Response.size(); ++cut)
    ASSERT_EQ(turn_stream_frame(stream.data(), cut, &frame), StreamFrame::kNeedMore) << cut;
  ASSERT_EQ(turn_stream_frame(stream.data(), stream.size(), &frame), StreamFrame::kComplete);
  // All 92 bytes are on hand, but one call reports one frame, here 80 bytes. The caller moves on
  // by that amount and asks again.
  EXPECT_EQ(frame, kIpv4Response.size());
  const uint8_t *rest = stream.data() + frame;
  EXPECT_EQ(turn_stream_frame(rest, 11, &frame), StreamFrame::kNeedMore);  // the padding is part of it
  ASSERT_EQ(turn_stream_frame(rest, 12, &frame), StreamFrame::kComplete);
  EXPECT_EQ(frame, 12u);
  // These are refused at once instead of waiting for more bytes: a first byte that starts neither
  // STUN nor ChannelData, even when it is alone, and a STUN length that is not a multiple of 4.
  const Bytes invalid[] = {hex("16fefd"), hex("00010003"), hex("80")};
  for (const Bytes &bytes : invalid) EXPECT_EQ(turn_stream_frame(bytes.data(), bytes.size(), &frame), StreamFrame::kInvalid);
}

TEST(PacketDemux, FirstByteRangesOfRfc7983) {
  // The cases take both ends of each range and the values just outside. ChannelData's 64 to 79
  // matches the channel numbers 0x4000 to 0x4FFF, whose high byte comes first.
  struct Case {
    uint8_t first;
    PacketKind kind;
  } cases[] = {{0, PacketKind::kStun},          {3, PacketKind::kStun},          {4, PacketKind::kOther},
               {19, PacketKind::kOther},        {20, PacketKind::kDtls},         {63, PacketKind::kDtls},
               {64, PacketKind::kChannelData},  {79, PacketKind::kChannelData},  {80, PacketKind::kOther},
               {127, PacketKind::kOther},       {128, PacketKind::kRtp},         {191, PacketKind::kRtp},
               {192, PacketKind::kOther},       {255, PacketKind::kOther}};
  for (const Case &c : cases) EXPECT_EQ(packet_kind(&c.first, 1), c.kind) << int(c.first);
  EXPECT_EQ(packet_kind(nullptr, 0), PacketKind::kOther);
}

}  // namespace
