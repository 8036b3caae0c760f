// The peer transport (votrp) as the RTC API uses it: process-wide init and log, the listener
// (callee side), outgoing and WHIP connections, channels and statistics. Everything runs over
// the WebRTC engine loaded at run time (votrp_loader.h); callbacks arrive on engine threads.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "varIrUZU.h"  // votrp_time_stats, LuRtcVideoSendEvent
#include "platform/format_check.h"

struct votrp_listener;
struct votrp_connection;
struct votrp_channel;

// Receive information of a message (96 bytes), zero where the engine gave nothing.
struct votrp_recv_info {
  uint8_t tr;  // 1 for messages of the plain engine callback; 3 = carries network quality
  uint8_t reserved_1;
  uint16_t pend_wait;
  uint32_t sndbuf;
  uint32_t rtt;
  uint32_t one;
  uint32_t fid;
  uint32_t send_span;
  uint32_t value_24;
  uint32_t recv_span;
  uint32_t deliv;
  uint32_t deliv_rtt;
  uint32_t lrtt;
  uint32_t prtt;
  uint32_t nack;
  uint32_t retx;
  uint8_t pend_q;
  uint8_t reserved_57;
  uint16_t value_58;
  uint16_t value_60;
  uint8_t reserved_62[2];
  uint8_t quality[32];  // network quality sample, bytes 64..95
};
static_assert(sizeof(votrp_recv_info) == 96, "receive info is 96 bytes");
static_assert(offsetof(votrp_recv_info, rtt) == 8 && offsetof(votrp_recv_info, retx) == 52 &&
                  offsetof(votrp_recv_info, pend_q) == 56 && offsetof(votrp_recv_info, quality) == 64,
              "receive info layout");

// Network quality record (36 bytes, packed): size 36, then the sample as received.
#pragma pack(push, 1)
struct votrp_network_quality {
  uint32_t size;
  uint32_t value1;
  uint8_t value2;
  uint8_t reserved_9[3];
  uint64_t value3;
  uint32_t value4;
  uint8_t value5;
  uint8_t reserved_25[3];
  uint64_t value6;
};
#pragma pack(pop)
static_assert(sizeof(votrp_network_quality) == 36, "network quality is 36 bytes");

// Peer video stream pressure record (64 bytes), a copy of the engine's with size 64.
struct votrp_video_stream_pressure {
  uint8_t bytes[64];
};

// Connection information: five texts of up to 39 characters (200 bytes).
struct votrp_connection_info {
  char fields[5][40];
};

// Buffer vector element (16 bytes), the layout the engine's vector sends take.
struct votrp_iovec {
  const void *data;
  int32_t length;
  uint32_t reserved;
};
static_assert(sizeof(votrp_iovec) == 16, "iovec element is 16 bytes");

typedef void (*votrp_log_sink)(const char *format, va_list args);
typedef void (*votrp_on_new_conn)(void *user, votrp_connection *conn);
typedef void (*votrp_on_token_invalid)(votrp_listener *listener, void *user);
typedef void (*votrp_on_closed)(void *user);
typedef void (*votrp_on_error)(votrp_connection *conn, void *user, int code);
typedef void (*votrp_on_channel)(votrp_connection *conn, votrp_channel *channel, void *user);
typedef void (*votrp_on_data)(votrp_connection *conn, votrp_channel *channel, void *user,
                              const void *data, int32_t length);
typedef void (*votrp_on_data_ex)(votrp_connection *conn, votrp_channel *channel, void *user,
                                 uint8_t media, uint8_t stream, int32_t ft, const void *data,
                                 int32_t size, const votrp_recv_info *info);
typedef void (*votrp_on_video_send_event)(votrp_connection *conn, votrp_channel *channel,
                                          void *user, const LuRtcVideoSendEvent *event);
typedef void (*votrp_on_pressure_stats)(votrp_connection *conn, void *user,
                                        const votrp_video_stream_pressure *record);
typedef void (*votrp_stats_cb)(votrp_connection *conn, void *user, const char *text, int length);
typedef void (*votrp_finish_cb)(void *user);
typedef void (*votrp_whip_sdp_cb)(votrp_connection *conn, void *user, const char *sdp, int length);

// ---- Core ----
// Loads the engine (once per process) and starts it; failures are logged and leave the
// transport uninitialised.
void votrp_init(size_t buffer_size);
// Tears the engine down (listeners still open are forgotten, not closed); the engine library
// stays loaded for the next votrp_init.
void votrp_uninit(void);
int votrp_uninit_sync(void);  // 0; the engine is down on return
int votrp_is_initialized(void);  // 1 between a successful votrp_init and the teardown
const char *votrp_get_version(void);  // "tag.v1.5.30"
// Low byte (capped at 7) is the transport level; bit 8 enables the "votrp stat" lines.
void votrp_set_log_level(int value);
void votrp_set_log_callback(votrp_log_sink fn);  // NULL: standard error
// Writes one line to the sink when 0 < level <= the transport level; no transport lock is held
// while the sink runs.
void votrp_log(int level, const char *format, ...) LU_FORMAT_PRINTF(2, 3);
// A "votrp stat" line, written whenever stat lines are enabled, whatever the level.
void votrp_stat_log(const char *format, ...) LU_FORMAT_PRINTF(1, 2);
// Clamped to 0..100; the applied value, or negative when a loaded engine refuses it.
int votrp_set_audio_redundancy_loss_threshold(int percent);

// ---- Listener (callee) ----
// Listener options of votrp_listener_set_opt; the device-type bits go to the signalling service.
enum votrp_listener_opt {
  VOTRP_LISTENER_OPT_SHARE_THREAD = 0,  // share_thread = value (low 8 bits)
  VOTRP_LISTENER_OPT_DEVICE_TYPE = 1,   // device_type bits 2..4 = value & 7
  VOTRP_LISTENER_OPT_FEATURE_BIT1 = 2,  // device_type bit 1 = value & 1 (wake-up)
  VOTRP_LISTENER_OPT_FEATURE_BIT0 = 3,  // device_type bit 0 = value & 1 (restricted network)
};
// A live listener pushed on the live list; NULL when the transport is not initialised or memory
// runs out. Released only through votrp_close. A call beyond max_connection_num incoming
// connections of the process (its calls not yet answered included, and WHIP answers) is hung
// up as busy before anything is created for it.
votrp_listener *votrp_listener_new(uint32_t max_connection_num);
// Applies one votrp_listener_opt (others change nothing); a listening listener passes the new
// device type to the engine at once.
void votrp_listener_set_opt(votrp_listener *listener, int opt, int value);
// Stored only while the listener is neither closed nor listening.
void votrp_listener_set_on_token_invalid(votrp_listener *listener, votrp_on_token_invalid fn,
                                         void *user);
// Stores the callback and copies the three texts (all required); 0, or -1 with nothing kept.
int votrp_listener_bind(votrp_listener *listener, const char *config, const char *token,
                        const char *device_id, votrp_on_new_conn on_new_conn, void *user);
// Starts the engine's signal listener with the bound texts; 0, or -1 when unbound or refused.
int votrp_listen(votrp_listener *listener);
// Passes a new token (1..500 characters) to the listening engine (its result), or keeps a copy
// for votrp_listen (0); -1 for a bad token or a closed listener.
int votrp_listener_refresh_token(votrp_listener *listener, const char *token);
// Asynchronous; on_closed(user) follows exactly once when the listener is freed. Calls not yet
// handed to on_new_conn are ended; connections handed over live on.
void votrp_close(votrp_listener *listener, votrp_on_closed on_closed, void *user);

// ---- Connections ----
// The only connection option: device_type bit 0 sent with the call.
enum votrp_connection_opt { VOTRP_CONN_OPT_DEVICE_TYPE = 3 };
// A caller connection with its peer connection (timeout 25000 ms); NULL on failure (stat line
// says why). Released with votrp_connection_destroy.
votrp_connection *votrp_connection_new(void);
void votrp_connection_set_timeout(votrp_connection *conn, uint32_t timeout_ms);  // 0: never
// Only before the call: VOTRP_CONN_OPT_DEVICE_TYPE with 0 or 1 (1 needs the engine's device-type
// call); 0, or -1 with nothing changed.
int votrp_connection_set_opt(votrp_connection *conn, int opt, int value);
// Places the call asynchronously (texts are copied; token may be NULL); the outcome arrives
// through on_error and on_channel. Invalid arguments are logged and nothing happens.
void votrp_connection_call(votrp_connection *conn, const char *config, const char *token,
                           const char *appid, const char *remote_device_id, uint32_t link_param,
                           uint32_t timeout_ms);
// on_error is called at most once per connection, on an engine thread.
void votrp_connection_set_on_error(votrp_connection *conn, votrp_on_error fn, void *user);
// on_channel is called for every data channel that opens, on an engine thread.
void votrp_connection_set_on_channel(votrp_connection *conn, votrp_on_channel fn, void *user);
// Asynchronous when a signalling session exists; finish_cb(finish_user) follows exactly once
// when the record is gone. The connection must not be used after this call.
void votrp_connection_destroy(votrp_connection *conn, votrp_stats_cb stats_cb, void *stats_user,
                              votrp_finish_cb finish_cb, void *finish_user);
void votrp_connection_enable_debug(votrp_connection *conn);  // debug_on for the engine calls

// ---- Channels ----
// Asks the engine for a data channel; it arrives later through on_channel (failures are logged).
void votrp_channel_new(votrp_connection *conn, const char *label);
// The channel's label (at most 15 characters), "" for NULL; owned by the channel.
const char *votrp_channel_get_label(votrp_channel *channel);
// Receive callbacks: on_data for plain messages; on_data_ex, when set, takes every message with
// its receive information (zeroed with tr 1 for plain ones).
void votrp_channel_set_on_data(votrp_connection *conn, votrp_channel *channel, votrp_on_data fn,
                               void *user);
void votrp_channel_set_on_data_ex(votrp_connection *conn, votrp_channel *channel,
                                  votrp_on_data_ex fn, void *user);
// Sends the vector as one message (gathered when the engine has no vector send); the media
// variants use the engine's stream operations when present. The engine's result (bytes sent or
// negative); -1 for bad arguments.
int votrp_channel_sendv(votrp_connection *conn, votrp_channel *channel, const votrp_iovec *iov,
                        int count);
int votrp_channel_video_sndv(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                             uint32_t frame_param, const votrp_iovec *iov, int count);
int votrp_channel_audio_sndv(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                             const votrp_iovec *iov, int count);
int votrp_channel_data_sndv(votrp_connection *conn, votrp_channel *channel, uint8_t stream_id,
                            const votrp_iovec *iov, int count);
// Bytes the engine holds for the channel, accepted and not yet acknowledged by the peer; 0 when
// the engine cannot tell (or for NULL).
int64_t votrp_channel_get_used_send_buffer_size(votrp_channel *channel);
// One registration per stream id (0..223) of a channel of conn; 0, or -1 when refused.
int votrp_channel_set_on_video_send_event(votrp_connection *conn, votrp_channel *channel,
                                          uint8_t stream_id, votrp_on_video_send_event fn,
                                          void *user);
// Needs 0 < min <= start <= max and stream id 0..223; the engine's result, or -1.
int votrp_channel_set_video_bitrate_config(votrp_connection *conn, votrp_channel *channel,
                                           uint8_t stream_id, uint32_t min_bps, uint32_t max_bps,
                                           uint32_t start_bps);
// fn NULL removes the callback; records are copied with their size field set to 64.
void votrp_connection_set_on_peer_video_stream_pressure_stats(votrp_connection *conn,
                                                              votrp_on_pressure_stats fn,
                                                              void *user);

// ---- WHIP ----
// A WHIP connection (use_dtls 1: the answering side); NULL on failure. Destroyed synchronously.
votrp_connection *votrp_connection_whip_new(uint32_t use_dtls);
// The answering side of a WHIP exchange (use_dtls 1), counted with the listeners' calls among
// the process's incoming connections until it is destroyed. When max_incoming of them exist
// already nothing is created: NULL with *busy set to 1. NULL with *busy 0 on failure.
votrp_connection *votrp_connection_whip_accept_new(uint32_t max_incoming, int *busy);
// Starts the local offer or answer; cb(conn, user, sdp, length) follows once, when gathering
// is complete, with the SDP holding every local candidate. 0, or -1 when it cannot start.
int votrp_connection_whip_create_offer_sdp(votrp_connection *conn, votrp_whip_sdp_cb cb, void *user);
int votrp_connection_whip_create_answer_sdp(votrp_connection *conn, votrp_whip_sdp_cb cb,
                                            void *user);
// Applies the peer's SDP (length bytes, copied); 0, or -1 when refused.
int votrp_connection_whip_set_remote_sdp(votrp_connection *conn, const char *sdp, int length);
// A candidate as JSON or as an SDP line (with or without "a="); 0, or -1 when refused.
int votrp_connection_whip_add_candidate(votrp_connection *conn, const char *text, int length);
void votrp_connection_whip_start_connect(votrp_connection *conn);  // logs only: ICE runs already
// Sets (copied, at most 63 characters) or, with NULL or "", clears the candidate address rewrite.
void votrp_connection_whip_set_candidate_ip(votrp_connection *conn, const char *ip);

// ---- Statistics and information ----
// Snapshots copied into out under the statistics lock; 0, or -1 once the statistics are gone.
int votrp_connection_get_time_stats(votrp_connection *conn, votrp_time_stats *out);
int votrp_connection_get_network_quality_stats(votrp_connection *conn, votrp_network_quality *out);
// The path's smoothed round trip in milliseconds from the engine's statistics ("sctp_rtt_ms"),
// 0 while unknown. Read from the engine at most every 100 ms; between reads the last value.
uint32_t votrp_connection_get_rtt_ms(votrp_connection *conn);
// The engine's five connection texts, each cut to 39 characters; "unknown" in the first when
// the engine has none.
void votrp_connection_get_info(votrp_connection *conn, votrp_connection_info *out);
// The engine's transport text into buffer (terminated); its result, or -1 for bad arguments.
int votrp_connection_get_transport_info(votrp_connection *conn, char *buffer, int size);
// The cached device ids (owned by the connection), "" for NULL.
const char *votrp_connection_get_local_id(votrp_connection *conn);
const char *votrp_connection_get_remote_id(votrp_connection *conn);
int votrp_connection_request_stat_info(votrp_connection *conn);       // -1: not supported
int votrp_connection_request_media_stats(votrp_connection *conn);     // -1: not supported
int votrp_connection_request_transport_stats(votrp_connection *conn); // -1: not supported
