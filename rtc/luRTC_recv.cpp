// Frames and commands received from the peer. Everything here is outside input: any byte
// sequence of any length may arrive, and no reader is led past the received bytes.
//  - A frame shorter than its 12-byte header is dropped.
//  - A frame whose declared length exceeds the payload that arrived is dropped (level-2 line);
//    a declared length below it delivers the declared bytes (the header says how many).
//  - Stream ids above 15 and media types 128..255 are dropped.
//  - A command shorter than its 4-byte code is dropped; an internal command needs its stream id.
#include <string.h>

#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"

namespace lurtc {
namespace {
constexpr int32_t kFrameHeaderSize = 12;
constexpr int32_t kCommandCodeSize = 4;

// Internal command indexes (code >> 1; the low bit of a code is ignored).
enum {
  kCmdKeyFrame = 0x200,
  kCmdSubscribeVideo = 0x201,
  kCmdUnsubscribeVideo = 0x202,
  kCmdSubscribeAudio = 0x203,
  kCmdUnsubscribeAudio = 0x204,
};

uint32_t read_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint32_t read_le32(const uint8_t *p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | (uint32_t)p[0];
}

LuRtcFrameHeader parse_header(const uint8_t *bytes) {
  LuRtcFrameHeader hdr;
  hdr.stream_id = bytes[0];
  hdr.media_type = bytes[1];
  hdr.flags = bytes[2];
  hdr.reserved = bytes[3];
  hdr.app_value = read_be32(bytes + 4);
  hdr.length = read_be32(bytes + 8);
  return hdr;
}

void (*frame_handler(const LuRtcCallbacks *cbs, uint8_t media_type))(LuRtcConn *, const LuRtcFrameHeader *,
                                                                      const uint8_t *) {
  if (media_type == LURTC_MEDIA_MESSAGE) return cbs->on_message;
  if (media_type <= LURTC_MEDIA_AUDIO_MAX) return cbs->on_audio;
  if (media_type <= LURTC_MEDIA_VIDEO_MAX) return cbs->on_video;
  return nullptr;  // invalid media types are dropped silently
}

void (*stream_command_handler(const LuRtcCallbacks *cbs, uint32_t index))(LuRtcConn *, uint8_t) {
  switch (index) {
    case kCmdKeyFrame: return cbs->on_key_frame_request;
    case kCmdSubscribeVideo: return cbs->on_subscribe_video;
    case kCmdUnsubscribeVideo: return cbs->on_unsubscribe_video;
    case kCmdSubscribeAudio: return cbs->on_subscribe_audio;
    case kCmdUnsubscribeAudio: return cbs->on_unsubscribe_audio;
    default: return nullptr;
  }
}
}  // namespace

void recv_on_media(votrp_connection *transport, votrp_channel *channel, void *user, uint8_t media, uint8_t stream,
                   int32_t ft, const void *data, int32_t size, const votrp_recv_info *info) {
  (void)transport, (void)channel, (void)media, (void)stream, (void)ft, (void)info;
  auto *conn = static_cast<LuRtcConn *>(user);
  const LuRtcCallbacks *cbs = app_callbacks(conn);
  if (!cbs || !data || size < kFrameHeaderSize) return;
  const auto *bytes = static_cast<const uint8_t *>(data);
  const LuRtcFrameHeader hdr = parse_header(bytes);
  if (hdr.stream_id > LURTC_MAX_STREAM_ID) {
    Logf(2, kLogTag, "%s 对端帧的 stream_id %u 非法 (0~%d), 丢弃\n", "_on_ch_media", hdr.stream_id, LURTC_MAX_STREAM_ID);
    return;
  }
  const uint32_t arrived = static_cast<uint32_t>(size - kFrameHeaderSize);
  if (hdr.length > arrived) {
    Logf(2, kLogTag, "%s frame declares %u bytes, %u arrived, dropped\n", "_on_ch_media", hdr.length, arrived);
    return;
  }
  auto handler = frame_handler(cbs, hdr.media_type);
  if (handler) handler(conn, &hdr, bytes + kFrameHeaderSize);
}

void recv_on_command(votrp_connection *transport, votrp_channel *channel, void *user, uint8_t media, uint8_t stream,
                     int32_t ft, const void *data, int32_t size, const votrp_recv_info *info) {
  (void)transport, (void)channel, (void)media, (void)stream, (void)ft, (void)info;
  auto *conn = static_cast<LuRtcConn *>(user);
  const LuRtcCallbacks *cbs = app_callbacks(conn);
  if (!cbs || !data || size < kCommandCodeSize) return;
  const auto *bytes = static_cast<const uint8_t *>(data);
  const uint32_t code = read_le32(bytes);
  if (code >= LURTC_CMD_APP_MIN) {
    if (cbs->on_command) cbs->on_command(conn, code, bytes + kCommandCodeSize, size - kCommandCodeSize);
    return;
  }
  const uint32_t index = code >> 1;
  if (index < kCmdKeyFrame || index > kCmdUnsubscribeAudio) return;
  if (size == kCommandCodeSize) {
    Logf(2, kLogTag, "%s 对端命令 0x%x 缺少 stream_id, 丢弃\n", "_on_ch_cmd", index);
    return;
  }
  const uint8_t stream_id = bytes[kCommandCodeSize];
  if (stream_id > LURTC_MAX_STREAM_ID) {
    Logf(2, kLogTag, "%s 对端命令 0x%x 的 stream_id %u 非法 (0~%d), 丢弃\n", "_on_ch_cmd", index, stream_id,
         LURTC_MAX_STREAM_ID);
    return;
  }
  auto handler = stream_command_handler(cbs, index);
  if (handler) handler(conn, stream_id);
}

}  // namespace lurtc
