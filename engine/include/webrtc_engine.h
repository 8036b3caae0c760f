/*
 * The WebRTC engine's C interface. The SDK never links an engine: its transport loads one at run
 * time and reaches it only through these 91 entry points, looked up by name. Any engine (the real
 * one on libnice/usrsctp/mbedTLS, or the scriptable test engine) implements this header.
 *
 * Conventions of every entry point:
 *  - Engine objects are opaque handles; NULL means "none" or, as a result, failure.
 *  - Integer results are 0 for success and negative for failure unless stated otherwise.
 *  - Every callback receives the user pointer given at registration as its first argument
 *    (the log handler of webrtc_set_log_callback is the one exception: it is process-wide).
 *  - Texts are NUL-terminated UTF-8. A text handed to a callback is valid only during the call.
 *  - A record passed by pointer into the engine is read during the call only (the engine copies
 *    what it keeps), unless the entry says otherwise.
 *  - Callbacks run on engine threads. No callback of an object runs after the call that ends
 *    that object has returned (webrtc_destroy_peer_connection, webrtc_dc_close, the finish
 *    callbacks of webrtc_session_close and webrtc_signal_close_ex); when such a call is made
 *    from another thread while a callback of the object runs, the call waits for it. A callback
 *    may call back into the engine, including the call that ends its own object. Replacing or
 *    removing a registered callback (passing NULL) gives the same guarantee for the old one.
 */
#ifndef WEBRTC_ENGINE_H
#define WEBRTC_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define WEBRTC_EXPORT __declspec(dllexport)
#else
#define WEBRTC_EXPORT __attribute__((visibility("default")))
#endif

/* Interface revision returned by webrtc_c_api_version. */
#define WEBRTC_C_API_VERSION 1

/* ---- Opaque handles ---------------------------------------------------- */

typedef struct webrtc_mutex webrtc_mutex;
typedef struct webrtc_pc_factory webrtc_pc_factory;
typedef struct webrtc_peer_connection webrtc_peer_connection;
typedef struct webrtc_data_channel webrtc_data_channel;
typedef struct webrtc_rtc_config webrtc_rtc_config;   /* ICE configuration being edited */
typedef struct webrtc_signal webrtc_signal;           /* a listening signalling client */
typedef struct webrtc_session webrtc_session;         /* one signalling session (a call) */
typedef struct webrtc_rtc_thread webrtc_rtc_thread;
typedef struct webrtc_signal_events webrtc_signal_events; /* engine-defined events list */

/* ---- Codes ------------------------------------------------------------- */

/* SDP types of set_local_sdp / set_remote_sdp. */
#define WEBRTC_SDP_OFFER 0
#define WEBRTC_SDP_REMOTE_ANSWER 1 /* the caller applying the callee's answer */
#define WEBRTC_SDP_ANSWER 2

/* ICE states: new, checking, connected, completed, failed, disconnected, closed. */
#define WEBRTC_ICE_CHECKING 1
#define WEBRTC_ICE_CONNECTED 2
#define WEBRTC_ICE_COMPLETED 3
#define WEBRTC_ICE_FAILED 4
/* Peer states: new, connecting, connected, disconnected, failed, closed. */
#define WEBRTC_PEER_FAILED 4
/* Gathering states: new, gathering, complete. */
#define WEBRTC_GATHERING_GATHERING 1
#define WEBRTC_GATHERING_COMPLETE 2

/* Engine log severities. */
#define WEBRTC_LOG_VERBOSE 0
#define WEBRTC_LOG_INFO 1
#define WEBRTC_LOG_WARNING 2
#define WEBRTC_LOG_ERROR 3

/* Source argument of webrtc_set_server_ext_data. */
#define WEBRTC_EXT_DATA_LOCAL 0  /* set by the application side (WHIP) */
#define WEBRTC_EXT_DATA_SIGNAL 1 /* received from the signalling service */

/* TURN entry kinds and transports. */
#define WEBRTC_TURN_KIND_TURN 1  /* anything else is STUN */
#define WEBRTC_TURN_TRANSPORT_TCP 20 /* anything else is UDP */

/* ---- Records ----------------------------------------------------------- */

/* Server ext data block (1008 bytes), carried whole between the signalling service and the
 * peer connection. Bytes not named here are carried unchanged. */
typedef struct webrtc_server_ext_data {
    uint32_t kcp_param;        /* 0 */
    uint16_t encrypt_level;    /* 4 */
    uint8_t  random[16];       /* 6: random characters (WHIP connections) */
    uint8_t  reserved_22[2];   /* 22 */
    uint8_t  force_dtls;       /* 24 */
    uint8_t  reserved_25;      /* 25 */
    uint16_t link_param;       /* 26 */
    uint8_t  reserved_28[976]; /* 28 */
    uint16_t tunnel;           /* 1004: signal-ICE-datagram tunnel flag */
    uint8_t  reserved_1006[2]; /* 1006 */
} webrtc_server_ext_data;

/* Payload of every signalling event. Pointers may be NULL. */
typedef struct webrtc_signal_payload {
    const char *remote_device_id;   /* 0 ("call" on a listener) */
    const char *text2;              /* 8 ("call": the call text) */
    const void *data;               /* 16: SDP text, candidate JSON text, TURN list, datagram
                                       record or events list, by event */
    webrtc_server_ext_data ext;     /* 24 */
} webrtc_signal_payload;

/* One TURN/STUN server. Text fields need not be terminated within their capacity. */
typedef struct webrtc_turn_entry {
    uint8_t  reserved_0;       /* 0 */
    char     host[62];         /* 1 */
    char     username[62];     /* 63 */
    char     credential[61];   /* 125 */
    uint16_t port;             /* 186 */
    uint8_t  kind;             /* 188: WEBRTC_TURN_KIND_TURN, else STUN */
    uint8_t  transport;        /* 189: WEBRTC_TURN_TRANSPORT_TCP, else UDP */
    uint8_t  has_relay_ip;     /* 190 */
    char     relay_ip[61];     /* 191 */
} webrtc_turn_entry;

/* Data of a "turn" event. */
typedef struct webrtc_turn_list {
    uint8_t  count;                    /* 0 */
    uint8_t  reserved_1[7];
    const webrtc_turn_entry *entries;  /* 8: count entries */
    const char *text;                  /* 16: the list as text, for statistics; may be NULL */
} webrtc_turn_list;

/* Data of an "ice_datagram" event. */
typedef struct webrtc_datagram {
    uint16_t    length;        /* 0 */
    uint8_t     reserved_2[6];
    const void *data;          /* 8 */
} webrtc_datagram;

/* One entry of an events list (webrtc_lurtc_signal_events_list). */
typedef struct webrtc_signal_event_entry {
    uint16_t    type;          /* 1: data is the statistics report URL */
    uint16_t    timestamp;
    uint32_t    reserved_4;
    const char *data;          /* may be NULL */
} webrtc_signal_event_entry;

/* Receive information of a message (extended message callback); at least 120 bytes. */
typedef struct webrtc_recv_info {
    uint8_t  tr;               /* 0: 3 = the record carries a network quality sample */
    uint8_t  reserved_1[3];
    uint16_t dci;              /* 4 */
    uint8_t  peer;             /* 6 */
    uint8_t  dbg;              /* 7: non-zero = the time fields are samples */
    uint32_t payload;          /* 8 */
    uint32_t sndbuf;           /* 12 */
    uint32_t off;              /* 16 */
    int32_t  diff;             /* 20 */
    uint8_t  reserved_24[8];   /* 24 */
    uint32_t rtt;              /* 32 */
    uint32_t one;              /* 36 */
    uint32_t fid;              /* 40 */
    uint32_t send_span;        /* 44 */
    uint32_t value_48;         /* 48 */
    uint32_t recv_span;        /* 52 */
    uint32_t deliv;            /* 56 */
    uint32_t deliv_rtt;        /* 60 */
    uint32_t lrtt;             /* 64 */
    uint32_t prtt;             /* 68 */
    uint32_t nack;             /* 72 */
    uint32_t retx;             /* 76 */
    uint16_t pend_wait;        /* 80 */
    uint8_t  pend_q;           /* 82 */
    uint8_t  reserved_83;
    uint16_t value_84;         /* 84 */
    uint16_t value_86;         /* 86 */
    uint32_t nq_value1;        /* 88: network quality sample */
    uint8_t  nq_value2;        /* 92 */
    uint8_t  reserved_93[3];
    uint64_t nq_value3;        /* 96 */
    uint32_t nq_value4;        /* 104 */
    uint8_t  nq_value5;        /* 108 */
    uint8_t  reserved_109[3];
    uint64_t nq_value6;        /* 112 */
} webrtc_recv_info;

/* Video send event of a data channel's video stream (68 bytes). */
typedef struct webrtc_video_send_event {
    uint32_t size;             /* 0: 68 */
    uint32_t value;            /* 4 */
    uint16_t kind;             /* 8: 1 and 3 bitrate change, 2 key frame request */
    uint8_t  stream_id;        /* 10 */
    uint8_t  carried_11;
    uint8_t  carried_12[40];
    uint32_t expected_bitrate_bps; /* 52 */
    uint8_t  carried_56[11];
    uint8_t  carried_67;       /* 67 */
} webrtc_video_send_event;

/* Peer video stream pressure record (64 bytes). */
typedef struct webrtc_video_stream_pressure {
    uint32_t size;             /* 0: 64 */
    uint16_t value_4;          /* 4 */
    uint8_t  reserved_6[2];
    uint64_t value_8;          /* 8 */
    uint64_t value_16;         /* 16 */
    uint64_t value_24;         /* 24 */
    uint64_t value_32;         /* 32 */
    uint64_t value_40;         /* 40 */
    uint8_t  value_48;         /* 48 */
    uint8_t  reserved_49[3];
    uint8_t  value_52[8];      /* 52 */
    uint32_t value_60;         /* 60 */
} webrtc_video_stream_pressure;

/* One element of a buffer vector (16 bytes). */
typedef struct webrtc_iovec {
    const void *data;
    int32_t     length;
    uint32_t    reserved;
} webrtc_iovec;

/* ---- Callback types ---------------------------------------------------- */

typedef void (*webrtc_log_handler)(const char *text, int severity);
typedef void (*webrtc_sdp_success_cb)(void *user, const char *sdp);
typedef void (*webrtc_sdp_failure_cb)(void *user, const char *error);
typedef void (*webrtc_completion_cb)(void *user, int result);
typedef void (*webrtc_finish_cb)(void *user);
/* Signalling event of a listener or a session: the session it concerns (for a listener, the
 * new incoming session), the event name and its payload (may be NULL). */
typedef void (*webrtc_signal_event_cb)(void *user, webrtc_session *session, const char *event,
                                       const webrtc_signal_payload *payload);
/* The listener's token was refused; signal is the handle that now represents the listener. */
typedef void (*webrtc_token_invalid_cb)(void *user, webrtc_signal *signal);
/* Tunnel datagram the engine wants sent over the signalling session; result of the send. */
typedef int (*webrtc_ice_datagram_send_cb)(void *user, const void *data, uint32_t length);
typedef void (*webrtc_dc_message_cb)(void *user, const void *data, int32_t length);
typedef void (*webrtc_dc_message_ex_cb)(void *user, uint8_t media, uint8_t stream, int32_t ft,
                                        const void *data, int32_t size,
                                        const webrtc_recv_info *info /* may be NULL */);
typedef void (*webrtc_video_send_event_cb)(void *user, const webrtc_video_send_event *event);
typedef void (*webrtc_pressure_cb)(void *user, const webrtc_video_stream_pressure *record);
typedef void (*webrtc_signal_events_cb)(void *user, const webrtc_signal_event_entry *entry);

/* Callbacks of a peer connection, in this order (88 bytes). Any may be NULL. */
typedef struct webrtc_pc_callbacks {
    void (*on_event)(void *user, int event);                  /* negative = failure */
    void (*on_new_channel)(void *user, webrtc_data_channel *dc); /* local or remote channel */
    void (*on_gathering_state)(void *user, int state);
    void (*on_ice_state)(void *user, int state);
    void (*on_peer_state)(void *user, int state);
    void (*on_signaling_state)(void *user, int state);
    void (*on_selected_pair)(void *user, const char *local, const char *remote);
    void (*on_new_candidate)(void *user, const char *candidate); /* JSON candidate text */
    void (*reserved)(void);                                   /* always NULL */
    void (*on_timer)(void *user);                             /* periodic, engine's period */
    void *user;
} webrtc_pc_callbacks;

/* Message callback registration of webrtc_dc_set_message_callback (copied by the engine). */
typedef struct webrtc_dc_message_registration {
    webrtc_dc_message_cb callback;
    void *user;
} webrtc_dc_message_registration;

/* ---- Entry points ------------------------------------------------------ */

/* Library. */
/* Starts the engine; max_send_buffer bounds each data channel's send queue in bytes. */
WEBRTC_EXPORT int webrtc_init(size_t max_send_buffer);
/* Audio redundancy is added above this loss percent (0..100); >= 0 accepted, < 0 refused. */
WEBRTC_EXPORT int webrtc_set_audio_redundancy_loss_threshold(int percent);
/* Stops the engine; every object must have been released. */
WEBRTC_EXPORT int webrtc_uninit(void);
/* WEBRTC_C_API_VERSION of the engine. */
WEBRTC_EXPORT int webrtc_c_api_version(void);
/* Monotonic milliseconds. */
WEBRTC_EXPORT uint64_t webrtc_time_ms(void);
/* A non-recursive lock; NULL on failure. */
WEBRTC_EXPORT webrtc_mutex *webrtc_create_mutex(void);
/* Releases an unlocked lock. */
WEBRTC_EXPORT void webrtc_destroy_mutex(webrtc_mutex *m);
/* Blocks until m is held by the caller; unlock releases it. */
WEBRTC_EXPORT void webrtc_mutex_lock(webrtc_mutex *m);
WEBRTC_EXPORT void webrtc_mutex_unlock(webrtc_mutex *m);

/* Peer connections. */
/* The factory every peer connection is created from; NULL on failure. Destroy it after its
 * peer connections. */
WEBRTC_EXPORT webrtc_pc_factory *webrtc_create_pc_factory(void);
WEBRTC_EXPORT void webrtc_destroy_pc_factory(webrtc_pc_factory *factory);
/* Creates a peer connection whose callbacks are copied from *callbacks; config is reserved and
 * must be NULL. The timer callback starts at once. NULL on failure. */
WEBRTC_EXPORT webrtc_peer_connection *webrtc_create_peer_connection(
    webrtc_pc_factory *factory, const webrtc_pc_callbacks *callbacks, const void *config);
/* Ends the peer connection and its data channels; see the header comment for callbacks. */
WEBRTC_EXPORT void webrtc_destroy_peer_connection(webrtc_peer_connection *pc);
/* Ends the timer callbacks of pc (idempotent). */
WEBRTC_EXPORT void webrtc_pc_stop_timer(webrtc_peer_connection *pc);
/* Signal-ICE-datagram tunnel: where the engine sends its tunnel datagrams (cb NULL stops). */
WEBRTC_EXPORT int webrtc_pc_set_signal_ice_datagram_send_callback(
    webrtc_peer_connection *pc, webrtc_ice_datagram_send_cb cb, void *user);
/* Starts ICE over the tunnel once the remote description is set. */
WEBRTC_EXPORT int webrtc_pc_start_signal_ice_datagram(webrtc_peer_connection *pc);
/* A tunnel datagram received over signalling. */
WEBRTC_EXPORT int webrtc_pc_input_signal_ice_datagram(webrtc_peer_connection *pc,
                                                      const void *data, uint32_t length);
/* -1 when the tunnel is disabled, 0 idle, 1 active. */
WEBRTC_EXPORT int webrtc_pc_get_signal_ice_datagram_state(webrtc_peer_connection *pc);

/* SDP. create_offer/create_answer return 0 when started; exactly one of the two callbacks
 * follows, once. */
WEBRTC_EXPORT int webrtc_create_offer(webrtc_peer_connection *pc, webrtc_sdp_success_cb on_success,
                                      webrtc_sdp_failure_cb on_failure, void *user);
WEBRTC_EXPORT int webrtc_create_answer(webrtc_peer_connection *pc,
                                       webrtc_sdp_success_cb on_success,
                                       webrtc_sdp_failure_cb on_failure, void *user);
/* type: WEBRTC_SDP_*. */
WEBRTC_EXPORT int webrtc_set_local_sdp(webrtc_peer_connection *pc, const char *sdp, int type);
WEBRTC_EXPORT int webrtc_set_remote_sdp(webrtc_peer_connection *pc, const char *sdp, int type);
/* As webrtc_set_remote_sdp; when 0 is returned, done(user, result) follows once. */
WEBRTC_EXPORT int webrtc_set_remote_sdp_with_completion(webrtc_peer_connection *pc,
                                                        const char *sdp, int type,
                                                        webrtc_completion_cb done, void *user);
/* Writes the current local SDP with its candidates into buffer (at most size - 1 characters
 * and a terminator); the length written, below 1 on failure or when it does not fit. */
WEBRTC_EXPORT int webrtc_get_local_sdp(webrtc_peer_connection *pc, char *buffer, int size);
/* A remote candidate line (without "a=") for the media section sdp_mid / sdp_mline_index. */
WEBRTC_EXPORT int webrtc_add_ice_candidate(webrtc_peer_connection *pc, const char *candidate,
                                           const char *sdp_mid, int sdp_mline_index);
/* Fills a WEBRTC_CONNECTION_INFO_SIZE (448) byte buffer with five texts at offsets 0, 64, 192,
 * 320 and 384 (field sizes 64, 128, 128, 64, 64); 0 on success. */
#define WEBRTC_CONNECTION_INFO_SIZE 448
WEBRTC_EXPORT int webrtc_get_connection_info(webrtc_peer_connection *pc, char *buffer);
/* Describes the selected transport as text into buffer (terminated, truncated to size);
 * the length written or negative. */
WEBRTC_EXPORT int webrtc_get_transport_info(webrtc_peer_connection *pc, char *buffer, int size);
/* cb NULL removes it. */
WEBRTC_EXPORT int webrtc_set_on_peer_video_stream_pressure_stats(webrtc_peer_connection *pc,
                                                                 webrtc_pressure_cb cb,
                                                                 void *user);
/* Statistics text into buffer (terminated, truncated to size); the length or negative. */
WEBRTC_EXPORT int webrtc_get_stats(webrtc_peer_connection *pc, char *buffer, int size);
/* source: WEBRTC_EXT_DATA_*; the block is copied. */
WEBRTC_EXPORT int webrtc_set_server_ext_data(webrtc_peer_connection *pc,
                                             const webrtc_server_ext_data *block, int source);
/* The peer connection's ICE configuration for editing; owned by pc and valid until pc is
 * destroyed. NULL on failure. */
WEBRTC_EXPORT webrtc_rtc_config *webrtc_get_configuration(webrtc_peer_connection *pc);
/* Applies an edited configuration. */
WEBRTC_EXPORT int webrtc_set_configuration(webrtc_peer_connection *pc, webrtc_rtc_config *config);

/* Data channels. A requested channel (and any channel the peer opens) arrives through the
 * on_new_channel callback of its peer connection. */
/* Requests a channel labelled label; 0 when requested. */
WEBRTC_EXPORT int webrtc_create_data_channel(webrtc_peer_connection *pc, const char *label);
/* Send operations return the bytes accepted (0 for an empty message) or negative. */
WEBRTC_EXPORT int webrtc_dc_send(webrtc_data_channel *dc, const void *data, int32_t length);
WEBRTC_EXPORT int webrtc_dc_sendv(webrtc_data_channel *dc, const webrtc_iovec *iov, int count);
/* frame_param: the frame kind of the video payload (0 key frame, 1 other frame, 5 message). */
WEBRTC_EXPORT int webrtc_dc_video_sndv(webrtc_data_channel *dc, uint8_t stream_id,
                                       uint32_t frame_param, const webrtc_iovec *iov, int count);
WEBRTC_EXPORT int webrtc_dc_audio_sndv(webrtc_data_channel *dc, uint8_t stream_id,
                                       const webrtc_iovec *iov, int count);
WEBRTC_EXPORT int webrtc_dc_data_sndv(webrtc_data_channel *dc, uint8_t stream_id,
                                      const webrtc_iovec *iov, int count);
/* One registration per (dc, stream_id); cb NULL removes it. */
WEBRTC_EXPORT int webrtc_dc_set_video_send_event_callback(webrtc_peer_connection *pc,
                                                          webrtc_data_channel *dc,
                                                          uint8_t stream_id,
                                                          webrtc_video_send_event_cb cb,
                                                          void *user);
WEBRTC_EXPORT int webrtc_dc_set_video_bitrate_config(webrtc_peer_connection *pc,
                                                     webrtc_data_channel *dc, uint8_t stream_id,
                                                     uint32_t min_bps, uint32_t max_bps,
                                                     uint32_t start_bps);
/* The label, owned by dc; NULL when it has none. */
WEBRTC_EXPORT const char *webrtc_dc_get_label(webrtc_data_channel *dc);
/* Bytes accepted on dc and not yet acknowledged by the peer (the engine's queue and what its
 * transport still holds for dc), or negative. It falls to 0 once the peer has everything. */
WEBRTC_EXPORT int64_t webrtc_dc_get_buffered_amount(webrtc_data_channel *dc);
/* Closes and releases dc; see the header comment for callbacks. */
WEBRTC_EXPORT int webrtc_dc_close(webrtc_data_channel *dc);
/* Plain message callback; *registration is copied. */
WEBRTC_EXPORT int webrtc_dc_set_message_callback(
    webrtc_peer_connection *pc, webrtc_data_channel *dc,
    const webrtc_dc_message_registration *registration);
/* Extended message callback; takes precedence over the plain one. */
WEBRTC_EXPORT int webrtc_dc_set_message_callback_ex(webrtc_peer_connection *pc,
                                                    webrtc_data_channel *dc,
                                                    webrtc_dc_message_ex_cb cb, void *user);
/* Adds a STUN/TURN server ("turn:host:port?transport=udp") to an edited configuration. */
WEBRTC_EXPORT int webrtc_config_add_ice_server(webrtc_rtc_config *config, const char *url,
                                               const char *username, const char *credential);
/* policy 0: TCP candidates allowed; 1: disabled (the engine's default). */
WEBRTC_EXPORT int webrtc_config_set_tcp_candidate_policy(webrtc_rtc_config *config, int policy);

/* Signalling. */
/* flags: reserved, 0. */
/* Starts and stops the signalling client; flags is reserved, 0. */
WEBRTC_EXPORT int webrtc_signal_init(int flags);
WEBRTC_EXPORT int webrtc_signal_uninit(void);
/* Listening: registers device_id with the signalling service at config (its address) using
 * token, and reports each incoming call as event_cb(event_user, new session, "call", payload).
 * owner is kept for the engine's log lines only and never dereferenced. device_type is the
 * device-type bit field; capabilities bit 0 announces the signal-ICE-datagram tunnel. The
 * listener's callbacks run on rtc_thread. NULL on failure. */
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen(const char *config, const char *token,
                                                  const char *device_id, uint16_t device_type,
                                                  webrtc_signal_event_cb event_cb,
                                                  void *event_user, void *owner,
                                                  webrtc_rtc_thread *rtc_thread);
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities(
    const char *config, const char *token, const char *device_id, uint16_t device_type,
    uint32_t capabilities, webrtc_signal_event_cb event_cb, void *event_user, void *owner,
    webrtc_rtc_thread *rtc_thread);
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type,
    webrtc_signal_event_cb event_cb, void *event_user, webrtc_token_invalid_cb token_invalid_cb,
    void *token_invalid_user, void *owner, webrtc_rtc_thread *rtc_thread);
WEBRTC_EXPORT webrtc_signal *webrtc_signal_listen_with_capabilities_and_token_invalid_callback(
    const char *config, const char *token, const char *device_id, uint16_t device_type,
    uint32_t capabilities, webrtc_signal_event_cb event_cb, void *event_user,
    webrtc_token_invalid_cb token_invalid_cb, void *token_invalid_user, void *owner,
    webrtc_rtc_thread *rtc_thread);
/* Replaces the listener's access token; may block on the service. */
WEBRTC_EXPORT int webrtc_signal_refresh_access_token(webrtc_signal *signal, const char *token);
/* Calling: places a call to remote_device_id as appid with the offer sdp; events of the session
 * ("answer", "candidate", "turn", "timeout", "events", "ice_datagram") go to event_cb(user, ...).
 * timeout_ms bounds the signalling exchange; link_param is passed to the service; debug_on
 * asks the service for debug traces. NULL on failure. */
WEBRTC_EXPORT webrtc_session *webrtc_signal_call(
    const char *config, const char *token, const char *appid, const char *remote_device_id,
    const char *sdp, webrtc_signal_event_cb event_cb, void *user, uint32_t timeout_ms,
    uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread);
WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_capabilities(
    const char *config, const char *token, const char *appid, const char *remote_device_id,
    const char *sdp, uint32_t capabilities, webrtc_signal_event_cb event_cb, void *user,
    uint32_t timeout_ms, uint16_t link_param, int debug_on, webrtc_rtc_thread *rtc_thread);
WEBRTC_EXPORT webrtc_session *webrtc_signal_call_with_device_type(
    const char *config, const char *token, const char *appid, const char *remote_device_id,
    const char *sdp, uint16_t device_type, uint32_t capabilities, webrtc_signal_event_cb event_cb,
    void *user, uint32_t timeout_ms, uint16_t link_param, int debug_on,
    webrtc_rtc_thread *rtc_thread);
/* Sends the callee's answer SDP over the incoming session. */
WEBRTC_EXPORT int webrtc_signal_send_answer(webrtc_session *session, const char *sdp);
/* Sends count candidate texts (JSON candidate objects) to the peer. */
WEBRTC_EXPORT int webrtc_signal_send_candidates(webrtc_session *session,
                                                const char *const *candidates, int count);
/* Sends one tunnel datagram to the peer over the session; the bytes sent or negative. */
WEBRTC_EXPORT int webrtc_session_send_ice_datagram(webrtc_session *session, const void *data,
                                                   uint32_t length);
/* Synchronous close of a listener. */
WEBRTC_EXPORT int webrtc_signal_close(webrtc_signal *signal);
/* Asynchronous close: 0 when queued, then finish(user) follows once; non-zero: not queued, no
 * finish call, the listener is untouched. */
WEBRTC_EXPORT int webrtc_signal_close_ex(webrtc_signal *signal, webrtc_finish_cb finish,
                                         void *user);
/* Asynchronous close of a session, with the same contract as webrtc_signal_close_ex. */
WEBRTC_EXPORT int webrtc_session_close(webrtc_session *session, webrtc_finish_cb finish,
                                       void *user);
/* After timeout_ms without completion the session reports "timeout". */
WEBRTC_EXPORT int webrtc_session_set_timeout(webrtc_session *session, uint32_t timeout_ms);
/* Routes the session's events to cb(user, ...) from now on (an incoming session is first
 * reported through its listener). */
WEBRTC_EXPORT int webrtc_session_set_callback(webrtc_session *session, webrtc_signal_event_cb cb,
                                              void *user);
/* Texts owned by the session; NULL when unknown. */
WEBRTC_EXPORT const char *webrtc_session_get_callid(webrtc_session *session);
WEBRTC_EXPORT const char *webrtc_session_get_deviceid(webrtc_session *session);
WEBRTC_EXPORT const char *webrtc_session_get_remote_deviceid(webrtc_session *session);
/* Progress reports to the signalling service. */
WEBRTC_EXPORT int webrtc_session_report_p2p_link_success(webrtc_session *session);
WEBRTC_EXPORT int webrtc_session_report_data_channel_created(webrtc_session *session,
                                                             const char *label);
/* Changes the device-type bit field a listening client announces. */
WEBRTC_EXPORT int webrtc_signal_set_device_type(webrtc_signal *signal, uint16_t device_type);
/* enable: non-zero makes the vendor transport the default for new sessions. */
WEBRTC_EXPORT int webrtc_signal_set_votrp_transport_default(int enable);
/* A named engine thread for signalling work; destroy ends it. */
WEBRTC_EXPORT webrtc_rtc_thread *webrtc_create_rtc_thread(const char *name);
WEBRTC_EXPORT void webrtc_destroy_rtc_thread(webrtc_rtc_thread *thread);
/* The engine's own thread for signalling work; never NULL while initialised. */
WEBRTC_EXPORT webrtc_rtc_thread *webrtc_get_internal_rtc_thread(void);

/* Statistics service. A connection statistic is keyed by the text stat_id. */
/* Application event code with its text; an elapsed time in ms under code. */
WEBRTC_EXPORT int webrtc_lurtc_add_app_event_stat(const char *stat_id, int code, const char *text);
WEBRTC_EXPORT int webrtc_lurtc_add_app_elaps_stat(const char *stat_id, int code,
                                                  uint32_t elapsed_ms);
/* timestamp: seconds, wrapping 32-bit. */
WEBRTC_EXPORT int webrtc_lurtc_add_device_event_stat(const char *stat_id, int type,
                                                     uint32_t timestamp, const char *text);
/* A value added to (or the reset of) the distribution under code. */
WEBRTC_EXPORT int webrtc_lurtc_add_app_distribution_stat(const char *stat_id, int code,
                                                         uint32_t value);
WEBRTC_EXPORT int webrtc_lurtc_reset_app_distribution_stat(const char *stat_id, int code);
/* A connection statistic: created with its role and peer, reported (and restarted), given the
 * URL its reports go to, destroyed. */
WEBRTC_EXPORT int webrtc_lurtc_create_conn_stat(const char *stat_id, const char *role,
                                                const char *remote_id);
WEBRTC_EXPORT int webrtc_lurtc_destroy_conn_stat(const char *stat_id);
WEBRTC_EXPORT int webrtc_lurtc_conn_stat_report_and_reset(const char *stat_id);
WEBRTC_EXPORT int webrtc_lurtc_conn_stat_set_report_url(const char *stat_id, const char *url);
/* A relay address of a TURN server, used by pc alongside the server's host name. */
WEBRTC_EXPORT int webrtc_add_turn_server_ip(webrtc_peer_connection *pc, const char *ip);
/* Calls cb(user, entry) for each entry of an events list (the data of an "events" event). */
WEBRTC_EXPORT int webrtc_lurtc_signal_events_list(const webrtc_signal_events *list,
                                                  webrtc_signal_events_cb cb, void *user);

/* Engine log: lines of this severity and above go to handler(text, severity). */
WEBRTC_EXPORT int webrtc_set_log_callback(webrtc_log_handler handler, int severity);
/* Stops engine log delivery. */
WEBRTC_EXPORT int webrtc_remove_log_callback(void);
/* type 0: callbacks run directly on the engine's threads. */
WEBRTC_EXPORT int webrtc_signal_set_callback_type(int type);
/* Derives the enhanced form of appid into buffer (terminated, at most size - 1 characters). */
WEBRTC_EXPORT int webrtc_generate_enhanced_appid(const char *appid, char *buffer, int size);
/* The 64-bit number that names pc in log lines. */
WEBRTC_EXPORT uint64_t webrtc_get_pc_log_id(webrtc_peer_connection *pc);

/* ---- Entry-point list ---------------------------------------------------
 * X(name, required) for each of the 91 entries in table order. Loaders expand it into their
 * table of function pointers; engines may use it to check that they export everything. */
#define WEBRTC_ENGINE_ENTRIES(X) \
    X(webrtc_init, 1) \
    X(webrtc_set_audio_redundancy_loss_threshold, 0) \
    X(webrtc_uninit, 1) \
    X(webrtc_c_api_version, 1) \
    X(webrtc_time_ms, 1) \
    X(webrtc_create_mutex, 1) \
    X(webrtc_destroy_mutex, 1) \
    X(webrtc_mutex_lock, 1) \
    X(webrtc_mutex_unlock, 1) \
    X(webrtc_create_pc_factory, 1) \
    X(webrtc_destroy_pc_factory, 1) \
    X(webrtc_create_peer_connection, 1) \
    X(webrtc_destroy_peer_connection, 1) \
    X(webrtc_pc_stop_timer, 1) \
    X(webrtc_pc_set_signal_ice_datagram_send_callback, 0) \
    X(webrtc_pc_start_signal_ice_datagram, 0) \
    X(webrtc_pc_input_signal_ice_datagram, 0) \
    X(webrtc_pc_get_signal_ice_datagram_state, 0) \
    X(webrtc_create_offer, 1) \
    X(webrtc_create_answer, 1) \
    X(webrtc_set_local_sdp, 1) \
    X(webrtc_set_remote_sdp, 1) \
    X(webrtc_set_remote_sdp_with_completion, 0) \
    X(webrtc_get_local_sdp, 1) \
    X(webrtc_add_ice_candidate, 1) \
    X(webrtc_get_connection_info, 1) \
    X(webrtc_get_transport_info, 0) \
    X(webrtc_set_on_peer_video_stream_pressure_stats, 0) \
    X(webrtc_get_stats, 1) \
    X(webrtc_set_server_ext_data, 1) \
    X(webrtc_get_configuration, 1) \
    X(webrtc_set_configuration, 1) \
    X(webrtc_create_data_channel, 1) \
    X(webrtc_dc_send, 1) \
    X(webrtc_dc_sendv, 0) \
    X(webrtc_dc_video_sndv, 0) \
    X(webrtc_dc_audio_sndv, 0) \
    X(webrtc_dc_data_sndv, 0) \
    X(webrtc_dc_set_video_send_event_callback, 0) \
    X(webrtc_dc_set_video_bitrate_config, 0) \
    X(webrtc_dc_get_label, 1) \
    X(webrtc_dc_get_buffered_amount, 1) \
    X(webrtc_dc_close, 1) \
    X(webrtc_dc_set_message_callback, 1) \
    X(webrtc_dc_set_message_callback_ex, 0) \
    X(webrtc_config_add_ice_server, 1) \
    X(webrtc_config_set_tcp_candidate_policy, 1) \
    X(webrtc_signal_init, 1) \
    X(webrtc_signal_uninit, 1) \
    X(webrtc_signal_listen, 1) \
    X(webrtc_signal_listen_with_capabilities, 0) \
    X(webrtc_signal_listen_with_token_invalid_callback, 1) \
    X(webrtc_signal_listen_with_capabilities_and_token_invalid_callback, 0) \
    X(webrtc_signal_refresh_access_token, 1) \
    X(webrtc_signal_call, 1) \
    X(webrtc_signal_call_with_capabilities, 0) \
    X(webrtc_signal_call_with_device_type, 0) \
    X(webrtc_signal_send_answer, 1) \
    X(webrtc_signal_send_candidates, 1) \
    X(webrtc_session_send_ice_datagram, 0) \
    X(webrtc_signal_close, 1) \
    X(webrtc_signal_close_ex, 1) \
    X(webrtc_session_close, 1) \
    X(webrtc_session_set_timeout, 1) \
    X(webrtc_session_set_callback, 1) \
    X(webrtc_session_get_callid, 1) \
    X(webrtc_session_get_deviceid, 0) \
    X(webrtc_session_get_remote_deviceid, 0) \
    X(webrtc_session_report_p2p_link_success, 1) \
    X(webrtc_session_report_data_channel_created, 1) \
    X(webrtc_signal_set_device_type, 1) \
    X(webrtc_signal_set_votrp_transport_default, 0) \
    X(webrtc_create_rtc_thread, 1) \
    X(webrtc_destroy_rtc_thread, 1) \
    X(webrtc_get_internal_rtc_thread, 1) \
    X(webrtc_lurtc_add_app_event_stat, 1) \
    X(webrtc_lurtc_add_app_elaps_stat, 1) \
    X(webrtc_lurtc_add_device_event_stat, 1) \
    X(webrtc_lurtc_add_app_distribution_stat, 1) \
    X(webrtc_lurtc_reset_app_distribution_stat, 1) \
    X(webrtc_lurtc_create_conn_stat, 1) \
    X(webrtc_lurtc_destroy_conn_stat, 1) \
    X(webrtc_lurtc_conn_stat_report_and_reset, 1) \
    X(webrtc_lurtc_conn_stat_set_report_url, 1) \
    X(webrtc_add_turn_server_ip, 1) \
    X(webrtc_lurtc_signal_events_list, 1) \
    X(webrtc_set_log_callback, 1) \
    X(webrtc_remove_log_callback, 1) \
    X(webrtc_signal_set_callback_type, 1) \
    X(webrtc_generate_enhanced_appid, 1) \
    X(webrtc_get_pc_log_id, 1)

#define WEBRTC_ENGINE_ENTRY_COUNT 91

/* ---- Layout checks ----------------------------------------------------- */

#if defined(__cplusplus)
#define WEBRTC_STATIC_ASSERT static_assert
#else
#define WEBRTC_STATIC_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
WEBRTC_STATIC_ASSERT(sizeof(webrtc_server_ext_data) == 1008, "ext block is 1008 bytes");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_server_ext_data, random) == 6, "ext random");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_server_ext_data, force_dtls) == 24, "ext force dtls");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_server_ext_data, link_param) == 26, "ext link");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_server_ext_data, tunnel) == 1004, "ext tunnel");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_signal_payload, data) == 16, "payload data");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_signal_payload, ext) == 24, "payload ext");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_turn_entry) == 252, "TURN entry is 252 bytes");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_turn_entry, username) == 63, "TURN username");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_turn_entry, credential) == 125, "TURN credential");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_turn_entry, port) == 186, "TURN port");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_turn_entry, relay_ip) == 191, "TURN relay ip");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_turn_list, entries) == 8, "TURN list entries");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_turn_list, text) == 16, "TURN list text");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_datagram) == 16 && offsetof(webrtc_datagram, data) == 8,
                     "datagram record");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_recv_info, rtt) == 32, "recv info rtt");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_recv_info, retx) == 76, "recv info retx");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_recv_info, pend_wait) == 80, "recv info pend_wait");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_recv_info, nq_value1) == 88, "recv info quality");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_recv_info, nq_value3) == 96, "recv info quality 3");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_recv_info, nq_value6) == 112, "recv info quality 6");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_recv_info) == 120, "recv info is 120 bytes");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_video_send_event) == 68, "video send event is 68 bytes");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_video_send_event, stream_id) == 10, "event stream");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_video_send_event, expected_bitrate_bps) == 52, "bitrate");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_video_stream_pressure) == 64, "pressure is 64 bytes");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_video_stream_pressure, value_48) == 48, "pressure 48");
WEBRTC_STATIC_ASSERT(offsetof(webrtc_video_stream_pressure, value_60) == 60, "pressure 60");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_iovec) == 16, "iovec element is 16 bytes");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_pc_callbacks) == 88 &&
                         offsetof(webrtc_pc_callbacks, on_timer) == 72 &&
                         offsetof(webrtc_pc_callbacks, user) == 80,
                     "callbacks record");
WEBRTC_STATIC_ASSERT(sizeof(webrtc_signal_event_entry) == 16, "events list entry");
#endif

#ifdef __cplusplus
}
#endif
#endif /* WEBRTC_ENGINE_H */
