/*
 * Example app: calls a device by id through the RTC service, subscribes to its video and
 * audio, sends it a message and a ping command, and checks for the duration that everything
 * arrives intact: every frame's payload is the pattern its sequence number defines, the first
 * video frame is a key frame, the message comes back, the ping is answered.
 *
 * With --clip the device plays a real clip (device --video-file/--audio-file): video frames must
 * then be H.264 Annex B and audio frames AAC in ADTS instead of the synthetic pattern, and the
 * video's app_value is the send time, from which the summary gives latency percentiles.
 * --save FILE writes the received video frames to FILE as an H.264 Annex B stream (it starts at
 * the first key frame, which the library sends first), which ffprobe and ffmpeg read.
 *
 *   app --service http://127.0.0.1:8080 --device cam-1 [--token T | LU_APP_TOKEN=T]
 *       [--duration-ms N] [--min-video N] [--min-audio N] [--connect-timeout-ms N] [--log-level N]
 *       [--clip] [--save FILE]
 *
 * Prints the connect time and one summary line; exit 0 when every check passed, 1 when one failed, 2 when the
 * connection could not be made or was closed by the device before any media arrived.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <sys/time.h>

#include "example_common.h"
#include "media_source.h"

#define MESSAGE_TEXT "hello from the app"
#define PING_TEXT "ping 42"

#define LATENCY_SAMPLES 8192

/* leaf (no library call while held): g_seen, g_latency, g_save */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_clip;      /* set before the library starts, read only afterwards */
static FILE *g_save;    /* NULL without --save, and once the summary is taken */
static int g_latency[LATENCY_SAMPLES];

struct seen {
    int connect_result;  /* 1 until the connect outcome arrives */
    LuRtcConn *conn;
    int video, audio, status, echo, pong, corrupt, first_video_not_key, disconnected;
    int conn_error;      /* the connection's failure code after ready, 0 while it lives */
    unsigned long long video_bytes, audio_bytes;
    int save_failed, latencies;
};
static struct seen g_seen = {1, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

/* A clip's video frame starts with an Annex B start code, its audio frame with the ADTS sync. */
static int clip_frame_ok(const LuRtcFrameHeader *hdr, const uint8_t *p, int video) {
    if (video) {
        return hdr->media_type == MEDIA_TYPE_H264 && hdr->length >= 4 && p[0] == 0 && p[1] == 0 &&
               (p[2] == 1 || (p[2] == 0 && p[3] == 1));
    }
    return hdr->media_type == MEDIA_TYPE_AAC && hdr->length >= 7 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
}

/* Milliseconds since the device stamped the frame (both clocks are this host's, or synchronised). */
static int latency_ms(uint32_t sent) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    const uint32_t now = (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
    return (int)(int32_t)(now - sent);
}

static void on_connect(int result, LuRtcConn *conn, void *user) {
    (void)user;
    pthread_mutex_lock(&g_lock);
    g_seen.connect_result = result;
    g_seen.conn = conn;
    pthread_mutex_unlock(&g_lock);
}

static void on_video(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload) {
    (void)conn;
    const int ok = g_clip ? clip_frame_ok(hdr, payload, 1)
                          : hdr->media_type == EX_VIDEO_MEDIA_TYPE && ex_payload_ok(hdr, payload, ex_video_length(hdr->app_value));
    const int latency = g_clip ? latency_ms(hdr->app_value) : 0;
    pthread_mutex_lock(&g_lock);
    if (g_seen.video == 0 && !(hdr->flags & LURTC_FRAME_FLAG_KEY)) g_seen.first_video_not_key = 1;
    g_seen.video++;
    g_seen.video_bytes += hdr->length;
    g_seen.corrupt += !ok;
    if (g_clip && g_seen.latencies < LATENCY_SAMPLES) g_latency[g_seen.latencies++] = latency;
    if (g_save && ok && fwrite(payload, 1, hdr->length, g_save) != hdr->length) g_seen.save_failed = 1;
    pthread_mutex_unlock(&g_lock);
}

static void on_audio(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload) {
    (void)conn;
    const int ok = g_clip ? clip_frame_ok(hdr, payload, 0)
                          : hdr->media_type == EX_AUDIO_MEDIA_TYPE && ex_payload_ok(hdr, payload, ex_audio_length(hdr->app_value));
    pthread_mutex_lock(&g_lock);
    g_seen.audio++;
    g_seen.audio_bytes += hdr->length;
    g_seen.corrupt += !ok;
    pthread_mutex_unlock(&g_lock);
}

static int text_is(const LuRtcFrameHeader *hdr, const uint8_t *payload, const char *text) {
    return hdr->length == strlen(text) && memcmp(payload, text, hdr->length) == 0;
}

static void on_message(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload) {
    (void)conn;
    const int echo = text_is(hdr, payload, MESSAGE_TEXT);
    const int status = !echo && hdr->length > 7 && memcmp(payload, "status ", 7) == 0;
    pthread_mutex_lock(&g_lock);
    g_seen.echo += echo;
    g_seen.status += status;
    g_seen.corrupt += !echo && !status;
    pthread_mutex_unlock(&g_lock);
}

static void on_command(LuRtcConn *conn, uint32_t command, const uint8_t *data, int length) {
    (void)conn;
    const int pong = command == EX_CMD_PONG && length == (int)strlen(PING_TEXT) && memcmp(data, PING_TEXT, (size_t)length) == 0;
    pthread_mutex_lock(&g_lock);
    g_seen.pong += pong;
    g_seen.corrupt += !pong;
    pthread_mutex_unlock(&g_lock);
}

static void on_conn_error(LuRtcConn *conn, int result) {
    (void)conn;
    pthread_mutex_lock(&g_lock);
    g_seen.conn_error = result;
    pthread_mutex_unlock(&g_lock);
}

static void on_disconnected(LuRtcConn *conn) {
    (void)conn;
    pthread_mutex_lock(&g_lock);
    g_seen.disconnected = 1;
    pthread_mutex_unlock(&g_lock);
}

static const LuRtcCallbacks g_callbacks = {
    .on_conn_error = on_conn_error,
    .on_disconnected = on_disconnected,
    .on_audio = on_audio,
    .on_video = on_video,
    .on_message = on_message,
    .on_command = on_command,
};

struct app_flags {
    const char *service;
    const char *device;
    const char *token;
    const char *save;
    int clip;
    int duration_ms, min_video, min_audio, connect_timeout_ms, log_level, conn_cache;
};

static void usage(void) {
    fprintf(stderr, "usage: app --service URL --device ID [--token T] [--duration-ms N] [--min-video N] "
                    "[--min-audio N] [--connect-timeout-ms N] [--conn-cache 0|1] [--log-level N]\n"
                    "       [--clip] [--save FILE]\n"
                    "(the token may come from LU_APP_TOKEN)\n");
    exit(64);
}

static struct app_flags read_flags(int argc, char **argv) {
    struct app_flags f = {NULL, NULL, NULL, NULL, 0, 3000, 10, 10, 30000, 2, 1};
    const char *token_flag = NULL;
    for (int i = 1; i < argc; i++) {
        const char *v;
        if ((v = ex_flag(argc, argv, &i, "--service"))) f.service = v;
        else if ((v = ex_flag(argc, argv, &i, "--device"))) f.device = v;
        else if ((v = ex_flag(argc, argv, &i, "--token"))) token_flag = v;
        else if ((v = ex_flag(argc, argv, &i, "--duration-ms"))) f.duration_ms = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--min-video"))) f.min_video = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--min-audio"))) f.min_audio = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--connect-timeout-ms"))) f.connect_timeout_ms = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--conn-cache"))) f.conn_cache = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--log-level"))) f.log_level = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--save"))) f.save = v;
        else if (strcmp(argv[i], "--clip") == 0) f.clip = 1;
        else usage();
    }
    f.token = ex_secret(token_flag, "LU_APP_TOKEN");
    if (!f.service || !f.device || !f.token || f.duration_ms < 0) usage();
    return f;
}

static struct seen snapshot(void) {
    pthread_mutex_lock(&g_lock);
    struct seen s = g_seen;
    pthread_mutex_unlock(&g_lock);
    return s;
}

/* The final counts, with the saved file closed at the same moment: it then holds exactly the
 * video frames counted. */
static struct seen final_snapshot(void) {
    pthread_mutex_lock(&g_lock);
    if (g_save && fclose(g_save) != 0) g_seen.save_failed = 1;
    g_save = NULL;
    struct seen s = g_seen;
    pthread_mutex_unlock(&g_lock);
    return s;
}

/* Calls the device; the ready connection, or NULL with the reason printed. */
static LuRtcConn *connect_device(const struct app_flags *f) {
    int rc = LuRtcInit();
    if (rc == 0) rc = LuRtcSetOption(LURTC_OPT_SERVICE_URL, f->service);
    if (rc == 0) rc = LuRtcSetOption(LURTC_OPT_CONN_CACHE, &f->conn_cache);
    if (rc == 0) rc = LuRtcStart(NULL, &g_callbacks);
    const int64_t asked = ex_now_ms();
    if (rc == 0) rc = LuRtcConnect(f->device, f->token, on_connect, NULL);
    const int64_t deadline = asked + f->connect_timeout_ms;
    while (rc == 0 && snapshot().connect_result == 1 && ex_now_ms() < deadline) ex_sleep_ms(10);
    if (rc == 0) rc = snapshot().connect_result;
    if (rc == 0) {
        printf("app: connected to %s in %lld ms\n", f->device, (long long)(ex_now_ms() - asked));
        return snapshot().conn;
    }
    printf("app: connect to %s failed: %d (%s)\n", f->device, rc, rc == 1 ? "no outcome in time" : LuRtcGetErrorStr(rc));
    return NULL;
}

static int compare_int(const void *a, const void *b) {
    const int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

/* Percentiles of the video frames' latency; called once no frame arrives any more. */
static void print_latency(int count) {
    if (count == 0) return;
    pthread_mutex_lock(&g_lock);
    qsort(g_latency, (size_t)count, sizeof g_latency[0], compare_int);
    const int p50 = g_latency[count * 50 / 100], p95 = g_latency[count * 95 / 100], p99 = g_latency[count * 99 / 100];
    const int max = g_latency[count - 1];
    pthread_mutex_unlock(&g_lock);
    printf("app: latency ms p50=%d p95=%d p99=%d max=%d (%d video frames)\n", p50, p95, p99, max, count);
}

static int exchange(LuRtcConn *conn, const struct app_flags *f) {
    int rc = LuRtcSubscribeVideo(conn, EX_STREAM);
    if (rc >= 0) rc = LuRtcSubscribeAudio(conn, EX_STREAM);
    LuRtcFrameHeader hdr = {EX_STREAM, LURTC_MEDIA_MESSAGE, 0, 0, 1, (uint32_t)strlen(MESSAGE_TEXT)};
    if (rc >= 0) rc = LuRtcSendMessageStream(conn, &hdr, MESSAGE_TEXT);
    if (rc >= 0) rc = LuRtcSendCommand(conn, EX_CMD_PING, PING_TEXT, (int)strlen(PING_TEXT));
    const int64_t until = ex_now_ms() + f->duration_ms;
    while (rc >= 0 && ex_now_ms() < until && snapshot().conn_error == 0) ex_sleep_ms(10);
    const struct seen s = final_snapshot();
    const int failure = rc < 0 ? rc : s.conn_error;
    if (failure != 0 && s.video == 0 && s.audio == 0) {
        /* closed before any media: the device turned the connection away */
        printf("app: refused by %s: %d (%s)\n", f->device, failure, LuRtcGetErrorStr(failure));
        return 2;
    }
    const int ok = failure == 0 && s.video >= f->min_video && s.audio >= f->min_audio && s.status >= 1 && s.echo >= 1 &&
                   s.pong >= 1 && s.corrupt == 0 && !s.first_video_not_key && !s.save_failed;
    printf("app: %s video=%d audio=%d status=%d echo=%d pong=%d corrupt=%d first_key=%s failure=%d "
           "video_bytes=%llu audio_bytes=%llu%s\n",
           ok ? "ok" : "FAILED", s.video, s.audio, s.status, s.echo, s.pong, s.corrupt,
           s.first_video_not_key ? "no" : "yes", failure, s.video_bytes, s.audio_bytes,
           s.save_failed ? " save=FAILED" : "");
    if (f->clip) print_latency(s.latencies);
    return ok ? 0 : 1;
}

static void disconnect(LuRtcConn *conn) {
    if (LuRtcDisconnect(conn) != 0) return;
    const int64_t deadline = ex_now_ms() + 5000;
    while (!snapshot().disconnected && ex_now_ms() < deadline) ex_sleep_ms(10);
}

int main(int argc, char **argv) {
    const struct app_flags f = read_flags(argc, argv);
    ex_route_log(f.log_level);
    g_clip = f.clip;
    if (f.save && !(g_save = fopen(f.save, "wb"))) {
        fprintf(stderr, "app: cannot write %s\n", f.save);
        return 1;
    }
    LuRtcConn *conn = connect_device(&f);
    int result = 2;
    if (conn) {
        result = exchange(conn, &f);
        disconnect(conn);
    }
    fflush(stdout);
    LuRtcUninit();
    if (g_save) fclose(g_save); /* the connection failed before the summary */
    return result;
}
