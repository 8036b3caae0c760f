/* Keeps a fixed table of live connections and sends each one its synthetic media, status texts and
   queued answers. Callbacks only change a slot's fields under g_lock: they add or remove a
   connection, switch subscriptions, ask for a key frame or leave an echo or pong. The media
   thread's conns_tick then copies a slot into a plan, sends it with the lock released, and takes
   the lock again to record what was accepted. A count of sends in flight keeps a slot from being
   freed and reused in between. */
#define _POSIX_C_SOURCE 200809L
#include "device_conns.h"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "example_common.h"

#define MAX_CONNS 16
#define MAX_ANSWER 1024

struct conn_slot {
    LuRtcConn *conn;
    int sending;          /* sends in flight: on_disconnected waits for 0 before forgetting conn */
    /* A tick turns failed into a disconnect and sets closing, which keeps later ticks off the slot
       until conns_remove frees it. */
    int failed, closing;
    int video, audio;     /* subscribed */
    /* Makes the next video frame a key frame; stays set until one is accepted. */
    int need_key;
    /* Next number of each stream. It advances only when a send is accepted, so a refused frame's
       number is used again. */
    uint32_t video_seq, audio_seq, status_seq;
    /* Room for one answer of each kind: a second message arriving before the next tick replaces
       the first. */
    int echo_pending;
    LuRtcFrameHeader echo_hdr;
    uint8_t echo[MAX_ANSWER];
    int pong_pending, pong_length;
    uint8_t pong[MAX_ANSWER];
};

/* leaf (no library call while held): g_slots, g_live; g_idle signals a finished send */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Shared by the whole table, so waiters for different slots sleep on it and wakeups must be
   broadcasts. */
static pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER;
static struct conn_slot g_slots[MAX_CONNS];
static int g_live;
static int g_limit = 5;

void conns_set_limit(int limit) {
    pthread_mutex_lock(&g_lock);
    /* Clamped to the table size: 0 becomes 1 and 40 becomes 16. Connections already in the table
       stay when the limit drops. */
    g_limit = limit < 1 ? 1 : limit > MAX_CONNS ? MAX_CONNS : limit;
    pthread_mutex_unlock(&g_lock);
}

/* Call with g_lock held. A free slot has a NULL conn, so slot_of(NULL) finds one. */
static struct conn_slot *slot_of(LuRtcConn *conn) {
    for (int i = 0; i < MAX_CONNS; i++) {
        if (g_slots[i].conn == conn) return &g_slots[i];
    }
    return NULL;
}

int conns_add(LuRtcConn *conn) {
    pthread_mutex_lock(&g_lock);
    struct conn_slot *s = g_live < g_limit ? slot_of(NULL) : NULL;
    if (s) {
        memset(s, 0, sizeof *s);
        s->conn = conn;
        s->need_key = 1;
        g_live++;
    }
    const int live = s ? g_live : -1;
    pthread_mutex_unlock(&g_lock);
    /* A refused connection never got a slot, so its later conns_remove finds nothing and leaves
       g_live alone. */
    if (!s) LuRtcDisconnect(conn);
    return live;
}

int conns_remove(LuRtcConn *conn) {
    pthread_mutex_lock(&g_lock);
    struct conn_slot *s = slot_of(conn);
    while (s && s->sending > 0) pthread_cond_wait(&g_idle, &g_lock);
    if (s) {
        s->conn = NULL;
        g_live--;
    }
    const int live = g_live;
    pthread_cond_broadcast(&g_idle);
    pthread_mutex_unlock(&g_lock);
    return live;
}

/* Runs change(slot) under the lock when conn is in the table. */
#define WITH_SLOT(conn, s, change)                   \
    do {                                             \
        pthread_mutex_lock(&g_lock);                 \
        struct conn_slot *s = slot_of(conn);         \
        if (s) { change; }                           \
        pthread_mutex_unlock(&g_lock);               \
    } while (0)

void conns_mark_failed(LuRtcConn *conn) { WITH_SLOT(conn, s, s->failed = 1); }

void conns_subscribe(LuRtcConn *conn, int video, int on) {
    WITH_SLOT(conn, s, if (video) { s->video = on; s->need_key = 1; } else s->audio = on);
}

void conns_request_key(LuRtcConn *conn) { WITH_SLOT(conn, s, s->need_key = 1); }

void conns_queue_echo(LuRtcConn *conn, const LuRtcFrameHeader *hdr, const uint8_t *payload) {
    /* Checked before the copy because the slot's buffer is fixed: 1024 bytes are echoed, 1025 are
       dropped without an answer. */
    if (hdr->length > MAX_ANSWER) return;
    WITH_SLOT(conn, s, {
        s->echo_hdr = *hdr;
        memcpy(s->echo, payload, hdr->length);
        s->echo_pending = 1;
    });
}

void conns_queue_pong(LuRtcConn *conn, const uint8_t *data, int length) {
    /* A ping of length 0 is still answered, and its data pointer is not touched. */
    if (length < 0 || length > MAX_ANSWER) return;
    WITH_SLOT(conn, s, {
        if (length > 0) memcpy(s->pong, data, (size_t)length);
        s->pong_length = length;
        s->pong_pending = 1;
    });
}

/* What one tick sends on one connection, taken under the lock. */
struct tick_plan {
    LuRtcConn *conn;
    int disconnect, video, audio, key, status, has_echo, has_pong, pong_length;
    uint32_t video_seq, audio_seq, status_seq;
    LuRtcFrameHeader echo_hdr;
    uint8_t echo[MAX_ANSWER];
    uint8_t pong[MAX_ANSWER];
};

static void take_plan(struct conn_slot *s, int video_due, int status_due, struct tick_plan *p) {
    /* Clears only the fields before echo_hdr, which spares wiping two 1 KB buffers per slot and
       tick; the echo and pong bytes mean something only when has_echo or has_pong is set. */
    memset(p, 0, offsetof(struct tick_plan, echo_hdr));
    p->conn = s->conn;
    if (s->failed) {
        p->disconnect = 1;
        s->closing = 1;
        return;
    }
    p->video = video_due && s->video;
    /* Besides requested ones, frames 0, 50, 100 and so on are key frames. If frame 50 is refused,
       video_seq stays at 50 and the retry is a key frame too. */
    p->key = s->need_key || s->video_seq % 50 == 0;
    p->audio = s->audio;
    p->status = status_due;
    p->video_seq = s->video_seq;
    p->audio_seq = s->audio_seq;
    p->status_seq = s->status_seq;
    if ((p->has_echo = s->echo_pending)) {
        p->echo_hdr = s->echo_hdr;
        memcpy(p->echo, s->echo, s->echo_hdr.length);
        s->echo_pending = 0;
    }
    if ((p->has_pong = s->pong_pending)) {
        p->pong_length = s->pong_length;
        memcpy(p->pong, s->pong, (size_t)s->pong_length);
        s->pong_pending = 0;
    }
    /* Pairs with the decrement in conns_tick. The disconnect path returned earlier and is not
       counted. */
    s->sending++;
}

static int send_frame(LuRtcConn *conn, uint8_t media_type, uint8_t flags, uint32_t seq, uint32_t length) {
    static uint8_t payload[EX_MAX_PAYLOAD];  /* only the media thread sends */
    LuRtcFrameHeader hdr = {EX_STREAM, media_type, flags, 0, seq, length};
    ex_fill_payload(payload, media_type, seq, length);
    if (media_type == EX_VIDEO_MEDIA_TYPE) return LuRtcSendVideoStream(conn, &hdr, payload);
    return LuRtcSendAudioStream(conn, &hdr, payload);
}

/* Sends the plan outside the lock; returns what advanced, for the slot. */
static void send_plan(struct tick_plan *p, int *video_sent, int *video_busy, int *audio_sent, int *status_sent) {
    if (p->video) {
        int rc = send_frame(p->conn, EX_VIDEO_MEDIA_TYPE, p->key ? LURTC_FRAME_FLAG_KEY : 0, p->video_seq,
                            ex_video_length(p->video_seq));
        *video_sent = rc >= 0;
        *video_busy = rc == LURTC_E_BUSY;
    }
    if (p->audio) *audio_sent = send_frame(p->conn, EX_AUDIO_MEDIA_TYPE, 0, p->audio_seq, ex_audio_length(p->audio_seq)) >= 0;
    if (p->status) {
        char text[64];
        /* The length sent leaves out the terminating zero. */
        int n = snprintf(text, sizeof text, "status %u", (unsigned)p->status_seq);
        LuRtcFrameHeader hdr = {EX_STREAM, LURTC_MEDIA_MESSAGE, 0, 0, p->status_seq, (uint32_t)n};
        *status_sent = LuRtcSendMessageStream(p->conn, &hdr, text) >= 0;
    }
    if (p->has_echo) LuRtcSendMessageStream(p->conn, &p->echo_hdr, p->echo);
    if (p->has_pong) LuRtcSendCommand(p->conn, EX_CMD_PONG, p->pong, p->pong_length);
}

void conns_tick(int video_due, int status_due) {
    static struct tick_plan plan;  /* only the media thread ticks */
    for (int i = 0; i < MAX_CONNS; i++) {
        pthread_mutex_lock(&g_lock);
        struct conn_slot *s = &g_slots[i];
        if (!s->conn || s->closing) {
            pthread_mutex_unlock(&g_lock);
            continue;
        }
        take_plan(s, video_due, status_due, &plan);
        pthread_mutex_unlock(&g_lock);
        if (plan.disconnect) {
            LuRtcDisconnect(plan.conn);  /* on_disconnected frees the slot */
            continue;
        }
        int video_sent = 0, video_busy = 0, audio_sent = 0, status_sent = 0;
        send_plan(&plan, &video_sent, &video_busy, &audio_sent, &status_sent);
        pthread_mutex_lock(&g_lock);
        /* s still belongs to the same connection here, since conns_remove waits while sending is
           above 0. */
        s->video_seq += (uint32_t)video_sent;
        if (video_sent && plan.key) s->need_key = 0;
        if (video_busy) s->need_key = 1;
        s->audio_seq += (uint32_t)audio_sent;
        s->status_seq += (uint32_t)status_sent;
        s->sending--;
        pthread_cond_broadcast(&g_idle);
        pthread_mutex_unlock(&g_lock);
    }
}

void conns_disconnect_all(void) {
    LuRtcConn *open[MAX_CONNS];
    int n = 0;
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < MAX_CONNS; i++) {
        if (g_slots[i].conn && !g_slots[i].closing) {
            /* Marked under the lock so that neither a tick nor a second call disconnects it again;
               the library calls follow once the lock is released. */
            g_slots[i].closing = 1;
            open[n++] = g_slots[i].conn;
        }
    }
    pthread_mutex_unlock(&g_lock);
    for (int i = 0; i < n; i++) LuRtcDisconnect(open[i]);
    /* Waits up to 5 seconds for conns_remove to bring g_live to 0, and returns even if some
       connections remain. The lock is dropped during each sleep, or conns_remove could not get in. */
    const int64_t deadline = ex_now_ms() + 5000;
    pthread_mutex_lock(&g_lock);
    while (g_live > 0 && ex_now_ms() < deadline) {
        pthread_mutex_unlock(&g_lock);
        ex_sleep_ms(20);
        pthread_mutex_lock(&g_lock);
    }
    pthread_mutex_unlock(&g_lock);
}
