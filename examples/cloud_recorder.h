/*
 * cloud_recorder: the device example's cloud-storage side on the public header only. The device
 * writes every frame it plays into a cloud-storage service's ring (stamped with the wall clock),
 * so that the ring always holds a few seconds of pre-roll; an "alarm" asks for a recording that
 * starts some time in the past and lasts a while. The service cuts, encrypts and uploads it and
 * reports each piece and the result on its own thread; the device's media loop polls for the
 * result and, once it is there, writes a JSON summary for scripts (the demo's fetch step).
 */
#ifndef CLOUD_RECORDER_H
#define CLOUD_RECORDER_H

#include <stdint.h>

#include "media_source.h"

typedef struct CloudRecorderConfig {
    const char *platform;  /* the cloud-storage platform's origin */
    const char *device;    /* the device id the platform knows */
    const char *secret;    /* the device secret (never printed) */
    const char *token;     /* the platform's bearer token (never printed) */
    int https;             /* 1: the object store is reached over HTTPS */
    uint64_t back_ms;      /* the alarm's recording starts this far in the past */
    uint64_t duration_ms;  /* and lasts this long */
    unsigned fps;          /* the clip's frame rate, for the summary */
    const char *summary;   /* JSON summary written when the result arrives; may be NULL */
} CloudRecorderConfig;

typedef struct CloudRecorder CloudRecorder;

/* Starts the library's cloud side and one service; NULL with the reason printed. */
CloudRecorder *cloud_recorder_start(const CloudRecorderConfig *config);

/* Writes one unit into the ring at wall-clock time wall_ms; a refusal is counted, not fatal. */
void cloud_recorder_write(CloudRecorder *r, const MediaUnit *unit, int video, uint64_t wall_ms);

/* Raises the alarm at wall-clock time wall_ms: requests [wall_ms - back_ms, + duration_ms). */
int cloud_recorder_alarm(CloudRecorder *r, uint64_t wall_ms);

/* Called from the media loop: once the request's result has arrived, writes the summary and
 * prints the outcome (once). Returns 1 from then on, 0 before. */
int cloud_recorder_poll(CloudRecorder *r);

/* Stops and frees everything (writing the summary if the result never came); returns 0 when the
 * recording was uploaded completely, 1 otherwise. NULL is ignored and returns 0. */
int cloud_recorder_stop(CloudRecorder *r);

/* Milliseconds since the Unix epoch: the clock the ring and the platform's index use. */
uint64_t cloud_recorder_wall_ms(void);

#endif /* CLOUD_RECORDER_H */
