#define _POSIX_C_SOURCE 200809L
#include "whip_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "example_common.h"

#define MAX_HEAD 8192
#define MAX_OFFER 32768
#define MAX_CLIENTS 4            /* requests served at once; more get 503 */
#define REQUEST_DEADLINE_MS 10000 /* head and body together, from the accept */
#define REPLY_DEADLINE_MS 5000    /* a reply that cannot be sent by then is dropped */
#define DRAIN_MS 1000             /* unread request bytes taken after a refusal, so that the peer reads it */
#define ANSWER_WAIT_MS 10000
#define STOP_CHECK_MS 100

#define RECV_CLOSED 0
#define RECV_FAILED (-1)
#define RECV_LATE (-2)

/* One offer being answered: shared by the request thread and the library's callbacks. */
struct accept_ctx {
    pthread_mutex_t lock;  /* leaf: answer, answered, refs */
    pthread_cond_t changed;
    char *answer;
    int answer_length;
    int answered;
    int refs;              /* the request thread and, once accepted, the connect callback */
    void (*on_ready)(LuRtcConn *conn);
};

enum client_state { CLIENT_FREE, CLIENT_BUSY, CLIENT_DONE };

struct client {
    struct whip_server *server;
    pthread_t thread;      /* valid unless CLIENT_FREE */
    int fd;                /* closed by its thread; -1 then, so that stop never touches a reused number */
    enum client_state state;
};

struct whip_server {
    int fd;
    pthread_t acceptor;
    struct whip_server_config config;
    pthread_mutex_t lock;  /* leaf: stop, clients, sessions */
    int stop;
    struct client clients[MAX_CLIENTS];
    int sessions;
};

/* One request's view: its socket, its deadline and the allowed origin it came from (or NULL). */
struct request {
    struct whip_server *server;
    int fd;
    int64_t deadline;
    const char *origin;
};

static int stopping(struct whip_server *s) {
    pthread_mutex_lock(&s->lock);
    const int stop = s->stop;
    pthread_mutex_unlock(&s->lock);
    return stop;
}

static void ctx_release(struct accept_ctx *c) {
    pthread_mutex_lock(&c->lock);
    const int left = --c->refs;
    pthread_mutex_unlock(&c->lock);
    if (left > 0) return;
    free(c->answer);
    pthread_cond_destroy(&c->changed);
    pthread_mutex_destroy(&c->lock);
    free(c);
}

static void on_answer(const char *sdp, int length, void *user) {
    struct accept_ctx *c = user;
    char *copy = length > 0 ? malloc((size_t)length) : NULL;
    if (copy) memcpy(copy, sdp, (size_t)length);
    pthread_mutex_lock(&c->lock);
    c->answer = copy;
    c->answer_length = copy ? length : 0;
    c->answered = 1;
    pthread_cond_broadcast(&c->changed);
    pthread_mutex_unlock(&c->lock);
}

static void on_connect(int result, LuRtcConn *conn, void *user) {
    struct accept_ctx *c = user;
    if (result == 0) c->on_ready(conn);
    else fprintf(stderr, "device: WHIP connection failed: %d (%s)\n", result, LuRtcGetErrorStr(result));
    ctx_release(c);
}

/* Milliseconds left until deadline, at most INT max for poll; 0 once it passed. */
static int ms_left(int64_t deadline) {
    const int64_t left = deadline - ex_now_ms();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : (int)left;
}

/* Waits until fd is ready for events or the deadline passes: 1 ready, 0 late, -1 failed. */
static int wait_ready(int fd, short events, int64_t deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) return 0;
        struct pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, left);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
    }
}

static void send_all(int fd, const char *data, size_t n, int64_t deadline) {
    while (n > 0) {
        if (wait_ready(fd, POLLOUT, deadline) != 1) return;
        const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (sent <= 0) return;
        data += sent;
        n -= (size_t)sent;
    }
}

/* Receives what arrives before the deadline: the bytes read, RECV_CLOSED, RECV_FAILED or RECV_LATE. */
static int recv_until(int fd, char *buf, size_t cap, int64_t deadline) {
    for (;;) {
        const int ready = wait_ready(fd, POLLIN, deadline);
        if (ready == 0) return RECV_LATE;
        if (ready < 0) return RECV_FAILED;
        const ssize_t got = recv(fd, buf, cap, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (got < 0) return RECV_FAILED;
        return (int)got;
    }
}

/* The CORS headers for a request from an allowed origin (none for others); every reply varies
 * by origin, so that no cache hands one origin's reply to another. */
static int cors_headers(const struct request *r, int preflight, char *out, size_t cap) {
    int n;
    if (!r->origin) n = snprintf(out, cap, "Vary: Origin\r\n");
    else if (!preflight)
        n = snprintf(out, cap, "Vary: Origin\r\nAccess-Control-Allow-Origin: %s\r\n"
                               "Access-Control-Expose-Headers: Location\r\n", r->origin);
    else
        n = snprintf(out, cap, "Vary: Origin\r\nAccess-Control-Allow-Origin: %s\r\n"
                               "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
                               "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
                               "Access-Control-Max-Age: 600\r\n", r->origin);
    return n >= 0 && (size_t)n < cap ? 0 : -1;
}

static void reply_with(const struct request *r, int preflight, const char *status, const char *extra_headers,
                       const char *body, int body_length) {
    char cors[512], head[1024];
    if (cors_headers(r, preflight, cors, sizeof cors) != 0) return;
    const int n = snprintf(head, sizeof head, "HTTP/1.1 %s\r\n%s%sContent-Length: %d\r\nConnection: close\r\n\r\n",
                           status, cors, extra_headers, body_length);
    if (n < 0 || (size_t)n >= sizeof head) return;
    const int64_t deadline = ex_now_ms() + REPLY_DEADLINE_MS;
    send_all(r->fd, head, (size_t)n, deadline);
    if (body_length > 0) send_all(r->fd, body, (size_t)body_length, deadline);
}

static void reply(const struct request *r, const char *status, const char *extra_headers) {
    reply_with(r, 0, status, extra_headers, "", 0);
}

/* Waits for the answer of an accepted offer; NULL after ANSWER_WAIT_MS or when the server stops.
 * The caller frees it. */
static char *wait_answer(struct whip_server *s, struct accept_ctx *c, int *length) {
    const int64_t until = ex_now_ms() + ANSWER_WAIT_MS;
    pthread_mutex_lock(&c->lock);
    while (!c->answered && ex_now_ms() < until) {
        pthread_mutex_unlock(&c->lock);
        if (stopping(s)) return NULL;
        pthread_mutex_lock(&c->lock);
        struct timespec slice;
        clock_gettime(CLOCK_REALTIME, &slice);
        slice.tv_nsec += STOP_CHECK_MS * 1000000L;
        if (slice.tv_nsec >= 1000000000L) slice.tv_sec++, slice.tv_nsec -= 1000000000L;
        if (!c->answered) pthread_cond_timedwait(&c->changed, &c->lock, &slice);
    }
    char *answer = c->answer;
    *length = c->answer_length;
    c->answer = NULL;
    pthread_mutex_unlock(&c->lock);
    return answer;
}

static void answer_offer(const struct request *r, const char *offer, int offer_length) {
    struct whip_server *s = r->server;
    struct accept_ctx *c = calloc(1, sizeof *c);
    if (!c) {
        reply(r, "503 Service Unavailable", "");
        return;
    }
    pthread_mutex_init(&c->lock, NULL);
    pthread_cond_init(&c->changed, NULL);
    c->refs = 2;
    c->on_ready = s->config.on_ready;
    int rc = LuRtcWhipAccept(offer, offer_length, NULL, on_answer, on_connect, c);
    if (rc != 0) {
        fprintf(stderr, "device: WHIP offer refused: %d\n", rc);
        ctx_release(c);  /* no connect callback will come */
        ctx_release(c);
        reply(r, "400 Bad Request", "");
        return;
    }
    int length = 0;
    char *answer = wait_answer(s, c, &length);
    ctx_release(c);
    if (!answer) {
        reply(r, "504 Gateway Timeout", "");
        return;
    }
    pthread_mutex_lock(&s->lock);
    const int session = ++s->sessions;
    pthread_mutex_unlock(&s->lock);
    char headers[128];
    snprintf(headers, sizeof headers, "Content-Type: application/sdp\r\nLocation: /whip/%d\r\n", session);
    reply_with(r, 0, "201 Created", headers, answer, length);
    free(answer);
}

/* The value of header name in head (a NUL-terminated request head) and its length without
 * surrounding blanks, or NULL. */
static const char *header_value(const char *head, const char *name, size_t *length) {
    const size_t n = strlen(name);
    for (const char *line = strstr(head, "\r\n"); line && line[2]; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, name, n) == 0 && line[2 + n] == ':') {
            const char *v = line + 3 + n;
            while (*v == ' ' || *v == '\t') v++;
            size_t len = strcspn(v, "\r\n");
            while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) len--;
            *length = len;
            return v;
        }
    }
    return NULL;
}

/* The configured origin the request's Origin header names exactly, or NULL. */
static const char *allowed_origin(const struct whip_server *s, const char *head) {
    size_t length = 0;
    const char *origin = header_value(head, "Origin", &length);
    if (!origin) return NULL;
    for (int i = 0; i < s->config.origin_count; i++) {
        const char *allowed = s->config.origins[i];
        if (strlen(allowed) == length && memcmp(allowed, origin, length) == 0) return allowed;
    }
    return NULL;
}

/* 1 when given (length bytes) is the token. The time taken depends on the token's length only,
 * so that a guesser cannot learn how much of a guess was right. */
static int token_matches(const char *given, size_t given_length, const char *token) {
    const size_t n = strlen(token);
    unsigned diff = given_length != n;
    for (size_t i = 0; i < n; i++) diff |= (unsigned char)token[i] ^ (unsigned char)(i < given_length ? given[i] : 0);
    return diff == 0;
}

static int authorized(const struct whip_server *s, const char *head) {
    size_t length = 0;
    const char *value = header_value(head, "Authorization", &length);
    if (!value || length < 7 || strncasecmp(value, "Bearer ", 7) != 0) return 0;
    size_t skip = 7;
    while (skip < length && value[skip] == ' ') skip++;
    return token_matches(value + skip, length - skip, s->config.token);
}

/* Reads the request head into buf; returns the bytes read (head and any body start), or a
 * RECV_ code (RECV_FAILED also when the head does not fit). */
static int read_head(int fd, char *buf, int cap, int *head_length, int64_t deadline) {
    int used = 0;
    while (used < cap - 1) {
        const int got = recv_until(fd, buf + used, (size_t)(cap - 1 - used), deadline);
        if (got <= 0) return got == RECV_CLOSED ? RECV_FAILED : got;
        used += got;
        buf[used] = '\0';
        char *end = strstr(buf, "\r\n\r\n");
        if (end) {
            *head_length = (int)(end - buf) + 4;
            return used;
        }
    }
    return RECV_FAILED;
}

/* Reads the offer's remaining bytes: 0, or a RECV_ code. */
static int read_body(int fd, char *offer, int have, int length, int64_t deadline) {
    while (have < length) {
        const int got = recv_until(fd, offer + have, (size_t)(length - have), deadline);
        if (got <= 0) return got == RECV_CLOSED ? RECV_FAILED : got;
        have += got;
    }
    return 0;
}

/* The request line names target exactly ("METHOD target HTTP/1.x"). */
static int targets(const char *head, const char *method, const char *target) {
    const size_t m = strlen(method), t = strlen(target);
    return strncmp(head, method, m) == 0 && head[m] == ' ' && strncmp(head + m + 1, target, t) == 0 &&
           head[m + 1 + t] == ' ';
}

static void serve_post(struct request *r, char *buf, int used, int head_length) {
    if (!authorized(r->server, buf)) {
        reply(r, "401 Unauthorized", "WWW-Authenticate: Bearer\r\n");
        return;
    }
    size_t n = 0;
    const char *type = header_value(buf, "Content-Type", &n);
    const char *length_text = header_value(buf, "Content-Length", &n);
    const long length = length_text ? strtol(length_text, NULL, 10) : -1;
    if (!type || strncasecmp(type, "application/sdp", 15) != 0) {
        reply(r, "415 Unsupported Media Type", "");
        return;
    }
    if (length <= 0 || length > MAX_OFFER) {
        reply(r, "413 Content Too Large", "");
        return;
    }
    char *offer = buf + head_length;
    const int have = used - head_length;
    const int got = read_body(r->fd, offer, have > length ? (int)length : have, (int)length, r->deadline);
    if (got == RECV_LATE) reply(r, "408 Request Timeout", "");
    if (got != 0) return;
    answer_offer(r, offer, (int)length);
}

static void serve_request(struct request *r, char *buf) {
    int head_length = 0;
    const int used = read_head(r->fd, buf, MAX_HEAD, &head_length, r->deadline);
    if (used == RECV_LATE) reply(r, "408 Request Timeout", "");
    if (used < 0) return;
    buf[head_length - 2] = '\0';  /* the head ends at its last CR LF */
    r->origin = allowed_origin(r->server, buf);
    size_t n = 0;
    const int from_page = header_value(buf, "Origin", &n) != NULL;
    if (targets(buf, "OPTIONS", "/whip")) {
        if (from_page && !r->origin) reply(r, "403 Forbidden", "");
        else reply_with(r, 1, "204 No Content", "Allow: POST, OPTIONS\r\n", "", 0);
    } else if (targets(buf, "POST", "/whip")) {
        serve_post(r, buf, used, head_length);
    } else {
        reply(r, "404 Not Found", "");
    }
}

/* After the reply: ends the sending side and takes what the peer still sends for a moment, so
 * that closing with unread bytes does not reset the connection before the peer read the reply. */
static void finish(int fd) {
    char sink[4096];
    shutdown(fd, SHUT_WR);
    const int64_t until = ex_now_ms() + DRAIN_MS;
    for (int taken = 0; taken < MAX_HEAD + MAX_OFFER;) {
        const int got = recv_until(fd, sink, sizeof sink, until);
        if (got <= 0) return;
        taken += got;
    }
}

static void *serve_client(void *arg) {
    struct client *c = arg;
    struct whip_server *s = c->server;
    struct request r = {s, c->fd, ex_now_ms() + REQUEST_DEADLINE_MS, NULL};
    char *buf = malloc(MAX_HEAD + MAX_OFFER + 1);
    if (buf) serve_request(&r, buf);
    else reply(&r, "503 Service Unavailable", "");
    free(buf);
    finish(c->fd);
    pthread_mutex_lock(&s->lock);
    close(c->fd);
    c->fd = -1;
    c->state = CLIENT_DONE;
    pthread_mutex_unlock(&s->lock);
    return NULL;
}

/* Joins the threads that finished and returns a free slot, or NULL when all are busy. Called
 * with the lock held: a finished thread no longer takes it. */
static struct client *free_slot(struct whip_server *s) {
    struct client *free_one = NULL;
    for (int i = 0; i < MAX_CLIENTS; i++) {
        struct client *c = &s->clients[i];
        if (c->state == CLIENT_DONE) {
            pthread_join(c->thread, NULL);
            c->state = CLIENT_FREE;
        }
        if (c->state == CLIENT_FREE && !free_one) free_one = c;
    }
    return free_one;
}

static void refuse_busy(int fd) {
    static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nVary: Origin\r\n"
                               "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);  /* never waits for this peer */
    close(fd);
}

static void *accept_clients(void *arg) {
    struct whip_server *s = arg;
    while (!stopping(s)) {
        struct pollfd p = {s->fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const int fd = accept(s->fd, NULL, NULL);
        if (fd < 0) continue;
        pthread_mutex_lock(&s->lock);
        struct client *c = free_slot(s);
        if (c) {
            c->fd = fd;
            c->state = CLIENT_BUSY;
            if (pthread_create(&c->thread, NULL, serve_client, c) != 0) c->state = CLIENT_FREE, c->fd = -1, c = NULL;
        }
        pthread_mutex_unlock(&s->lock);
        if (!c) refuse_busy(fd);
    }
    return NULL;
}

struct whip_server *whip_server_start(const struct whip_server_config *config) {
    struct whip_server *s = calloc(1, sizeof *s);
    if (!s) return NULL;
    s->config = *config;
    pthread_mutex_init(&s->lock, NULL);
    for (int i = 0; i < MAX_CLIENTS; i++) s->clients[i] = (struct client){s, pthread_self(), -1, CLIENT_FREE};
    s->fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)config->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s->fd < 0 || setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s->fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(s->fd, 16) != 0 ||
        pthread_create(&s->acceptor, NULL, accept_clients, s) != 0) {
        fprintf(stderr, "device: WHIP server on 127.0.0.1:%d: %s\n", config->port, strerror(errno));
        if (s->fd >= 0) close(s->fd);
        pthread_mutex_destroy(&s->lock);
        free(s);
        return NULL;
    }
    return s;
}

void whip_server_stop(struct whip_server *s) {
    if (!s) return;
    pthread_mutex_lock(&s->lock);
    s->stop = 1;
    pthread_mutex_unlock(&s->lock);
    pthread_join(s->acceptor, NULL);
    /* A client that trickles its request would hold its thread until the deadline: cut it off. */
    pthread_t busy[MAX_CLIENTS];
    int count = 0;
    pthread_mutex_lock(&s->lock);
    for (int i = 0; i < MAX_CLIENTS; i++) {
        struct client *c = &s->clients[i];
        if (c->state == CLIENT_BUSY && c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
        if (c->state != CLIENT_FREE) busy[count++] = c->thread;
        c->state = CLIENT_FREE;
    }
    pthread_mutex_unlock(&s->lock);
    for (int i = 0; i < count; i++) pthread_join(busy[i], NULL);
    close(s->fd);
    pthread_mutex_destroy(&s->lock);
    free(s);
}
