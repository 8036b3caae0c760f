/*
 * varIrUZU.h - public C interface of the varIrUZU SDK.
 *
 * Two independent families live in this one library:
 *   LuRtc*           real-time peer sessions (device listening, calling,
 *                    framed video/audio/message streams and commands, WHIP);
 *   LuCloudStorage*  cloud recording upload (frame queue, upload requests).
 *
 * Conventions shared by both families:
 *   - every function returns an int result: 0 for success, a negative code
 *     for failure, unless its comment says otherwise;
 *   - text arguments are NUL-terminated and copied before the call returns,
 *     unless a comment says the library keeps the pointer;
 *   - records and texts handed to a callback are valid only during that
 *     callback; copy what must outlive it.
 */
#ifndef VARIRUZU_H
#define VARIRUZU_H

#include <stddef.h>
#include <stdint.h>

/* Export macro. The library's own build defines LU_BUILDING_LIBRARY; users
 * of a static build may predefine LU_API as empty. */
#ifndef LU_API
#if defined(_WIN32) || defined(__CYGWIN__)
#ifdef LU_BUILDING_LIBRARY
#define LU_API __declspec(dllexport)
#else
#define LU_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define LU_API __attribute__((visibility("default")))
#else
#define LU_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================== */
/*  Real-time sessions: LuRtc*                                              */
/* ======================================================================== */

/* ---- Result codes ------------------------------------------------------ */

#define LURTC_OK                        0
#define LURTC_E_NOT_INITIALIZED         (-40001) /* LuRtcInit never ran */
#define LURTC_E_INVALID_HANDLE          (-40002) /* NULL or closing connection */
#define LURTC_E_INVALID_PARAMETER       (-40003)
#define LURTC_E_TIMEOUTED               (-40005)
#define LURTC_E_BUSY                    (-40006) /* video frame refused by flow control, or
                                                    the incoming-connection limit reached */
#define LURTC_E_CONN_TIMEOUTCLOSE       (-40007) /* heartbeat time-out */
#define LURTC_E_CONN_REMOTECLOSE        (-40008)
#define LURTC_E_CONN_OTHER_ERROR        (-40009)
#define LURTC_E_LACK_OF_RESOURCE        (-40010)
#define LURTC_E_CACHE_EXPIRED           (-40011) /* no cached connection parameters */
#define LURTC_E_SERVER_ERROR            (-40012)
#define LURTC_E_INTERNAL_ERROR          (-40013)
#define LURTC_E_NO_SECRET_KEY           (-40014)
#define LURTC_E_UNEXPECTED_RESPONSE     (-40015)

/* HTTP client failures, passed through unchanged by calls that talk to the
 * RTC service. Every code here has its own text (LuRtcGetErrorStr). */
#define LURTC_E_HTTP_TIMEOUT            (-2)
#define LURTC_E_HTTP_RESET              (-3)
#define LURTC_E_HTTP_PEER_CLOSED        (-4)
#define LURTC_E_HTTP_RESOLVE            (-5)
#define LURTC_E_HTTP_CONNECT            (-6)
#define LURTC_E_HTTP_SSL                (-7)
#define LURTC_E_HTTP_GENERIC            (-8)
#define LURTC_E_HTTP_WS_HANDSHAKE       (-9)
#define LURTC_E_HTTP_INVALID_HANDLE     (-10)
#define LURTC_E_HTTP_SERVER_DOWN        (-11)
#define LURTC_E_HTTP_INVALID_PROTO      (-12)
#define LURTC_E_HTTP_SOCKET             (-13)
#define LURTC_E_HTTP_NOMEM              (-14)
#define LURTC_E_HTTP_HEADER             (-101)
#define LURTC_E_HTTP_URL                (-102)
#define LURTC_E_HTTP_CREATE_FILE        (-103)
#define LURTC_E_HTTP_OPEN_FILE          (-104)

/* ---- Options of LuRtcSetOption ----------------------------------------- */

#define LURTC_OPT_SERVICE_URL           1  /* text: "http://" or "https://" origin, max 127 chars */
#define LURTC_OPT_SECRET_KEY            2  /* text: 1..63 chars */
#define LURTC_OPT_MAX_CONNECTIONS       3  /* int >= 1: simultaneous incoming connections (default 5):
                                              calls not yet answered and WHIP accepts count; a call
                                              beyond it is hung up as "busy", read by LuRtcStart */
#define LURTC_OPT_NETWORK_TYPE          4  /* int: LURTC_NETWORK_WIFI or LURTC_NETWORK_4G */
#define LURTC_OPT_ICCID                 5  /* text: max 23 chars; required with 4G */
#define LURTC_OPT_WAKEUP                6  /* int 0/1: device supports wake-up */
#define LURTC_OPT_RESTRICTED_NETWORK    7  /* int 0/1 */
#define LURTC_OPT_MAX_SEND_BUFFER       8  /* int bytes: 0 = 524288, 1..16383 refused; read by LuRtcInit */
#define LURTC_OPT_CONN_CACHE            9  /* int 0/1: connection-parameter cache (default 1) */
#define LURTC_OPT_APP_ID                10 /* text */
#define LURTC_OPT_CLIENT_ID             11 /* text */
#define LURTC_OPT_SOCK_POLL_TIMEOUT     12 /* unsigned int: accepted and ignored */

#define LURTC_NETWORK_WIFI              0
#define LURTC_NETWORK_4G                1

/* ---- Events of LuRtcCallbacks.on_event --------------------------------- */

#define LURTC_EVENT_STARTED             0 /* text NULL, length 0 */
#define LURTC_EVENT_STOPPED             1 /* text NULL, length 0 */
#define LURTC_EVENT_REDIRECT            2 /* text = Location URL, length = its length */

/* ---- Streams and frames ------------------------------------------------ */

/* Stream ids of every frame and command are 0..LURTC_MAX_STREAM_ID. */
#define LURTC_MAX_STREAM_ID             15

/* Media type (second header byte). Codec numbers inside the audio and video
 * ranges are chosen by the application; 128..255 is invalid. */
#define LURTC_MEDIA_MESSAGE             0
#define LURTC_MEDIA_AUDIO_MIN           1
#define LURTC_MEDIA_AUDIO_MAX           64
#define LURTC_MEDIA_VIDEO_MIN           65
#define LURTC_MEDIA_VIDEO_MAX           127

/* LuRtcFrameHeader.flags: key frame (video). Other bits travel unchanged. */
#define LURTC_FRAME_FLAG_KEY            0x01u

/* Application command codes must be at least this; lower codes are the
 * library's own control commands. */
#define LURTC_CMD_APP_MIN               0x2000u

/* LuRtcVideoSendEvent.kind values the library interprets. */
#define LURTC_VIDEO_SEND_EVENT_BITRATE          1 /* expected bitrate changed */
#define LURTC_VIDEO_SEND_EVENT_KEY_FRAME        2 /* key frame requested */
#define LURTC_VIDEO_SEND_EVENT_BITRATE_UPDATE   3 /* expected bitrate changed (second form) */

/* ---- Records ----------------------------------------------------------- */

/* A connection. Opaque; valid from its connect report (or on_connected)
 * until on_disconnected returns after LuRtcDisconnect, or until LuRtcUninit. */
typedef struct LuRtcConn LuRtcConn;

/* Description of one video, audio or message frame, in host byte order
 * (12 bytes; the wire carries app_value and length big-endian). */
typedef struct LuRtcFrameHeader {
    uint8_t  stream_id;   /* 0..LURTC_MAX_STREAM_ID */
    uint8_t  media_type;  /* LURTC_MEDIA_* ranges */
    uint8_t  flags;       /* LURTC_FRAME_FLAG_KEY; other bits carried */
    uint8_t  reserved;    /* carried unchanged */
    uint32_t app_value;   /* application-defined, carried unchanged */
    uint32_t length;      /* payload length in bytes */
} LuRtcFrameHeader;

#define LURTC_WAKEUP_LOGIN_DATA_MAX     64
#define LURTC_WAKEUP_MAX_SERVERS        3
#define LURTC_WAKEUP_HOST_MAX           128 /* including the terminator */

/* One wake-up server: IPv6 hosts are given without their brackets. */
typedef struct LuRtcWakeupServer {
    char     host[LURTC_WAKEUP_HOST_MAX];
    uint16_t port;
} LuRtcWakeupServer;

/* Wake-up data returned by device registration (on_wakeup_info). */
typedef struct LuRtcWakeupInfo {
    int32_t           login_data_length; /* valid bytes of login_data */
    uint8_t           login_data[LURTC_WAKEUP_LOGIN_DATA_MAX];
    int32_t           server_count;      /* 1..LURTC_WAKEUP_MAX_SERVERS */
    LuRtcWakeupServer servers[LURTC_WAKEUP_MAX_SERVERS];
} LuRtcWakeupInfo;

/* One time metric over the last ten samples, in milliseconds (20 bytes).
 * All zero when no sample arrived yet. */
typedef struct votrp_time_metric_stats {
    uint32_t count;
    uint32_t last;
    uint32_t min;
    uint32_t max;
    uint32_t avg;   /* integer mean */
} votrp_time_metric_stats;

/* One-way and round-trip metrics of one group of samples (40 bytes). */
typedef struct votrp_time_group_stats {
    votrp_time_metric_stats one_way;
    votrp_time_metric_stats round_trip;
} votrp_time_group_stats;

#define LURTC_TIME_GROUP_ALL            0 /* groups 1..3: samples of media kind 1..3 */
#define LURTC_TIME_GROUP_COUNT          4

/* Time statistics of a connection (160 bytes), filled by
 * LuRtcConnGetTimeStats. */
typedef struct votrp_time_stats {
    votrp_time_group_stats groups[LURTC_TIME_GROUP_COUNT];
} votrp_time_stats;

/* Raw video send event of the transport (68 bytes), handed to a monitor
 * installed with LuRtcSetVideoSendMonitor. Bytes the library does not read
 * are carried from the engine unchanged.
 * The library raises one event itself, on the thread sending the stream's
 * video, when it starts dropping the stream's frames because they would wait
 * too long (see LuRtcSendVideoStream): kind LURTC_VIDEO_SEND_EVENT_BITRATE,
 * expected_bitrate_bps the rate the path delivered lately (0 while not yet
 * measured), value the number of the stream's frames the library has dropped
 * so far, every other carried byte zero. */
typedef struct LuRtcVideoSendEvent {
    uint32_t size;                  /* 68 */
    uint32_t value;                 /* engine events: the engine's; see above */
    uint16_t kind;                  /* LURTC_VIDEO_SEND_EVENT_* or engine-defined */
    uint8_t  stream_id;
    uint8_t  carried_11;
    uint8_t  carried_12[40];
    uint32_t expected_bitrate_bps;  /* kinds 1 and 3 */
    uint8_t  carried_56[11];
    uint8_t  carried_67;
} LuRtcVideoSendEvent;

/* ---- Callbacks --------------------------------------------------------- */

/* Application callbacks, installed by LuRtcStart. Any entry may be NULL.
 * Entries run on transport threads (on_event and on_wakeup_info also on the
 * thread calling LuRtcStart/LuRtcStop; on_key_frame_request and
 * on_expected_bitrate also on a thread sending video, see
 * LuRtcSendVideoStream) and must not block for long. Frame
 * headers, payloads and command data are valid only during the call. The
 * order of the entries is part of the interface.
 * What a peer sends is checked before it is delivered: a frame's header
 * length never exceeds the payload bytes that arrived (a frame declaring more
 * is dropped and logged at level 2; one declaring less delivers the declared
 * bytes), stream ids are 0..LURTC_MAX_STREAM_ID, media types are 0..127, and
 * control commands without a valid stream id are dropped. No connection
 * callback runs once LuRtcUninit has returned. */
typedef struct LuRtcCallbacks {
    void (*on_event)(int event, const char *text, int length);
    void (*on_connected)(LuRtcConn *conn);
    void (*on_conn_error)(LuRtcConn *conn, int result_code);
    void (*on_disconnected)(LuRtcConn *conn);
    void (*on_audio)(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload);
    void (*on_video)(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload);
    void (*on_message)(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload);
    void (*on_command)(LuRtcConn *conn, uint32_t command, const uint8_t *data, int length);
    void (*on_key_frame_request)(LuRtcConn *conn, uint8_t stream_id);
    void (*on_subscribe_video)(LuRtcConn *conn, uint8_t stream_id);
    void (*on_unsubscribe_video)(LuRtcConn *conn, uint8_t stream_id);
    void (*on_subscribe_audio)(LuRtcConn *conn, uint8_t stream_id);
    void (*on_unsubscribe_audio)(LuRtcConn *conn, uint8_t stream_id);
    void (*on_expected_bitrate)(LuRtcConn *conn, uint8_t stream_id, uint32_t bits_per_second);
    void (*on_wakeup_info)(const LuRtcWakeupInfo *info);
} LuRtcCallbacks;

/* Outcome of LuRtcConnect / LuRtcWhipConnect / LuRtcWhipAccept: result 0
 * with the ready connection, or a negative code with conn NULL (the handle
 * is then already gone). Called once on a transport thread, or never when
 * LuRtcUninit runs first. */
typedef void (*LuRtcConnectCb)(int result, LuRtcConn *conn, void *user);

/* Answer SDP produced by LuRtcWhipAccept, to be returned to the WHIP client.
 * The text is valid only during the call. */
typedef void (*LuRtcWhipAnswerCb)(const char *sdp, int length, void *user);

/* Raw video send events of one stream (LuRtcSetVideoSendMonitor). */
typedef void (*LuRtcVideoSendMonitorCb)(const LuRtcVideoSendEvent *event, void *user);

/* Result data of LuRtcServiceRequest as unformatted JSON text, valid only
 * during the call. */
typedef void (*LuRtcServiceResultCb)(const char *json_text, void *user);

/* One formatted log record of the library (and, with a transport level set,
 * of the peer transport). Use length: the text need not end there. No
 * library lock is held while it runs: it may call back into the library. */
typedef void (*LuRtcLogCb)(const char *text, int length);

/* ---- Library frame and diagnostics ------------------------------------- */

/*
 * Bring up the real-time side: locks, the peer transport (which loads the
 * WebRTC engine once per process) and the send-buffer ceiling from
 * LURTC_OPT_MAX_SEND_BUFFER. Call from one thread before the other LuRtc*
 * calls; a second call before LuRtcUninit changes nothing. Returns 0
 * (transport failures surface later), or LURTC_E_LACK_OF_RESOURCE when the
 * library's locks cannot be created. Between LuRtcUninit and the next
 * LuRtcInit, LuRtcStart, LuRtcConnect and the WHIP calls return
 * LURTC_E_NOT_INITIALIZED.
 */
LU_API int LuRtcInit(void);

/*
 * Tear down everything LuRtcInit and later calls created: the parameter
 * cache, token refresh, listener and every connection (no application
 * callback fires for them), then the transport. Returns 0. Handles become
 * invalid.
 */
LU_API int LuRtcUninit(void);

/* Library version text ("v2.6.3"); static storage. */
LU_API const char *LuRtcGetVersion(void);

/* Build information as one JSON object text; static storage. */
LU_API const char *LuRtcGetBuildInfo(void);

/* Fixed text for any result code ("未知错误码" for codes without one); never
 * NULL; static storage. */
LU_API const char *LuRtcGetErrorStr(int code);

/* Route log records of the library and the peer transport to cb (NULL
 * removes it). cb may be called from any thread. Returns 0. */
LU_API int LuRtcLogSetCallback(LuRtcLogCb cb);

/*
 * Set the log level (default 4). Values of 10 and above also enable
 * transport lines at level - 10; add 256 for the transport's stat lines.
 * Returns 0.
 */
LU_API int LuRtcLogSetLevel(int level);

/*
 * Set one LURTC_OPT_* option. value points to an int for integer options
 * and is a NUL-terminated text for text options; texts are copied.
 * Returns 0, or LURTC_E_INVALID_PARAMETER for NULL value, an unknown id or
 * a value the option refuses (the previous value is kept).
 */
LU_API int LuRtcSetOption(int option, const void *value);

/* Link parameter passed unchanged to the signalling engine by every later
 * LuRtcConnect; its bits are the engine's. Returns 0. */
LU_API int LuRtcSetConnFlag(uint32_t flag);

/* Audio redundancy loss threshold in percent, clamped to 0..100 by the
 * transport. Returns the applied value or a negative failure. */
LU_API int LuRtcSetAudioRedundancyLossThreshold(int percent);

/* ---- Device registration and listening --------------------------------- */

/*
 * Install callbacks and, with local_id, register the device with the RTC
 * service and listen for incoming connections (the signalling token is then
 * refreshed automatically). With local_id NULL only the callbacks are
 * installed. The library keeps the callbacks pointer: the table must stay
 * valid and unchanged while sessions run. Fires on_event(STARTED).
 * Returns 0, LURTC_E_INVALID_PARAMETER (callbacks NULL, or 4G without
 * ICCID), LURTC_E_NOT_INITIALIZED, LURTC_E_NO_SECRET_KEY,
 * LURTC_E_SERVER_ERROR, or an HTTP/transport failure code.
 */
LU_API int LuRtcStart(const char *local_id, const LuRtcCallbacks *callbacks);

/* Stop listening and token refresh; existing connections stay. Fires
 * on_event(STOPPED). Returns 0. */
LU_API int LuRtcStop(void);

/* ---- Connections ------------------------------------------------------- */

/*
 * Call the device peer_id. With access_token the connection parameters are
 * requested from the RTC service (and cached when enabled); without it the
 * cached parameters are used. Returns 0 once the call is placed; the outcome
 * arrives through connect_cb. Failures: LURTC_E_INVALID_PARAMETER (peer_id
 * or connect_cb NULL), LURTC_E_SERVER_ERROR, LURTC_E_CACHE_EXPIRED,
 * LURTC_E_LACK_OF_RESOURCE; connect_cb is then not called.
 */
LU_API int LuRtcConnect(const char *peer_id, const char *access_token,
                        LuRtcConnectCb connect_cb, void *user);

/*
 * Close conn. on_disconnected(conn) fires once the transport has finished;
 * the handle is invalid after it returns. Returns 0, or
 * LURTC_E_INVALID_HANDLE for NULL or an already closing connection (also
 * from inside on_disconnected). Sends racing it return
 * LURTC_E_INVALID_HANDLE once it has begun.
 */
LU_API int LuRtcDisconnect(LuRtcConn *conn);

/* The application's value stored with conn (NULL for a NULL handle). */
LU_API void *LuRtcConnGetUserData(LuRtcConn *conn);

/* Store an application value with conn. Returns 0 or LURTC_E_INVALID_HANDLE. */
LU_API int LuRtcConnSetUserData(LuRtcConn *conn, void *data);

/* ---- Stream framing, sending and commands ------------------------------ */

/*
 * Send one video frame (media type 65..127) of hdr->length payload bytes on
 * its stream. Non-key frames are refused with LURTC_E_BUSY while the stream
 * waits for a key frame (at start, or after the send buffer filled up).
 * Video is kept live: when queued video has waited longer than a bound tied
 * to the path's round trip (2 x round trip + 200 ms, at least 250 ms), or
 * the frame would, the frame and every frame up to the next key frame are
 * refused with LURTC_E_BUSY, and a key frame is refused too until the queue
 * can take it. When such a pause begins the library, on this thread before
 * returning, asks for a key frame (on_key_frame_request) and reports the
 * path's rate: a bitrate event to the stream's monitor
 * (LuRtcSetVideoSendMonitor), or on_expected_bitrate within the stream's
 * limits (LuRtcConnSetVideoBitrateParams). A key frame is asked for once
 * more if the first came before the queue could take it.
 * Returns the transport's send result, or LURTC_E_INVALID_PARAMETER,
 * LURTC_E_INVALID_HANDLE, LURTC_E_BUSY, or the connection's failure code.
 */
LU_API int LuRtcSendVideoStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr,
                                const void *payload);

/* Send one audio frame (media type 1..64); never throttled. Results as for
 * LuRtcSendVideoStream without LURTC_E_BUSY. */
LU_API int LuRtcSendAudioStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr,
                                const void *payload);

/* Send a frame of any valid media type: messages (0) and audio on the audio
 * channel, video through the same gate as LuRtcSendVideoStream. */
LU_API int LuRtcSendMessageStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr,
                                  const void *payload);

/*
 * Send an application command: code (>= LURTC_CMD_APP_MIN) followed by
 * length bytes of data (data may be NULL with length 0). Returns the
 * transport's send result, LURTC_E_INVALID_PARAMETER, LURTC_E_INVALID_HANDLE
 * or the connection's failure code.
 */
LU_API int LuRtcSendCommand(LuRtcConn *conn, uint32_t code, const void *data,
                            int length);

/* Control commands to the peer for one stream (0..LURTC_MAX_STREAM_ID); the
 * peer receives the matching LuRtcCallbacks entry. Results as for
 * LuRtcSendCommand. */
LU_API int LuRtcRequestKeyFrame(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcSubscribeVideo(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcUnsubscribeVideo(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcSubscribeAudio(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcUnsubscribeAudio(LuRtcConn *conn, uint8_t stream_id);

/* Process-wide command sequence number for the application's own use:
 * 1, 2, ... wrapping after 65535 to 0. Thread-safe. */
LU_API uint16_t atomic_get_cmd_sn(void);

/* ---- Flow control and video send events -------------------------------- */

/* Bytes of video the connection's engine holds accepted and not yet
 * acknowledged by the peer (0 for a NULL handle, or when the engine cannot
 * tell). */
LU_API int64_t LuRtcGetSendBufferUsed(LuRtcConn *conn);

/*
 * Set bitrate limits of a video stream (min_bps <= start_bps <= max_bps,
 * min_bps non-zero) and deliver the stream's bitrate suggestions and
 * key-frame requests to on_expected_bitrate / on_key_frame_request.
 * Returns 0, LURTC_E_INVALID_HANDLE or LURTC_E_INVALID_PARAMETER (also when
 * the stream already has an event handler or a monitor).
 */
LU_API int LuRtcConnSetVideoBitrateParams(LuRtcConn *conn, uint8_t stream_id,
                                          uint32_t min_bps, uint32_t max_bps,
                                          uint32_t start_bps);

/*
 * Pass the stream's raw video send events to monitor on transport threads,
 * without interpretation. Returns 0, LURTC_E_INVALID_HANDLE,
 * LURTC_E_INVALID_PARAMETER, or -1 when the transport refuses (for example
 * the stream already has a handler).
 */
LU_API int LuRtcSetVideoSendMonitor(LuRtcConn *conn, uint8_t stream_id,
                                    LuRtcVideoSendMonitorCb monitor, void *user);

/* ---- Service pass-through and statistics ------------------------------- */

/* Copy the connection's time statistics into *out. Returns 0,
 * LURTC_E_INVALID_HANDLE, or LURTC_E_INVALID_PARAMETER (out NULL, or no
 * engine connection yet). */
LU_API int LuRtcConnGetTimeStats(LuRtcConn *conn, votrp_time_stats *out);

/*
 * Signed request to path (starting with "/") of the configured RTC service:
 * POST with the JSON body when body is given, else GET; with access_token a
 * Bearer authorisation. On success result_cb (may be NULL) receives the
 * result data on the calling thread before the call returns. Returns 0, a
 * negative code, or a positive HTTP status or service code.
 */
LU_API int LuRtcServiceRequest(const char *path, const char *body,
                               const char *access_token,
                               LuRtcServiceResultCb result_cb, void *user);

/* ---- WHIP -------------------------------------------------------------- */

/*
 * Connect to peer_id with an SDP offer exchanged over WHIP (through the RTC
 * service or a WHIP endpoint it names). Blocks for offer gathering (up to
 * about 10 s) and the HTTP exchanges. Returns 0 with the outcome to follow
 * through connect_cb, or LURTC_E_INVALID_PARAMETER,
 * LURTC_E_LACK_OF_RESOURCE, LURTC_E_INTERNAL_ERROR, LURTC_E_SERVER_ERROR
 * (connect_cb is then not called).
 */
LU_API int LuRtcWhipConnect(const char *peer_id, const char *access_token,
                            LuRtcConnectCb connect_cb, void *user);

/*
 * Answer an SDP offer the application received from a WHIP client.
 * candidate_ip (may be NULL) restricts the local candidate address.
 * answer_cb receives the answer, then readiness or failure arrives through
 * connect_cb; both get user. Returns 0, LURTC_E_INVALID_PARAMETER,
 * LURTC_E_LACK_OF_RESOURCE, LURTC_E_BUSY when LURTC_OPT_MAX_CONNECTIONS
 * incoming connections (calls and WHIP accepts) exist already, or -1 when
 * the offer is refused.
 */
LU_API int LuRtcWhipAccept(const char *offer_sdp, int offer_length,
                           const char *candidate_ip,
                           LuRtcWhipAnswerCb answer_cb,
                           LuRtcConnectCb connect_cb, void *user);

/* ======================================================================== */
/*  Cloud recording upload: LuCloudStorage*                                 */
/* ======================================================================== */

/* ---- Result codes ------------------------------------------------------ */

#define LUCS_OK                         0
#define LUCS_E_INVALID_ARGUMENT         (-50001)
#define LUCS_E_NOT_INITIALIZED          (-50002)
#define LUCS_E_ALREADY_INITIALIZED      (-50003)
#define LUCS_E_NO_MEMORY                (-50004)
#define LUCS_E_INTERNAL                 (-50005)
#define LUCS_E_NOT_IMPLEMENTED          (-50099)
#define LUCS_E_SERVICE_NOT_FOUND        (-50100)
#define LUCS_E_SERVICE_STATE            (-50101)
#define LUCS_E_SERVICE_ID_EXHAUSTED     (-50102)
#define LUCS_E_SERVICES_ACTIVE          (-50103)
#define LUCS_E_UNSUPPORTED_MEDIA        (-50200)
#define LUCS_E_TIMESTAMP_ORDER          (-50201)
#define LUCS_E_QUEUE_FULL               (-50202)
#define LUCS_E_FRAMES_LOST              (-50203) /* progress: frames of the piece were not stored */
#define LUCS_E_UPLOAD_NOT_FOUND         (-50300)
#define LUCS_E_UPLOAD_FINISHED          (-50301)
#define LUCS_E_UPLOAD_RANGE             (-50302)
#define LUCS_E_TOO_MANY_UPLOADS         (-50303)
#define LUCS_E_UPLOAD_START_TIMEOUT     (-50304)
#define LUCS_E_AUTH                     (-50400)
#define LUCS_E_NETWORK                  (-50401)
#define LUCS_E_NETWORK_TIMEOUT          (-50402)
#define LUCS_E_RATE_LIMITED             (-50403)
#define LUCS_E_SERVER_UNAVAILABLE       (-50404)
#define LUCS_E_PROTOCOL                 (-50405)
#define LUCS_E_CACHE_FULL               (-50500)
#define LUCS_E_CACHE_CORRUPTED          (-50501)
#define LUCS_E_CACHE_IN_USE             (-50502)
#define LUCS_E_SPOOLED                  (-50503) /* progress: piece kept in the offline spool, uploaded later */

/* ---- Constants --------------------------------------------------------- */

/* Log levels of the module, most verbose first. */
#define LUCS_LOG_TRACE                  1
#define LUCS_LOG_DEBUG                  2
#define LUCS_LOG_INFO                   3
#define LUCS_LOG_WARN                   4
#define LUCS_LOG_ERROR                  5

/* Media codes of LuCloudStorageFrame.media_type. Code 65 marks every frame
 * as a key frame; other video codes use LUCS_FRAME_FLAG_KEY. */
#define LUCS_MEDIA_AUDIO_MIN            1
#define LUCS_MEDIA_AUDIO_MAX            64
#define LUCS_MEDIA_VIDEO_MIN            65
#define LUCS_MEDIA_VIDEO_ALL_KEY        65
#define LUCS_MEDIA_VIDEO_MAX            127

#define LUCS_FRAME_FLAG_KEY             0x01u

/* LuCloudStorageServiceConfig.upload_mode */
#define LUCS_UPLOAD_MODE_BUFFERED       0 /* build each segment in memory, then upload */
#define LUCS_UPLOAD_MODE_STREAMING      1 /* upload each segment while it is built */

/* LuCloudStorageUploadResult.result */
#define LUCS_UPLOAD_COMPLETE            0
#define LUCS_UPLOAD_PARTIAL             1
#define LUCS_UPLOAD_FAILED              2

/* ---- Callbacks --------------------------------------------------------- */

/* One formatted log line (no trailing newline unless the message had one).
 * Called from any thread, possibly concurrently, with no library lock held:
 * it may call back into the library. */
typedef void (*LuCloudStorageLogCb)(int level, const char *line);

/* Bearer token about to expire / expired or rejected. expires_at_ms is the
 * known expiry in Unix epoch ms, 0 when unknown. */
typedef void (*LuCloudStorageTokenCb)(int service_id, uint64_t expires_at_ms,
                                      void *user_data);

typedef struct LuCloudStorageUploadProgress LuCloudStorageUploadProgress;
typedef struct LuCloudStorageUploadResult LuCloudStorageUploadResult;

/* One piece of a request's timeline uploaded (error 0) or lost (negative
 * code, size_bytes 0). LUCS_E_FRAMES_LOST names a piece some of whose frames
 * were not stored; the piece itself may still be uploaded with the rest
 * (a later event with error 0). */
typedef void (*LuCloudStorageProgressCb)(int service_id,
                                         const LuCloudStorageUploadProgress *piece,
                                         int error, void *user_data);

/* The request finished; called once per request. */
typedef void (*LuCloudStorageResultCb)(int service_id,
                                       const LuCloudStorageUploadResult *result,
                                       void *user_data);

/* All service callbacks run one at a time on the service's own callback
 * thread, never under a library lock; they may call the upload functions. */

/* ---- Records ----------------------------------------------------------- */

/*
 * Module options (32 bytes on a 64-bit target). size = bytes the caller
 * filled, at least 4; fields beyond it read as zero.
 */
typedef struct LuCloudStorageOptions {
    uint32_t            size;
    const char         *endpoint;  /* platform origin; NULL/empty = built-in default; max 255 chars kept */
    int32_t             log_level; /* LUCS_LOG_*; 0 = LUCS_LOG_INFO */
    LuCloudStorageLogCb on_log;    /* NULL = library log */
} LuCloudStorageOptions;

/*
 * Upload service configuration. size = bytes the caller filled, at least 4;
 * a field not entirely covered by size takes its default.
 * The offline spool keeps segments the object store could not take, already
 * encrypted and with their encryption key, in spool_dir (created owner-only;
 * give the application's own directory) until they can be uploaded, also by
 * a later service of the same device. At the cap the oldest is dropped.
 */
typedef struct LuCloudStorageServiceConfig {
    uint32_t              size;
    LuCloudStorageTokenCb on_token_expiring;     /* once, token_refresh_lead_s before expiry */
    LuCloudStorageTokenCb on_token_invalid;      /* token expired or rejected */
    void                 *token_user_data;
    const char           *device_secret;         /* required when covered; max 127 chars kept */
    uint32_t              queue_capacity_bytes;  /* 0 = 2 MiB; at least 64 KiB */
    const char           *cache_dir;             /* not supported; logged when non-empty */
    uint8_t               reserved[8];
    uint32_t              token_refresh_lead_s;  /* 0 = no expiring callback */
    uint32_t              start_timeout_base_ms; /* 0 = 5000; max 20000 */
    uint32_t              upload_queue_depth;    /* 0 = 2; max 6 */
    uint32_t              oss_use_http;          /* non-zero: plain HTTP to the object store */
    uint32_t              upload_mode;           /* LUCS_UPLOAD_MODE_* */
    uint32_t              stream_buffer_bytes;   /* streaming only; 0 = 131072; 65536..1048576 */
    const char           *spool_dir;             /* offline spool directory; NULL/empty = none */
    uint64_t              spool_max_bytes;       /* spool cap; required with spool_dir */
} LuCloudStorageServiceConfig;

/* Descriptor of one encoded frame; the bytes are passed separately. */
typedef struct LuCloudStorageFrame {
    uint8_t  stream_index; /* 0..255 within its media class */
    int8_t   media_type;   /* LUCS_MEDIA_* : 1..127 */
    uint8_t  flags;        /* LUCS_FRAME_FLAG_KEY */
    uint8_t  reserved;     /* must be 0 */
    uint64_t timestamp_ms; /* capture time, Unix epoch ms, non-zero, non-decreasing per stream */
    uint32_t size;         /* frame bytes, non-zero */
} LuCloudStorageFrame;

/* Occupancy of a service's frame queue; timestamps are 0 when unknown. */
typedef struct LuCloudStorageQueueInfo {
    uint64_t capacity_bytes;
    uint64_t used_bytes;
    uint64_t pending_bytes;      /* same as used_bytes */
    uint64_t frame_count;
    uint64_t oldest_timestamp_ms;
    uint64_t newest_timestamp_ms;
    uint64_t oldest_keyframe_ms;
    uint64_t newest_keyframe_ms;
} LuCloudStorageQueueInfo;

/* Upload request parameters. size = bytes the caller filled, at least 4. */
typedef struct LuCloudStorageUploadParams {
    uint32_t                 size;
    uint64_t                 start_ms;    /* Unix epoch ms; 0 = oldest queued key frame; at most now + 10 s */
    uint64_t                 duration_ms; /* 0 = open until LuCloudStorageUploadSetEnd */
    LuCloudStorageProgressCb on_progress;
    LuCloudStorageResultCb   on_result;
    void                    *user_data;
} LuCloudStorageUploadParams;

/* A piece of the timeline, [start_ms, end_ms). */
struct LuCloudStorageUploadProgress {
    uint64_t start_ms;
    uint64_t end_ms;
    uint64_t size_bytes;
};

#define LUCS_MESSAGE_MAX                256 /* including the terminator */

/* Final report of an upload request. */
struct LuCloudStorageUploadResult {
    int32_t     request_id;
    uint64_t    start_ms;         /* requested start */
    uint64_t    end_ms;           /* end of the wanted range */
    uint64_t    first_covered_ms;
    uint64_t    last_covered_ms;
    uint64_t    uploaded_ms;      /* timeline covered by uploaded objects */
    int32_t     result;           /* LUCS_UPLOAD_*: COMPLETE only when gaps and lost_frames are 0 */
    int32_t     error;            /* 0, LUCS_E_UPLOAD_START_TIMEOUT or LUCS_E_INTERNAL */
    const char *message;          /* NULL, or points at message_text */
    uint64_t    uploaded_bytes;
    char        message_text[LUCS_MESSAGE_MAX];
    int32_t     gaps;             /* pieces of the range lost whole (an object not stored, media missing at the end) */
    uint64_t    lost_frames;      /* frames inside the range read from the queue but not stored */
};

/* ---- Module lifecycle and diagnostics ---------------------------------- */

/*
 * Initialise the module; opts may be NULL for defaults. The record is
 * copied (the endpoint text too); the log callback is kept. Also sets the
 * level of the library-wide log shared with LuRtc*. Returns 0,
 * LUCS_E_ALREADY_INITIALIZED or LUCS_E_INVALID_ARGUMENT (size below 4).
 */
LU_API int LuCloudStorageInit(const LuCloudStorageOptions *opts);

/* Returns 0, LUCS_E_NOT_INITIALIZED, or LUCS_E_SERVICES_ACTIVE while any
 * service exists. */
LU_API int LuCloudStorageUninit(void);

/* Version text ("0.3.0") and build text; static storage. */
LU_API const char *LuCloudStorageGetVersion(void);
LU_API const char *LuCloudStorageGetBuildInfo(void);

/* Fixed text of a LUCS_* code ("Unknown error" otherwise); never NULL. */
LU_API const char *LuCloudStorageGetErrorString(int code);

/* ---- Services ---------------------------------------------------------- */

/*
 * Create an upload service for device_id (copied, max 127 chars) with cfg
 * (copied). Returns the service id (>= 1) or LUCS_E_NOT_INITIALIZED,
 * LUCS_E_INVALID_ARGUMENT, LUCS_E_NO_MEMORY, LUCS_E_SERVICE_ID_EXHAUSTED,
 * LUCS_E_CACHE_IN_USE.
 */
LU_API int LuCloudStorageServiceCreate(const char *device_id,
                                       const LuCloudStorageServiceConfig *cfg);

/* Start the service's threads; a service starts once. Returns 0 or
 * LUCS_E_NOT_INITIALIZED, LUCS_E_SERVICE_NOT_FOUND, LUCS_E_SERVICE_STATE,
 * LUCS_E_INTERNAL. */
LU_API int LuCloudStorageServiceStart(int id);

/* Stop the threads, flush pending index reports and drop undelivered
 * callbacks; no callback runs after it returns. Returns 0 or
 * LUCS_E_SERVICE_NOT_FOUND, LUCS_E_SERVICE_STATE. */
LU_API int LuCloudStorageServiceStop(int id);

/* Free a created or stopped service. Returns 0 or LUCS_E_SERVICE_NOT_FOUND,
 * LUCS_E_SERVICE_STATE (still running). */
LU_API int LuCloudStorageServiceDestroy(int id);

/* Give the service a (new) bearer token for the platform (copied). Returns
 * 0 or LUCS_E_SERVICE_NOT_FOUND, LUCS_E_INVALID_ARGUMENT,
 * LUCS_E_SERVICE_STATE (stopped). */
LU_API int LuCloudStorageServiceUpdateToken(int id, const char *token);

/* Fill *out with the frame queue's occupancy, in any service state.
 * Returns 0 or LUCS_E_SERVICE_NOT_FOUND, LUCS_E_INVALID_ARGUMENT. */
LU_API int LuCloudStorageQueueGetInfo(int id, LuCloudStorageQueueInfo *out);

/*
 * Copy one frame (frame->size bytes at data) into a running service's queue;
 * the oldest frames are evicted unless an upload still needs them. Returns 0
 * or LUCS_E_SERVICE_NOT_FOUND, LUCS_E_SERVICE_STATE, LUCS_E_INVALID_ARGUMENT,
 * LUCS_E_UNSUPPORTED_MEDIA, LUCS_E_TIMESTAMP_ORDER, LUCS_E_QUEUE_FULL.
 */
LU_API int LuCloudStorageQueueWriteFrame(int id, const LuCloudStorageFrame *frame,
                                         const void *data);

/* ---- Upload requests --------------------------------------------------- */

/*
 * Ask a running service to upload a time range starting at the first key
 * frame at or after params->start_ms (params may be NULL: from the oldest
 * queued key frame, open-ended). The record is copied. Returns the request
 * id (>= 1) or LUCS_E_SERVICE_NOT_FOUND, LUCS_E_SERVICE_STATE,
 * LUCS_E_INVALID_ARGUMENT, LUCS_E_UPLOAD_RANGE, LUCS_E_TOO_MANY_UPLOADS.
 */
LU_API int LuCloudStorageUploadRequest(int service_id,
                                       const LuCloudStorageUploadParams *params);

/*
 * Set or move earlier the end of a request (Unix epoch ms, non-zero); a
 * later end than the current one changes nothing. Returns 0 or
 * LUCS_E_SERVICE_NOT_FOUND, LUCS_E_SERVICE_STATE, LUCS_E_INVALID_ARGUMENT,
 * LUCS_E_UPLOAD_NOT_FOUND, LUCS_E_UPLOAD_FINISHED.
 */
LU_API int LuCloudStorageUploadSetEnd(int service_id, int request_id,
                                      uint64_t end_ms);

#ifdef __cplusplus
}
#endif

#endif /* VARIRUZU_H */
