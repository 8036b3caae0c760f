// Module state of the real-time API shared by its files: the initialised state and locks, the
// connection record and its table, and the hooks one file offers the others.
//
// Reading order, lowest first; each file calls only into files above it:
//   luRTC_init.cpp        LuRtcInit/LuRtcUninit, the locks, the transport log bridge
//   luRTC_cache.cpp       the per-peer connection-parameter cache
//   luRTC_conn_table.cpp  records, the table, channel binding, ready/failed reports, destroy
//   luRTC_recv.cpp        frames and commands received from the peer
//   luRTC_gate.cpp        video flow control, bitrate parameters and the send monitor
//   luRTC_stream.cpp      frame and command sends
//   luRTC_listen.cpp      LuRtcStart/LuRtcStop, incoming connections, token refresh
//   luRTC_connect.cpp     LuRtcConnect
//   luRTC_whip.cpp        LuRtcWhipConnect/LuRtcWhipAccept
#pragma once
#include <stdint.h>

#include <atomic>
#include <memory>

#include "platform/sync.h"
#include "rtc/luRTC_live_gate.h"
#include "transport/votrp.h"
#include "varIrUZU.h"

namespace lurtc {

// Channel indexes, by label: commands, audio and messages, video.
enum { kChannelCommand = 0, kChannelAudio = 1, kChannelVideo = 2, kChannelCount = 3 };
constexpr uint32_t kAllChannels = (1u << kChannelCount) - 1;

// Outcome of a connection's set-up: taken exactly once by a compare-exchange.
enum ConnOutcome { kOutcomePending = 0, kOutcomeReady = 1, kOutcomeFailed = 2 };

// Which completion ends a destroy.
enum DestroyKind { kDestroyDisconnect = 1, kDestroyFailed = 2, kDestroyUninit = 3 };

// Bit of LuRtcConn::life set by whoever claims the destroy; the low bits count threads that
// use the transport connection (senders, and the claimer until its kind is written).
constexpr uint32_t kLifeClaimed = 0x80000000u;

// Process-wide state. The locks exist from the first LuRtcInit for the life of the process.
extern std::atomic<bool> _initialized;         // between LuRtcInit and LuRtcUninit
extern std::atomic<uint32_t> _max_snd_buff;    // send-buffer ceiling, 0 before the first init
extern SA_Mutex *_conn_lock;          // alone (only atomics inside): guards _conns and the records' next links
extern SA_Mutex *_cache_lock;         // alone: guards the parameter cache list
extern SA_Mutex *_sig_refresh_lock;   // before the task queue's own lock: guards the refresh queue pointer

// The video streams' live gates and the clock they read (guarded by the connection's send lock).
struct LiveVideo {
  std::unique_ptr<LiveGate> gates[LURTC_MAX_STREAM_ID + 1];  // made at a stream's first video frame
  int64_t clock_us = 0;        // monotonic microseconds since the first reading
  uint32_t tick = 0;           // SA_GetTickCount of the last reading
  bool clock_started = false;
};

}  // namespace lurtc

// A connection: one transport connection, its three channels and the application's state.
struct LuRtcConn {
  votrp_connection *transport;
  std::atomic<votrp_channel *> channels[lurtc::kChannelCount];  // set once each by _on_channel
  LuRtcConn *next;                          // _conn_lock
  std::atomic<uint32_t> life;               // kLifeClaimed | users of the transport connection
  int destroy_kind;                         // written by the claimer while it holds a use
  std::atomic<void *> app_data;
  // Order: leaf (only the transport's used-size read runs inside it); guards the two masks and live.
  SA_Mutex *send_lock;
  uint16_t paused_mask;                     // video streams refusing non-key frames
  uint16_t full_mask;                       // video streams paused for a full buffer
  lurtc::LiveVideo live;                    // send_lock
  std::atomic<int32_t> error;               // last failure reported by the transport, 0 healthy
  std::atomic<int> outcome;                 // ConnOutcome
  std::atomic<uint32_t> ready_mask;         // bit i: channel i bound
  std::atomic<bool> detached;               // LuRtcUninit: no application callback any more
  LuRtcConnectCb connect_cb;                // set before the transport can call back
  void *connect_user;
  LuRtcWhipAnswerCb answer_cb;
  std::atomic<uint32_t> whip_start_tick;    // 0 for connections that are not WHIP offers
  std::atomic<uint32_t> whip_ice_connect_tick;
  std::atomic<uint32_t> local_init_ms, ice_gather_ms, http_ms, set_answer_ms;
  std::atomic<LuRtcVideoSendMonitorCb> monitor;
  std::atomic<void *> monitor_user;
  // Where the gate's own rate reports go, per stream: bit n set once stream n has a monitor, or
  // bitrate limits (then clamped to them) with their event handler.
  std::atomic<uint16_t> monitor_mask;
  std::atomic<uint16_t> bitrate_mask;
  std::atomic<uint32_t> bitrate_min_bps[LURTC_MAX_STREAM_ID + 1];
  std::atomic<uint32_t> bitrate_max_bps[LURTC_MAX_STREAM_ID + 1];
};

namespace lurtc {

// ---- luRTC_init.cpp ----
// The application's callback table for a callback about to run on conn, or NULL when none is
// installed or conn was detached by LuRtcUninit.
const LuRtcCallbacks *app_callbacks(const LuRtcConn *conn);

// ---- luRTC_cache.cpp ----
// Stores the parameters of peer_id for ttl seconds (replacing an older entry). Ids too long to
// compare whole are not cached.
void cache_store(const char *peer_id, const char *addr, const char *token, int ttl);
// Copies the live parameters of peer_id: 0, or LURTC_E_CACHE_EXPIRED (an expired entry is
// dropped).
int cache_lookup(const char *peer_id, char *addr, size_t addr_size, char *token, size_t token_size);
void cache_clear(void);

// ---- luRTC_conn_table.cpp ----
// While set (LuRtcUninit) the table refuses new records; checked under _conn_lock at insertion.
void conn_table_refuse_new(bool refuse);
// A new record for transport with its callbacks installed and registered in the table.
// caller != 0 asks the transport for channels "0", "1", "2". NULL when memory is short (the
// caller destroys the transport) or, with *refused set, while LuRtcUninit runs (the transport
// is then being destroyed by the record and must not be touched).
LuRtcConn *conn_create(votrp_connection *transport, int caller, LuRtcConnectCb cb, void *user, bool *refused);
// Begins a use of the transport connection: false once a destroy was claimed, or when conn is
// not (or no longer) a record of the table.
bool conn_use_begin(LuRtcConn *conn);
// Ends a use; the last one after a claim starts the transport destroy.
void conn_use_end(LuRtcConn *conn);
// Claims the destroy: exactly one caller gets true, and it then holds a use (the transport
// connection stays valid) until its conn_use_end, after which the destroy starts once no other
// use is left. The completion of kind ends the record.
bool conn_claim_destroy(LuRtcConn *conn, DestroyKind kind);
// Unlinks and frees a record whose transport connection was destroyed by other means.
void conn_free_record(LuRtcConn *conn);
// LuRtcUninit: empties the table and destroys every record without application callbacks.
void conns_destroy_all(void);
// Maps a transport event to a result code.
int conn_error_code(int event);
// Discards a transport's closing statistics.
void conn_ignore_stats(votrp_connection *transport, void *user, const char *text, int length);
// The transport's error callback of connections (also installed by WHIP once it has an answer).
void conn_on_error(votrp_connection *transport, void *user, int event);

// ---- luRTC_recv.cpp ----
// Extended data callbacks of the channels: "0" carries commands, "1" and "2" frames.
void recv_on_command(votrp_connection *transport, votrp_channel *channel, void *user, uint8_t media,
                     uint8_t stream, int32_t ft, const void *data, int32_t size, const votrp_recv_info *info);
void recv_on_media(votrp_connection *transport, votrp_channel *channel, void *user, uint8_t media,
                   uint8_t stream, int32_t ft, const void *data, int32_t size, const votrp_recv_info *info);

// ---- luRTC_gate.cpp ----
// 0 when a video frame may go out on stream_id, else LURTC_E_BUSY (logged once per pause).
// When the stream starts dropping for latency, asks the application for a key frame and
// reports the path's rate, on the calling thread with no lock held.
int gate_admit_video(LuRtcConn *conn, uint8_t stream_id, bool key_frame, uint32_t length);
// A video frame of bytes (as the transport counted them) went out on the video channel.
void gate_video_sent(LuRtcConn *conn, uint32_t bytes);
// A key frame the gate let through was not sent: the stream waits for the next one.
void gate_rearm(LuRtcConn *conn, uint8_t stream_id);

// ---- luRTC_listen.cpp ----
// LuRtcUninit: ends the refresh chain and closes the listener (no callback to the application).
void listen_shutdown(void);

}  // namespace lurtc
