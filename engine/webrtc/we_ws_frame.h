// WebSocket frames (RFC 6455) of a client, without I/O: encoding of the client's masked frames,
// and a reader that takes the server's bytes as they come, checks every header before it buffers
// a payload, answers what the protocol forbids with the close code to fail with, reassembles
// fragmented messages up to a cap on the whole message and checks that text is UTF-8.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

enum WsOpcode : uint8_t {
  kWsContinuation = 0x0,
  kWsText = 0x1,
  kWsBinary = 0x2,
  kWsClose = 0x8,
  kWsPing = 0x9,
  kWsPong = 0xA,
};

// Close codes this client sends or reads.
constexpr uint16_t kWsCloseNormal = 1000;
constexpr uint16_t kWsCloseProtocolError = 1002;
constexpr uint16_t kWsCloseNoStatus = 1005;  // a close frame without a code; never sent
constexpr uint16_t kWsCloseInvalidData = 1007;
constexpr uint16_t kWsCloseTooBig = 1009;

// The largest control payload, and the largest frame header (2 + 8 length bytes + 4 mask bytes).
constexpr size_t kWsMaxControlPayload = 125;
constexpr size_t kWsMaxHeaderBytes = 14;

struct WsFrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t payload_length = 0;
  size_t header_length = 0;  // bytes before the payload
};

enum class WsHeaderResult { kComplete, kNeedMore, kInvalid };

// Reads one frame header from the first length bytes of data. kInvalid (with *close_code, always
// 1002) for reserved bits, unknown opcodes, a fragmented or over-long control frame, a length in
// more bytes than needed or with its top bit set, and a mask that does not match masked_expected
// (a server never masks, a client always does).
WsHeaderResult ws_frame_header_parse(const uint8_t *data, size_t length, bool masked_expected, WsFrameHeader *header,
                                     uint16_t *close_code);

// Appends one frame to out: fin and opcode as given, masked with mask when it is not NULL (a
// client's frame; the key must be fresh random bytes for every frame), plain otherwise.
void ws_frame_encode(uint8_t opcode, bool fin, const uint8_t *payload, size_t length, const uint8_t *mask,
                     std::string *out);
// The payload of a close frame: the code in network order, then the reason cut to fit 125 bytes
// (at a character boundary).
std::string ws_close_payload(uint16_t code, const char *reason);
// true for a code a peer may send in a close frame (1000-1003, 1007-1014, 3000-4999).
bool ws_close_code_is_valid(uint16_t code);
// true when length bytes of text are well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool ws_utf8_is_valid(const uint8_t *text, size_t length);

// What the reader found next.
enum class WsEventKind {
  kNone,     // nothing complete yet: feed more bytes
  kText,     // a whole text message, UTF-8 checked
  kBinary,   // a whole binary message
  kPing,     // answer with a pong carrying the same payload
  kPong,
  kClose,    // the peer's close frame: code (kWsCloseNoStatus when it gave none) and reason
  kFailed,   // the peer broke the protocol: fail the connection with code (the reader stops)
};

struct WsEvent {
  WsEventKind kind = WsEventKind::kNone;
  std::string payload;  // message, ping/pong payload or close reason
  uint16_t code = 0;    // kClose: the peer's code; kFailed: the code to close with
};

// Reads the frames of one server connection. Bytes are fed in as they arrive; events are taken
// out one at a time. The reader buffers at most one frame beyond what was fed last (a frame is
// checked against the message cap from its header, before its payload is kept).
class WsReader {
 public:
  explicit WsReader(size_t max_message_bytes) : max_message_(max_message_bytes) {}
  // Adds received bytes; ignored once the reader failed or saw a close.
  void feed(const uint8_t *data, size_t length);
  // The next event, or kNone when the bytes fed so far hold no further one. After kFailed or
  // kClose every later call gives kNone.
  WsEvent next();
  // Bytes fed and not yet consumed (a frame not yet whole).
  size_t buffered() const { return input_.size() - consumed_; }

 private:
  WsEvent fail(uint16_t code, const char *why);
  WsEvent take_control(const WsFrameHeader &h, const uint8_t *payload);
  // Adds a data frame to the message; true when it was the last one.
  bool take_fragment(const WsFrameHeader &h, const uint8_t *payload);
  WsEvent finish_message();
  bool frame_fits(const WsFrameHeader &h) const;

  size_t max_message_;
  std::string input_;       // fed bytes; those before consumed_ are done with
  size_t consumed_ = 0;
  std::string message_;     // the fragments of the message being assembled
  uint8_t message_opcode_ = 0;  // kWsText or kWsBinary while assembling, 0 between messages
  bool done_ = false;       // failed or closed: nothing more is read
};
