// Video flow control (the per-stream gate), the send-buffer reading, bitrate parameters and the
// two ways of receiving the transport's video send events.
#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"

namespace lurtc {
namespace {
// Room kept free above a frame in the buffer test: one more frame of 16384 bytes and its header.
constexpr uint64_t kGateSlack = 16384 + 12;

enum class GateLine { kNone, kBufferFull, kRecovered };

void on_video_send_event(votrp_connection *transport, votrp_channel *channel, void *user,
                         const LuRtcVideoSendEvent *event) {
  (void)transport, (void)channel;
  auto *conn = static_cast<LuRtcConn *>(user);
  Logf(3, kLogTag, "%s event: %d\n", "on_video_send_event", event->kind);
  const LuRtcCallbacks *cbs = app_callbacks(conn);
  if (!cbs || !cbs->on_expected_bitrate) return;
  if (event->kind == LURTC_VIDEO_SEND_EVENT_KEY_FRAME) {
    Logf(3, kLogTag, "%s request i-frame\n", "on_video_send_event");
    if (cbs->on_key_frame_request) cbs->on_key_frame_request(conn, event->stream_id);
  } else if (event->kind == LURTC_VIDEO_SEND_EVENT_BITRATE || event->kind == LURTC_VIDEO_SEND_EVENT_BITRATE_UPDATE) {
    Logf(3, kLogTag, "%s expected bitrate: %dbps\n", "on_video_send_event", (int)event->expected_bitrate_bps);
    cbs->on_expected_bitrate(conn, event->stream_id, event->expected_bitrate_bps);
  }
}

// Raw events to the application's monitor, without interpretation.
void on_monitored_send_event(votrp_connection *transport, votrp_channel *channel, void *user,
                             const LuRtcVideoSendEvent *event) {
  (void)transport, (void)channel;
  auto *conn = static_cast<LuRtcConn *>(user);
  const LuRtcVideoSendMonitorCb monitor = conn->monitor.load();
  if (monitor && !conn->detached.load()) monitor(event, conn->monitor_user.load());
}
}  // namespace

int gate_admit_video(LuRtcConn *conn, uint8_t stream_id, bool key_frame, uint32_t length) {
  const uint16_t mask = static_cast<uint16_t>(1u << stream_id);
  int rc = LURTC_OK;
  GateLine line = GateLine::kNone;
  int64_t used = 0;
  const uint32_t ceiling = _max_snd_buff.load();
  SA_MutexLock(conn->send_lock);
  const bool was_full = (conn->full_mask & mask) != 0;
  if (key_frame) {
    conn->paused_mask &= static_cast<uint16_t>(~mask);
    if (was_full) {
      conn->full_mask &= static_cast<uint16_t>(~mask);
      line = GateLine::kRecovered;
    }
  } else if (conn->paused_mask & mask) {
    rc = LURTC_E_BUSY;
  } else {
    used = votrp_channel_get_used_send_buffer_size(conn->channels[kChannelVideo].load());
    const uint64_t counted = used > 0 ? static_cast<uint64_t>(used) : 0;
    if (counted + length + kGateSlack > ceiling) {  // 64-bit: no sum can wrap
      conn->paused_mask |= mask;
      conn->full_mask |= mask;
      if (!was_full) line = GateLine::kBufferFull;
      rc = LURTC_E_BUSY;
    }
  }
  SA_MutexUnlock(conn->send_lock);
  if (line == GateLine::kRecovered)
    Logf(2, kLogTag, "%s 视频流 %u 发送恢复 (关键帧), 缓冲区已释放", "LuRtcSendMessageStream", stream_id);
  else if (line == GateLine::kBufferFull)
    Logf(2, kLogTag, "%s 视频流 %u 发送缓冲区满! used=%zu/%u, 暂停非关键帧发送, 等待关键帧恢复", "LuRtcSendMessageStream",
         stream_id, static_cast<size_t>(used), ceiling);
  return rc;
}

void gate_rearm(LuRtcConn *conn, uint8_t stream_id) {
  SA_MutexLock(conn->send_lock);
  conn->paused_mask |= static_cast<uint16_t>(1u << stream_id);
  SA_MutexUnlock(conn->send_lock);
}

}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int64_t LuRtcGetSendBufferUsed(LuRtcConn *conn) {
  if (!conn || !conn_use_begin(conn)) return 0;
  const int64_t used = votrp_channel_get_used_send_buffer_size(conn->channels[kChannelVideo].load());
  conn_use_end(conn);
  return used;
}

extern "C" LU_API int LuRtcConnSetVideoBitrateParams(LuRtcConn *conn, uint8_t stream_id, uint32_t min_bps,
                                                     uint32_t max_bps, uint32_t start_bps) {
  if (!conn) return LURTC_E_INVALID_HANDLE;
  if (stream_id > LURTC_MAX_STREAM_ID) return LURTC_E_INVALID_PARAMETER;
  if (!(min_bps <= start_bps && start_bps <= max_bps)) return LURTC_E_INVALID_PARAMETER;
  if (!conn_use_begin(conn)) return LURTC_E_INVALID_HANDLE;
  votrp_channel *video = conn->channels[kChannelVideo].load();
  int rc = LURTC_OK;
  if (votrp_channel_set_video_bitrate_config(conn->transport, video, stream_id, min_bps, max_bps, start_bps) < 0 ||
      votrp_channel_set_on_video_send_event(conn->transport, video, stream_id, on_video_send_event, conn) < 0)
    rc = LURTC_E_INVALID_PARAMETER;
  conn_use_end(conn);
  return rc;
}

extern "C" LU_API int LuRtcSetVideoSendMonitor(LuRtcConn *conn, uint8_t stream_id, LuRtcVideoSendMonitorCb monitor,
                                               void *user) {
  if (!conn) return LURTC_E_INVALID_HANDLE;
  if (stream_id > LURTC_MAX_STREAM_ID) return LURTC_E_INVALID_PARAMETER;
  if (!conn_use_begin(conn)) return LURTC_E_INVALID_HANDLE;
  conn->monitor_user.store(user);
  conn->monitor.store(monitor);
  const int rc = votrp_channel_set_on_video_send_event(conn->transport, conn->channels[kChannelVideo].load(), stream_id,
                                                       on_monitored_send_event, conn);
  conn_use_end(conn);
  return rc;
}
