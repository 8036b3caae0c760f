// Bytes from a signalling server after the WebSocket handshake: the frame reader takes them in
// pieces of any size. Whatever the split, it finds the same events as when it reads them whole;
// no message passes the cap, no text is malformed UTF-8, no control payload passes 125 bytes,
// and nothing follows a close or a failure.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/webrtc/we_ws_frame.h"

namespace {

// A small cap reaches the over-size paths with short inputs; the real one keeps its own paths.
constexpr size_t kSmallCap = 300;
constexpr size_t kRealCap = 65536;

void check(const WsEvent &e, size_t cap) {
  switch (e.kind) {
    case WsEventKind::kText:
      if (!ws_utf8_is_valid(reinterpret_cast<const uint8_t *>(e.payload.data()), e.payload.size())) abort();
      [[fallthrough]];
    case WsEventKind::kBinary:
      if (e.payload.size() > cap) abort();
      break;
    case WsEventKind::kPing:
    case WsEventKind::kPong:
      if (e.payload.size() > kWsMaxControlPayload) abort();
      break;
    case WsEventKind::kClose:
      if (e.code != kWsCloseNoStatus && !ws_close_code_is_valid(e.code)) abort();
      break;
    case WsEventKind::kFailed:
      if (e.code != kWsCloseProtocolError && e.code != kWsCloseTooBig && e.code != kWsCloseInvalidData) abort();
      break;
    case WsEventKind::kNone:
      break;
  }
}

// The events of data read in pieces of piece bytes (all at once when piece is 0).
std::vector<WsEvent> read_events(const uint8_t *data, size_t size, size_t piece, size_t cap) {
  WsReader reader(cap);
  std::vector<WsEvent> events;
  bool ended = false;
  auto drain = [&] {
    for (WsEvent e = reader.next(); e.kind != WsEventKind::kNone; e = reader.next()) {
      if (ended) abort();
      check(e, cap);
      ended = e.kind == WsEventKind::kClose || e.kind == WsEventKind::kFailed;
      events.push_back(e);
    }
  };
  if (piece == 0) piece = size ? size : 1;
  for (size_t at = 0; at < size; at += piece) {
    reader.feed(data + at, size - at < piece ? size - at : piece);
    drain();
  }
  return events;
}

bool same(const std::vector<WsEvent> &a, const std::vector<WsEvent> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].kind != b[i].kind || a[i].code != b[i].code || a[i].payload != b[i].payload) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size (1-127) and the cap.
  const size_t piece = (data[0] & 0x7F) + 1;
  const size_t cap = (data[0] & 0x80) ? kRealCap : kSmallCap;
  data++;
  size--;
  std::vector<WsEvent> whole = read_events(data, size, 0, cap);
  std::vector<WsEvent> pieces = read_events(data, size, piece, cap);
  if (!same(whole, pieces)) abort();
  return 0;
}
