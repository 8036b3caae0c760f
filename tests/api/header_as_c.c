/*
 * The public header compiled as strict C99: the records whose layout the wire
 * or the caller depends on, every exported prototype, the order of the
 * callback table and the values of the public constants.
 *
 * Needs only the header; nothing here links against the library.
 */
#include "varIrUZU.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* C99 has no _Static_assert: a negative array size stops the build. */
#define CHECK_CAT_(a, b) a##b
/* The extra level lets __LINE__ expand before it is pasted. Used directly next to ##, it would
   stay the word __LINE__ and all the typedefs would share one name. */
#define CHECK_CAT(a, b) CHECK_CAT_(a, b)
/* A true condition gives char[1], a false one char[-1], which does not compile. The name comes
   from the line number, so a line can hold only one check. */
#define STATIC_CHECK(cond) typedef char CHECK_CAT(static_check_line_, __LINE__)[(cond) ? 1 : -1]
/* sizeof does not evaluate its operand, so the null pointer is never followed. */
#define FIELD_SIZE(type, field) sizeof(((type *)0)->field)
/* Fixes where a field starts. It does not see the field's width, so a FIELD_SIZE check is added
   where padding could hide a change. */
#define AT(type, field, offset) STATIC_CHECK(offsetof(type, field) == (offset))

/* ---- Frame header: 12 bytes, copied to and from the wire ---------------- */
STATIC_CHECK(sizeof(LuRtcFrameHeader) == 12);
/* Four one-byte fields fill offsets 0 to 3, then two four-byte fields start at 4 and 8. The sum is
   exactly 12, so no padding bytes reach the wire. */
AT(LuRtcFrameHeader, stream_id, 0);
AT(LuRtcFrameHeader, media_type, 1);
AT(LuRtcFrameHeader, flags, 2);
AT(LuRtcFrameHeader, reserved, 3);
AT(LuRtcFrameHeader, app_value, 4);
AT(LuRtcFrameHeader, length, 8);

/* ---- Time statistics: 160 bytes = 4 groups x (one-way, round-trip) ------ */
STATIC_CHECK(sizeof(votrp_time_metric_stats) == 20);
/* Five values four bytes apart: the last starts at 16 and ends at 20, the size of the record. */
AT(votrp_time_metric_stats, count, 0);
AT(votrp_time_metric_stats, last, 4);
AT(votrp_time_metric_stats, min, 8);
AT(votrp_time_metric_stats, max, 12);
AT(votrp_time_metric_stats, avg, 16);
STATIC_CHECK(sizeof(votrp_time_group_stats) == 40);
AT(votrp_time_group_stats, one_way, 0);
/* The second metric starts right after the first one's 20 bytes, and both together make the 40 of
   a group. */
AT(votrp_time_group_stats, round_trip, 20);
STATIC_CHECK(sizeof(votrp_time_stats) == 160);
/* With 40 bytes a group, the groups start at 0, 40, 80 and 120, and the last one ends at 160. */
AT(votrp_time_stats, groups[1], 40);
AT(votrp_time_stats, groups[2], 80);
AT(votrp_time_stats, groups[3], 120);

/* ---- Video send event: 68 bytes copied from the engine ------------------ */
STATIC_CHECK(sizeof(LuRtcVideoSendEvent) == 68);
AT(LuRtcVideoSendEvent, size, 0);
AT(LuRtcVideoSendEvent, value, 4);
AT(LuRtcVideoSendEvent, kind, 8);
/* Only two bytes separate kind from this field, so kind cannot grow to four bytes without failing
   here. */
AT(LuRtcVideoSendEvent, stream_id, 10);
AT(LuRtcVideoSendEvent, expected_bitrate_bps, 52);
/* The last byte of the record: 67 + 1 = 68, which leaves no tail padding in the copied event. */
AT(LuRtcVideoSendEvent, carried_67, 67);

/* ---- Wake-up info: fixed capacities, field order ------------------------ */
STATIC_CHECK(FIELD_SIZE(LuRtcWakeupInfo, login_data) == 64);
/* Fixes the number of servers at three whatever the size of one entry is. */
STATIC_CHECK(FIELD_SIZE(LuRtcWakeupInfo, servers) == 3 * sizeof(LuRtcWakeupServer));
STATIC_CHECK(FIELD_SIZE(LuRtcWakeupServer, host) == 128);
STATIC_CHECK(FIELD_SIZE(LuRtcWakeupServer, port) == 2);
AT(LuRtcWakeupInfo, login_data_length, 0);
/* 64 bytes from offset 4 end at 68, where server_count begins; its four bytes lead to the array at
   72. */
AT(LuRtcWakeupInfo, login_data, 4);
AT(LuRtcWakeupInfo, server_count, 68);
AT(LuRtcWakeupInfo, servers, 72);
/* The port follows directly after the 128 bytes of host. */
AT(LuRtcWakeupServer, port, 128);
STATIC_CHECK(FIELD_SIZE(LuRtcWakeupInfo, server_count) == 4);

/* ---- Cloud records: natural alignment of a 64-bit target ---------------- */
#if UINTPTR_MAX == UINT64_MAX
STATIC_CHECK(sizeof(LuCloudStorageOptions) == 32);
AT(LuCloudStorageOptions, size, 0);
/* The pointer needs eight-byte alignment, so bytes 4 to 7 are padding and the endpoint occupies 8
   to 15. A size of 16 therefore covers it and a size of 12 cuts it, as the lifecycle tests rely
   on. */
AT(LuCloudStorageOptions, endpoint, 8);
AT(LuCloudStorageOptions, log_level, 16);
/* log_level ends at 20, and the callback pointer moves up to the next multiple of eight. */
AT(LuCloudStorageOptions, on_log, 24);
STATIC_CHECK(FIELD_SIZE(LuCloudStorageOptions, log_level) == 4); /* padding would hide a wider type */

/* A field counts as given only when size covers it entirely, so these
 * offsets are what callers' size values are measured against. */
STATIC_CHECK(sizeof(LuCloudStorageServiceConfig) == 104);
AT(LuCloudStorageServiceConfig, size, 0);
AT(LuCloudStorageServiceConfig, on_token_expiring, 8);
AT(LuCloudStorageServiceConfig, on_token_invalid, 16);
AT(LuCloudStorageServiceConfig, token_user_data, 24);
AT(LuCloudStorageServiceConfig, device_secret, 32); /* size 40 covers it, 39 does not */
AT(LuCloudStorageServiceConfig, queue_capacity_bytes, 40);
AT(LuCloudStorageServiceConfig, cache_dir, 48);
/* Eight bytes from here reach 64, where the run of four-byte settings starts. */
AT(LuCloudStorageServiceConfig, reserved, 56);
/* Six settings of four bytes run from 64 to 88, which is already a multiple of eight, so spool_dir
   follows without a gap. */
AT(LuCloudStorageServiceConfig, token_refresh_lead_s, 64);
AT(LuCloudStorageServiceConfig, start_timeout_base_ms, 68);
AT(LuCloudStorageServiceConfig, upload_queue_depth, 72);
AT(LuCloudStorageServiceConfig, oss_use_http, 76);
AT(LuCloudStorageServiceConfig, upload_mode, 80);
AT(LuCloudStorageServiceConfig, stream_buffer_bytes, 84);
AT(LuCloudStorageServiceConfig, spool_dir, 88);
AT(LuCloudStorageServiceConfig, spool_max_bytes, 96); /* size 104 covers it, 100 does not */
/* Offsets alone would accept a narrower type followed by padding, so the widths are fixed
   separately here and in the two lines below. */
STATIC_CHECK(FIELD_SIZE(LuCloudStorageServiceConfig, reserved) == 8);
STATIC_CHECK(FIELD_SIZE(LuCloudStorageServiceConfig, stream_buffer_bytes) == 4);
STATIC_CHECK(FIELD_SIZE(LuCloudStorageServiceConfig, spool_max_bytes) == 8);

/* Six slots of eight bytes. Inserting a field ahead of an existing one would shift the offsets
   that callers compiled against. */
STATIC_CHECK(sizeof(LuCloudStorageUploadParams) == 48);
AT(LuCloudStorageUploadParams, size, 0);
AT(LuCloudStorageUploadParams, start_ms, 8);
AT(LuCloudStorageUploadParams, duration_ms, 16);
AT(LuCloudStorageUploadParams, on_progress, 24);
AT(LuCloudStorageUploadParams, on_result, 32);
AT(LuCloudStorageUploadParams, user_data, 40);

/* The sum follows the layout: 72 bytes up to the text, 256 bytes of message_text, and two
   eight-byte slots at the end. */
STATIC_CHECK(sizeof(LuCloudStorageUploadResult) == 72 + 256 + 16);
AT(LuCloudStorageUploadResult, request_id, 0);
AT(LuCloudStorageUploadResult, start_ms, 8);
AT(LuCloudStorageUploadResult, end_ms, 16);
AT(LuCloudStorageUploadResult, first_covered_ms, 24);
AT(LuCloudStorageUploadResult, last_covered_ms, 32);
AT(LuCloudStorageUploadResult, uploaded_ms, 40);
/* The result and the error share one eight-byte slot, 48 to 55, so the message pointer after them
   is aligned without padding. */
AT(LuCloudStorageUploadResult, result, 48);
AT(LuCloudStorageUploadResult, error, 52);
AT(LuCloudStorageUploadResult, message, 56);
AT(LuCloudStorageUploadResult, uploaded_bytes, 64);
AT(LuCloudStorageUploadResult, message_text, 72);
/* 72 + 256 = 328, so this offset also fixes the capacity of message_text. */
AT(LuCloudStorageUploadResult, gaps, 328);
AT(LuCloudStorageUploadResult, lost_frames, 336);
/* start_ms would stay at 8 even if request_id grew to eight bytes, so only its size shows such a
   change. */
STATIC_CHECK(FIELD_SIZE(LuCloudStorageUploadResult, request_id) == 4);
#else
#error "the cloud record layouts are defined for 64-bit targets"
#endif

/* Three slots of eight bytes with nothing after the last. */
STATIC_CHECK(sizeof(LuCloudStorageUploadProgress) == 24);
AT(LuCloudStorageUploadProgress, start_ms, 0);
AT(LuCloudStorageUploadProgress, end_ms, 8);
AT(LuCloudStorageUploadProgress, size_bytes, 16);

/* Four single bytes, four bytes of padding, the timestamp at 8 and the size at 16. The field ends
   at 20 and tail padding rounds the record up to 24. */
STATIC_CHECK(sizeof(LuCloudStorageFrame) == 24);
AT(LuCloudStorageFrame, stream_index, 0);
AT(LuCloudStorageFrame, media_type, 1);
AT(LuCloudStorageFrame, flags, 2);
AT(LuCloudStorageFrame, reserved, 3);
AT(LuCloudStorageFrame, timestamp_ms, 8);
AT(LuCloudStorageFrame, size, 16);
/* A size of eight bytes would still fit in 24 because of the tail padding, so the offsets and the
   total could not show it. */
STATIC_CHECK(FIELD_SIZE(LuCloudStorageFrame, size) == 4);

/* Eight 64-bit values back to back. A ninth would change the total and fail here. */
STATIC_CHECK(sizeof(LuCloudStorageQueueInfo) == 8 * sizeof(uint64_t));
AT(LuCloudStorageQueueInfo, capacity_bytes, 0);
AT(LuCloudStorageQueueInfo, used_bytes, 8);
AT(LuCloudStorageQueueInfo, pending_bytes, 16);
AT(LuCloudStorageQueueInfo, frame_count, 24);
AT(LuCloudStorageQueueInfo, oldest_timestamp_ms, 32);
AT(LuCloudStorageQueueInfo, newest_timestamp_ms, 40);
AT(LuCloudStorageQueueInfo, oldest_keyframe_ms, 48);
AT(LuCloudStorageQueueInfo, newest_keyframe_ms, 56);

/* ---- Exported prototypes -------------------------------------------------
 * Each is declared again with its documented parameter types (and the export
 * macro, which a DLL import must keep); a header that disagrees fails with
 * "conflicting types". */
LU_API int LuRtcInit(void);
/* The (void) matters in C: empty parentheses leave the parameters open and would agree with a
   header that had gained an int argument. */
LU_API int LuRtcUninit(void);
LU_API const char *LuRtcGetVersion(void);
LU_API const char *LuRtcGetBuildInfo(void);
LU_API const char *LuRtcGetErrorStr(int code);
/* The callback's own parameter list is part of the type, so a change in it conflicts here as well. */
LU_API int LuRtcLogSetCallback(void (*cb)(const char *text, int length));
LU_API int LuRtcLogSetLevel(int level);
LU_API int LuRtcSetOption(int option, const void *value);
LU_API int LuRtcSetConnFlag(uint32_t flag);
LU_API int LuRtcSetAudioRedundancyLossThreshold(int percent);
LU_API int LuRtcStart(const char *local_id, const LuRtcCallbacks *callbacks);
LU_API int LuRtcStop(void);
LU_API int LuRtcConnect(const char *peer_id, const char *access_token,
                 void (*connect_cb)(int result, LuRtcConn *conn, void *user), void *user);
LU_API int LuRtcDisconnect(LuRtcConn *conn);
LU_API void *LuRtcConnGetUserData(LuRtcConn *conn);
LU_API int LuRtcConnSetUserData(LuRtcConn *conn, void *data);
/* The const of what a pointer points at is part of the type too. A header that dropped it from the
   frame or the payload would conflict. */
LU_API int LuRtcSendVideoStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload);
LU_API int LuRtcSendAudioStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload);
LU_API int LuRtcSendMessageStream(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const void *payload);
LU_API int LuRtcSendCommand(LuRtcConn *conn, uint32_t code, const void *data, int length);
LU_API int LuRtcRequestKeyFrame(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcSubscribeVideo(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcUnsubscribeVideo(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcSubscribeAudio(LuRtcConn *conn, uint8_t stream_id);
LU_API int LuRtcUnsubscribeAudio(LuRtcConn *conn, uint8_t stream_id);
/* Return types must match exactly; widening this one to int is an error although most callers
   would not notice. */
LU_API uint16_t atomic_get_cmd_sn(void);
LU_API int64_t LuRtcGetSendBufferUsed(LuRtcConn *conn);
LU_API int LuRtcConnSetVideoBitrateParams(LuRtcConn *conn, uint8_t stream_id, uint32_t min_bps,
                                   uint32_t max_bps, uint32_t start_bps);
LU_API int LuRtcSetVideoSendMonitor(LuRtcConn *conn, uint8_t stream_id,
                             void (*monitor)(const LuRtcVideoSendEvent *event, void *user),
                             void *user);
LU_API int LuRtcConnGetTimeStats(LuRtcConn *conn, votrp_time_stats *out);
LU_API int LuRtcServiceRequest(const char *path, const char *body, const char *access_token,
                        void (*result_cb)(const char *json_text, void *user), void *user);
LU_API int LuRtcWhipConnect(const char *peer_id, const char *access_token,
                     void (*connect_cb)(int result, LuRtcConn *conn, void *user), void *user);
LU_API int LuRtcWhipAccept(const char *offer_sdp, int offer_length, const char *candidate_ip,
                    void (*answer_cb)(const char *sdp, int length, void *user),
                    void (*connect_cb)(int result, LuRtcConn *conn, void *user), void *user);

LU_API int LuCloudStorageInit(const LuCloudStorageOptions *opts);
LU_API int LuCloudStorageUninit(void);
LU_API const char *LuCloudStorageGetVersion(void);
LU_API const char *LuCloudStorageGetBuildInfo(void);
LU_API const char *LuCloudStorageGetErrorString(int code);
LU_API int LuCloudStorageServiceCreate(const char *device_id, const LuCloudStorageServiceConfig *cfg);
LU_API int LuCloudStorageServiceStart(int id);
LU_API int LuCloudStorageServiceStop(int id);
LU_API int LuCloudStorageServiceDestroy(int id);
LU_API int LuCloudStorageServiceUpdateToken(int id, const char *token);
LU_API int LuCloudStorageQueueGetInfo(int id, LuCloudStorageQueueInfo *out);
LU_API int LuCloudStorageQueueWriteFrame(int id, const LuCloudStorageFrame *frame, const void *data);
LU_API int LuCloudStorageUploadRequest(int service_id, const LuCloudStorageUploadParams *params);
/* The end time is spelled out as 64 bits, since millisecond times of the present day do not fit in
   32. */
LU_API int LuCloudStorageUploadSetEnd(int service_id, int request_id, uint64_t end_ms);

/* ---- Callback table: entry order and entry types -------------------------
 * The table below is filled by position in the documented order; each stub
 * has the documented signature (a wrong type fails to compile) and records
 * its position when called (a swap of same-typed entries fails at run time). */
static int g_called;

/* The numbers the stubs store are the positions of the entries in the table, starting at 0. The
   (void) casts only keep unused-parameter warnings away. */
static void cb_event(int event, const char *text, int length) { (void)event; (void)text; (void)length; g_called = 0; }
/* Shares its type with cb_disconnected, so the compiler accepts the two in either order; only the
   stored number tells them apart. */
static void cb_connected(LuRtcConn *c) { (void)c; g_called = 1; }
static void cb_conn_error(LuRtcConn *c, int code) { (void)c; (void)code; g_called = 2; }
static void cb_disconnected(LuRtcConn *c) { (void)c; g_called = 3; }
/* The audio, video and message entries have one common type, so their order can be checked only by
   calling them. */
static void cb_audio(LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { (void)c; (void)h; (void)p; g_called = 4; }
static void cb_video(LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { (void)c; (void)h; (void)p; g_called = 5; }
static void cb_message(LuRtcConn *c, const LuRtcFrameHeader *h, const uint8_t *p) { (void)c; (void)h; (void)p; g_called = 6; }
static void cb_command(LuRtcConn *c, uint32_t cmd, const uint8_t *d, int n) { (void)c; (void)cmd; (void)d; (void)n; g_called = 7; }
/* This stub and the four subscription stubs below also share a type and depend on the run-time
   check. */
static void cb_key_frame(LuRtcConn *c, uint8_t s) { (void)c; (void)s; g_called = 8; }
static void cb_sub_video(LuRtcConn *c, uint8_t s) { (void)c; (void)s; g_called = 9; }
static void cb_unsub_video(LuRtcConn *c, uint8_t s) { (void)c; (void)s; g_called = 10; }
static void cb_sub_audio(LuRtcConn *c, uint8_t s) { (void)c; (void)s; g_called = 11; }
static void cb_unsub_audio(LuRtcConn *c, uint8_t s) { (void)c; (void)s; g_called = 12; }
static void cb_bitrate(LuRtcConn *c, uint8_t s, uint32_t bps) { (void)c; (void)s; (void)bps; g_called = 13; }
static void cb_wakeup(const LuRtcWakeupInfo *info) { (void)info; g_called = 14; }

/* Positional on purpose: designated initializers would follow the names and hide a reordering. */
static const LuRtcCallbacks k_callbacks = {
    cb_event, cb_connected, cb_conn_error, cb_disconnected, cb_audio, cb_video, cb_message,
    cb_command, cb_key_frame, cb_sub_video, cb_unsub_video, cb_sub_audio, cb_unsub_audio,
    cb_bitrate, cb_wakeup};
/* A sixteenth entry in the header would be set to null silently by the shorter initializer above;
   the size check stops the build instead. */
STATIC_CHECK(sizeof(LuRtcCallbacks) == 15 * sizeof(void (*)(void)));

/* Cloud records filled by position with callbacks of the documented types. */
static void cs_log_cb(int level, const char *line) { (void)level; (void)line; }
/* Used for both token entries of the service config, which have the same type. */
static void cs_token_cb(int id, uint64_t expires_at_ms, void *user) { (void)id; (void)expires_at_ms; (void)user; }
static void cs_progress_cb(int id, const LuCloudStorageUploadProgress *p, int error, void *user) { (void)id; (void)p; (void)error; (void)user; }
static void cs_result_cb(int id, const LuCloudStorageUploadResult *r, void *user) { (void)id; (void)r; (void)user; }

/* The size is written with sizeof, and check_field_types compares it with the literal 32. */
static const LuCloudStorageOptions k_options = {sizeof(LuCloudStorageOptions), "https://cs.example", 3, cs_log_cb};
/* By position, 65536 is the queue capacity, the NULL after it the cache directory, and {0} fills
   reserved. Then come lead time 60, start timeout 5000, queue depth 2, oss_use_http 0, the mode,
   the stream buffer and the two spool values. */
static const LuCloudStorageServiceConfig k_config = {
    sizeof(LuCloudStorageServiceConfig), cs_token_cb, cs_token_cb, NULL, "secret", 65536, NULL,
    {0}, 60, 5000, 2, 0, LUCS_UPLOAD_MODE_STREAMING, 131072, "/var/spool/cam", 67108864u};
/* The start time is larger than 32 bits can hold, and the duration follows it in third place,
   where check_field_types reads it back. */
static const LuCloudStorageUploadParams k_params = {
    sizeof(LuCloudStorageUploadParams), 1700000000000u, 10000, cs_progress_cb, cs_result_cb, NULL};

/* Holds the value compiled from the header next to the one written here by hand. long has at least
   32 bits in C, enough for codes such as -50503. */
struct named_value {
    const char *name;
    long value;
    long expected;
};
/* #name turns the argument into text before it is expanded, so a report shows the constant's name,
   while (name) yields its value. */
#define NV(name, expected) {#name, (long)(name), (expected)}

/* A static initializer in C must be constant, so a name that stopped being a compile-time constant
   would fail to build here. A public constant that changes needs its row changed with it. */
static const struct named_value k_constants[] = {
    NV(LURTC_OK, 0),
    NV(LURTC_E_NOT_INITIALIZED, -40001),
    NV(LURTC_E_INVALID_HANDLE, -40002),
    NV(LURTC_E_INVALID_PARAMETER, -40003),
    NV(LURTC_E_TIMEOUTED, -40005),
    NV(LURTC_E_BUSY, -40006),
    NV(LURTC_E_CONN_TIMEOUTCLOSE, -40007),
    NV(LURTC_E_CONN_REMOTECLOSE, -40008),
    NV(LURTC_E_CONN_OTHER_ERROR, -40009),
    NV(LURTC_E_LACK_OF_RESOURCE, -40010),
    NV(LURTC_E_CACHE_EXPIRED, -40011),
    NV(LURTC_E_SERVER_ERROR, -40012),
    NV(LURTC_E_INTERNAL_ERROR, -40013),
    NV(LURTC_E_NO_SECRET_KEY, -40014),
    NV(LURTC_E_UNEXPECTED_RESPONSE, -40015),
    NV(LURTC_E_HTTP_TIMEOUT, -2),
    NV(LURTC_E_HTTP_RESET, -3),
    NV(LURTC_E_HTTP_PEER_CLOSED, -4),
    NV(LURTC_E_HTTP_RESOLVE, -5),
    NV(LURTC_E_HTTP_CONNECT, -6),
    NV(LURTC_E_HTTP_SSL, -7),
    NV(LURTC_E_HTTP_GENERIC, -8),
    NV(LURTC_E_HTTP_WS_HANDSHAKE, -9),
    NV(LURTC_E_HTTP_INVALID_HANDLE, -10),
    NV(LURTC_E_HTTP_SERVER_DOWN, -11),
    NV(LURTC_E_HTTP_INVALID_PROTO, -12),
    NV(LURTC_E_HTTP_SOCKET, -13),
    NV(LURTC_E_HTTP_NOMEM, -14),
    NV(LURTC_E_HTTP_HEADER, -101),
    NV(LURTC_E_HTTP_URL, -102),
    NV(LURTC_E_HTTP_CREATE_FILE, -103),
    NV(LURTC_E_HTTP_OPEN_FILE, -104),
    NV(LURTC_OPT_SERVICE_URL, 1),
    NV(LURTC_OPT_SECRET_KEY, 2),
    NV(LURTC_OPT_MAX_CONNECTIONS, 3),
    NV(LURTC_OPT_NETWORK_TYPE, 4),
    NV(LURTC_OPT_ICCID, 5),
    NV(LURTC_OPT_WAKEUP, 6),
    NV(LURTC_OPT_RESTRICTED_NETWORK, 7),
    NV(LURTC_OPT_MAX_SEND_BUFFER, 8),
    NV(LURTC_OPT_CONN_CACHE, 9),
    NV(LURTC_OPT_APP_ID, 10),
    NV(LURTC_OPT_CLIENT_ID, 11),
    NV(LURTC_OPT_SOCK_POLL_TIMEOUT, 12),
    NV(LURTC_EVENT_STARTED, 0),
    NV(LURTC_EVENT_STOPPED, 1),
    NV(LURTC_EVENT_REDIRECT, 2),
    NV(LURTC_MAX_STREAM_ID, 15),
    NV(LURTC_MEDIA_MESSAGE, 0),
    NV(LURTC_MEDIA_AUDIO_MIN, 1),
    NV(LURTC_MEDIA_AUDIO_MAX, 64),
    NV(LURTC_MEDIA_VIDEO_MIN, 65),
    NV(LURTC_MEDIA_VIDEO_MAX, 127),
    NV(LURTC_FRAME_FLAG_KEY, 1),
    NV(LURTC_CMD_APP_MIN, 0x2000),
    NV(LUCS_OK, 0),
    NV(LUCS_E_INVALID_ARGUMENT, -50001),
    NV(LUCS_E_NOT_INITIALIZED, -50002),
    NV(LUCS_E_ALREADY_INITIALIZED, -50003),
    NV(LUCS_E_NO_MEMORY, -50004),
    NV(LUCS_E_INTERNAL, -50005),
    NV(LUCS_E_NOT_IMPLEMENTED, -50099),
    NV(LUCS_E_SERVICE_NOT_FOUND, -50100),
    NV(LUCS_E_SERVICE_STATE, -50101),
    NV(LUCS_E_SERVICE_ID_EXHAUSTED, -50102),
    NV(LUCS_E_SERVICES_ACTIVE, -50103),
    NV(LUCS_E_UNSUPPORTED_MEDIA, -50200),
    NV(LUCS_E_TIMESTAMP_ORDER, -50201),
    NV(LUCS_E_QUEUE_FULL, -50202),
    NV(LUCS_E_FRAMES_LOST, -50203),
    NV(LUCS_E_UPLOAD_NOT_FOUND, -50300),
    NV(LUCS_E_UPLOAD_FINISHED, -50301),
    NV(LUCS_E_UPLOAD_RANGE, -50302),
    NV(LUCS_E_TOO_MANY_UPLOADS, -50303),
    NV(LUCS_E_UPLOAD_START_TIMEOUT, -50304),
    NV(LUCS_E_AUTH, -50400),
    NV(LUCS_E_NETWORK, -50401),
    NV(LUCS_E_NETWORK_TIMEOUT, -50402),
    NV(LUCS_E_RATE_LIMITED, -50403),
    NV(LUCS_E_SERVER_UNAVAILABLE, -50404),
    NV(LUCS_E_PROTOCOL, -50405),
    NV(LUCS_E_CACHE_FULL, -50500),
    NV(LUCS_E_CACHE_CORRUPTED, -50501),
    NV(LUCS_E_CACHE_IN_USE, -50502),
    NV(LUCS_E_SPOOLED, -50503),
    NV(LUCS_MEDIA_VIDEO_ALL_KEY, 65),
    NV(LUCS_FRAME_FLAG_KEY, 1),
    NV(LUCS_UPLOAD_MODE_BUFFERED, 0),
    NV(LUCS_UPLOAD_MODE_STREAMING, 1),
    NV(LUCS_UPLOAD_COMPLETE, 0),
    NV(LUCS_UPLOAD_PARTIAL, 1),
    NV(LUCS_UPLOAD_FAILED, 2),
};

/* Goes through the whole table instead of stopping at the first mismatch, so one run reports them
   all. Returns the number of mismatches. */
static int check_constants(void) {
    int failures = 0;
    size_t i;
    /* The count comes from the array, so new rows are picked up without touching the loop. */
    for (i = 0; i < sizeof(k_constants) / sizeof(k_constants[0]); i++) {
        if (k_constants[i].value != k_constants[i].expected) {
            printf("%s = %ld, expected %ld\n", k_constants[i].name, k_constants[i].value,
                   k_constants[i].expected);
            failures++;
        }
    }
    return failures;
}

/* Calls every entry by name and checks that the stub in that position ran. */
static int check_callback_order(void) {
    /* The stubs ignore their arguments; these exist only so that the calls have something valid to
       pass. */
    static const uint8_t payload[1] = {0};
    LuRtcFrameHeader hdr;
    LuRtcWakeupInfo info;
    int failures = 0;
    int i;

    memset(&hdr, 0, sizeof(hdr));
    memset(&info, 0, sizeof(info));
    for (i = 0; i < 15; i++) {
        /* Reset before each call, so an entry that stores nothing cannot pass on a number left by
           the one before. */
        g_called = -1;
        /* The calls go by field name while the table was filled by position. If the header swapped
           on_subscribe_video and on_unsubscribe_video, case 9 would run the stub at position 10
           and be reported as entry 9 reaching position 10. */
        switch (i) {
        case 0: k_callbacks.on_event(LURTC_EVENT_STARTED, NULL, 0); break;
        case 1: k_callbacks.on_connected(NULL); break;
        case 2: k_callbacks.on_conn_error(NULL, LURTC_E_CONN_REMOTECLOSE); break;
        case 3: k_callbacks.on_disconnected(NULL); break;
        case 4: k_callbacks.on_audio(NULL, &hdr, payload); break;
        case 5: k_callbacks.on_video(NULL, &hdr, payload); break;
        case 6: k_callbacks.on_message(NULL, &hdr, payload); break;
        case 7: k_callbacks.on_command(NULL, LURTC_CMD_APP_MIN, payload, 1); break;
        case 8: k_callbacks.on_key_frame_request(NULL, 0); break;
        case 9: k_callbacks.on_subscribe_video(NULL, 0); break;
        case 10: k_callbacks.on_unsubscribe_video(NULL, 0); break;
        case 11: k_callbacks.on_subscribe_audio(NULL, 0); break;
        case 12: k_callbacks.on_unsubscribe_audio(NULL, 0); break;
        case 13: k_callbacks.on_expected_bitrate(NULL, 0, 500000); break;
        /* Covers 14, the last index; a new entry needs a case of its own and a higher loop bound. */
        default: k_callbacks.on_wakeup_info(&info); break;
        }
        if (g_called != i) {
            printf("callback entry %d reached position %d\n", i, g_called);
            failures++;
        }
    }
    return failures;
}

/* Fields that must keep a signedness or hold a given value range. */
static int check_field_types(void) {
    LuCloudStorageFrame frame;
    LuRtcFrameHeader hdr;
    int failures = 0;

    memset(&frame, 0, sizeof(frame));
    /* In an unsigned byte -1 would read back as 255 and fail the test below. Plain char would not
       do either, since its sign depends on the platform. */
    frame.media_type = -1;
    if (!(frame.media_type < 0)) {
        printf("LuCloudStorageFrame.media_type is not signed\n");
        failures++;
    }
    memset(&hdr, 0, sizeof(hdr));
    /* The opposite demand to the cloud frame: 255 must survive, whereas a signed byte would read
       back as -1. */
    hdr.media_type = 255;
    /* All 32 bits are set, so a narrower field would lose some; with 16 bits it would read back as
       65535. */
    hdr.app_value = 0xFFFFFFFFu;
    if (hdr.media_type != 255 || hdr.app_value != 0xFFFFFFFFu) {
        printf("LuRtcFrameHeader fields lost range\n");
        failures++;
    }
    /* Takes samples from the positional records: fields from the start, the middle and near the
       end show that the values landed under the right names. */
    if (k_options.size != 32 || k_config.upload_mode != LUCS_UPLOAD_MODE_STREAMING ||
        k_params.duration_ms != 10000 || k_params.on_result != cs_result_cb) {
        printf("cloud records filled by position do not read back\n");
        failures++;
    }
    return failures;
}

int main(void) {
    /* The three checks do not depend on each other, so it does not matter that C leaves their
       order open. The layout and prototype checks have already passed if this runs at all. */
    int failures = check_constants() + check_callback_order() + check_field_types();
    if (failures != 0) {
        printf("%d header check(s) failed\n", failures);
        /* Returns 1 and not the count, because on common systems an exit status keeps only eight
           bits and 256 failures would look like success. */
        return 1;
    }
    return 0;
}
