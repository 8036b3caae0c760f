/*
 * Example device: registers with the RTC service, listens for calls, sends synthetic video,
 * audio and status messages to every connected app that subscribed, echoes the apps' messages
 * and answers their ping commands. With --whip-port it also answers WHIP offers posted to
 * http://127.0.0.1:PORT/whip that carry "Authorization: Bearer TOKEN": the token comes from
 * --whip-token-file or LU_WHIP_TOKEN, never from the command line (which anyone can read in ps);
 * without either the device makes one up and prints the viewer's address with it once. Browser
 * pages may post only from the origins given with --whip-allow-origin (by default the demo's
 * viewer page, http://127.0.0.1:8088). With --video-file (H.264 Annex B) and --audio-file (AAC in ADTS)
 * it plays that clip in a loop at its own pace instead of the synthetic media; the video
 * frames' app_value is then the send time (low 32 bits of Unix epoch ms), for latency.
 *
 * With --cloud-platform (clip mode only) it also keeps every frame it plays in a cloud-storage
 * service's ring and, --alarm-after-ms after it started, raises an alarm: a recording that starts
 * --alarm-back-ms in the past (served from the ring's pre-roll) and lasts --alarm-duration-ms.
 *
 *   device --service http://127.0.0.1:8080 --id cam-1 [--secret S | LU_DEVICE_SECRET=S]
 *          [--duration-ms N] [--fps N] [--max-conns N] [--log-level N]
 *          [--whip-port P [--whip-token-file FILE | LU_WHIP_TOKEN=T] [--whip-allow-origin ORIGIN]...]
 *          [--video-file CLIP.h264 --audio-file CLIP.aac]
 *          [--cloud-platform URL --cloud-device ID [--cloud-secret S | LU_CLOUD_SECRET=S]
 *           [--cloud-token T | LU_CLOUD_TOKEN=T] [--cloud-https] [--alarm-after-ms 4000]
 *           [--alarm-back-ms 3000] [--alarm-duration-ms 10000] [--recording-summary FILE]]
 *   device --whip-only [--whip-port P] [...]   (no registration: WHIP and/or the cloud ring only)
 *
 * Prints "device: listening as ID" once callable and "device: recording ..." when the alarm's
 * recording finished; stops on SIGINT/SIGTERM or after the duration. With a cloud recording the
 * exit status is 0 only when it was uploaded completely.
 */
#define _POSIX_C_SOURCE 200809L
#include <ctype.h>
#include <pthread.h>
#include <signal.h>

#include <sys/time.h>

#include "cloud_recorder.h"
#include "device_conns.h"
#include "example_common.h"
#include "media_source.h"
#include "whip_server.h"

static volatile sig_atomic_t g_stop;

/* Clip mode: the clip goes to the connections that subscribed to it; the table in
 * device_conns then only answers (status, echo, pong) and sends no synthetic media. */
#define CLIP_SUBS 16
struct clip_sub {
    LuRtcConn *conn;
    int video, audio;
    int sending; /* sends in flight: clip_forget waits for 0 */
};
/* leaf (no library call while held): g_subs; g_subs_idle signals a finished send */
static pthread_mutex_t g_subs_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_subs_idle = PTHREAD_COND_INITIALIZER;
static struct clip_sub g_subs[CLIP_SUBS];
static int g_clip_mode; /* set before the library starts, read only afterwards */

static struct clip_sub *sub_of(LuRtcConn *conn) {
    for (int i = 0; i < CLIP_SUBS; i++) {
        if (g_subs[i].conn == conn) return &g_subs[i];
    }
    return NULL;
}

static void clip_subscribe(LuRtcConn *conn, int video, int on) {
    pthread_mutex_lock(&g_subs_lock);
    struct clip_sub *s = sub_of(conn);
    if (!s && on && (s = sub_of(NULL)) != NULL) memset(s, 0, sizeof *s), s->conn = conn;
    if (s && video) s->video = on;
    else if (s) s->audio = on;
    pthread_mutex_unlock(&g_subs_lock);
}

static void clip_forget(LuRtcConn *conn) {
    pthread_mutex_lock(&g_subs_lock);
    struct clip_sub *s = sub_of(conn);
    while (s && s->sending > 0) pthread_cond_wait(&g_subs_idle, &g_subs_lock);
    if (s) s->conn = NULL;
    pthread_mutex_unlock(&g_subs_lock);
}

static uint32_t epoch_ms_low(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

/* Sends one clip unit to every subscriber of its kind. The library's key-frame gate refuses
 * video that a new subscriber could not decode, so no gate of our own is needed. */
static uint64_t g_sent_frames[2], g_sent_bytes[2]; /* [audio, video]; only the media thread sends */

static void clip_send(const MediaUnit *unit, int video) {
    LuRtcFrameHeader hdr = {EX_STREAM, video ? MEDIA_TYPE_H264 : MEDIA_TYPE_AAC,
                            (uint8_t)(unit->key ? LURTC_FRAME_FLAG_KEY : 0), 0, 0, (uint32_t)unit->size};
    hdr.app_value = video ? epoch_ms_low() : (uint32_t)unit->pts_ms;
    for (int i = 0; i < CLIP_SUBS; i++) {
        pthread_mutex_lock(&g_subs_lock);
        LuRtcConn *conn = g_subs[i].conn && (video ? g_subs[i].video : g_subs[i].audio) ? g_subs[i].conn : NULL;
        if (conn) g_subs[i].sending++;
        pthread_mutex_unlock(&g_subs_lock);
        if (!conn) continue;
        const int rc = video ? LuRtcSendVideoStream(conn, &hdr, unit->data) : LuRtcSendAudioStream(conn, &hdr, unit->data);
        if (rc >= 0) g_sent_frames[video]++, g_sent_bytes[video] += unit->size;
        pthread_mutex_lock(&g_subs_lock);
        g_subs[i].sending--;
        pthread_cond_broadcast(&g_subs_idle);
        pthread_mutex_unlock(&g_subs_lock);
    }
}

static void on_stop_signal(int sig) {
    (void)sig;
    g_stop = 1;
}

static void on_event(int event, const char *text, int length) {
    (void)text;
    (void)length;
    if (event == LURTC_EVENT_STARTED) fprintf(stderr, "device: started\n");
}

static void on_connected(LuRtcConn *conn) {
    int live = conns_add(conn);
    if (live < 0) printf("device: connection refused, at the limit\n");
    else printf("device: connection ready (%d live)\n", live);
    fflush(stdout);
}

static void on_conn_error(LuRtcConn *conn, int result) {
    fprintf(stderr, "device: connection failed: %d (%s)\n", result, LuRtcGetErrorStr(result));
    conns_mark_failed(conn);
}

static void on_disconnected(LuRtcConn *conn) {
    clip_forget(conn);
    int live = conns_remove(conn);
    printf("device: connection closed (%d live)\n", live);
    fflush(stdout);
}

static void on_message(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload) {
    conns_queue_echo(conn, hdr, payload);
}

static void on_command(LuRtcConn *conn, uint32_t command, const uint8_t *data, int length) {
    if (command == EX_CMD_PING) conns_queue_pong(conn, data, length);
}

static void on_key_frame_request(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id == EX_STREAM) conns_request_key(conn);
}

static void on_subscribe_video(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id != EX_STREAM) return;
    if (g_clip_mode) clip_subscribe(conn, 1, 1);
    else conns_subscribe(conn, 1, 1);
}

static void on_unsubscribe_video(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id != EX_STREAM) return;
    if (g_clip_mode) clip_subscribe(conn, 1, 0);
    else conns_subscribe(conn, 1, 0);
}

static void on_subscribe_audio(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id != EX_STREAM) return;
    if (g_clip_mode) clip_subscribe(conn, 0, 1);
    else conns_subscribe(conn, 0, 1);
}

static void on_unsubscribe_audio(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id != EX_STREAM) return;
    if (g_clip_mode) clip_subscribe(conn, 0, 0);
    else conns_subscribe(conn, 0, 0);
}

static const LuRtcCallbacks g_callbacks = {
    .on_event = on_event,
    .on_connected = on_connected,
    .on_conn_error = on_conn_error,
    .on_disconnected = on_disconnected,
    .on_message = on_message,
    .on_command = on_command,
    .on_key_frame_request = on_key_frame_request,
    .on_subscribe_video = on_subscribe_video,
    .on_unsubscribe_video = on_unsubscribe_video,
    .on_subscribe_audio = on_subscribe_audio,
    .on_unsubscribe_audio = on_unsubscribe_audio,
};

#define MAX_WHIP_ORIGINS 8
#define DEFAULT_VIEWER_ORIGIN "http://127.0.0.1:8088" /* where the demo serves its viewer page */
#define WHIP_TOKEN_BYTES 16                           /* 128 random bits */
#define MAX_WHIP_TOKEN 256

struct device_flags {
    const char *service;
    const char *id;
    const char *secret;
    int duration_ms;
    int fps;
    int whip_port;
    int log_level;
    int whip_only;
    int max_conns;
    const char *video_file, *audio_file;
    CloudRecorderConfig cloud; /* cloud.platform NULL: no cloud recording */
    int alarm_after_ms;
    const char *whip_token_file;
    const char *whip_origins[MAX_WHIP_ORIGINS];
    int whip_origin_count;
};

static void usage(void) {
    fprintf(stderr, "usage: device --service URL --id ID [--secret S] [--duration-ms N] [--fps N] "
                    "[--max-conns N] [--log-level N]\n"
                    "       [--whip-port P [--whip-token-file FILE] [--whip-allow-origin ORIGIN]...]\n"
                    "       [--video-file CLIP.h264 --audio-file CLIP.aac]\n"
                    "       [--cloud-platform URL --cloud-device ID [--cloud-secret S] [--cloud-token T] [--cloud-https]\n"
                    "        [--alarm-after-ms N] [--alarm-back-ms N] [--alarm-duration-ms N] [--recording-summary FILE]]\n"
                    "       device --whip-only [--whip-port P] [...]\n"
                    "(the secrets may come from LU_DEVICE_SECRET, LU_CLOUD_SECRET and LU_CLOUD_TOKEN;\n"
                    " the WHIP token from the file or LU_WHIP_TOKEN, else one is made up and printed;\n"
                    " --whip-allow-origin may repeat, default " DEFAULT_VIEWER_ORIGIN ";\n"
                    " the cloud recording needs the clip, and --alarm-back-ms <= --alarm-after-ms)\n");
    exit(64);
}

static struct device_flags read_flags(int argc, char **argv) {
    struct device_flags f = {NULL, NULL, NULL, 0, 25, 0, 2, 0, 5, NULL, NULL, {0}, 4000, NULL, {NULL}, 0};
    f.cloud.back_ms = 3000;
    f.cloud.duration_ms = 10000;
    const char *secret_flag = NULL, *cloud_secret_flag = NULL, *cloud_token_flag = NULL;
    for (int i = 1; i < argc; i++) {
        const char *v;
        if ((v = ex_flag(argc, argv, &i, "--service"))) f.service = v;
        else if ((v = ex_flag(argc, argv, &i, "--id"))) f.id = v;
        else if ((v = ex_flag(argc, argv, &i, "--secret"))) secret_flag = v;
        else if ((v = ex_flag(argc, argv, &i, "--duration-ms"))) f.duration_ms = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--fps"))) f.fps = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--whip-port"))) f.whip_port = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--whip-token-file"))) f.whip_token_file = v;
        else if ((v = ex_flag(argc, argv, &i, "--whip-allow-origin"))) {
            if (f.whip_origin_count == MAX_WHIP_ORIGINS) usage();
            f.whip_origins[f.whip_origin_count++] = v;
        }
        else if ((v = ex_flag(argc, argv, &i, "--log-level"))) f.log_level = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--max-conns"))) f.max_conns = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--video-file"))) f.video_file = v;
        else if ((v = ex_flag(argc, argv, &i, "--audio-file"))) f.audio_file = v;
        else if ((v = ex_flag(argc, argv, &i, "--cloud-platform"))) f.cloud.platform = v;
        else if ((v = ex_flag(argc, argv, &i, "--cloud-device"))) f.cloud.device = v;
        else if ((v = ex_flag(argc, argv, &i, "--cloud-secret"))) cloud_secret_flag = v;
        else if ((v = ex_flag(argc, argv, &i, "--cloud-token"))) cloud_token_flag = v;
        else if ((v = ex_flag(argc, argv, &i, "--alarm-after-ms"))) f.alarm_after_ms = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--alarm-back-ms"))) f.cloud.back_ms = (uint64_t)atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--alarm-duration-ms"))) f.cloud.duration_ms = (uint64_t)atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--recording-summary"))) f.cloud.summary = v;
        else if (strcmp(argv[i], "--cloud-https") == 0) f.cloud.https = 1;
        else if (strcmp(argv[i], "--whip-only") == 0) f.whip_only = 1;
        else usage();
    }
    if (f.whip_origin_count == 0) f.whip_origins[f.whip_origin_count++] = DEFAULT_VIEWER_ORIGIN;
    f.secret = ex_secret(secret_flag, "LU_DEVICE_SECRET");
    f.cloud.secret = ex_secret(cloud_secret_flag, "LU_CLOUD_SECRET");
    f.cloud.token = ex_secret(cloud_token_flag, "LU_CLOUD_TOKEN");
    f.cloud.fps = (unsigned)f.fps;
    const int registers = f.service && f.id && f.secret;
    const int records = f.cloud.platform != NULL;
    /* The ring's pre-roll is what the device played since it started: the alarm must come late enough. */
    const int cloud_ok = !records || (f.cloud.device && f.cloud.secret && f.cloud.token && f.video_file &&
                                      f.alarm_after_ms >= 0 && f.cloud.duration_ms > 0 &&
                                      f.cloud.back_ms <= (uint64_t)f.alarm_after_ms);
    if ((f.whip_only ? f.whip_port == 0 && !records : !registers) || !cloud_ok || f.max_conns < 1 || f.max_conns > 16 ||
        f.fps < 1 || f.fps > 100 || f.whip_port < 0 || f.whip_port > 65535 || !f.video_file != !f.audio_file) {
        usage();
    }
    return f;
}

/* 0 when t can be a bearer token: one word of printable characters. */
static int check_token(const char *t) {
    if (!*t) return -1;
    for (; *t; t++) {
        if (!isgraph((unsigned char)*t)) return -1;
    }
    return 0;
}

/* The WHIP token from the file's first line or LU_WHIP_TOKEN, into out: 1 when one was given,
 * 0 when neither was, -1 (with the reason printed, never the token) when it is unusable. */
static int given_whip_token(const char *file, char *out, size_t cap) {
    const char *env = getenv("LU_WHIP_TOKEN");
    if (file) {
        FILE *fp = fopen(file, "r");
        if (!fp) {
            fprintf(stderr, "device: cannot read the WHIP token file %s\n", file);
            return -1;
        }
        const size_t n = fread(out, 1, cap - 1, fp);
        fclose(fp);
        out[n] = '\0';
        const size_t line = strcspn(out, "\r\n");
        if (line == cap - 1) out[0] = '\0'; /* longer than any token we take */
        out[line] = '\0';
    } else if (env && *env) {
        if (strlen(env) >= cap) env = "";
        memcpy(out, env, strlen(env) + 1);
    } else {
        return 0;
    }
    if (check_token(out) == 0) return 1;
    fprintf(stderr, "device: the WHIP token must be one word of up to %d printable characters\n", (int)cap - 1);
    return -1;
}

/* A fresh token of WHIP_TOKEN_BYTES random bytes in hex; 0, or -1 when no randomness. */
static int make_whip_token(char *out, size_t cap) {
    unsigned char bytes[WHIP_TOKEN_BYTES];
    FILE *fp = fopen("/dev/urandom", "rb");
    const size_t n = fp ? fread(bytes, 1, sizeof bytes, fp) : 0;
    if (fp) fclose(fp);
    if (n != sizeof bytes || cap < 2 * sizeof bytes + 1) {
        fprintf(stderr, "device: cannot make a WHIP token: no random bytes\n");
        return -1;
    }
    for (size_t i = 0; i < sizeof bytes; i++) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return 0;
}

/* Registers and listens, or with --whip-only installs the callbacks only. */
static int start_device(const struct device_flags *f) {
    conns_set_limit(f->max_conns);
    int rc = LuRtcInit();
    if (rc == 0) rc = LuRtcSetOption(LURTC_OPT_MAX_CONNECTIONS, &f->max_conns);
    if (rc == 0 && f->whip_only) return LuRtcStart(NULL, &g_callbacks);
    if (rc == 0) rc = LuRtcSetOption(LURTC_OPT_SERVICE_URL, f->service);
    if (rc == 0) rc = LuRtcSetOption(LURTC_OPT_SECRET_KEY, f->secret);
    if (rc == 0) rc = LuRtcStart(f->id, &g_callbacks);
    if (rc != 0) fprintf(stderr, "device: start failed: %d (%s)\n", rc, LuRtcGetErrorStr(rc));
    return rc;
}

/* Sends media on a 20 ms tick until a stop signal or the duration ends. */
static void run_media(const struct device_flags *f) {
    const int64_t started = ex_now_ms();
    const int64_t video_every_ms = 1000 / f->fps;
    int64_t next_video = started, next_status = started;
    while (!g_stop && (f->duration_ms <= 0 || ex_now_ms() - started < f->duration_ms)) {
        const int64_t now = ex_now_ms();
        const int video_due = now >= next_video;
        const int status_due = now >= next_status;
        if (video_due) next_video += video_every_ms;
        if (status_due) next_status += 1000;
        conns_tick(video_due, status_due);
        ex_sleep_ms(20);
    }
}

/* One unit out: to the subscribed connections and, when recording, into the cloud ring stamped
 * with the wall-clock time of its place on the media clock. */
static void clip_play(const MediaUnit *unit, int video, CloudRecorder *cloud, uint64_t wall_origin_ms) {
    clip_send(unit, video);
    if (cloud) cloud_recorder_write(cloud, unit, video, wall_origin_ms + unit->pts_ms);
}

/* Plays the clip at its own pace: each unit goes out when the media clock reaches its time. */
static void run_clip(const struct device_flags *f, MediaSource *video, MediaSource *audio, CloudRecorder *cloud) {
    const int64_t started = ex_now_ms();
    const uint64_t wall_origin = cloud_recorder_wall_ms();
    int64_t next_status = started;
    int alarm_raised = 0;
    MediaUnit v, a;
    media_source_next(video, &v);
    media_source_next(audio, &a);
    while (!g_stop && (f->duration_ms <= 0 || ex_now_ms() - started < f->duration_ms)) {
        const int64_t clock = ex_now_ms() - started;
        for (; (int64_t)v.pts_ms <= clock; media_source_next(video, &v)) clip_play(&v, 1, cloud, wall_origin);
        for (; (int64_t)a.pts_ms <= clock; media_source_next(audio, &a)) clip_play(&a, 0, cloud, wall_origin);
        if (cloud && !alarm_raised && clock >= f->alarm_after_ms) {
            alarm_raised = 1;
            cloud_recorder_alarm(cloud, wall_origin + (uint64_t)clock);
        }
        if (cloud) cloud_recorder_poll(cloud);
        const int status_due = ex_now_ms() >= next_status;
        if (status_due) next_status += 1000;
        conns_tick(0, status_due);
        ex_sleep_ms(10);
    }
    printf("device: sent video=%llu frames %llu bytes, audio=%llu frames %llu bytes\n",
           (unsigned long long)g_sent_frames[1], (unsigned long long)g_sent_bytes[1],
           (unsigned long long)g_sent_frames[0], (unsigned long long)g_sent_bytes[0]);
}

/* Opens the clip's two files, or none when neither is given; 0, or -1 with the reason printed. */
static int open_clip(const struct device_flags *f, MediaSource **video, MediaSource **audio) {
    *video = *audio = NULL;
    if (!f->video_file) return 0;
    const char *why = NULL;
    *video = media_source_open(f->video_file, MEDIA_SOURCE_H264, (unsigned)f->fps, &why);
    if (*video) *audio = media_source_open(f->audio_file, MEDIA_SOURCE_ADTS, 0, &why);
    if (*audio) return 0;
    fprintf(stderr, "device: cannot play %s / %s: %s\n", f->video_file, f->audio_file, why ? why : "unknown");
    media_source_close(*video);
    *video = NULL;
    return -1;
}

int main(int argc, char **argv) {
    const struct device_flags f = read_flags(argc, argv);
    char whip_token[MAX_WHIP_TOKEN];
    int whip_token_given = 0;
    if (f.whip_port > 0) {
        whip_token_given = given_whip_token(f.whip_token_file, whip_token, sizeof whip_token);
        if (whip_token_given < 0 || (whip_token_given == 0 && make_whip_token(whip_token, sizeof whip_token) != 0)) return 1;
    }
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
    ex_route_log(f.log_level);
    MediaSource *video = NULL, *audio = NULL;
    if (open_clip(&f, &video, &audio) != 0) return 1;
    g_clip_mode = video != NULL;
    CloudRecorder *cloud = NULL;
    if (f.cloud.platform && !(cloud = cloud_recorder_start(&f.cloud))) {
        media_source_close(video);
        media_source_close(audio);
        return 1;
    }
    if (start_device(&f) != 0) {
        LuRtcUninit();
        cloud_recorder_stop(cloud);
        media_source_close(video);
        media_source_close(audio);
        return 1;
    }
    if (!f.whip_only) printf("device: listening as %s\n", f.id);
    fflush(stdout);
    struct whip_server *whip = NULL;
    if (f.whip_port > 0) {
        const struct whip_server_config config = {f.whip_port, whip_token, f.whip_origins, f.whip_origin_count,
                                                  on_connected};
        whip = whip_server_start(&config);
        if (!whip) {
            LuRtcStop();
            LuRtcUninit();
            cloud_recorder_stop(cloud);
            media_source_close(video);
            media_source_close(audio);
            return 1;
        }
        printf("device: WHIP on http://127.0.0.1:%d/whip\n", f.whip_port);
        /* Made up here, so only this line tells it: the token goes in the fragment, which the
         * browser never sends to the page's server. */
        if (!whip_token_given)
            printf("device: viewer %s/index.html?whip=http://127.0.0.1:%d/whip#token=%s\n", f.whip_origins[0],
                   f.whip_port, whip_token);
        fflush(stdout);
    }
    if (g_clip_mode) run_clip(&f, video, audio, cloud);
    else run_media(&f);
    whip_server_stop(whip);
    LuRtcStop();
    conns_disconnect_all();
    LuRtcUninit();
    const int recording_status = cloud_recorder_stop(cloud);
    media_source_close(video);
    media_source_close(audio);
    printf("device: stopped\n");
    return recording_status;
}
