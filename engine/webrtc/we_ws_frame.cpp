/*
 * Builds and takes apart WebSocket frames held in memory. On the receiving side, bytes given to
 * feed collect in one buffer, and next parses a header from it, checks it against the message
 * state, waits for the whole payload and then hands the frame to the control or the fragment path.
 * The buffer, its consumed offset, the partial message and the done flag are shared by these
 * steps, so one feed may yield several events and next has to be called until it gives kNone. The
 * encoding functions keep no state.
 */
#include "engine/webrtc/we_ws_frame.h"

#include <string.h>

namespace {

constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;  // no extension is ever negotiated
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthBits = 0x7F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

// Tests bit 3 alone, so it also holds for 0xB to 0xF; the parser has refused those through
// is_known before it asks.
bool is_control(uint8_t opcode) { return (opcode & 0x08) != 0; }

bool is_known(uint8_t opcode) {
  switch (opcode) {
    case kWsContinuation:
    case kWsText:
    case kWsBinary:
    case kWsClose:
    case kWsPing:
    case kWsPong:
      return true;
    default:
      return false;
  }
}

uint64_t read_big_endian(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// Length of the UTF-8 sequence that starts with lead, 0 for a byte that cannot start one.
size_t utf8_sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // continuation bytes, overlong leads C0/C1, and leads past U+10FFFF
}

// The allowed range of the byte after lead (RFC 3629's table): it excludes overlong forms,
// surrogates and code points past U+10FFFF.
void second_byte_range(uint8_t lead, uint8_t *low, uint8_t *high) {
  *low = 0x80;
  *high = 0xBF;
  if (lead == 0xE0) *low = 0xA0;
  if (lead == 0xED) *high = 0x9F;
  if (lead == 0xF0) *low = 0x90;
  if (lead == 0xF4) *high = 0x8F;
}

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
size_t cut_at_character(const char *text, size_t length, size_t limit) {
  if (length <= limit) return length;
  // text[limit] is the first byte left out. If it is a continuation byte, the cut would fall
  // inside a character, so it moves back to that character's lead byte: with limit 123 and a
  // three-byte character at 122, the result is 122.
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) cut--;
  return cut;
}

}  // namespace

bool ws_utf8_is_valid(const uint8_t *text, size_t length) {
  size_t i = 0;
  while (i < length) {
    size_t n = utf8_sequence_length(text[i]);
    // i is below length here, so the subtraction cannot wrap. A sequence cut short by the end of
    // the text is invalid, which is why callers pass whole messages and not fragments.
    if (n == 0 || n > length - i) return false;
    if (n > 1) {
      uint8_t low, high;
      second_byte_range(text[i], &low, &high);
      if (text[i + 1] < low || text[i + 1] > high) return false;
      for (size_t k = 2; k < n; k++)
        if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool ws_close_code_is_valid(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;  // libraries' and applications' own codes
  if (code >= 1000 && code <= 1003) return true;
  return code >= 1007 && code <= 1014;  // 1004-1006 and 1015 must never be sent in a frame
}

// Works in two stages: two bytes are enough to refuse a bad opcode, mask bit or control frame, and
// only then are the extended length and mask waited for. *header is written on kComplete alone,
// while *close_code is set on every call. For example 0x81 0x05 from a server is a final text
// frame with a 2-byte header and 5 payload bytes.
WsHeaderResult ws_frame_header_parse(const uint8_t *data, size_t length, bool masked_expected, WsFrameHeader *header,
                                     uint16_t *close_code) {
  *close_code = kWsCloseProtocolError;
  if (length < 2) return WsHeaderResult::kNeedMore;
  WsFrameHeader h;
  h.fin = (data[0] & kFinBit) != 0;
  h.opcode = data[0] & kOpcodeBits;
  h.masked = (data[1] & kMaskBit) != 0;
  if ((data[0] & kReservedBits) != 0 || !is_known(h.opcode) || h.masked != masked_expected)
    return WsHeaderResult::kInvalid;
  uint8_t short_length = data[1] & kLengthBits;
  size_t length_bytes = short_length == kLength16 ? 2 : short_length == kLength64 ? 8 : 0;
  // The marks 126 and 127 are both above 125, so a control frame with an extended length is
  // refused here before those length bytes have arrived.
  if (is_control(h.opcode) && (!h.fin || short_length > kWsMaxControlPayload)) return WsHeaderResult::kInvalid;
  h.header_length = 2 + length_bytes + (h.masked ? 4 : 0);
  if (length < h.header_length) return WsHeaderResult::kNeedMore;
  // Safe to read only after the check above: header_length covers the extended length. The bytes
  // 0x7E 0x01 0x2C give 300.
  h.payload_length = length_bytes ? read_big_endian(data + 2, length_bytes) : short_length;
  // The length must be in the fewest bytes that hold it, and 64-bit lengths have the top bit clear.
  if (length_bytes == 2 && h.payload_length < kLength16) return WsHeaderResult::kInvalid;
  if (length_bytes == 8 && (h.payload_length <= 0xFFFF || (h.payload_length >> 63) != 0))
    return WsHeaderResult::kInvalid;
  if (h.masked) memcpy(h.mask, data + 2 + length_bytes, 4);
  *header = h;
  return WsHeaderResult::kComplete;
}

// Picks the shortest length form, as ws_frame_header_parse demands of its input: 125 bytes fit in
// the second byte, 300 become 126 followed by 0x01 0x2C, and 65536 takes the 8-byte form. The mask
// bit shares the second byte with the length.
void ws_frame_encode(uint8_t opcode, bool fin, const uint8_t *payload, size_t length, const uint8_t *mask,
                     std::string *out) {
  out->push_back(static_cast<char>((fin ? kFinBit : 0) | (opcode & kOpcodeBits)));
  const uint8_t mask_bit = mask ? kMaskBit : 0;
  if (length < kLength16) {
    out->push_back(static_cast<char>(mask_bit | length));
  } else if (length <= 0xFFFF) {
    out->push_back(static_cast<char>(mask_bit | kLength16));
    for (int shift = 8; shift >= 0; shift -= 8) out->push_back(static_cast<char>((length >> shift) & 0xFF));
  } else {
    out->push_back(static_cast<char>(mask_bit | kLength64));
    for (int shift = 56; shift >= 0; shift -= 8)
      out->push_back(static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF));
  }
  if (!mask) {
    out->append(reinterpret_cast<const char *>(payload), length);
    return;
  }
  out->append(reinterpret_cast<const char *>(mask), 4);
  // out may already hold earlier frames, so the payload is written relative to this offset, while
  // the mask index counts from the start of the payload.
  size_t start = out->size();
  out->resize(start + length);
  for (size_t i = 0; i < length; i++) (*out)[start + i] = static_cast<char>(payload[i] ^ mask[i & 3]);
}

// Code 1000 becomes the bytes 0x03 0xE8. They leave 123 of the 125 bytes for the reason; a null
// reason gives a payload of the code alone.
std::string ws_close_payload(uint16_t code, const char *reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  if (reason) payload.append(reason, cut_at_character(reason, strlen(reason), kWsMaxControlPayload - 2));
  return payload;
}

void WsReader::feed(const uint8_t *data, size_t length) {
  if (done_ || length == 0) return;
  // What was consumed is dropped before the buffer grows, so it holds at most one frame plus
  // the latest bytes.
  if (consumed_ > 0) {
    input_.erase(0, consumed_);
    consumed_ = 0;
  }
  input_.append(reinterpret_cast<const char *>(data), length);
}

// Ends the reader for good: done_ makes later feed and next calls do nothing, and what was
// buffered is dropped. why is copied into the event as its payload.
WsEvent WsReader::fail(uint16_t code, const char *why) {
  done_ = true;
  input_.clear();
  consumed_ = 0;
  message_.clear();
  WsEvent e;
  e.kind = WsEventKind::kFailed;
  e.code = code;
  e.payload = why;
  return e;
}

// A data frame fits when the message it belongs to stays within the cap.
bool WsReader::frame_fits(const WsFrameHeader &h) const {
  if (is_control(h.opcode)) return true;
  // message_ is empty between messages, so only a continuation adds to what is held. Since each
  // data frame passes this check before it is appended, message_ never exceeds the cap and the
  // subtraction below cannot wrap. With a cap of 65536 and 60000 bytes held, a continuation of up
  // to 5536 bytes fits.
  size_t so_far = h.opcode == kWsContinuation ? message_.size() : 0;
  return h.payload_length <= max_message_ - so_far;
}

WsEvent WsReader::next() {
  // A loop, not recursion: a peer may send any number of fragments in one read.
  while (!done_) {
    const uint8_t *start = reinterpret_cast<const uint8_t *>(input_.data()) + consumed_;
    size_t available = input_.size() - consumed_;
    WsFrameHeader h;
    uint16_t code = 0;
    switch (ws_frame_header_parse(start, available, false, &h, &code)) {
      case WsHeaderResult::kNeedMore:
        return WsEvent();
      case WsHeaderResult::kInvalid:
        return fail(code, "frame header breaks the protocol");
      case WsHeaderResult::kComplete:
        break;
    }
    // A continuation without a message, or a new message inside one, is a protocol error
    // whatever its size.
    if (h.opcode == kWsContinuation && message_opcode_ == 0)
      return fail(kWsCloseProtocolError, "continuation without a message");
    if ((h.opcode == kWsText || h.opcode == kWsBinary) && message_opcode_ != 0)
      return fail(kWsCloseProtocolError, "new message inside a fragmented one");
    // Has to come before the wait for the payload; otherwise a header announcing a huge length
    // would make the buffer grow until that much had arrived.
    if (!frame_fits(h)) return fail(kWsCloseTooBig, "message over the size limit");
    // The header stays unconsumed, so the next call parses it again once more bytes are in.
    // kComplete guarantees that available is at least header_length.
    if (available - h.header_length < h.payload_length) return WsEvent();
    // Advanced before the frame is handled, because a close or a failure clears input_ and sets
    // consumed_ to 0; adding afterwards would leave the offset past the end of the buffer. The
    // payload pointer stays valid, as only the offset moves.
    consumed_ += h.header_length + static_cast<size_t>(h.payload_length);
    const uint8_t *payload = start + h.header_length;
    // Control frames may arrive between the fragments of a message. A ping or pong leaves message_
    // and message_opcode_ untouched, so assembly goes on afterwards.
    if (is_control(h.opcode)) return take_control(h, payload);
    if (take_fragment(h, payload)) return finish_message();
  }
  return WsEvent();
}

WsEvent WsReader::take_control(const WsFrameHeader &h, const uint8_t *payload) {
  const size_t length = static_cast<size_t>(h.payload_length);
  WsEvent e;
  if (h.opcode == kWsPing || h.opcode == kWsPong) {
    e.kind = h.opcode == kWsPing ? WsEventKind::kPing : WsEventKind::kPong;
    e.payload.assign(reinterpret_cast<const char *>(payload), length);
    return e;
  }
  // A close payload is either empty or starts with a two-byte code, so a single byte can be
  // neither.
  if (length == 1) return fail(kWsCloseProtocolError, "close frame with a one-byte code");
  e.kind = WsEventKind::kClose;
  e.code = kWsCloseNoStatus;
  if (length >= 2) {
    e.code = static_cast<uint16_t>(read_big_endian(payload, 2));
    if (!ws_close_code_is_valid(e.code)) return fail(kWsCloseProtocolError, "close code not allowed");
    if (!ws_utf8_is_valid(payload + 2, length - 2)) return fail(kWsCloseInvalidData, "close reason not UTF-8");
    e.payload.assign(reinterpret_cast<const char *>(payload + 2), length - 2);
  }
  // Set only after the reason has been copied, since payload points into input_. Bytes that
  // followed the close frame are discarded.
  done_ = true;
  input_.clear();
  consumed_ = 0;
  return e;
}

bool WsReader::take_fragment(const WsFrameHeader &h, const uint8_t *payload) {
  // A continuation keeps the opcode of the first fragment, which decides in the end whether the
  // message is text or binary.
  if (h.opcode != kWsContinuation) message_opcode_ = h.opcode;
  message_.append(reinterpret_cast<const char *>(payload), static_cast<size_t>(h.payload_length));
  return h.fin;
}

// Runs once the final fragment is in. UTF-8 is checked on the joined text because a fragment may
// end in the middle of a character. The kind is taken before message_opcode_ returns to 0, the
// value that lets next accept a new message.
WsEvent WsReader::finish_message() {
  WsEvent e;
  e.kind = message_opcode_ == kWsText ? WsEventKind::kText : WsEventKind::kBinary;
  message_opcode_ = 0;
  if (e.kind == WsEventKind::kText &&
      !ws_utf8_is_valid(reinterpret_cast<const uint8_t *>(message_.data()), message_.size()))
    return fail(kWsCloseInvalidData, "text message not UTF-8");
  e.payload.swap(message_);
  message_.clear();
  return e;
}
