/* Feeds a device's media frames to the cloud storage library and, on an alarm, asks it to upload a
   stretch that begins before the alarm. The media loop writes frames, raises the alarm and polls;
   the library's callbacks store pieces and the final result under the lock, where poll finds them.
   The outcome is reported once, by poll when the result has arrived or otherwise by stop, as a
   printed line and an optional JSON summary. Stop shuts the service down before it reads the
   result and frees the recorder. */
#define _POSIX_C_SOURCE 200809L
#include "cloud_recorder.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "varIrUZU.h"

/* Pieces beyond this many are still printed as they arrive but are not kept for the summary. */
enum { MAX_PIECES = 64 };

struct CloudRecorder {
    CloudRecorderConfig config;
    int service;
    /* leaf: the fields up to `finished`, written by the service's callback thread */
    pthread_mutex_t lock;
    LuCloudStorageUploadProgress pieces[MAX_PIECES];
    /* Runs parallel to pieces: entry i is the error of pieces[i], 0 for an uploaded one. */
    int piece_errors[MAX_PIECES];
    int piece_count;
    LuCloudStorageUploadResult result;
    int finished;
    /* the media loop's own */
    int request;
    uint64_t alarm_ms;
    /* frames and bytes count only what the ring accepted; refused counts the rest. */
    uint64_t frames, bytes, refused;
    int last_refusal;
    /* Set by report, so that later polls return at once and stop does not report a second time. */
    int reported;
};

/* Wall time since the epoch, truncated to milliseconds: 1 s and 250000000 ns give 1250. Frames and
   the alarm must be stamped from the same clock, because the upload range is matched against frame
   times. */
uint64_t cloud_recorder_wall_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static void on_log(int level, const char *line) {
    /* The line[0] test keeps an empty line from being indexed at -1; a newline is added only where
       the line lacks one. */
    if (level >= LUCS_LOG_WARN)
        fprintf(stderr, "device: cloud: %s%s", line, line[0] && line[strlen(line) - 1] == '\n' ? "" : "\n");
}

static void on_progress(int service_id, const LuCloudStorageUploadProgress *piece, int error, void *user) {
    (void)service_id;
    CloudRecorder *r = (CloudRecorder *)user;
    pthread_mutex_lock(&r->lock);
    if (r->piece_count < MAX_PIECES) {
        r->pieces[r->piece_count] = *piece;
        r->piece_errors[r->piece_count++] = error;
    }
    /* Released before printing, so slow output does not hold up the media loop's poll; the lines
       below read the callback's argument, not the shared array. */
    pthread_mutex_unlock(&r->lock);
    if (error == 0)
        printf("device: uploaded [%llu, %llu) %llu bytes\n", (unsigned long long)piece->start_ms,
               (unsigned long long)piece->end_ms, (unsigned long long)piece->size_bytes);
    else
        printf("device: lost [%llu, %llu): %d %s\n", (unsigned long long)piece->start_ms,
               (unsigned long long)piece->end_ms, error, LuCloudStorageGetErrorString(error));
    /* stdout is fully buffered when it is not a terminal; without the flush a reader of a pipe
       would see progress late. */
    fflush(stdout);
}

static void on_result(int service_id, const LuCloudStorageUploadResult *result, void *user) {
    (void)service_id;
    CloudRecorder *r = (CloudRecorder *)user;
    pthread_mutex_lock(&r->lock);
    r->result = *result;
    /* The message pointer refers to the callback's copy: point it at ours. */
    r->result.message = result->message ? r->result.message_text : NULL;
    /* Set under the same lock as the copy, so whoever sees finished also sees the whole result. */
    r->finished = 1;
    pthread_mutex_unlock(&r->lock);
}

/* Returns the running service's id, which the caller recognises by its being positive. Each
   failure undoes the steps already taken, so the caller has nothing to shut down. */
static int start_service(const CloudRecorderConfig *c) {
    LuCloudStorageOptions init;
    memset(&init, 0, sizeof init);
    init.size = sizeof init;
    init.endpoint = c->platform;
    init.log_level = LUCS_LOG_WARN; /* the library's detail lines would bury the progress lines */
    init.on_log = on_log;
    int rc = LuCloudStorageInit(&init);
    if (rc != 0) {
        fprintf(stderr, "device: LuCloudStorageInit: %s\n", LuCloudStorageGetErrorString(rc));
        return rc;
    }
    LuCloudStorageServiceConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.size = sizeof cfg;
    cfg.device_secret = c->secret;
    /* 16u << 20 is 16777216 bytes. */
    cfg.queue_capacity_bytes = 16u << 20; /* tens of seconds of pre-roll at the clip's rate */
    cfg.upload_queue_depth = 4;
    cfg.oss_use_http = c->https ? 0 : 1;
    int id = LuCloudStorageServiceCreate(c->device, &cfg);
    if (id <= 0) {
        fprintf(stderr, "device: LuCloudStorageServiceCreate: %s\n", LuCloudStorageGetErrorString(id));
        LuCloudStorageUninit();
        /* An id of 0 carries no error code, so LUCS_E_INTERNAL stands in for it. */
        return id < 0 ? id : LUCS_E_INTERNAL;
    }
    rc = LuCloudStorageServiceUpdateToken(id, c->token);
    if (rc == 0) rc = LuCloudStorageServiceStart(id);
    if (rc != 0) {
        fprintf(stderr, "device: starting the cloud service: %s\n", LuCloudStorageGetErrorString(rc));
        /* Undone in reverse order: the service goes first, then the library it belongs to. */
        LuCloudStorageServiceDestroy(id);
        LuCloudStorageUninit();
        return rc;
    }
    return id;
}

CloudRecorder *cloud_recorder_start(const CloudRecorderConfig *config) {
    CloudRecorder *r = (CloudRecorder *)calloc(1, sizeof *r);
    if (!r) return NULL;
    /* Copies any pointers, not the text behind them, so strings needed later, such as the summary
       path, must outlive the recorder. */
    r->config = *config;
    r->service = start_service(config);
    if (r->service <= 0) {
        free(r);
        return NULL;
    }
    /* Early enough although the service already runs: the callbacks that take the lock get r only
       through cloud_recorder_alarm. */
    pthread_mutex_init(&r->lock, NULL);
    printf("device: cloud service %d started for %s\n", r->service, config->device);
    fflush(stdout);
    return r;
}

void cloud_recorder_write(CloudRecorder *r, const MediaUnit *unit, int video, uint64_t wall_ms) {
    LuCloudStorageFrame frame;
    memset(&frame, 0, sizeof frame);
    frame.media_type = (int8_t)(video ? MEDIA_TYPE_H264 : MEDIA_TYPE_AAC);
    /* Only video carries the key flag; audio goes in with 0 whatever unit->key says. */
    frame.flags = video && unit->key ? LUCS_FRAME_FLAG_KEY : 0;
    frame.timestamp_ms = wall_ms;
    frame.size = (uint32_t)unit->size;
    const int rc = LuCloudStorageQueueWriteFrame(r->service, &frame, unit->data);
    if (rc == 0) {
        r->frames++;
        r->bytes += unit->size;
    } else {
        /* A refused frame is dropped, not retried; the count and the last reason appear in the
           report. */
        r->refused++;
        r->last_refusal = rc;
    }
}

/* Call it once per recorder: there is one result, one finished flag and one list of pieces.
   Returns 0 once the request is accepted, otherwise an error code. */
int cloud_recorder_alarm(CloudRecorder *r, uint64_t wall_ms) {
    LuCloudStorageUploadParams p;
    memset(&p, 0, sizeof p);
    p.size = sizeof p;
    /* An alarm at 100000 with back_ms 5000 starts the recording at 95000, so those frames must
       already be in the ring. */
    p.start_ms = wall_ms - r->config.back_ms;
    p.duration_ms = r->config.duration_ms;
    p.on_progress = on_progress;
    p.on_result = on_result;
    p.user_data = r;
    r->alarm_ms = wall_ms;
    r->request = LuCloudStorageUploadRequest(r->service, &p);
    if (r->request <= 0) {
        fprintf(stderr, "device: LuCloudStorageUploadRequest: %s\n", LuCloudStorageGetErrorString(r->request));
        /* A request of 0 must not be passed on, since 0 tells the caller that it succeeded. */
        return r->request < 0 ? r->request : LUCS_E_INTERNAL;
    }
    printf("device: alarm: recording %llu ms from %llu ms back (request %d), %llu frames in the ring so far\n",
           (unsigned long long)r->config.duration_ms, (unsigned long long)r->config.back_ms, r->request,
           (unsigned long long)r->frames);
    fflush(stdout);
    return 0;
}

static const char *result_name(int result) {
    switch (result) {
        case LUCS_UPLOAD_COMPLETE: return "complete";
        case LUCS_UPLOAD_PARTIAL: return "partial";
        default: return "failed";
    }
}

/* Caller holds r->lock. */
static void write_summary_locked(const CloudRecorder *r) {
    const CloudRecorderConfig *c = &r->config;
    /* The summary is optional: no path skips it silently, and a file that cannot be opened is only
       mentioned, without changing the status. */
    FILE *s = c->summary ? fopen(c->summary, "w") : NULL;
    if (!s) {
        if (c->summary) fprintf(stderr, "device: cannot write %s\n", c->summary);
        return;
    }
    const LuCloudStorageUploadResult *res = &r->result;
    fprintf(s,
            "{\"request_id\": %d, \"finished\": %s, \"result\": \"%s\", \"error\": %d, \"alarm_ms\": %llu,\n"
            " \"start_ms\": %llu, \"end_ms\": %llu, \"first_covered_ms\": %llu, \"last_covered_ms\": %llu,\n"
            " \"uploaded_ms\": %llu, \"uploaded_bytes\": %llu, \"frames_written\": %llu, \"bytes_written\": %llu,\n"
            " \"frames_refused\": %llu, \"media_types\": {\"video\": %d, \"audio\": %d}, \"fps\": %u, \"pieces\": [",
            r->request, r->finished ? "true" : "false", result_name(res->result), res->error,
            (unsigned long long)r->alarm_ms, (unsigned long long)res->start_ms, (unsigned long long)res->end_ms,
            (unsigned long long)res->first_covered_ms, (unsigned long long)res->last_covered_ms,
            (unsigned long long)res->uploaded_ms, (unsigned long long)res->uploaded_bytes,
            (unsigned long long)r->frames, (unsigned long long)r->bytes, (unsigned long long)r->refused,
            MEDIA_TYPE_H264, MEDIA_TYPE_AAC, c->fps);
    /* The comma comes before every piece but the first, so the array has no trailing comma and
       stays valid JSON when empty. */
    for (int i = 0; i < r->piece_count; i++)
        fprintf(s, "%s\n  {\"start_ms\": %llu, \"end_ms\": %llu, \"size_bytes\": %llu, \"error\": %d}", i ? "," : "",
                (unsigned long long)r->pieces[i].start_ms, (unsigned long long)r->pieces[i].end_ms,
                (unsigned long long)r->pieces[i].size_bytes, r->piece_errors[i]);
    fprintf(s, "]}\n");
    fclose(s);
}

/* Writes the summary and prints the outcome; returns 0 for a complete upload. */
static int report(CloudRecorder *r, const char *why_unfinished) {
    /* Held for both the file and the printed line, so they describe the same state. */
    pthread_mutex_lock(&r->lock);
    write_summary_locked(r);
    const LuCloudStorageUploadResult *res = &r->result;
    int status = 1;
    if (!r->finished) {
        printf("device: recording: no result (%s)\n", why_unfinished);
    } else {
        printf("device: recording %s, %llu ms covered [%llu, %llu), %llu bytes uploaded%s%s\n",
               result_name(res->result), (unsigned long long)res->uploaded_ms,
               (unsigned long long)res->first_covered_ms, (unsigned long long)res->last_covered_ms,
               (unsigned long long)res->uploaded_bytes, res->message ? "; " : "", res->message ? res->message : "");
        /* A partial upload counts as a failure here, like a failed one. */
        status = res->result == LUCS_UPLOAD_COMPLETE ? 0 : 1;
    }
    pthread_mutex_unlock(&r->lock);
    /* These counters belong to the media loop, which is also the caller, so they need no lock. */
    if (r->refused)
        printf("device: frames refused by the ring: %llu (last: %s)\n", (unsigned long long)r->refused,
               LuCloudStorageGetErrorString(r->last_refusal));
    fflush(stdout);
    r->reported = 1;
    return status;
}

/* Returns 1 once the result has arrived, whether the upload succeeded or not; the status itself
   comes from cloud_recorder_stop. */
int cloud_recorder_poll(CloudRecorder *r) {
    if (r->reported) return 1;
    pthread_mutex_lock(&r->lock);
    const int finished = r->finished;
    pthread_mutex_unlock(&r->lock);
    /* Called after unlocking because report takes the same lock. The NULL reason is never printed,
       as finished does not go back to 0. */
    if (finished) report(r, NULL);
    return finished;
}

int cloud_recorder_stop(CloudRecorder *r) {
    if (!r) return 0;
    /* Stopping waits for the callback thread, so the fields are settled afterwards. */
    LuCloudStorageServiceStop(r->service);
    LuCloudStorageServiceDestroy(r->service);
    LuCloudStorageUninit();
    int status = 1;
    if (r->reported) {
        /* Read without the lock, since the callback thread has ended by now. */
        status = r->result.result == LUCS_UPLOAD_COMPLETE ? 0 : 1;
    } else if (r->request > 0) {
        /* The reason is printed only if no result came in; one that arrived after the last poll is
           reported normally. */
        status = report(r, "stopped before the result");
    } else {
        printf("device: recording: stopped before the alarm\n");
    }
    /* Must follow the service's stop, or a callback could still be using the lock and r. */
    pthread_mutex_destroy(&r->lock);
    free(r);
    return status;
}
