// Internal records and helpers shared by the transport's files.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/include/webrtc_engine.h"
#include "platform/sync.h"
#include "transport/votrp.h"
#include "transport/votrp_loader.h"

// The loader's table; slots are NULL while unloaded or when the engine lacks an entry.
extern webrtc_funcs g_webrtc_funcs;
#define VE (g_webrtc_funcs)

// Transport log levels.
enum { VOTRP_LOG_ERROR = 3, VOTRP_LOG_WARN = 4, VOTRP_LOG_INFO = 5, VOTRP_LOG_DEBUG = 7 };

#define VOTRP_SDP_CAP 8192
#define VOTRP_MAX_CHANNELS 32
#define VOTRP_DEFAULT_TIMEOUT_MS 25000u

struct votrp_context {
  int initialized;
  size_t buffer_size;
  webrtc_pc_factory *factory;
};
extern votrp_context g_ctx;
// Guards g_live_listeners and every listener's close bookkeeping. Taken alone: never held
// while calling into the engine's signalling functions or the application.
extern webrtc_mutex *g_listener_lock;
extern votrp_listener *g_live_listeners;

struct votrp_listener {
  webrtc_signal *signal;
  votrp_on_new_conn on_new_conn;
  void *on_new_conn_user;
  votrp_on_token_invalid on_token_invalid;
  void *on_token_invalid_user;
  uint32_t max_connection_num;
  uint32_t accepted_count;
  uint16_t device_type;
  uint8_t share_thread;
  char *device_id;
  char *config;
  char *token;
  uint8_t closed;
  uint8_t signal_closed;
  uint8_t finished;
  int32_t callbacks_in_flight;
  uint32_t refresh_in_flight;
  webrtc_signal *deferred_signal;
  votrp_on_closed on_closed;
  void *on_closed_user;
  votrp_listener *next;
};

struct votrp_video_send_reg {
  votrp_video_send_reg *next;
  uint8_t active;
  uint8_t stream_id;
  votrp_connection *conn;
  votrp_channel *channel;
  votrp_on_video_send_event fn;
  void *user;
};

struct votrp_channel {
  webrtc_data_channel *dc;
  votrp_connection *conn;
  votrp_on_data on_data;
  void *on_data_user;
  votrp_on_data_ex on_data_ex;
  void *on_data_ex_user;
  votrp_video_send_reg *video_send_events;
  char label[16];
  uint64_t bytes_sent;
};

// A ring of the last ten samples.
struct votrp_time_metric {
  uint32_t samples[10];
  uint8_t next_slot;
  uint8_t sample_count;
};
struct votrp_time_group {
  votrp_time_metric one_way;
  votrp_time_metric round_trip;
};

struct votrp_connection {
  webrtc_peer_connection *pc;
  webrtc_session *session;
  votrp_listener *listener;
  votrp_on_error on_error;
  void *on_error_user;
  votrp_on_channel on_channel;
  void *on_channel_user;
  votrp_on_pressure_stats on_pressure_stats;
  void *on_pressure_stats_user;
  char selected_local[40];
  char selected_remote[40];
  votrp_channel *channels[VOTRP_MAX_CHANNELS];
  int32_t channel_count;
  std::atomic<uint8_t> closing;
  uint8_t debug_on;
  uint16_t device_type;
  uint8_t call_started;
  uint32_t timeout_ms;
  uint64_t start_ms;
  std::atomic<uint8_t> channel_opened;
  std::atomic<uint8_t> timer_stopped;
  std::atomic<uint8_t> error_reported;
  uint16_t tunnel;
  uint8_t is_caller;
  uint8_t call_sent;
  uint8_t answer_sent;
  uint8_t gathering_started;
  uint8_t ice_checking;
  char local_sdp[VOTRP_SDP_CAP];
  char remote_sdp[VOTRP_SDP_CAP];
  char call_text[64];
  char local_id[61];
  char remote_id[61];
  char *config;
  char *token;
  char *call_appid;
  char *remote_device_id;
  uint32_t link_param;
  char *stat_id;
  char *listener_device_id;
  char *stat_role;
  // Statistics area.
  votrp_time_group time_groups[4];
  votrp_network_quality network_quality;
  webrtc_mutex *stats_lock;
  uint8_t stats_lock_valid;
  uint64_t peer_connection;
  // WHIP.
  uint8_t is_whip;
  uint8_t whip_offer;
  char candidate_ip[64];
  votrp_whip_sdp_cb whip_sdp_cb;
  void *whip_sdp_user;
  uint32_t use_dtls;
  // Callback guard: engine callbacks run between conn_cb_enter and conn_cb_exit; destruction
  // waits for those of other threads and frees the record only when none is left. `guard`
  // protects closing (writes), cb_inflight and free_pending; taken alone.
  SA_Mutex *guard;
  int32_t cb_inflight;
  uint8_t free_pending;
  uint8_t handed_to_app;  // callee: given to on_new_conn
  uint8_t share_thread;   // callee: the listener's option, for stat lines after it is gone
};

// ---- core ----
void votrp_copy_text(char *dst, size_t cap, const char *src);  // bounded, terminated; NULL = ""
char *votrp_strdup(const char *s);
const char *votrp_or(const char *s, const char *fallback);

// ---- connection core ----
int conn_init_time_stats(votrp_connection *c);
votrp_connection *conn_alloc(void);  // zeroed record with its guard; NULL on failure
webrtc_peer_connection *conn_create_pc(votrp_connection *c);
void conn_cache_peer_ids(votrp_connection *c, webrtc_session *session, const char *fallback_local,
                         const char *fallback_remote);
void conn_free_resources(votrp_connection *c);
void conn_free_record(votrp_connection *c);  // resources already freed
int signal_tunnel_api_available(void);
void conn_silence_signal_tunnel(votrp_connection *c, const char *reason);
// What both roles do when the signalling session times out: silence the tunnel and, once the
// channels opened, stop the connection timer.
void conn_on_session_timeout(votrp_connection *c);
void conn_report_error(votrp_connection *c, int code);
void conn_app_event(votrp_connection *c, int code, const char *text);
void conn_device_event(votrp_connection *c, int type, const char *text);
void conn_input_ice_datagram(votrp_connection *c, const webrtc_signal_payload *payload);
// Ends a connection nobody owns yet (a callee not handed to the application).
void conn_discard(votrp_connection *c);
bool conn_cb_enter(votrp_connection *c);
void conn_cb_exit(votrp_connection *c);

// Scope of one engine callback on a connection; `ok` is false when the connection is closing.
class ConnCallbackScope {
 public:
  explicit ConnCallbackScope(votrp_connection *c) : c_(c), ok_(conn_cb_enter(c)) {}
  ~ConnCallbackScope() {
    if (ok_) conn_cb_exit(c_);
  }
  ConnCallbackScope(const ConnCallbackScope &) = delete;
  ConnCallbackScope &operator=(const ConnCallbackScope &) = delete;
  bool ok() const { return ok_; }

 private:
  votrp_connection *c_;
  bool ok_;
};

// ---- channels ----
void pc_new_channel_callback(void *user, webrtc_data_channel *dc);
void conn_close_channels(votrp_connection *c);

// ---- statistics ----
void conn_record_recv_stats(votrp_connection *c, uint8_t media, const webrtc_recv_info *info,
                            const votrp_recv_info *mapped);
void votrp_connection_time_metric_snapshot(const votrp_time_metric *metric,
                                           votrp_time_metric_stats *out);
void votrp_connection_time_group_snapshot(const votrp_time_group *group,
                                          votrp_time_group_stats *out);

// ---- WHIP ----
void whip_on_gathering_complete(votrp_connection *c);
// Rewrites the connection address of every candidate line; the output length, or -1 when the
// result does not fit into out_cap - 1 bytes.
int whip_rewrite_candidates(const char *sdp, int length, const char *ip, char *out, int out_cap);

// ---- signalling payloads ----
enum votrp_role { VOTRP_ROLE_CALLEE = 0, VOTRP_ROLE_CALLER = 1 };
// 0 when the ICE configuration was applied far enough for the role to go on, -1 to stop.
int signal_apply_turn(votrp_connection *c, votrp_role role, const webrtc_signal_payload *payload);
void signal_add_remote_candidate(votrp_connection *c, votrp_role role, const char *json);
void parse_ice_candidate_json(const char *text, char candidate[512], char sdp_mid[64],
                              int *sdp_mline_index);
