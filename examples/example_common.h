/*
 * What the device and app examples share: the synthetic media both sides agree on, command
 * codes, a millisecond clock, flag reading and the library log routed to standard error.
 * Everything here uses the public header only.
 */
#ifndef EXAMPLE_COMMON_H
#define EXAMPLE_COMMON_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "varIrUZU.h"

/* Commands of the example protocol (application range). */
#define EX_CMD_PING          (LURTC_CMD_APP_MIN + 1u) /* app -> device: data echoed back */
#define EX_CMD_PONG          (LURTC_CMD_APP_MIN + 2u) /* device -> app: the ping's data */

#define EX_VIDEO_MEDIA_TYPE  96
#define EX_AUDIO_MEDIA_TYPE  8
#define EX_STREAM            0
#define EX_MAX_PAYLOAD       4096

/* Video frames vary in length; audio frames are 20 ms of 8 kHz 8-bit samples. */
static inline uint32_t ex_video_length(uint32_t seq) { return 200u + (seq % 50u) * 40u; }
static inline uint32_t ex_audio_length(uint32_t seq) { (void)seq; return 160u; }

/* Payload byte i of frame seq of a media type: a pattern the receiver recomputes. */
static inline uint8_t ex_pattern_byte(uint8_t media_type, uint32_t seq, uint32_t i) {
    return (uint8_t)(seq * 31u + i * 7u + media_type);
}

static inline void ex_fill_payload(uint8_t *dst, uint8_t media_type, uint32_t seq, uint32_t length) {
    for (uint32_t i = 0; i < length; i++) dst[i] = ex_pattern_byte(media_type, seq, i);
}

/* 1 when payload is exactly what the sender of frame hdr->app_value wrote. */
static inline int ex_payload_ok(const LuRtcFrameHeader *hdr, const uint8_t *payload, uint32_t expected_length) {
    if (hdr->length != expected_length) return 0;
    for (uint32_t i = 0; i < hdr->length; i++) {
        if (payload[i] != ex_pattern_byte(hdr->media_type, hdr->app_value, i)) return 0;
    }
    return 1;
}

static inline int64_t ex_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static inline void ex_sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* The value of "--name value" at argv[*i] (advancing *i), or NULL when argv[*i] is another flag. */
static inline const char *ex_flag(int argc, char **argv, int *i, const char *name) {
    if (strcmp(argv[*i], name) != 0) return NULL;
    if (*i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", name);
        exit(64);
    }
    *i += 1;
    return argv[*i];
}

/* A secret from its flag, else from the environment variable; never printed. */
static inline const char *ex_secret(const char *from_flag, const char *env_name) {
    if (from_flag) return from_flag;
    return getenv(env_name);
}

static void ex_log_to_stderr(const char *text, int length) { fprintf(stderr, "%.*s", length, text); }

static inline void ex_route_log(int level) {
    LuRtcLogSetCallback(ex_log_to_stderr);
    LuRtcLogSetLevel(level);
}

#endif /* EXAMPLE_COMMON_H */
