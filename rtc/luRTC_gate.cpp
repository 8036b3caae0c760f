// Video flow control (the per-stream gate: the send-buffer ceiling and the live gate that keeps
// queued video young), the send-buffer reading, bitrate parameters and the two ways of receiving
// the transport's video send events.
#include <new>

#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"

namespace lurtc {
namespace {
// Room kept free above a frame in the buffer test: one more frame of 16384 bytes and its header.
constexpr uint64_t kGateSlack = 16384 + 12;
// Bytes of the wire header in front of every frame's payload.
constexpr uint32_t kFrameHeaderBytes = 12;

enum class GateLine { kNone, kBufferFull, kRecovered };

// What the live gate decided about a frame that the application must hear of once the send
// lock is released.
struct LiveOutcome {
  bool pause_began = false;
  bool resumed = false;
  bool key_request = false;
  uint64_t rate_bps = 0;
  uint64_t dropped = 0;  // frames of the stream dropped for latency so far
  uint32_t age_ms = 0;
  uint32_t bound_ms = 0;
};

// Microseconds from the millisecond tick counter, carried past its wrap. Under send_lock.
int64_t live_clock_us(LiveVideo *live) {
  const uint32_t tick = SA_GetTickCount();
  if (!live->clock_started) {
    live->clock_started = true;
    live->tick = tick;
  }
  const uint32_t step = tick - live->tick;
  live->tick = tick;
  // A step beyond half the counter's range is the counter set back: no time passed.
  if (step < 0x80000000u) live->clock_us += static_cast<int64_t>(step) * 1000;
  return live->clock_us;
}

// Runs the stream's live gate on a frame that passed the ceiling; false when it drops the frame.
// Without memory for a gate the ceiling alone decides. Under send_lock.
bool live_admit(LuRtcConn *conn, uint8_t stream_id, bool key_frame, uint32_t length, int64_t buffered,
                uint32_t rtt_ms, LiveOutcome *out) {
  LiveVideo &live = conn->live;
  if (!live.gates[stream_id]) live.gates[stream_id].reset(new (std::nothrow) LiveGate());
  LiveGate *gate = live.gates[stream_id].get();
  if (!gate) return true;
  const int64_t now = live_clock_us(&live);
  const bool was_paused = gate->paused();
  // Fits: a payload is at most INT32_MAX - 12 bytes.
  const bool send =
      gate->Admit(now, key_frame, length + kFrameHeaderBytes, buffered, rtt_ms) == LiveGate::Verdict::kSend;
  out->key_request = gate->TakeKeyFrameRequest();
  out->pause_began = !was_paused && gate->paused();
  out->resumed = was_paused && !gate->paused();
  out->rate_bps = gate->EstimatedRateBps(now);
  out->dropped = gate->frames_dropped();
  out->age_ms = gate->oldest_age_ms();
  out->bound_ms = gate->bound_ms();
  return send;
}

uint32_t clamp_bps(uint64_t bps, uint32_t low, uint32_t high) {
  if (bps < low) return low;
  return bps > high ? high : static_cast<uint32_t>(bps);
}

// The path's rate to whoever takes the stream's send events: the monitor gets a bitrate event
// raised by the library, bitrate limits get on_expected_bitrate within them.
void report_live_rate(LuRtcConn *conn, uint8_t stream_id, const LiveOutcome &live) {
  const uint16_t mask = static_cast<uint16_t>(1u << stream_id);
  if (conn->monitor_mask.load() & mask) {
    const LuRtcVideoSendMonitorCb monitor = conn->monitor.load();
    if (monitor && !conn->detached.load()) {
      LuRtcVideoSendEvent event = {};
      event.size = sizeof event;
      event.kind = LURTC_VIDEO_SEND_EVENT_BITRATE;
      event.stream_id = stream_id;
      event.value = static_cast<uint32_t>(live.dropped < UINT32_MAX ? live.dropped : UINT32_MAX);
      event.expected_bitrate_bps = clamp_bps(live.rate_bps, 0, UINT32_MAX);
      monitor(&event, conn->monitor_user.load());
    }
  }
  if ((conn->bitrate_mask.load() & mask) && live.rate_bps != 0) {
    const LuRtcCallbacks *cbs = app_callbacks(conn);
    if (cbs && cbs->on_expected_bitrate)
      cbs->on_expected_bitrate(
          conn, stream_id,
          clamp_bps(live.rate_bps, conn->bitrate_min_bps[stream_id].load(), conn->bitrate_max_bps[stream_id].load()));
  }
}

// The pause and resume lines, the key-frame request and the rate report, with no lock held.
void finish_live(LuRtcConn *conn, uint8_t stream_id, uint32_t rtt_ms, const LiveOutcome &live) {
  if (live.pause_began)
    Logf(2, kLogTag,
         "%s 视频流 %u 发送排队过久! 最早的数据已等待 %u ms (上限 %u ms, rtt=%u ms), 丢弃至下一关键帧, "
         "估计速率 %llu bps",
         "LuRtcSendMessageStream", stream_id, live.age_ms, live.bound_ms, rtt_ms,
         static_cast<unsigned long long>(live.rate_bps));
  else if (live.resumed)
    Logf(2, kLogTag, "%s 视频流 %u 发送恢复 (关键帧), 排队时延已回落, 累计丢弃 %llu 帧", "LuRtcSendMessageStream",
         stream_id, static_cast<unsigned long long>(live.dropped));
  if (live.key_request) {
    const LuRtcCallbacks *cbs = app_callbacks(conn);
    if (cbs && cbs->on_key_frame_request) cbs->on_key_frame_request(conn, stream_id);
  }
  if (live.pause_began) report_live_rate(conn, stream_id, live);
}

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
  LiveOutcome live;
  const uint32_t ceiling = _max_snd_buff.load();
  const uint32_t rtt_ms = votrp_connection_get_rtt_ms(conn->transport);
  SA_MutexLock(conn->send_lock);
  const bool was_full = (conn->full_mask & mask) != 0;
  const int64_t used = votrp_channel_get_used_send_buffer_size(conn->channels[kChannelVideo].load());
  if (key_frame) {
    // A key frame the live gate drops leaves the stream as it was: the peer did not get it.
    if (!live_admit(conn, stream_id, true, length, used, rtt_ms, &live)) {
      rc = LURTC_E_BUSY;
    } else {
      conn->paused_mask &= static_cast<uint16_t>(~mask);
      if (was_full) {
        conn->full_mask &= static_cast<uint16_t>(~mask);
        line = GateLine::kRecovered;
      }
    }
  } else if (conn->paused_mask & mask) {
    rc = LURTC_E_BUSY;
  } else {
    const uint64_t counted = used > 0 ? static_cast<uint64_t>(used) : 0;
    if (counted + length + kGateSlack > ceiling) {  // 64-bit: no sum can wrap
      conn->paused_mask |= mask;
      conn->full_mask |= mask;
      if (!was_full) line = GateLine::kBufferFull;
      rc = LURTC_E_BUSY;
    } else if (!live_admit(conn, stream_id, false, length, used, rtt_ms, &live)) {
      rc = LURTC_E_BUSY;
    }
  }
  SA_MutexUnlock(conn->send_lock);
  if (line == GateLine::kRecovered)
    Logf(2, kLogTag, "%s 视频流 %u 发送恢复 (关键帧), 缓冲区已释放", "LuRtcSendMessageStream", stream_id);
  else if (line == GateLine::kBufferFull)
    Logf(2, kLogTag, "%s 视频流 %u 发送缓冲区满! used=%zu/%u, 暂停非关键帧发送, 等待关键帧恢复", "LuRtcSendMessageStream",
         stream_id, static_cast<size_t>(used), ceiling);
  finish_live(conn, stream_id, rtt_ms, live);
  return rc;
}

void gate_video_sent(LuRtcConn *conn, uint32_t bytes) {
  SA_MutexLock(conn->send_lock);
  LiveVideo &live = conn->live;
  const int64_t now = live_clock_us(&live);
  // The streams share the channel's queue, so each gate counts every stream's bytes.
  for (std::unique_ptr<LiveGate> &gate : live.gates)
    if (gate) gate->Sent(now, bytes);
  SA_MutexUnlock(conn->send_lock);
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
  if (votrp_channel_set_video_bitrate_config(conn->transport, video, stream_id, min_bps, max_bps, start_bps) < 0) {
    rc = LURTC_E_INVALID_PARAMETER;
  } else {
    conn->bitrate_min_bps[stream_id].store(min_bps);
    conn->bitrate_max_bps[stream_id].store(max_bps);
    if (votrp_channel_set_on_video_send_event(conn->transport, video, stream_id, on_video_send_event, conn) < 0)
      rc = LURTC_E_INVALID_PARAMETER;
    else
      conn->bitrate_mask.fetch_or(static_cast<uint16_t>(1u << stream_id));
  }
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
  if (rc == 0) conn->monitor_mask.fetch_or(static_cast<uint16_t>(1u << stream_id));
  conn_use_end(conn);
  return rc;
}
