// Internal records and helpers shared by the transport's files.
//
// Reading order, lowest first; each file calls only into files above it in this list, and where
// a lower file must reach a higher one it calls a hook the higher one installs:
//   votrp_log.cpp         the transport log and the "votrp stat" lines (level, sink)
//   votrp_loader.cpp      finds the engine library and fills the entry-point table
//   votrp_core.cpp        process-wide init/teardown, the engine log bridge, settings
//   votrp_conn_guard.cpp  the connection record: allocation, callback guard, release
//   votrp_stats.cpp       time metrics, network quality and information getters
//   votrp_channel.cpp     data channels: wrapping, receiving, sending
//   votrp_connection.cpp  peer connection, state callbacks, timer, tunnel, errors, destroy
//   votrp_signal.cpp      what both signalling roles share: payload routing, TURN, candidates
//   votrp_listener.cpp    the callee role
//   votrp_call.cpp        the caller role
//   votrp_whip.cpp        WHIP connections (installs the gathering-complete hook)
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/include/webrtc_engine.h"
#include "platform/peer_text.h"
#include "platform/sync.h"
#include "platform/text_builder.h"
#include "transport/votrp.h"
#include "transport/votrp_loader.h"

// The loader's table; slots are NULL while unloaded or when the engine lacks an entry.
extern webrtc_funcs g_webrtc_funcs;
// The loaded engine's entry points, as every transport file calls them.
inline webrtc_funcs &g_engine = g_webrtc_funcs;

// Transport log levels.
enum { VOTRP_LOG_ERROR = 3, VOTRP_LOG_WARN = 4, VOTRP_LOG_INFO = 5, VOTRP_LOG_DEBUG = 7 };

enum {
  VOTRP_SDP_CAP = 8192,         // local and remote SDP texts, terminator included
  VOTRP_MAX_CHANNELS = 32,
  VOTRP_STATS_TEXT_CAP = 4096,  // the engine statistics text handed to a destroy's stats_cb
  VOTRP_RTT_REFRESH_MS = 100,   // the cached round trip is read again after this long
  VOTRP_CANDIDATE_CAP = 512,    // a remote candidate line parsed from JSON
  VOTRP_SDP_MID_CAP = 64,
};
#define VOTRP_DEFAULT_TIMEOUT_MS 25000u

// Statistics events a connection sends to the engine's statistics service (app events).
enum votrp_app_event {
  VOTRP_APP_EVENT_CALL_REQUESTED = 10,  // text: the transport version
  VOTRP_APP_EVENT_ANSWER = 11,
  VOTRP_APP_EVENT_CANDIDATE = 12,
  VOTRP_APP_EVENT_ICE_SERVER = 13,
  VOTRP_APP_EVENT_CLOSING = 15,
  VOTRP_APP_EVENT_LINK_PARAM = 24,
  VOTRP_APP_EVENT_KCP_PARAM = 25,
  VOTRP_APP_EVENT_TURN_LIST = 27,
};

// Device events (with a wall-clock time stamp) a connection sends to the same service.
enum votrp_device_event {
  VOTRP_DEVICE_EVENT_CALL = 2,
  // The peer connection's callbacks follow in this order from 4.
  VOTRP_DEVICE_EVENT_SIGNALING_STATE = 4,
  VOTRP_DEVICE_EVENT_ICE_STATE,
  VOTRP_DEVICE_EVENT_PEER_STATE,
  VOTRP_DEVICE_EVENT_GATHERING_STATE,
  VOTRP_DEVICE_EVENT_SELECTED_PAIR,
};
static_assert(VOTRP_DEVICE_EVENT_SELECTED_PAIR == 8, "device event numbers");

// Entry type of a signalling events list that carries the statistics report URL.
enum { VOTRP_SIGNAL_EVENT_REPORT_URL = 1 };

// Connection error codes reported through on_error (besides negative engine events).
enum votrp_conn_error {
  VOTRP_ERR_SESSION = -1,                    // caller: signalling session could not be created
  VOTRP_ERR_TIMEOUT_BEFORE_SENT = -5,        // offer (caller) or answer (callee) not yet sent
  VOTRP_ERR_TIMEOUT_AFTER_CALL = -10005,     // call sent, ICE gathering not started
  VOTRP_ERR_TIMEOUT_AFTER_ANSWER = -20005,   // answer sent, ICE gathering not started
  VOTRP_ERR_TIMEOUT_GATHERING = -30005,      // gathering started, checking not
  VOTRP_ERR_TIMEOUT_CHECKING = -40005,       // ICE checking started
  VOTRP_ERR_OFFER = -10006,                  // offer not created / WHIP local SDP refused
  VOTRP_ERR_ANSWER = -20006,                 // answer not sent / WHIP SDP not created
  VOTRP_ERR_FAILED = -40800,                 // ICE or peer connection state "failed"
};

// Process-wide state while initialised (votrp_core.cpp).
struct votrp_context {
  int initialized;
  size_t buffer_size;
  webrtc_pc_factory *factory;
};
extern votrp_context g_ctx;
// Order: alone (no other transport lock is taken while it is held); guards g_live_listeners and
// every listener's close bookkeeping. Never held while calling the engine's signalling, the
// application or the log.
extern webrtc_mutex *g_listener_lock;
extern votrp_listener *g_live_listeners;  // head of the live-listener list

// A listener (callee side). g_listener_lock guards `signal`, the token-invalid callback,
// accepted_count and every field from `closed` on; the rest is set before listening.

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
  // Calls not yet handed to on_new_conn, linked through pending_next. Whoever unlinks one owns
  // its end: the answer hands it over, a failure or time-out discards it, votrp_close ends all.
  votrp_connection *pending;
};

// One video-send-event registration of a channel's stream; freed with its channel.
struct votrp_video_send_reg {
  votrp_video_send_reg *next;
  uint8_t active;
  uint8_t stream_id;
  votrp_connection *conn;
  votrp_channel *channel;
  votrp_on_video_send_event fn;
  void *user;
};

// An application callback with its user pointer, set and read as one.
template <typename Fn>
struct votrp_receiver {
  Fn fn;
  void *user;
};

// A data channel of a connection, owned by it from open to destroy.
struct votrp_channel {
  webrtc_data_channel *dc;
  votrp_connection *conn;
  votrp_receiver<votrp_on_data> plain;        // messages without receive information
  votrp_receiver<votrp_on_data_ex> extended;  // every message, with receive information
  votrp_video_send_reg *video_send_events;
  char label[16];
  std::atomic<uint64_t> bytes_sent;  // added to by every sending thread
};

// A ring of the last ten samples.
struct votrp_time_metric {
  uint32_t samples[10];
  uint8_t next_slot;
  uint8_t sample_count;
};
// One-way and round-trip samples of one media group.
struct votrp_time_group {
  votrp_time_metric one_way;
  votrp_time_metric round_trip;
};

// A callee, caller or WHIP connection: set up by its role's file, driven by engine callbacks,
// freed by votrp_connection_destroy (through conn_release).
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
  // Order: leaf (nothing is called while it is held); guards time_groups, network_quality.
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
  // Hook the WHIP layer installs: runs when ICE gathering completes (NULL elsewhere).
  void (*on_gathering_complete)(votrp_connection *c);
  // Callback guard: engine callbacks run between conn_cb_enter and conn_cb_exit; destruction
  // waits for those of other threads and frees the record only when none is left.
  // Order: leaf (only the event's own lock is taken inside it); guards closing (writes),
  // cb_inflight, closer_frames and free_pending.
  SA_Mutex *guard;
  int32_t cb_inflight;
  int32_t closer_frames;   // callbacks the destroying thread itself runs on this connection
  uint8_t free_pending;
  SA_Event *callbacks_done;  // signalled when only the destroyer's own callbacks are left
  uint8_t share_thread;   // callee: the listener's option, for stat lines after it is gone
  // Callee: on its listener's pending list (g_listener_lock guards both).
  uint8_t pending;
  votrp_connection *pending_next;
  // Counted among the incoming connections until its resources are freed.
  std::atomic<uint8_t> holds_incoming_slot;
  // The path's round trip as last read from the engine's statistics, for senders that pace by
  // it: read again at most every VOTRP_RTT_REFRESH_MS (a statistics text per frame is too dear).
  std::atomic<uint32_t> rtt_ms;
  std::atomic<uint32_t> rtt_read_tick;
  std::atomic<uint8_t> rtt_read_once;
};

// The engine's log id of the connection's peer connection, as every log line shows it; 0 for
// a NULL connection.
inline unsigned long long conn_log_id(const votrp_connection *c) {
  return c ? (unsigned long long)c->peer_connection : 0ULL;
}

// ---- log (votrp_log.cpp) ----
// Stores the transport level (0..7) and whether "votrp stat" lines are written; the current
// level for the engine log bridge.
void votrp_log_store_levels(int level, int stat_enabled);
int votrp_log_level(void);
int votrp_stat_log_enabled(void);

// ---- small helpers (votrp_core.cpp) ----
// A heap copy of s (My_strdup); NULL for NULL or when memory runs out. The caller frees it.
char *votrp_strdup(const char *s);
// s, or fallback when s is NULL; nothing is copied.
const char *votrp_or(const char *s, const char *fallback);
// A terminated heap copy of the first length bytes of bytes (which need no terminator); NULL
// when memory runs out. The caller frees it.
char *votrp_copy_bytes_as_text(const char *bytes, int length);

// ---- incoming connection slots (votrp_core.cpp) ----
// Every incoming connection of the process (a listener's call from the moment it is taken, a
// WHIP answer from its creation) holds one slot until its resources are freed; the slots are
// counted process-wide, so a call and a WHIP offer compete for the same limit.
// Takes a slot when fewer than limit are in use: true; false (nothing taken) at the limit.
// *in_use receives the count seen.
bool incoming_slot_take(uint32_t limit, uint32_t *in_use);
void incoming_slot_give_back(void);
// Slots in use now (tests and log lines).
uint32_t votrp_incoming_in_use(void);

// ---- connection record and callback guard (votrp_conn_guard.cpp) ----
// A zeroed record with its guard and event; NULL on failure (nothing to free then).
votrp_connection *conn_alloc(void);
// Frees the guard, the event and the record; its resources must be freed already.
void conn_free_record(votrp_connection *c);
// Pins the connection for one engine callback: false (nothing pinned) once it is closing.
bool conn_cb_enter(votrp_connection *c);
// Ends a pin of conn_cb_enter; frees the record when a release was waiting for this callback.
void conn_cb_exit(votrp_connection *c);
// Sets closing and waits until no other thread runs a callback on the connection (callbacks of
// the calling thread are not waited for); afterwards no callback gets past conn_cb_enter.
void conn_begin_closing(votrp_connection *c);
// Frees the record now, or when the last callback still running on it returns.
void conn_release(votrp_connection *c);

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

// An engine callback whose user pointer is a connection: runs Body(c, args...) inside the
// callback guard, and not at all once the connection is closing. Install as
// conn_guarded<Body, Args...>.
template <auto Body, typename... Args>
void conn_guarded(void *user, Args... args) {
  auto *c = static_cast<votrp_connection *>(user);
  ConnCallbackScope scope(c);
  if (scope.ok()) Body(c, args...);
}

// ---- statistics (votrp_stats.cpp) ----
// Creates the statistics lock and clears the statistics area; 0, or -1 when the lock cannot be
// created (then nothing needs undoing beyond conn_free_resources).
int conn_init_time_stats(votrp_connection *c);
// Feeds one extended receive into the time metrics and, for tr 3, the network quality; does
// nothing without engine information or once the statistics are gone.
void conn_record_recv_stats(votrp_connection *c, uint8_t media, const webrtc_recv_info *info,
                            const votrp_recv_info *mapped);
// Count, min, max, average and last of a ring (zeros when empty) into out.
void votrp_connection_time_metric_snapshot(const votrp_time_metric *metric,
                                           votrp_time_metric_stats *out);
void votrp_connection_time_group_snapshot(const votrp_time_group *group,
                                          votrp_time_group_stats *out);

// ---- channels (votrp_channel.cpp) ----
// Engine callback for a data channel that opened: wraps it and hands it to on_channel.
void pc_new_channel_callback(void *user, webrtc_data_channel *dc);
// Unregisters every video send event, closes and frees every channel of the connection.
void conn_close_channels(votrp_connection *c);

// ---- connection core (votrp_connection.cpp) ----
// Creates the engine peer connection with the state callbacks; the handle (also in c->pc), or
// NULL when the engine refuses.
webrtc_peer_connection *conn_create_pc(votrp_connection *c);
// Fills local_id/remote_id from the session when the engine names them, else from the
// fallbacks; each cut to its field's capacity, "" when nothing is known.
void conn_cache_peer_ids(votrp_connection *c, webrtc_session *session, const char *fallback_local,
                         const char *fallback_remote);
// Frees the texts, the statistics identity and the statistics lock, and gives back the
// connection's incoming slot; the record stays.
void conn_free_resources(votrp_connection *c);
// True when the engine has all eight entries the signal-ICE-datagram tunnel needs.
int signal_tunnel_api_available(void);
// Detaches the tunnel's send callback and clears `tunnel`; reason goes to the log.
void conn_silence_signal_tunnel(votrp_connection *c, const char *reason);
// What both roles do when the signalling session times out: silence the tunnel and, once the
// channels opened, stop the connection timer.
void conn_on_session_timeout(votrp_connection *c);
// Calls on_error once per connection with code (later reports are dropped).
void conn_report_error(votrp_connection *c, int code);
// Statistics events; nothing without a statistics identity. text NULL is sent as "".
void conn_app_event(votrp_connection *c, votrp_app_event code, const char *text);
void conn_device_event(votrp_connection *c, votrp_device_event type, const char *text);
// Hands an "ice_datagram" event's datagram to the engine (ignored when empty).
void conn_input_ice_datagram(votrp_connection *c, const webrtc_signal_payload *payload);
// Ends a connection nobody owns yet (a callee not handed to the application).
void conn_discard(votrp_connection *c);

// ---- signalling payloads shared by both roles (votrp_signal.cpp) ----
enum votrp_role { VOTRP_ROLE_CALLEE = 0, VOTRP_ROLE_CALLER = 1 };
// One role's reaction to one signalling event name.
struct SignalEventRoute {
  const char *event;
  void (*handle)(votrp_connection *c, const webrtc_signal_payload *payload);
};
// What the session callback of both roles does (user = the connection): logs the event with the
// role's tag, then runs the route whose name matches ("ice_datagram" and "candidate" are
// handled here for both roles); unknown events are ignored. Nothing runs once closing.
void signal_route_session_event(void *user, const char *event, const webrtc_signal_payload *payload,
                                votrp_role role, const SignalEventRoute *routes, size_t route_count);
// The engine session callback of a role, with that role's table of routes.
template <votrp_role Role, const auto &Routes>
void signal_session_callback(void *user, webrtc_session *, const char *event,
                             const webrtc_signal_payload *payload) {
  signal_route_session_event(user, event, payload, Role, Routes, sizeof Routes / sizeof Routes[0]);
}
// 0 when the ICE configuration was applied far enough for the role to go on, -1 to stop.
int signal_apply_turn(votrp_connection *c, votrp_role role, const webrtc_signal_payload *payload);
// Parses a "candidate" event's JSON and adds the candidate to the peer connection (logged).
void signal_add_remote_candidate(votrp_connection *c, votrp_role role, const char *json);
// Plain text scan of a candidate JSON: outputs start "", "" and -1; a value longer than its
// buffer leaves that output empty.
void parse_ice_candidate_json(const char *text, char candidate[VOTRP_CANDIDATE_CAP],
                              char sdp_mid[VOTRP_SDP_MID_CAP], int *sdp_mline_index);

// ---- WHIP (votrp_whip.cpp) ----
// Rewrites the connection address of every candidate line; the output length, or -1 when the
// result does not fit into out_cap - 1 bytes.
int whip_rewrite_candidates(const char *sdp, int length, const char *ip, char *out, int out_cap);
