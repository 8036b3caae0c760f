/*
 * Example device: registers with the RTC service, listens for calls, sends synthetic video,
 * audio and status messages to every connected app that subscribed, echoes the apps' messages
 * and answers their ping commands. With --whip-port it also answers WHIP offers posted to
 * http://127.0.0.1:PORT/whip.
 *
 *   device --service http://127.0.0.1:8080 --id cam-1 [--secret S | LU_DEVICE_SECRET=S]
 *          [--duration-ms N] [--fps N] [--max-conns N] [--whip-port P] [--log-level N]
 *   device --whip-only --whip-port P [...]    (no registration: WHIP connections only)
 *
 * Prints "device: listening as ID" once callable; stops on SIGINT/SIGTERM or after the duration.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>

#include "device_conns.h"
#include "example_common.h"
#include "whip_server.h"

static volatile sig_atomic_t g_stop;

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
    if (stream_id == EX_STREAM) conns_subscribe(conn, 1, 1);
}

static void on_unsubscribe_video(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id == EX_STREAM) conns_subscribe(conn, 1, 0);
}

static void on_subscribe_audio(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id == EX_STREAM) conns_subscribe(conn, 0, 1);
}

static void on_unsubscribe_audio(LuRtcConn *conn, uint8_t stream_id) {
    if (stream_id == EX_STREAM) conns_subscribe(conn, 0, 0);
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
};

static void usage(void) {
    fprintf(stderr, "usage: device --service URL --id ID [--secret S] [--duration-ms N] [--fps N] "
                    "[--max-conns N] [--whip-port P] [--log-level N]\n       device --whip-only --whip-port P [...]\n"
                    "(the secret may come from LU_DEVICE_SECRET)\n");
    exit(64);
}

static struct device_flags read_flags(int argc, char **argv) {
    struct device_flags f = {NULL, NULL, NULL, 0, 25, 0, 2, 0, 5};
    const char *secret_flag = NULL;
    for (int i = 1; i < argc; i++) {
        const char *v;
        if ((v = ex_flag(argc, argv, &i, "--service"))) f.service = v;
        else if ((v = ex_flag(argc, argv, &i, "--id"))) f.id = v;
        else if ((v = ex_flag(argc, argv, &i, "--secret"))) secret_flag = v;
        else if ((v = ex_flag(argc, argv, &i, "--duration-ms"))) f.duration_ms = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--fps"))) f.fps = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--whip-port"))) f.whip_port = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--log-level"))) f.log_level = atoi(v);
        else if ((v = ex_flag(argc, argv, &i, "--max-conns"))) f.max_conns = atoi(v);
        else if (strcmp(argv[i], "--whip-only") == 0) f.whip_only = 1;
        else usage();
    }
    f.secret = ex_secret(secret_flag, "LU_DEVICE_SECRET");
    const int registers = f.service && f.id && f.secret;
    if ((f.whip_only ? f.whip_port == 0 : !registers) || f.max_conns < 1 || f.max_conns > 16 || f.fps < 1 || f.fps > 100 || f.whip_port < 0 ||
        f.whip_port > 65535) {
        usage();
    }
    return f;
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

int main(int argc, char **argv) {
    const struct device_flags f = read_flags(argc, argv);
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
    ex_route_log(f.log_level);
    if (start_device(&f) != 0) {
        LuRtcUninit();
        return 1;
    }
    if (!f.whip_only) printf("device: listening as %s\n", f.id);
    fflush(stdout);
    struct whip_server *whip = NULL;
    if (f.whip_port > 0) {
        whip = whip_server_start(f.whip_port, on_connected);
        if (!whip) {
            LuRtcStop();
            LuRtcUninit();
            return 1;
        }
        printf("device: WHIP on http://127.0.0.1:%d/whip\n", f.whip_port);
        fflush(stdout);
    }
    run_media(&f);
    whip_server_stop(whip);
    LuRtcStop();
    conns_disconnect_all();
    LuRtcUninit();
    printf("device: stopped\n");
    return 0;
}
