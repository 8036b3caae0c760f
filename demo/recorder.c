/*
 * recorder: the demo's alarm recording, built on the public header only. It plays the clip
 * (H.264 and AAC) as a live camera into a cloud-storage service's frame ring, stamped with the
 * wall clock, then raises an "alarm": a recording that starts --back-ms in the past (served from
 * the ring's pre-roll) and lasts --duration-ms. It keeps feeding until the request's result
 * arrives and writes what happened as JSON (--summary), for the fetch script and the report.
 *
 *   recorder --platform URL --device ID --secret SECRET --token TOKEN
 *            --video CLIP.h264 [--audio CLIP.aac] [--fps 25] [--pre-roll-ms 5000]
 *            [--back-ms 3000] [--duration-ms 10000] [--timeout-s 90] [--summary FILE] [--https]
 *
 * Progress goes to standard output as lines a person can follow; exit status 0 when the
 * recording was uploaded completely, 1 otherwise, 2 for bad arguments.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <varIrUZU.h>

#include "media_source.h"

/* Bounds the per-piece record kept for the summary. Pieces after the 64th are still printed as
   they arrive, but the summary's list leaves them out. */
enum { MAX_PIECES = 64 };

/* Parsed command line. The strings point into argv and are not copied, which works because argv
   lasts as long as main. summary and audio stay NULL when not given. */
typedef struct Options {
    const char *platform, *device, *secret, *token, *video, *audio, *summary;
    unsigned fps;
    uint64_t pre_roll_ms, back_ms, duration_ms, timeout_ms;
    int https;
} Options;

/* What the service's callback thread reports, read by the feeding thread. */
typedef struct Outcome {
    /* Initialised before the service starts and destroyed after it has stopped, since service
       callbacks take it. */
    pthread_mutex_t lock; /* leaf: every field below */
    LuCloudStorageUploadProgress pieces[MAX_PIECES];
    int piece_errors[MAX_PIECES];
    int piece_count;
    LuCloudStorageUploadResult result;
    /* Set in the same locked section that fills result, so a reader that sees it non-zero under
       the lock also sees the complete result. */
    int finished;
} Outcome;

/* State of the simulated camera. It is touched only by the thread that runs main, so unlike
   Outcome it needs no lock. next_video and next_audio each hold one unit read ahead but not yet
   written, which lets the two streams be merged by time. */
typedef struct Feed {
    MediaSource *video;
    MediaSource *audio;
    MediaUnit next_video, next_audio;
    uint64_t origin_ms; /* wall-clock time of media time 0 */
    uint64_t frames, bytes, refused;
    /* Means something only when refused is above 0. */
    int last_refusal;
} Feed;

/* The handler does nothing but set this flag, because very little else is allowed inside a signal
   handler. The feeding loop polls it and then leaves by the normal path, so the service is still
   stopped and the summary still written. */
static volatile sig_atomic_t g_interrupted;

static void on_signal(int sig) {
    (void)sig;
    g_interrupted = 1;
}

/* Uses the real-time clock rather than the monotonic one because frames and the recording request
   are both stamped in absolute time. Consequently a clock adjustment during the run shifts the
   pacing and the timeout too. */
static uint64_t wall_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Splits the time because nanosleep requires tv_nsec below one billion: 1500 ms becomes 1 s and
   500000000 ns. A signal ends the sleep early and the rest is not made up, so an interrupt is
   noticed promptly. */
static void sleep_ms(uint64_t ms) {
    struct timespec pause = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
    nanosleep(&pause, NULL);
}

static void on_log(int level, const char *line) {
    /* Adds a newline only when the line lacks one. Testing line[0] first keeps strlen(line) - 1
       from wrapping around on an empty line. */
    if (level >= LUCS_LOG_WARN) fprintf(stderr, "  sdk: %s%s", line, line[0] && line[strlen(line) - 1] == '\n' ? "" : "\n");
}

/* Runs on the service's callback thread. It records the piece under the lock but prints after
   releasing it, so slow output never holds up the feeding thread's check for the result. */
static void on_progress(int service_id, const LuCloudStorageUploadProgress *piece, int error, void *user) {
    (void)service_id;
    Outcome *o = (Outcome *)user;
    pthread_mutex_lock(&o->lock);
    if (o->piece_count < MAX_PIECES) {
        o->pieces[o->piece_count] = *piece;
        /* The index advances here, after both arrays were written at the same position, so
           pieces[i] and piece_errors[i] describe the same piece. */
        o->piece_errors[o->piece_count++] = error;
    }
    pthread_mutex_unlock(&o->lock);
    if (error == 0)
        printf("  uploaded [%llu, %llu) %llu bytes\n", (unsigned long long)piece->start_ms,
               (unsigned long long)piece->end_ms, (unsigned long long)piece->size_bytes);
    else
        printf("  lost [%llu, %llu): %d %s\n", (unsigned long long)piece->start_ms, (unsigned long long)piece->end_ms,
               error, LuCloudStorageGetErrorString(error));
    fflush(stdout);
}

static void on_result(int service_id, const LuCloudStorageUploadResult *result, void *user) {
    (void)service_id;
    Outcome *o = (Outcome *)user;
    pthread_mutex_lock(&o->lock);
    /* The whole structure is copied because it is read long after this callback has returned, by
       the summary and by main's final report. */
    o->result = *result;
    /* The message pointer refers to the callback's copy: point it at ours. */
    o->result.message = result->message ? o->result.message_text : NULL;
    o->finished = 1;
    pthread_mutex_unlock(&o->lock);
}

static int outcome_finished(Outcome *o) {
    pthread_mutex_lock(&o->lock);
    int done = o->finished;
    pthread_mutex_unlock(&o->lock);
    return done;
}

/* ---- feeding the ring --------------------------------------------------------------------- */

static int write_unit(int service, Feed *f, const MediaUnit *u, int video) {
    /* Wraps one media unit as a ring frame. Its time is the origin plus the unit's media time, so
       a unit at 2000 ms with the origin 5000 ms ago is stamped 3000 ms in the past. */
    LuCloudStorageFrame frame;
    memset(&frame, 0, sizeof frame);
    frame.media_type = (int8_t)(video ? MEDIA_TYPE_H264 : MEDIA_TYPE_AAC);
    /* Only video can carry the key flag; an audio unit gets 0 whatever its key field says. */
    frame.flags = video && u->key ? LUCS_FRAME_FLAG_KEY : 0;
    frame.timestamp_ms = f->origin_ms + u->pts_ms;
    frame.size = (uint32_t)u->size;
    int rc = LuCloudStorageQueueWriteFrame(service, &frame, u->data);
    if (rc == 0) {
        f->frames++;
        f->bytes += u->size;
    } else {
        /* A refused frame is counted and dropped, not retried: the caller moves on to the next
           unit whatever the return code, as a live camera would. */
        f->refused++;
        f->last_refusal = rc;
    }
    return rc;
}

/* Writes every unit (video and audio in time order) whose wall-clock time has come by now. */
static void feed_until_now(int service, Feed *f) {
    /* Read once, so the loop works towards a fixed point in time instead of chasing a moving clock
       while it writes. */
    const uint64_t now = wall_ms();
    for (;;) {
        /* Picks the earlier of the two waiting units, with video first on a tie. With video at 40
           ms and audio at 21 ms the audio goes first. Without an audio source next_audio is never
           consulted. */
        int video = !f->audio || f->next_video.pts_ms <= f->next_audio.pts_ms;
        MediaUnit *u = video ? &f->next_video : &f->next_audio;
        /* The chosen unit is the earliest one waiting, so if it is not due the other is not
           either. It stays in Feed for the next call. */
        if (f->origin_ms + u->pts_ms > now) return;
        write_unit(service, f, u, video);
        /* Refills only the slot just written; the other stream's waiting unit is kept. */
        media_source_next(video ? f->video : f->audio, u);
    }
}

/* ---- service lifecycle -------------------------------------------------------------------- */

static int start_service(const Options *o) {
    /* Brings the library up in steps: init, create, token, start. Each failure undoes the steps
       already done, so the caller has nothing to clean up. Returns the positive service id on
       success, otherwise the failing code, which main tells apart by testing for a value above 0. */
    LuCloudStorageOptions init;
    memset(&init, 0, sizeof init);
    init.size = sizeof init;
    init.endpoint = o->platform;
    init.log_level = LUCS_LOG_WARN; /* the library's detail lines would bury the progress lines */
    init.on_log = on_log;
    int rc = LuCloudStorageInit(&init);
    if (rc != 0) {
        fprintf(stderr, "recorder: LuCloudStorageInit: %s\n", LuCloudStorageGetErrorString(rc));
        return rc;
    }
    LuCloudStorageServiceConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.size = sizeof cfg;
    cfg.device_secret = o->secret;
    cfg.queue_capacity_bytes = 16u << 20; /* tens of seconds of pre-roll at the clip's rate */
    cfg.upload_queue_depth = 4;
    cfg.oss_use_http = o->https ? 0 : 1;
    int id = LuCloudStorageServiceCreate(o->device, &cfg);
    if (id <= 0) {
        fprintf(stderr, "recorder: LuCloudStorageServiceCreate: %s\n", LuCloudStorageGetErrorString(id));
        LuCloudStorageUninit();
        /* An id of 0 is not usable either, but it is no error code, so it is replaced by one. */
        return id < 0 ? id : LUCS_E_INTERNAL;
    }
    rc = LuCloudStorageServiceUpdateToken(id, o->token);
    if (rc == 0) rc = LuCloudStorageServiceStart(id);
    if (rc != 0) {
        fprintf(stderr, "recorder: starting the service: %s\n", LuCloudStorageGetErrorString(rc));
        LuCloudStorageServiceDestroy(id);
        LuCloudStorageUninit();
        return rc;
    }
    return id;
}

/* Tears down in the reverse order of start_service. main calls it while the Outcome and its lock
   still exist, because the request's callbacks were given a pointer to them. */
static void stop_service(int id) {
    LuCloudStorageServiceStop(id);
    LuCloudStorageServiceDestroy(id);
    LuCloudStorageUninit();
}

/* ---- summary ------------------------------------------------------------------------------ */

static const char *result_name(int result) {
    switch (result) {
        case LUCS_UPLOAD_COMPLETE: return "complete";
        case LUCS_UPLOAD_PARTIAL: return "partial";
        default: return "failed";
    }
}

/* Does nothing without --summary. A file that cannot be opened is reported but does not change the
   exit status, which depends on the recording alone. */
static void write_summary(const Options *o, Outcome *out, const Feed *f, int request_id, uint64_t alarm_ms) {
    FILE *s = o->summary ? fopen(o->summary, "w") : NULL;
    if (o->summary && !s) {
        fprintf(stderr, "recorder: cannot write %s\n", o->summary);
        return;
    }
    if (!s) return;
    /* Held while the result and pieces are written out, so they form one consistent picture. The
       Feed counters need no lock, as this is the thread that updates them. */
    pthread_mutex_lock(&out->lock);
    const LuCloudStorageUploadResult *r = &out->result;
    fprintf(s,
            "{\"request_id\": %d, \"finished\": %s, \"result\": \"%s\", \"error\": %d, \"alarm_ms\": %llu,\n"
            " \"start_ms\": %llu, \"end_ms\": %llu, \"first_covered_ms\": %llu, \"last_covered_ms\": %llu,\n"
            " \"uploaded_ms\": %llu, \"uploaded_bytes\": %llu, \"frames_written\": %llu, \"bytes_written\": %llu,\n"
            " \"frames_refused\": %llu, \"media_types\": {\"video\": %d, \"audio\": %d}, \"fps\": %u, \"pieces\": [",
            request_id, out->finished ? "true" : "false", result_name(r->result), r->error,
            (unsigned long long)alarm_ms, (unsigned long long)r->start_ms, (unsigned long long)r->end_ms,
            (unsigned long long)r->first_covered_ms, (unsigned long long)r->last_covered_ms,
            (unsigned long long)r->uploaded_ms, (unsigned long long)r->uploaded_bytes, (unsigned long long)f->frames,
            (unsigned long long)f->bytes, (unsigned long long)f->refused, MEDIA_TYPE_H264, MEDIA_TYPE_AAC, o->fps);
    /* The comma is printed before each piece except the first, which keeps the array valid JSON
       for zero, one or many pieces. */
    for (int i = 0; i < out->piece_count; i++)
        fprintf(s, "%s\n  {\"start_ms\": %llu, \"end_ms\": %llu, \"size_bytes\": %llu, \"error\": %d}", i ? "," : "",
                (unsigned long long)out->pieces[i].start_ms, (unsigned long long)out->pieces[i].end_ms,
                (unsigned long long)out->pieces[i].size_bytes, out->piece_errors[i]);
    fprintf(s, "]}\n");
    pthread_mutex_unlock(&out->lock);
    fclose(s);
}

/* ---- the run ------------------------------------------------------------------------------ */

static int request_recording(int service, const Options *o, Outcome *out, uint64_t alarm_ms) {
    LuCloudStorageUploadParams p;
    memset(&p, 0, sizeof p);
    p.size = sizeof p;
    /* Cannot reach back before the first frame, because parse_args refuses a back_ms above
       pre_roll_ms. With the defaults the recording starts 3 s before the alarm and, at 10 s long,
       ends 7 s after it, so live feeding must go on for the request to be filled. */
    p.start_ms = alarm_ms - o->back_ms;
    p.duration_ms = o->duration_ms;
    p.on_progress = on_progress;
    p.on_result = on_result;
    /* The service keeps using this pointer from its callback thread, so the Outcome must outlive
       the service. */
    p.user_data = out;
    return LuCloudStorageUploadRequest(service, &p);
}

/* Feeds the pre-roll at once (stamped in the past), then in real time until the alarm's
 * request finishes. Returns the request id, or a negative code. */
static int run(int service, const Options *o, Feed *f, Outcome *out, uint64_t *alarm_ms) {
    /* Placing media time 0 in the past makes the whole pre-roll due already. The first
       feed_until_now call therefore writes it in one burst: with 5000 ms and units 40 ms apart,
       about 125 video frames. */
    f->origin_ms = wall_ms() - o->pre_roll_ms;
    /* Both look-ahead slots must be filled before the first feed_until_now, which compares their
       times straight away. */
    media_source_next(f->video, &f->next_video);
    if (f->audio) media_source_next(f->audio, &f->next_audio);
    feed_until_now(service, f);
    *alarm_ms = wall_ms();
    /* Issued only after the pre-roll is in the ring, since the recording begins in that past
       material. */
    int request = request_recording(service, o, out, *alarm_ms);
    if (request <= 0) {
        fprintf(stderr, "recorder: LuCloudStorageUploadRequest: %s\n", LuCloudStorageGetErrorString(request));
        return request < 0 ? request : LUCS_E_INTERNAL;
    }
    printf("alarm: recording %llu ms from %llu ms back (request %d); %llu frames of pre-roll queued\n",
           (unsigned long long)o->duration_ms, (unsigned long long)o->back_ms, request, (unsigned long long)f->frames);
    fflush(stdout);
    const uint64_t give_up = *alarm_ms + o->timeout_ms;
    uint64_t next_note = *alarm_ms + 2000;
    /* Ends on the result, a signal or the timeout. In the last two cases the request id is still
       returned, and finished staying 0 is what tells the caller that no result came. */
    while (!outcome_finished(out) && !g_interrupted && wall_ms() < give_up) {
        sleep_ms(10);
        feed_until_now(service, f);
        if (wall_ms() >= next_note) {
            printf("  feeding: %llu frames, %llu bytes written\n", (unsigned long long)f->frames,
                   (unsigned long long)f->bytes);
            fflush(stdout);
            /* Steps from the previous due time rather than from now, so the notes keep their
               two-second rhythm despite the polling delay. */
            next_note += 2000;
        }
    }
    return request;
}

static int parse_u64(const char *text, uint64_t *out) {
    char *end = NULL;
    unsigned long long v = strtoull(text, &end, 10);
    /* Refuses empty text, trailing characters such as in "12x", and a leading minus, which
       strtoull would otherwise accept and wrap to a huge number. On failure *out is left
       untouched. */
    if (!*text || *end || text[0] == '-') return -1;
    *out = v;
    return 0;
}

static int parse_args(int argc, char **argv, Options *o) {
    memset(o, 0, sizeof *o);
    o->fps = 25;
    o->pre_roll_ms = 5000;
    o->back_ms = 3000;
    o->duration_ms = 10000;
    o->timeout_ms = 90000;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
        uint64_t n = 0;
        /* The only option without a value, so it is handled before the check that a value follows. */
        if (strcmp(a, "--https") == 0) { o->https = 1; continue; }
        if (!v) return -1;
        i++;
        /* Text options are matched first, so only the remaining, numeric ones reach parse_u64. A
           numeric option whose range test fails falls through to the final else and is refused
           like an unknown one: --fps 0 and --fps 241 both end there, while 0 is accepted for
           --pre-roll-ms and --back-ms. */
        if (strcmp(a, "--platform") == 0) o->platform = v;
        else if (strcmp(a, "--device") == 0) o->device = v;
        else if (strcmp(a, "--secret") == 0) o->secret = v;
        else if (strcmp(a, "--token") == 0) o->token = v;
        else if (strcmp(a, "--video") == 0) o->video = v;
        else if (strcmp(a, "--audio") == 0) o->audio = v;
        else if (strcmp(a, "--summary") == 0) o->summary = v;
        else if (parse_u64(v, &n) != 0) return -1;
        else if (strcmp(a, "--fps") == 0 && n > 0 && n <= 240) o->fps = (unsigned)n;
        else if (strcmp(a, "--pre-roll-ms") == 0) o->pre_roll_ms = n;
        else if (strcmp(a, "--back-ms") == 0) o->back_ms = n;
        else if (strcmp(a, "--duration-ms") == 0 && n > 0) o->duration_ms = n;
        else if (strcmp(a, "--timeout-s") == 0 && n > 0) o->timeout_ms = n * 1000u;
        else return -1;
    }
    /* Checked after the loop, as is the relation between the two times below, so options may come
       in any order. */
    if (!o->platform || !o->device || !o->secret || !o->token || !o->video) return -1;
    /* The alarm's start must lie inside the pre-roll, or there is no key frame to start from. */
    return o->back_ms <= o->pre_roll_ms ? 0 : -1;
}

int main(int argc, char **argv) {
    Options o;
    if (parse_args(argc, argv, &o) != 0) {
        fprintf(stderr,
                "usage: recorder --platform URL --device ID --secret SECRET --token TOKEN --video CLIP.h264\n"
                "                [--audio CLIP.aac] [--fps 25] [--pre-roll-ms 5000] [--back-ms 3000 (<= pre-roll)]\n"
                "                [--duration-ms 10000] [--timeout-s 90] [--summary FILE] [--https]\n");
        return 2;
    }
    const char *why = NULL;
    Feed feed;
    memset(&feed, 0, sizeof feed);
    /* Both sources are opened before the service starts, so an unreadable clip is reported without
       contacting the platform. */
    feed.video = media_source_open(o.video, MEDIA_SOURCE_H264, o.fps, &why);
    if (feed.video && o.audio) feed.audio = media_source_open(o.audio, MEDIA_SOURCE_ADTS, 0, &why);
    if (!feed.video || (o.audio && !feed.audio)) {
        fprintf(stderr, "recorder: %s: %s\n", feed.video ? o.audio : o.video, why);
        media_source_close(feed.video);
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    Outcome out;
    memset(&out, 0, sizeof out);
    pthread_mutex_init(&out.lock, NULL);
    /* Stays 1 on every path except a complete upload, so a service that fails to start, a timeout
       and a partial recording all exit with 1. */
    int status = 1;
    int service = start_service(&o);
    if (service > 0) {
        printf("cloud service %d started for device %s against %s\n", service, o.device, o.platform);
        fflush(stdout);
        uint64_t alarm_ms = 0;
        int request = run(service, &o, &feed, &out, &alarm_ms);
        /* Stopped before the outcome is reported, so the summary and the final lines describe a
           finished run. */
        stop_service(service);
        write_summary(&o, &out, &feed, request, alarm_ms);
        pthread_mutex_lock(&out.lock);
        if (!out.finished) {
            printf("recording: no result (%s)\n", g_interrupted ? "interrupted" : "timed out");
        } else {
            /* Read in place under the lock rather than copied, since message points into this very
               structure. */
            const LuCloudStorageUploadResult *r = &out.result;
            printf("recording: %s, %llu ms covered [%llu, %llu), %llu bytes uploaded%s%s\n", result_name(r->result),
                   (unsigned long long)r->uploaded_ms, (unsigned long long)r->first_covered_ms,
                   (unsigned long long)r->last_covered_ms, (unsigned long long)r->uploaded_bytes,
                   r->message ? "; " : "", r->message ? r->message : "");
            status = r->result == LUCS_UPLOAD_COMPLETE ? 0 : 1;
        }
        pthread_mutex_unlock(&out.lock);
        if (feed.refused)
            printf("frames refused by the ring: %llu (last: %s)\n", (unsigned long long)feed.refused,
                   LuCloudStorageGetErrorString(feed.last_refusal));
    }
    pthread_mutex_destroy(&out.lock);
    media_source_close(feed.audio);
    media_source_close(feed.video);
    return status;
}
