// Frame and command sends: the checks of every send function, the wire forms (a 12-byte frame
// header with big-endian app value and length; a little-endian 4-byte command code) and the
// choice of channel and transport send.
#include <stdint.h>

#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"

namespace lurtc {
namespace {
constexpr int kFrameHeaderSize = 12;
constexpr int kCommandCodeSize = 4;
// A whole frame must fit the transport's signed 32-bit message length.
constexpr uint32_t kMaxFramePayload = INT32_MAX - kFrameHeaderSize;

// Frame kinds of the transport's video send.
enum : uint32_t { kKindKeyFrame = 0, kKindOtherFrame = 1, kKindMessage = 5 };

// Internal command codes (the receiver ignores the low bit).
enum : uint32_t {
  kCodeKeyFrame = 0x400,
  kCodeSubscribeVideo = 0x402,
  kCodeUnsubscribeVideo = 0x404,
  kCodeSubscribeAudio = 0x406,
  kCodeUnsubscribeAudio = 0x408,
};

bool is_video(uint8_t media_type) { return media_type >= LURTC_MEDIA_VIDEO_MIN && media_type <= LURTC_MEDIA_VIDEO_MAX; }
bool is_audio(uint8_t media_type) { return media_type >= LURTC_MEDIA_AUDIO_MIN && media_type <= LURTC_MEDIA_AUDIO_MAX; }

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void build_wire_header(const LuRtcFrameHeader *hdr, uint8_t out[kFrameHeaderSize]) {
  out[0] = hdr->stream_id;
  out[1] = hdr->media_type;
  out[2] = hdr->flags;
  out[3] = hdr->reserved;
  put_be32(out + 4, hdr->app_value);
  put_be32(out + 8, hdr->length);
}

bool stream_id_ok(uint8_t stream_id) {
  if (stream_id <= LURTC_MAX_STREAM_ID) return true;
  Logf(1, kLogTag, "%s stream_id %u 超出范围 (0~%d)\n", "LuRtcSendMessageStream", stream_id, LURTC_MAX_STREAM_ID);
  return false;
}

// Sends a video frame through the gate; a key frame the gate let through but that was not sent
// puts its stream back to waiting, since the peer never got it.
int send_video(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const votrp_iovec *iov, int count) {
  const bool key_frame = (hdr->flags & LURTC_FRAME_FLAG_KEY) != 0;
  int rc = gate_admit_video(conn, hdr->stream_id, key_frame, hdr->length);
  if (rc != LURTC_OK) return rc;
  votrp_channel *video = conn->channels[kChannelVideo].load();
  rc = video ? votrp_channel_video_sndv(conn->transport, video, hdr->stream_id, key_frame ? kKindKeyFrame : kKindOtherFrame,
                                        iov, count)
             : LURTC_E_INVALID_HANDLE;
  if (key_frame && rc < 0) gate_rearm(conn, hdr->stream_id);
  if (rc > 0) gate_video_sent(conn, static_cast<uint32_t>(rc));
  return rc;
}

// The checks and sends shared by every frame, with a use of the connection held.
int send_frame_in_use(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload) {
  const int error = conn->error.load();
  if (error != 0) return error;
  if (!hdr) return LURTC_E_INVALID_PARAMETER;
  if (!stream_id_ok(hdr->stream_id)) return LURTC_E_INVALID_PARAMETER;
  if (hdr->media_type > LURTC_MEDIA_VIDEO_MAX) return LURTC_E_INVALID_PARAMETER;
  if (hdr->length > kMaxFramePayload || (!payload && hdr->length > 0)) return LURTC_E_INVALID_PARAMETER;
  uint8_t wire[kFrameHeaderSize];
  build_wire_header(hdr, wire);
  const votrp_iovec iov[2] = {{wire, kFrameHeaderSize, 0}, {payload, static_cast<int32_t>(hdr->length), 0}};
  const int count = hdr->length > 0 ? 2 : 1;
  if (is_video(hdr->media_type)) return send_video(conn, hdr, iov, count);
  votrp_channel *audio = conn->channels[kChannelAudio].load();
  if (!audio) return LURTC_E_INVALID_HANDLE;
  if (hdr->media_type == LURTC_MEDIA_MESSAGE)
    return votrp_channel_video_sndv(conn->transport, audio, hdr->stream_id, kKindMessage, iov, count);
  return votrp_channel_audio_sndv(conn->transport, audio, hdr->stream_id, iov, count);
}

int send_frame(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload) {
  if (!conn || !conn_use_begin(conn)) return LURTC_E_INVALID_HANDLE;
  const int rc = send_frame_in_use(conn, hdr, payload);
  conn_use_end(conn);
  return rc;
}

// Sends the 4-byte code and the optional data on the command channel.
int send_command(LuRtcConn *conn, uint32_t code, const void *data, int32_t length) {
  if (!conn || !conn_use_begin(conn)) return LURTC_E_INVALID_HANDLE;
  int rc = conn->error.load();
  votrp_channel *command = conn->channels[kChannelCommand].load();
  if (rc == 0 && !command) rc = LURTC_E_INVALID_HANDLE;
  if (rc == 0) {
    uint8_t wire[kCommandCodeSize];
    put_le32(wire, code);
    const votrp_iovec iov[2] = {{wire, kCommandCodeSize, 0}, {data, length, 0}};
    rc = votrp_channel_data_sndv(conn->transport, command, 0, iov, data && length > 0 ? 2 : 1);
  }
  conn_use_end(conn);
  return rc;
}

int send_stream_command(LuRtcConn *conn, uint32_t code, uint8_t stream_id) {
  if (stream_id > LURTC_MAX_STREAM_ID) return LURTC_E_INVALID_PARAMETER;
  return send_command(conn, code, &stream_id, 1);
}
}  // namespace
}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int LuRtcSendVideoStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload) {
  if (!hdr || !is_video(hdr->media_type)) return LURTC_E_INVALID_PARAMETER;
  return send_frame(conn, hdr, payload);
}

extern "C" LU_API int LuRtcSendAudioStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload) {
  if (!hdr || !is_audio(hdr->media_type)) return LURTC_E_INVALID_PARAMETER;
  return send_frame(conn, hdr, payload);
}

extern "C" LU_API int LuRtcSendMessageStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload) {
  return send_frame(conn, hdr, payload);
}

extern "C" LU_API int LuRtcSendCommand(LuRtcConn *conn, uint32_t code, const void *data, int length) {
  if (code < LURTC_CMD_APP_MIN) {
    Logf(1, kLogTag, "%s cmdw 必须大于 0x2000\n", "LuRtcSendCommand");
    return LURTC_E_INVALID_PARAMETER;
  }
  if (length < 0 || length > INT32_MAX - kCommandCodeSize) return LURTC_E_INVALID_PARAMETER;
  return send_command(conn, code, data, length);
}

extern "C" LU_API int LuRtcRequestKeyFrame(LuRtcConn *conn, uint8_t stream_id) {
  return send_stream_command(conn, kCodeKeyFrame, stream_id);
}
extern "C" LU_API int LuRtcSubscribeVideo(LuRtcConn *conn, uint8_t stream_id) {
  return send_stream_command(conn, kCodeSubscribeVideo, stream_id);
}
extern "C" LU_API int LuRtcUnsubscribeVideo(LuRtcConn *conn, uint8_t stream_id) {
  return send_stream_command(conn, kCodeUnsubscribeVideo, stream_id);
}
extern "C" LU_API int LuRtcSubscribeAudio(LuRtcConn *conn, uint8_t stream_id) {
  return send_stream_command(conn, kCodeSubscribeAudio, stream_id);
}
extern "C" LU_API int LuRtcUnsubscribeAudio(LuRtcConn *conn, uint8_t stream_id) {
  return send_stream_command(conn, kCodeUnsubscribeAudio, stream_id);
}
