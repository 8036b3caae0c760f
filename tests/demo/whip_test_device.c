/*
 * whip_test_device: a camera for the browser viewer's test, built on the public header only.
 * It answers WHIP offers posted to http://127.0.0.1:PORT/whip with LuRtcWhipAccept and sends
 * the clip's access units to every ready connection at the clip's frame rate with
 * LuRtcSendVideoStream (media type MEDIA_TYPE_H264, app_value = low 32 bits of the send time
 * in Unix epoch ms, so a viewer can show its latency).
 *
 *   whip_test_device --video CLIP.h264 [--port N] [--fps 25] [--seconds S]
 *
 * Prints "LISTENING <port>" once it accepts connections, "CONNECTED <n>" for each ready
 * connection and "SENT frames=<n> bytes=<n>" when it ends (SIGTERM, SIGINT or --seconds).
 * The WHIP endpoint answers CORS preflights, because the viewer page comes from another origin.
 * The engine is found by the SDK's loader: run it with the engine's folder as working folder.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <varIrUZU.h>

#include "media_source.h"

enum { MAX_SESSIONS = 8, MAX_HEADER_BYTES = 16384, MAX_OFFER_BYTES = 65536, ANSWER_WAIT_S = 15 };

/* One WHIP exchange and, once ready, its connection. Lives until the program ends: the SDK
 * keeps the pointer as the user value of both callbacks. */
typedef struct Session {
    pthread_mutex_t lock; /* leaf: answer, answered, failed */
    pthread_cond_t answered_cond;
    char *answer;
    int answer_len;
    int answered;
    int failed;
} Session;

/* Ready connections the sender feeds. */
typedef struct ConnSlot {
    LuRtcConn *conn;
    int waiting_key; /* the gate refuses other frames until a key frame went out */
    int failed;      /* on_conn_error: the sender disconnects it */
} ConnSlot;

static pthread_mutex_t g_conns_lock = PTHREAD_MUTEX_INITIALIZER; /* leaf: g_conns, g_conn_total */
/* A slot is free while conn is NULL. on_connect fills the first free slot, and only the sender
   thread empties one, so a connection keeps its index for as long as it is stored. */
static ConnSlot g_conns[MAX_SESSIONS];
/* Counts connections ever stored, not those open now; it never falls, so each CONNECTED line
   carries a new number. */
static int g_conn_total;
/* Touched only by the main thread, which both serves the offers and frees the sessions at the end,
   so no lock guards it or the count. */
static Session *g_sessions[MAX_SESSIONS];
static int g_session_count;
static volatile sig_atomic_t g_stop;

static void on_signal(int sig) {
    (void)sig;
    /* Setting a flag is all a signal handler can do here: printf and the pthread locks are not
       async-signal-safe. The loops poll the flag instead. */
    g_stop = 1;
}

static uint64_t now_ms(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    /* Whole milliseconds, rounded down: 5 s and 250,900,000 ns give 5250. */
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* ---- SDK callbacks ------------------------------------------------------------------------ */

static void on_answer(const char *sdp, int length, void *user) {
    Session *s = (Session *)user;
    /* The text is copied so that it outlives this callback, with one extra byte for the
       terminator. The session owns the copy until main frees it. */
    char *copy = (char *)malloc((size_t)length + 1);
    if (copy) {
        memcpy(copy, sdp, (size_t)length);
        copy[length] = '\0';
    }
    pthread_mutex_lock(&s->lock);
    s->answer = copy;
    s->answer_len = copy ? length : 0;
    /* Set even when the copy failed, so that the waiter wakes at once; wait_answer then finds a
       NULL answer and the client gets a 500 instead of waiting out the deadline. */
    s->answered = 1;
    s->failed = copy == NULL;
    pthread_cond_broadcast(&s->answered_cond);
    pthread_mutex_unlock(&s->lock);
}

static void on_connect(int result, LuRtcConn *conn, void *user) {
    Session *s = (Session *)user;
    if (result != 0 || !conn) {
        pthread_mutex_lock(&s->lock);
        /* A failure may come before any answer, so it must also wake the thread in wait_answer. */
        s->failed = 1;
        pthread_cond_broadcast(&s->answered_cond);
        pthread_mutex_unlock(&s->lock);
        printf("CONNECT_FAILED %d %s\n", result, LuRtcGetErrorStr(result));
        fflush(stdout);
        return;
    }
    int total = -1;
    pthread_mutex_lock(&g_conns_lock);
    for (int i = 0; i < MAX_SESSIONS; i++) {
        if (!g_conns[i].conn) {
            g_conns[i].conn = conn;
            /* A new viewer has no earlier picture to decode from, so its first frame has to be a
               key frame. */
            g_conns[i].waiting_key = 1;
            g_conns[i].failed = 0;
            total = ++g_conn_total;
            break;
        }
    }
    pthread_mutex_unlock(&g_conns_lock);
    if (total < 0) {
        LuRtcDisconnect(conn); /* no room: the viewer sees the session end */
        return;
    }
    printf("CONNECTED %d\n", total);
    fflush(stdout);
}

static void on_conn_error(LuRtcConn *conn, int code) {
    pthread_mutex_lock(&g_conns_lock);
    /* Only marks the slot. The sender disconnects it on its next unit, which keeps LuRtcDisconnect
       for stored connections on one thread. */
    for (int i = 0; i < MAX_SESSIONS; i++)
        if (g_conns[i].conn == conn) g_conns[i].failed = 1;
    pthread_mutex_unlock(&g_conns_lock);
    printf("CONN_ERROR %d %s\n", code, LuRtcGetErrorStr(code));
    fflush(stdout);
}

static void on_key_frame_request(LuRtcConn *conn, uint8_t stream_id) {
    (void)conn;
    printf("KEY_FRAME_REQUEST %u\n", stream_id);
    fflush(stdout);
}

static void on_subscribe_video(LuRtcConn *conn, uint8_t stream_id) {
    (void)conn;
    printf("SUBSCRIBE_VIDEO %u\n", stream_id);
    fflush(stdout);
}

static const LuRtcCallbacks kCallbacks = {
    .on_conn_error = on_conn_error,
    .on_key_frame_request = on_key_frame_request,
    .on_subscribe_video = on_subscribe_video,
};

/* ---- sender ------------------------------------------------------------------------------- */

typedef struct Sender {
    MediaSource *video;
    /* Counted per connection, not per unit: one unit sent to three viewers adds 3. Only the sender
       thread writes both totals, and main reads them after joining it, so they need no lock. */
    uint64_t frames;
    uint64_t bytes;
} Sender;

/* Sends one unit to every ready connection; drops the ones that failed. */
static void send_to_all(Sender *sender, const MediaUnit *unit) {
    LuRtcFrameHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.media_type = MEDIA_TYPE_H264;
    hdr.flags = unit->key ? LURTC_FRAME_FLAG_KEY : 0;
    hdr.app_value = (uint32_t)now_ms(CLOCK_REALTIME);
    hdr.length = (uint32_t)unit->size;
    pthread_mutex_lock(&g_conns_lock);
    /* Works on a copy so that the lock is not held while sending or disconnecting; on_connect and
       on_conn_error need the same lock and would otherwise wait for the slowest send. */
    ConnSlot slots[MAX_SESSIONS];
    memcpy(slots, g_conns, sizeof slots);
    /* Failed slots are emptied in the shared table, free for a new viewer at once, while the copy
       keeps the pointer that the loop below still has to disconnect. */
    for (int i = 0; i < MAX_SESSIONS; i++)
        if (g_conns[i].failed) g_conns[i].conn = NULL; /* only this thread disconnects */
    pthread_mutex_unlock(&g_conns_lock);
    for (int i = 0; i < MAX_SESSIONS; i++) {
        ConnSlot *slot = &slots[i];
        if (!slot->conn) continue;
        if (slot->failed) {
            LuRtcDisconnect(slot->conn);
            continue;
        }
        if (slot->waiting_key && !unit->key) continue;
        int rc = LuRtcSendVideoStream(slot->conn, &hdr, unit->data);
        /* A busy connection did not take this frame, and later non-key frames build on it, so it
           goes back to waiting and skips units until the next key frame. A key frame that is
           accepted clears the flag. */
        int waiting = rc == LURTC_E_BUSY;
        if (rc >= 0) {
            sender->frames++;
            sender->bytes += unit->size;
        }
        pthread_mutex_lock(&g_conns_lock);
        /* The result goes back to the shared table because the slot here is only a copy, lost when
           this call returns. */
        if (g_conns[i].conn == slot->conn) g_conns[i].waiting_key = waiting;
        pthread_mutex_unlock(&g_conns_lock);
    }
}

static void *sender_main(void *arg) {
    Sender *sender = (Sender *)arg;
    const uint64_t started = now_ms(CLOCK_MONOTONIC);
    while (!g_stop) {
        MediaUnit unit;
        /* When the source yields no more units this thread ends, but the endpoint goes on
           answering offers until it is stopped. */
        if (media_source_next(sender->video, &unit) != 0) break;
        /* Each due time counts from the one start, not from the previous send, so delays do not
           add up: a unit with pts_ms 400 is due 400 ms after the start however long earlier sends
           took, and a late one goes out at once. */
        const uint64_t due = started + unit.pts_ms;
        /* The clock is read again after every sleep because a signal can cut nanosleep short;
           checking g_stop here ends the wait without sending early to a stopping program's viewers
           for long. */
        for (uint64_t now = now_ms(CLOCK_MONOTONIC); now < due && !g_stop; now = now_ms(CLOCK_MONOTONIC)) {
            struct timespec pause = {0, (long)((due - now) * 1000000u)};
            nanosleep(&pause, NULL);
        }
        send_to_all(sender, &unit);
    }
    return NULL;
}

/* ---- WHIP endpoint ------------------------------------------------------------------------ */

static const char kCors[] =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
    "Access-Control-Expose-Headers: Location\r\n";

/* write may take only part of the data, so the loop moves on by what was taken. An interrupted
   call is tried again; another error ends the reply silently, as the caller has no use for the
   result. */
static void write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) {
            data += n;
            len -= (size_t)n;
        }
    }
}

static void reply(int fd, const char *status, const char *extra_headers, const char *body, size_t body_len) {
    char head[512];
    int n = snprintf(head, sizeof head, "HTTP/1.1 %s\r\n%sContent-Length: %zu\r\nConnection: close\r\n%s\r\n", status,
                     kCors, body_len, extra_headers ? extra_headers : "");
    /* A head that does not fit is dropped whole, since a cut one would lack the blank line that
       ends the headers. */
    if (n < 0 || (size_t)n >= sizeof head) return;
    write_all(fd, head, (size_t)n);
    if (body_len) write_all(fd, body, body_len);
}

/* Reads the request head and body into buf (cap bytes). Returns the head length (body follows
 * it), or -1 for a request that is malformed or too big. */
static int read_request(int fd, char *buf, size_t cap, size_t *body_len) {
    size_t have = 0;
    char *end = NULL;
    while (!end) {
        /* Checked before each read: one byte of buf stays free for the terminator that strstr
           needs, and a client that never sends the blank line is cut off. */
        if (have + 1 >= cap || have >= MAX_HEADER_BYTES) return -1;
        ssize_t n = read(fd, buf + have, cap - 1 - have);
        if (n <= 0) return -1;
        have += (size_t)n;
        buf[have] = '\0';
        end = strstr(buf, "\r\n\r\n");
    }
    /* The 4 covers the blank line's own CR LF CR LF, so buf + head_len is the first body byte. */
    size_t head_len = (size_t)(end - buf) + 4;
    size_t content_length = 0;
    /* Starts at the CR LF that ends the request line and steps from one line end to the next,
       stopping at the blank line so that body text is never taken for a header. */
    for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, "Content-Length:", 15) == 0) {
            char *stop = NULL;
            /* 17 is the CR LF plus the 15 characters of the header name with its colon; strtoul
               skips the spaces after it. No digits, or more than MAX_OFFER_BYTES, refuses the
               request. */
            unsigned long v = strtoul(line + 17, &stop, 10);
            if (stop == line + 17 || v > MAX_OFFER_BYTES) return -1;
            content_length = v;
        }
    }
    if (head_len + content_length >= cap) return -1;
    /* The reads above may already have brought part of the body. With a 300-byte head, a 2000-byte
       body and 1448 bytes read so far, 852 are still to come. */
    while (have < head_len + content_length) {
        ssize_t n = read(fd, buf + have, head_len + content_length - have);
        if (n <= 0) return -1;
        have += (size_t)n;
    }
    buf[head_len + content_length] = '\0';
    *body_len = content_length;
    return (int)head_len;
}

static Session *new_session(void) {
    /* Sessions are never reused, because the SDK may still hold their pointers; an offer that
       failed uses one up too, and the ninth gets a 503. */
    if (g_session_count >= MAX_SESSIONS) return NULL;
    Session *s = (Session *)calloc(1, sizeof *s);
    if (!s) return NULL;
    pthread_mutex_init(&s->lock, NULL);
    pthread_cond_init(&s->answered_cond, NULL);
    g_sessions[g_session_count++] = s;
    return s;
}

/* Waits for the answer (or a failure); returns the answer text or NULL. */
static const char *wait_answer(Session *s, int *len) {
    struct timespec until;
    /* The condition variable has default attributes, so its deadline is measured on
       CLOCK_REALTIME; a monotonic time here would lie far in the past. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ANSWER_WAIT_S;
    pthread_mutex_lock(&s->lock);
    /* Loops because a wait may also return without a signal. The flags are tested first, so an
       answer that came before this call is not missed. */
    while (!s->answered && !s->failed)
        if (pthread_cond_timedwait(&s->answered_cond, &s->lock, &until) == ETIMEDOUT) break;
    const char *answer = s->answered ? s->answer : NULL;
    *len = s->answer_len;
    pthread_mutex_unlock(&s->lock);
    /* Read by the caller without the lock; the session still owns it, so it must not be freed
       there. */
    return answer;
}

static void handle_offer(int fd, const char *offer, size_t offer_len) {
    Session *s = new_session();
    if (!s) {
        reply(fd, "503 Service Unavailable", NULL, "", 0);
        return;
    }
    /* The session is the user value of both callbacks, which may run on after this request has
       been answered, so it is not freed on the failure paths below either. */
    int rc = LuRtcWhipAccept(offer, (int)offer_len, NULL, on_answer, on_connect, s);
    if (rc != 0) {
        printf("WHIP_ACCEPT_FAILED %d\n", rc);
        fflush(stdout);
        reply(fd, "400 Bad Request", NULL, "", 0);
        return;
    }
    int len = 0;
    const char *answer = wait_answer(s, &len);
    if (!answer) {
        reply(fd, "500 Internal Server Error", NULL, "", 0);
        return;
    }
    char headers[128];
    /* Requests are served one at a time, so the count is still this session's own number: the
       first gets /whip/session/1. */
    snprintf(headers, sizeof headers, "Content-Type: application/sdp\r\nLocation: /whip/session/%d\r\n",
             g_session_count);
    reply(fd, "201 Created", headers, answer, (size_t)len);
}

static void serve_one(int fd) {
    /* Room for the largest head and body together plus 2 spare bytes, 81922 in all. */
    size_t cap = MAX_HEADER_BYTES + MAX_OFFER_BYTES + 2;
    char *buf = (char *)malloc(cap);
    size_t body_len = 0;
    int head_len = buf ? read_request(fd, buf, cap, &body_len) : -1;
    if (head_len < 0) {
        reply(fd, "400 Bad Request", NULL, "", 0);
    } else if (strncmp(buf, "OPTIONS ", 8) == 0) {
        /* The preflight needs nothing but the CORS headers, which reply puts into every response. */
        reply(fd, "204 No Content", NULL, "", 0);
    } else if (strncmp(buf, "POST /whip ", 11) == 0 && body_len > 0) {
        handle_offer(fd, buf + head_len, body_len);
    } else {
        reply(fd, "404 Not Found", NULL, "", 0);
    }
    free(buf);
}

static int listen_on_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Port 0 lets the system choose a free one; getsockname then reads it back, so the LISTENING
       line shows the real port. */
    addr.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof addr;
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, (struct sockaddr *)&addr, &len) != 0) {
        close(fd);
        return -1;
    }
    printf("LISTENING %u\n", ntohs(addr.sin_port));
    /* Flushed by hand because stdout is fully buffered when it is a pipe, and a test waiting for
       this line would not see it. */
    fflush(stdout);
    return fd;
}

static void serve_until_stopped(int listener, uint64_t stop_at_ms) {
    while (!g_stop && (stop_at_ms == 0 || now_ms(CLOCK_MONOTONIC) < stop_at_ms)) {
        struct pollfd p = {listener, POLLIN, 0};
        /* The 200 ms limit lets an idle loop notice g_stop and the time limit; a timeout and an
           interrupted poll both lead back to those checks. */
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        /* One client at a time: a connection that never sends (a browser's spare preconnect)
         * must not hold up the next one for long. */
        struct timeval idle = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        serve_one(fd);
        close(fd);
    }
}

/* ---- main --------------------------------------------------------------------------------- */

typedef struct Args {
    const char *video;
    int port;
    unsigned fps;
    unsigned seconds;
} Args;

static int parse_args(int argc, char **argv, Args *a) {
    a->video = NULL;
    a->port = 0;
    a->fps = 25;
    a->seconds = 0;
    /* Takes flag and value in pairs. A flag without its value leaves argc even, which the check at
       the end refuses: "--video CLIP --port" makes argc 4. */
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--video") == 0) a->video = argv[i + 1];
        else if (strcmp(argv[i], "--port") == 0) a->port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--fps") == 0) a->fps = (unsigned)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--seconds") == 0) a->seconds = (unsigned)atoi(argv[i + 1]);
        else return -1;
    }
    return (argc % 2 == 1 && a->video && a->fps > 0 && a->port >= 0 && a->port < 65536) ? 0 : -1;
}

int main(int argc, char **argv) {
    Args args;
    if (parse_args(argc, argv, &args) != 0) {
        fprintf(stderr, "usage: whip_test_device --video CLIP.h264 [--port N] [--fps 25] [--seconds S]\n");
        return 2;
    }
    const char *why = NULL;
    Sender sender = {media_source_open(args.video, MEDIA_SOURCE_H264, args.fps, &why), 0, 0};
    if (!sender.video) {
        fprintf(stderr, "whip_test_device: %s: %s\n", args.video, why);
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    /* A viewer that closes early would otherwise end the whole program with SIGPIPE on the next
       write; now write returns an error instead. */
    signal(SIGPIPE, SIG_IGN);

    int rc = LuRtcInit();
    if (rc == 0) rc = LuRtcStart(NULL, &kCallbacks);
    /* The socket opens only after the SDK has started, as an offer may arrive right after
       LISTENING. A failure printed with code 0 therefore comes from the socket, not the SDK. */
    int listener = rc == 0 ? listen_on_loopback(args.port) : -1;
    if (listener < 0) {
        fprintf(stderr, "whip_test_device: cannot start (%d %s)\n", rc, LuRtcGetErrorStr(rc));
        LuRtcUninit();
        media_source_close(sender.video);
        return 1;
    }
    pthread_t sender_thread;
    if (pthread_create(&sender_thread, NULL, sender_main, &sender) != 0) {
        close(listener);
        LuRtcUninit();
        media_source_close(sender.video);
        return 1;
    }
    serve_until_stopped(listener, args.seconds ? now_ms(CLOCK_MONOTONIC) + args.seconds * 1000u : 0);
    /* The time limit ends the serving loop without a signal, so the flag must be set here or the
       join could wait on a sender that keeps running. */
    g_stop = 1;
    /* Joined before the SDK stops, because this thread calls into it to send and disconnect. */
    pthread_join(sender_thread, NULL);
    close(listener);
    LuRtcStop();
    LuRtcUninit();
    printf("SENT frames=%llu bytes=%llu\n", (unsigned long long)sender.frames, (unsigned long long)sender.bytes);
    /* Freed only after the SDK is shut down, since its callbacks use these sessions as their user
       value. */
    for (int i = 0; i < g_session_count; i++) {
        free(g_sessions[i]->answer);
        pthread_cond_destroy(&g_sessions[i]->answered_cond);
        pthread_mutex_destroy(&g_sessions[i]->lock);
        free(g_sessions[i]);
    }
    media_source_close(sender.video);
    return 0;
}
