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
#include <sys/time.h>
#include <unistd.h>

#include "example_common.h"

#define MAX_HEAD 8192
#define MAX_OFFER 32768
#define ANSWER_WAIT_MS 10000

#define CORS_HEADERS                                               \
    "Access-Control-Allow-Origin: *\r\n"                           \
    "Access-Control-Allow-Methods: POST, OPTIONS\r\n"              \
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n" \
    "Access-Control-Expose-Headers: Location\r\n"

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

struct whip_server {
    int fd;
    volatile int stop;
    pthread_t thread;
    int sessions;
    void (*on_ready)(LuRtcConn *conn);
};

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

static void send_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        data += sent;
        n -= (size_t)sent;
    }
}

static void reply(int fd, const char *status, const char *extra_headers, const char *body, int body_length) {
    char head[512];
    int n = snprintf(head, sizeof head, "HTTP/1.1 %s\r\n" CORS_HEADERS "%sContent-Length: %d\r\nConnection: close\r\n\r\n",
                     status, extra_headers, body_length);
    if (n < 0 || (size_t)n >= sizeof head) return;
    send_all(fd, head, (size_t)n);
    if (body_length > 0) send_all(fd, body, (size_t)body_length);
}

/* Waits for the answer of an accepted offer; NULL after ANSWER_WAIT_MS. The caller frees it. */
static char *wait_answer(struct accept_ctx *c, int *length) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ANSWER_WAIT_MS / 1000;
    pthread_mutex_lock(&c->lock);
    while (!c->answered && pthread_cond_timedwait(&c->changed, &c->lock, &until) == 0) {
    }
    char *answer = c->answer;
    *length = c->answer_length;
    c->answer = NULL;
    pthread_mutex_unlock(&c->lock);
    return answer;
}

static void answer_offer(struct whip_server *s, int fd, const char *offer, int offer_length) {
    struct accept_ctx *c = calloc(1, sizeof *c);
    if (!c) {
        reply(fd, "503 Service Unavailable", "", "", 0);
        return;
    }
    pthread_mutex_init(&c->lock, NULL);
    pthread_cond_init(&c->changed, NULL);
    c->refs = 2;
    c->on_ready = s->on_ready;
    int rc = LuRtcWhipAccept(offer, offer_length, NULL, on_answer, on_connect, c);
    if (rc != 0) {
        fprintf(stderr, "device: WHIP offer refused: %d\n", rc);
        ctx_release(c);  /* no connect callback will come */
        ctx_release(c);
        reply(fd, "400 Bad Request", "", "", 0);
        return;
    }
    int length = 0;
    char *answer = wait_answer(c, &length);
    ctx_release(c);
    if (!answer) {
        reply(fd, "504 Gateway Timeout", "", "", 0);
        return;
    }
    char headers[128];
    snprintf(headers, sizeof headers, "Content-Type: application/sdp\r\nLocation: /whip/%d\r\n", ++s->sessions);
    reply(fd, "201 Created", headers, answer, length);
    free(answer);
}

/* The value of header name in head (a NUL-terminated request head), or NULL. */
static const char *header_value(const char *head, const char *name) {
    const size_t n = strlen(name);
    for (const char *line = strstr(head, "\r\n"); line && line[2]; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, name, n) == 0 && line[2 + n] == ':') {
            const char *v = line + 3 + n;
            while (*v == ' ') v++;
            return v;
        }
    }
    return NULL;
}

/* Reads the request head into buf; returns the bytes read (head and any body start), or -1. */
static int read_head(int fd, char *buf, int cap, int *head_length) {
    int used = 0;
    while (used < cap - 1) {
        ssize_t got = recv(fd, buf + used, (size_t)(cap - 1 - used), 0);
        if (got <= 0) return -1;
        used += (int)got;
        buf[used] = '\0';
        char *end = strstr(buf, "\r\n\r\n");
        if (end) {
            *head_length = (int)(end - buf) + 4;
            return used;
        }
    }
    return -1;
}

static void serve_request(struct whip_server *s, int fd) {
    static char buf[MAX_HEAD + MAX_OFFER + 1];  /* only the server thread serves */
    int head_length = 0;
    int used = read_head(fd, buf, MAX_HEAD, &head_length);
    if (used < 0) return;
    buf[head_length - 2] = '\0';  /* the head ends at its last CR LF */
    if (strncmp(buf, "OPTIONS ", 8) == 0) {
        reply(fd, "204 No Content", "", "", 0);
        return;
    }
    if (strncmp(buf, "POST /whip ", 11) != 0) {
        reply(fd, "404 Not Found", "", "", 0);
        return;
    }
    const char *type = header_value(buf, "Content-Type");
    const char *length_text = header_value(buf, "Content-Length");
    const long length = length_text ? strtol(length_text, NULL, 10) : -1;
    if (!type || strncasecmp(type, "application/sdp", 15) != 0) {
        reply(fd, "415 Unsupported Media Type", "", "", 0);
        return;
    }
    if (length <= 0 || length > MAX_OFFER) {
        reply(fd, "413 Content Too Large", "", "", 0);
        return;
    }
    char *offer = buf + head_length;
    int have = used - head_length;
    if (have > length) have = (int)length;
    while (have < length) {
        ssize_t got = recv(fd, offer + have, (size_t)(length - have), 0);
        if (got <= 0) return;
        have += (int)got;
    }
    answer_offer(s, fd, offer, (int)length);
}

static void *serve(void *arg) {
    struct whip_server *s = arg;
    while (!s->stop) {
        struct pollfd p = {s->fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept(s->fd, NULL, NULL);
        if (fd < 0) continue;
        struct timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        serve_request(s, fd);
        close(fd);
    }
    return NULL;
}

struct whip_server *whip_server_start(int port, void (*on_ready)(LuRtcConn *conn)) {
    struct whip_server *s = calloc(1, sizeof *s);
    if (!s) return NULL;
    s->on_ready = on_ready;
    s->fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s->fd < 0 || setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s->fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(s->fd, 8) != 0 ||
        pthread_create(&s->thread, NULL, serve, s) != 0) {
        fprintf(stderr, "device: WHIP server on 127.0.0.1:%d: %s\n", port, strerror(errno));
        if (s->fd >= 0) close(s->fd);
        free(s);
        return NULL;
    }
    return s;
}

void whip_server_stop(struct whip_server *s) {
    if (!s) return;
    s->stop = 1;
    pthread_join(s->thread, NULL);
    close(s->fd);
    free(s);
}
