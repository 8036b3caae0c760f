// Frames and commands from a peer, entering where the engine delivers them: the test engine's
// extended message callback, then the transport's channel framing, then the RTC API's receive
// dispatch. Input: byte 0 picks the channel ("0" commands, "1" audio and messages, "2" video),
// the rest is the message. Every delivered header must describe bytes that arrived; the
// callbacks read all of them, so a reader led past the message is caught by the sanitizers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/testengine/testengine_control.h"
#include "platform/dynlib.h"
#include "varIrUZU.h"

namespace {
struct Session {
  const te_api *te = nullptr;
  int dc[3] = {0, 0, 0};
};

volatile uint32_t g_sink;

void read_all(const uint8_t *data, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i++) sum += data[i];
  g_sink = sum;
}

void on_frame(LuRtcConn *, const LuRtcFrameHeader *hdr, const uint8_t *payload) {
  if (hdr->stream_id > LURTC_MAX_STREAM_ID || hdr->media_type > LURTC_MEDIA_VIDEO_MAX) abort();
  read_all(payload, hdr->length);
}

void on_command(LuRtcConn *, uint32_t code, const uint8_t *data, int length) {
  if (code < LURTC_CMD_APP_MIN || length < 0) abort();
  read_all(data, static_cast<uint32_t>(length));
}

void on_stream(LuRtcConn *, uint8_t stream_id) {
  if (stream_id > LURTC_MAX_STREAM_ID) abort();
}

const LuRtcCallbacks kCallbacks = {nullptr,   nullptr,   nullptr,   nullptr,   on_frame, on_frame,   on_frame, on_command,
                                   on_stream, on_stream, on_stream, on_stream, on_stream, nullptr, nullptr};

// A ready connection over the test engine, answered through WHIP so no service is needed.
Session *open_session() {
  static Session s;
  if (chdir(LU_TEST_ENGINE_DIR) != 0 || LuRtcInit() != 0 || LuRtcStart(nullptr, &kCallbacks) != 0) abort();
  SA_DynLib *engine = SA_DynLibOpen((std::string(LU_TEST_ENGINE_DIR) + "/libwebrtc.so").c_str());
  auto get = engine ? reinterpret_cast<const te_api *(*)(void)>(SA_DynLibSymbol(engine, "testengine_api")) : nullptr;
  if (!get) abort();
  s.te = get();
  static const char kOffer[] = "v=0\r\n";
  auto answer = [](const char *, int, void *) {};
  auto connected = [](int result, LuRtcConn *, void *) {
    if (result != 0) abort();
  };
  if (LuRtcWhipAccept(kOffer, sizeof kOffer - 1, nullptr, answer, connected, nullptr) != 0) abort();
  const int pc = s.te->last_id(TE_PC);
  const char *labels[3] = {"0", "1", "2"};
  for (int i = 0; i < 3; i++) s.dc[i] = s.te->new_channel(pc, labels[i]);
  return &s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Session *session = open_session();
  if (size < 1 || size > 1 << 20) return 0;
  // An exact-size copy, so the sanitizers see any read past the message.
  const size_t length = size - 1;
  uint8_t *message = static_cast<uint8_t *>(malloc(length ? length : 1));
  memcpy(message, data + 1, length);
  webrtc_recv_info info;
  memset(&info, 0, sizeof info);
  session->te->message_ex(session->dc[data[0] % 3], 0, 0, 0, message, static_cast<int32_t>(length), &info);
  free(message);
  return 0;
}
