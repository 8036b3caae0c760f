// The WebSocket frame codec of the signalling client: header rules, masking, reassembly with
// the cap on the whole message, control frames and close codes, UTF-8 of text.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/webrtc/we_ws_frame.h"

namespace {

// Builds WebSocket frames byte by byte or through the encoder, runs them through the decoder and
// checks the events, codes and payloads that come out. Most tests follow one path: bytes go into a
// WsReader with feed, and next is called until it gives kNone. The reader keeps state between
// calls, so a frame may arrive in pieces and a failure or close also governs what is fed later.
// This cap is the limit those readers put on a message, and several payload sizes are derived from
// it.
constexpr size_t kCap = 65536;

// The null key leaves the frame unmasked, the form the reader accepts; a masked one fails it. With
// fin false the frame starts or continues a fragmented message.
std::string server_frame(uint8_t opcode, const std::string &payload, bool fin = true) {
  std::string out;
  ws_frame_encode(opcode, fin, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), nullptr, &out);
  return out;
}

// Everything the reader makes of bytes fed in one piece.
std::vector<WsEvent> read_all(const std::string &bytes, size_t cap = kCap) {
  WsReader reader(cap);
  reader.feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  std::vector<WsEvent> events;
  // Stops at the first kNone. That also ends the loop after a failure or a close, so such an event
  // is the last in the list.
  for (WsEvent e = reader.next(); e.kind != WsEventKind::kNone; e = reader.next()) events.push_back(e);
  return events;
}

// Takes ints because a value such as 0x81 would be a narrowing error in a braced list of signed
// chars. Zero bytes are kept, where a string built from a plain literal would end at the first
// one.
std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(WsFrame, LengthsInEachEncodingRoundTripWholeAndByteByByte) {
  // The lengths sit on both sides of each change of encoding: 125 is the last in the 7-bit form,
  // 126 and 65535 bound the 16-bit form, and 65536 needs 64 bits. The last one also equals the
  // cap, so it must still pass.
  for (size_t length : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(length);
    const std::string payload(length, 'a');
    const std::string frame = server_frame(kWsText, payload);
    // Two fixed bytes, plus two for a 16-bit length or eight for a 64-bit one.
    const size_t header = length < 126 ? 2 : length <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(frame.size(), header + length);
    std::vector<WsEvent> whole = read_all(frame);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].kind, WsEventKind::kText);
    EXPECT_EQ(whole[0].payload, payload);

    // Arriving a byte at a time, nothing comes before the last byte and nothing is lost.
    WsReader reader(kCap);
    // Holds back the last byte. Even the empty payload has a two-byte frame, so one byte is fed
    // here and one after the loop.
    for (size_t i = 0; i + 1 < frame.size(); i++) {
      reader.feed(reinterpret_cast<const uint8_t *>(&frame[i]), 1);
      ASSERT_EQ(reader.next().kind, WsEventKind::kNone) << "at byte " << i;
    }
    reader.feed(reinterpret_cast<const uint8_t *>(&frame.back()), 1);
    WsEvent last = reader.next();
    EXPECT_EQ(last.kind, WsEventKind::kText);
    EXPECT_EQ(last.payload.size(), length);
  }
}

TEST(WsFrame, ClientFramesAreMaskedWithTheirKeyAndDecodeBack) {
  const std::string payload = "{\"type\":\"register\"}";
  const uint8_t keys[2][4] = {{1, 2, 3, 4}, {0xAA, 0x55, 0xF0, 0x0F}};
  std::string frames[2];
  for (int k = 0; k < 2; k++) {
    ws_frame_encode(kWsText, true, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), keys[k],
                    &frames[k]);
    WsFrameHeader h;
    uint16_t code = 0;
    // Parsed directly with masking expected, since the reader would refuse these frames as masked.
    ASSERT_EQ(ws_frame_header_parse(reinterpret_cast<const uint8_t *>(frames[k].data()), frames[k].size(), true, &h,
                                    &code),
              WsHeaderResult::kComplete);
    EXPECT_TRUE(h.masked);
    EXPECT_EQ(memcmp(h.mask, keys[k], 4), 0);
    std::string unmasked;
    // The key repeats every four payload bytes: with key 1, 2, 3, 4 the first byte '{' (0x7B)
    // travels as 0x7A, and the fifth byte uses 1 again.
    for (size_t i = 0; i < h.payload_length; i++)
      unmasked.push_back(static_cast<char>(frames[k][h.header_length + i] ^ h.mask[i & 3]));
    EXPECT_EQ(unmasked, payload);
    EXPECT_EQ(frames[k].find(payload), std::string::npos) << "the payload is not sent in the clear";
  }
  EXPECT_NE(frames[0], frames[1]);
}

struct FailCase {
  const char *name;
  std::string bytes;
  uint16_t code;
};

TEST(WsFrame, ProtocolViolationsFailTheConnectionWithTheirCode) {
  // 32769 bytes, under the cap alone. Two such fragments make 65538, so only the running total of
  // the message can reveal the excess.
  const std::string big(kCap / 2 + 1, 'x');
  // In the first byte 0x80 marks the final fragment, 0x40 and 0x10 are reserved bits and the low
  // four bits are the opcode, so 0xC1 is a final text frame with a reserved bit set. In the second
  // byte 0x80 means masked, while 126 and 127 announce a longer length field. Close codes are
  // big-endian: 0x03ED is 1005 and 0x0BB7 is 2999.
  const FailCase cases[] = {
      {"masked server frame", raw({0x81, 0x81, 1, 2, 3, 4, 'a'}), kWsCloseProtocolError},
      {"reserved bit 1", raw({0xC1, 0x01, 'a'}), kWsCloseProtocolError},
      {"reserved bit 3", raw({0x91, 0x01, 'a'}), kWsCloseProtocolError},
      {"unknown data opcode", raw({0x83, 0x00}), kWsCloseProtocolError},
      {"unknown control opcode", raw({0x8B, 0x00}), kWsCloseProtocolError},
      {"control frame of 126 bytes", raw({0x89, 126, 0, 126}) + std::string(126, 'p'), kWsCloseProtocolError},
      {"fragmented ping", raw({0x09, 0x01, 'p'}), kWsCloseProtocolError},
      {"continuation without start", raw({0x80, 0x01, 'a'}), kWsCloseProtocolError},
      {"new message inside a fragmented one", raw({0x01, 0x01, 'a', 0x81, 0x01, 'b'}), kWsCloseProtocolError},
      {"16-bit length below 126", raw({0x81, 126, 0, 5, 'a', 'b', 'c', 'd', 'e'}), kWsCloseProtocolError},
      {"64-bit length with its top bit", raw({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), kWsCloseProtocolError},
      {"single frame over the cap", server_frame(kWsText, std::string(kCap + 1, 'x')), kWsCloseTooBig},
      {"assembled message one byte over the cap",
       server_frame(kWsText, big, false) + server_frame(kWsContinuation, big, false) +
           server_frame(kWsContinuation, "", true),
       kWsCloseTooBig},
      {"text not UTF-8", server_frame(kWsText, "ok \xC3"), kWsCloseInvalidData},
      {"fragmented text not UTF-8", server_frame(kWsText, "\xE2\x82", false) + server_frame(kWsContinuation, "\x28"),
       kWsCloseInvalidData},
      {"close with a one-byte payload", raw({0x88, 0x01, 0x03}), kWsCloseProtocolError},
      {"close code 1005 in a frame", server_frame(kWsClose, raw({0x03, 0xED})), kWsCloseProtocolError},
      {"close code 999", server_frame(kWsClose, raw({0x03, 0xE7})), kWsCloseProtocolError},
      {"close code 2999", server_frame(kWsClose, raw({0x0B, 0xB7})), kWsCloseProtocolError},
      {"close reason not UTF-8", server_frame(kWsClose, raw({0x03, 0xE8, 0xFF})), kWsCloseInvalidData},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WsEvent> events = read_all(c.bytes);
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, WsEventKind::kFailed);
    EXPECT_EQ(events.back().code, c.code);
    // Nothing else comes after a failure, whatever is fed.
    WsReader reader(kCap);
    reader.feed(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size());
    // Takes as many events as the first reader gave, the failure included, so the next call can
    // only show what the later frame causes.
    for (size_t i = 0; i < events.size(); i++) reader.next();
    const std::string more = server_frame(kWsText, "after");
    reader.feed(reinterpret_cast<const uint8_t *>(more.data()), more.size());
    EXPECT_EQ(reader.next().kind, WsEventKind::kNone);
  }
}

TEST(WsFrame, OversizedMessageFailsFromItsHeaderBeforeThePayloadIsBuffered) {
  WsReader reader(kCap);
  // Announces 0x7FFFFFFF bytes, about 2 GiB, and supplies none. A reader that waited for the
  // payload would return kNone instead of failing.
  const std::string head = raw({0x81, 127, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF});
  reader.feed(reinterpret_cast<const uint8_t *>(head.data()), head.size());
  WsEvent e = reader.next();
  EXPECT_EQ(e.kind, WsEventKind::kFailed);
  EXPECT_EQ(e.code, kWsCloseTooBig);
}

TEST(WsFrame, FragmentsReassembleToTheCapWithControlFramesBetween) {
  const std::string half(kCap / 2, 'y');
  const std::string bytes = server_frame(kWsText, half, false) + server_frame(kWsPing, "p1") +
                            server_frame(kWsContinuation, half, true) + server_frame(kWsPong, "p2") +
                            server_frame(kWsBinary, "\x01\x02", true);
  std::vector<WsEvent> events = read_all(bytes);
  // Five frames give four events: the ping comes out first because the text around it is complete
  // only with its second half.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, WsEventKind::kPing);
  EXPECT_EQ(events[0].payload, "p1");
  EXPECT_EQ(events[1].kind, WsEventKind::kText);
  EXPECT_EQ(events[1].payload, half + half) << "a message of exactly the cap is accepted";
  EXPECT_EQ(events[2].kind, WsEventKind::kPong);
  EXPECT_EQ(events[3].kind, WsEventKind::kBinary);
  EXPECT_EQ(events[3].payload, "\x01\x02");
}

TEST(WsFrame, ManyEmptyFragmentsInOneReadNeedNoDeepStack) {
  std::string bytes = server_frame(kWsText, "a", false);
  // Empty fragments add nothing towards the cap, so a single next call has to pass over all of
  // them before it can return the text. A decoder that recursed per frame would risk exhausting
  // the stack.
  for (int i = 0; i < 200000; i++) bytes += server_frame(kWsContinuation, "", false);
  bytes += server_frame(kWsContinuation, "b", true);
  std::vector<WsEvent> events = read_all(bytes);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "ab");
}

TEST(WsFrame, CloseFramesGiveTheirCodeAndReason) {
  struct Case {
    std::string payload;
    uint16_t code;
    const char *reason;
  };
  // The first two bytes hold the code, high byte first: 0x03, 0xE9 is 3 * 256 + 233 = 1001. The
  // rest is the reason. An empty payload is legal and is reported as kWsCloseNoStatus.
  const Case cases[] = {
      {"", kWsCloseNoStatus, ""},
      {raw({0x03, 0xE8}), 1000, ""},
      {raw({0x03, 0xE9}) + "going away", 1001, "going away"},
      {raw({0x03, 0xF1}), 1009, ""},
      {raw({0x03, 0xF6}), 1014, ""},
      {raw({0x0B, 0xB8}) + "caf\xC3\xA9", 3000, "caf\xC3\xA9"},
      {raw({0x13, 0x87}), 4999, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<WsEvent> events = read_all(server_frame(kWsClose, c.payload) + server_frame(kWsText, "later"));
    ASSERT_EQ(events.size(), 1u) << "nothing is read after a close";
    EXPECT_EQ(events[0].kind, WsEventKind::kClose);
    EXPECT_EQ(events[0].code, c.code);
    EXPECT_EQ(events[0].payload, c.reason);
  }
}

TEST(WsFrame, CloseCodesAndPayloads) {
  for (uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1014, 3000, 4999})
    EXPECT_TRUE(ws_close_code_is_valid(code)) << code;
  // Includes the neighbours of the accepted ranges, 999, 2999 and 5000, and codes such as 1005 and
  // 1006 that the protocol reserves for local use and bars from the wire.
  for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
    EXPECT_FALSE(ws_close_code_is_valid(code)) << code;
  EXPECT_EQ(ws_close_payload(1009, "too big"), raw({0x03, 0xF1}) + "too big");
  // A long reason is cut to fit a control frame, never inside a character.
  std::string accents;
  for (int i = 0; i < 100; i++) accents += "\xC3\xA9";
  std::string cut = ws_close_payload(1000, accents.c_str());
  EXPECT_LE(cut.size(), kWsMaxControlPayload);
  // Skips the two code bytes, which are binary and need not be UTF-8.
  EXPECT_TRUE(ws_utf8_is_valid(reinterpret_cast<const uint8_t *>(cut.data()) + 2, cut.size() - 2));
  // A control payload holds at most 125 bytes, leaving 123 for the reason. Each character here
  // takes two, so 61 of them, 122 bytes, fit and the odd byte stays unused.
  EXPECT_EQ(cut.size(), 2u + 122u);
}

TEST(WsFrame, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The two F4 entries bracket the upper limit: 8F BF BF is the last code point and 90 80 80 the
  // one after it. Both overlong entries would decode to 0x2F, which has a one-byte form.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // two, three and four bytes
      {"\xF4\x8F\xBF\xBF", true},                       // U+10FFFF
      {"\xC0\xAF", false},                              // overlong '/'
      {"\xE0\x80\xAF", false},                          // overlong in three bytes
      {"\xED\xA0\x80", false},                          // a surrogate
      {"\xF4\x90\x80\x80", false},                      // past U+10FFFF
      {"\x80", false},                                  // a lone continuation byte
      {"\xE2\x82", false},                              // cut short
      {"\xE2\x28\xA1", false},                          // broken continuation
  };
  for (const Case &c : cases)
    EXPECT_EQ(ws_utf8_is_valid(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size()), c.valid)
        << testing::PrintToString(c.text);
}

}  // namespace
