/* media_source: see media_source.h. The file is read once and indexed; the loop replays the
 * index, so a send loop never touches the disk. */
#include "media_source.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Loads an encoded clip into memory, splits it once into an index of byte ranges, and then hands
   out those ranges in an endless loop with growing timestamps. Opening picks one of two indexers,
   which append units through a shared growing array and set the length of a pass in ticks: frames
   for H.264, samples for ADTS. Each step to the next unit turns the pass count and the unit's
   start tick into milliseconds. Returned units point into the loaded bytes, so they die with the
   source. */
typedef struct Unit {
    size_t offset;
    size_t size;
    int key;
    uint64_t start_tick; /* frames (H.264) or samples (ADTS) before this unit in one pass */
} Unit;

/* Owns bytes and units. After a successful open only next and loops change, without a lock, so one
   source needs one caller at a time. */
struct MediaSource {
    uint8_t *bytes;
    size_t byte_count;
    Unit *units;
    size_t unit_count;
    size_t unit_capacity;
    uint64_t ticks_per_pass;   /* frames or samples in one pass */
    uint64_t ticks_per_second; /* fps or sample rate */
    size_t next;
    uint64_t loops;
};

enum { NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9 };
enum { ADTS_HEADER = 7, AAC_SAMPLES_PER_BLOCK = 1024 };

static const uint32_t kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};

/* Leaves *out and *size untouched on failure; on success the caller owns the buffer. An empty file
   succeeds with size 0. */
static int read_file(const char *path, uint8_t **out, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    size_t cap = 1 << 20, len = 0;
    uint8_t *buf = (uint8_t *)malloc(cap);
    while (buf) {
        len += fread(buf + len, 1, cap - len, f);
        /* A short fread means end of file or an error, which ferror tells apart below. A file of
           exactly 1 MiB fills the buffer, so one more round reads 0 bytes and ends here. */
        if (len < cap) break;
        uint8_t *bigger = (uint8_t *)realloc(buf, cap * 2);
        if (!bigger) {
            free(buf);
            buf = NULL;
            break;
        }
        buf = bigger;
        cap *= 2;
    }
    int failed = ferror(f) || !buf;
    fclose(f);
    if (failed) {
        free(buf);
        return -1;
    }
    *out = buf;
    *size = len;
    return 0;
}

/* Doubles the array when full: 256, 512, 1024. If realloc fails, the old array still belongs to s
   and is freed when the source closes. */
static int add_unit(MediaSource *s, size_t offset, size_t size, int key, uint64_t start_tick) {
    if (s->unit_count == s->unit_capacity) {
        size_t cap = s->unit_capacity ? s->unit_capacity * 2 : 256;
        Unit *bigger = (Unit *)realloc(s->units, cap * sizeof *bigger);
        if (!bigger) return -1;
        s->units = bigger;
        s->unit_capacity = cap;
    }
    Unit u = {offset, size, key, start_tick};
    s->units[s->unit_count++] = u;
    return 0;
}

/* Offset of the next start code at or after from (its leading zero byte included when it is
 * the four-byte form), or len when there is none. *payload gets the NAL header's offset. */
static size_t find_start_code(const uint8_t *b, size_t len, size_t from, size_t *payload) {
    for (size_t i = from; i + 3 <= len; i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            *payload = i + 3;
            /* The i > from test keeps the result from falling below from, so the caller's
               next_start - payload cannot wrap. For 00 00 00 01 65 searched from 0, the match is
               at i = 1: it returns 0 and sets the payload to 4. */
            return (i > from && b[i - 1] == 0) ? i - 1 : i;
        }
    }
    *payload = len;
    return len;
}

static int is_vcl(int type) { return type >= 1 && type <= NAL_IDR; }

/* A NAL unit that opens a new picture once the current unit already has a slice: a parameter
 * set, SEI or delimiter, or a slice whose first macroblock is 0 (ue(v) 0 is the single bit 1). */
static int opens_new_picture(const uint8_t *nal, size_t nal_len) {
    int type = nal[0] & 0x1f;
    if (type == NAL_SEI || type == NAL_SPS || type == NAL_PPS || type == NAL_AUD) return 1;
    if (type >= 14 && type <= 18) return 1;
    return is_vcl(type) && nal_len > 1 && (nal[1] & 0x80);
}

/* Walks the NAL units and cuts before one that opens a new picture. Parameter sets ahead of a
   slice therefore stay in that slice's unit, and bytes before the first start code belong to no
   unit. */
static int index_h264(MediaSource *s) {
    const uint8_t *b = s->bytes;
    size_t len = s->byte_count, payload = 0;
    size_t nal_start = find_start_code(b, len, 0, &payload);
    size_t unit_start = nal_start;
    int unit_has_slice = 0, unit_key = 0;
    while (nal_start < len) {
        size_t next_payload = 0;
        size_t next_start = find_start_code(b, len, payload, &next_payload);
        size_t nal_len = next_start - payload;
        if (nal_len > 0) {
            const uint8_t *nal = b + payload;
            if (unit_has_slice && opens_new_picture(nal, nal_len)) {
                /* unit_count is read before add_unit raises it, so a unit's start tick equals its
                   own index: one tick per frame. */
                if (add_unit(s, unit_start, nal_start - unit_start, unit_key, s->unit_count) != 0) return -1;
                unit_start = nal_start;
                unit_has_slice = unit_key = 0;
            }
            if (is_vcl(nal[0] & 0x1f)) unit_has_slice = 1;
            if ((nal[0] & 0x1f) == NAL_IDR) unit_key = 1;
        }
        nal_start = next_start;
        payload = next_payload;
    }
    /* The last picture has no successor to trigger the cut. Trailing NAL units without a slice are
       not added. */
    if (unit_has_slice && add_unit(s, unit_start, len - unit_start, unit_key, s->unit_count) != 0) return -1;
    s->ticks_per_pass = s->unit_count;
    return 0;
}

static int index_adts(MediaSource *s) {
    const uint8_t *b = s->bytes;
    size_t pos = 0;
    uint64_t samples = 0;
    while (pos + ADTS_HEADER <= s->byte_count) {
        const uint8_t *h = b + pos;
        /* A missing sync pattern fails the whole open, unlike a cut frame, which keeps the units
           found so far. */
        if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0) return -1;
        unsigned rate_index = (h[2] >> 2) & 0x0f;
        /* The 13-bit length is spread over three bytes and includes the header: low bits 0 of
           h[3], h[4] = 0x2e and h[5] = 0x7f give 368 + 3 = 371. */
        size_t frame_len = ((size_t)(h[3] & 0x03) << 11) | ((size_t)h[4] << 3) | (h[5] >> 5);
        /* The minimum of 7 also guarantees that pos advances. The loop condition keeps byte_count
           - pos from wrapping. */
        if (rate_index >= sizeof kAdtsRates / sizeof kAdtsRates[0] || frame_len < ADTS_HEADER ||
            frame_len > s->byte_count - pos)
            break; /* a cut last frame ends the clip */
        uint32_t rate = kAdtsRates[rate_index];
        /* Zero means no rate seen yet. The first frame sets it and later ones must match, since
           one rate converts all ticks. */
        if (s->ticks_per_second == 0) s->ticks_per_second = rate;
        if (rate != s->ticks_per_second) return -1;
        if (add_unit(s, pos, frame_len, 1, samples) != 0) return -1;
        /* The field holds the block count minus one, so 0 means 1024 samples. */
        samples += (uint64_t)((h[6] & 0x03) + 1) * AAC_SAMPLES_PER_BLOCK;
        pos += frame_len;
    }
    s->ticks_per_pass = samples;
    return 0;
}

/* Works at any stage of opening: calloc left unset pointers NULL, and closing accepts a NULL
   source. */
static MediaSource *fail(MediaSource *s, const char **error, const char *why) {
    if (error) *error = why;
    media_source_close(s);
    return NULL;
}

MediaSource *media_source_open(const char *path, MediaSourceKind kind, unsigned fps, const char **error) {
    if (!path || (kind != MEDIA_SOURCE_H264 && kind != MEDIA_SOURCE_ADTS) || (kind == MEDIA_SOURCE_H264 && fps == 0))
        return fail(NULL, error, "invalid argument");
    MediaSource *s = (MediaSource *)calloc(1, sizeof *s);
    if (!s) return fail(NULL, error, "out of memory");
    if (read_file(path, &s->bytes, &s->byte_count) != 0) return fail(s, error, "cannot read the file");
    int rc;
    if (kind == MEDIA_SOURCE_H264) {
        s->ticks_per_second = fps;
        rc = index_h264(s);
    } else {
        rc = index_adts(s);
    }
    if (rc != 0) return fail(s, error, "malformed stream");
    /* Past this check ticks_per_second is nonzero too, from fps or the first ADTS frame, so the
       later divisions are defined. */
    if (s->unit_count == 0 || s->ticks_per_pass == 0) return fail(s, error, "no complete unit");
    if (!s->units[0].key) return fail(s, error, "the stream does not start with a key frame");
    return s;
}

int media_source_next(MediaSource *src, MediaUnit *out) {
    if (!src || !out) return -1;
    const Unit *u = &src->units[src->next];
    uint64_t ticks = src->loops * src->ticks_per_pass + u->start_tick;
    out->data = src->bytes + u->offset;
    out->size = u->size;
    out->key = u->key;
    /* Converting the running total avoids adding up rounding errors: at 48000 Hz the fourth
       1024-sample unit starts at 3072 ticks, or 64 ms, not 3 * 21. At 25 fps with 100 units, unit
       5 of the second pass gives 105 * 1000 / 25 = 4200 ms. */
    out->pts_ms = ticks * 1000 / src->ticks_per_second;
    out->index = src->loops * src->unit_count + src->next;
    /* Advances only after pts_ms and index were computed from the old position. */
    if (++src->next == src->unit_count) {
        src->next = 0;
        src->loops++;
    }
    return 0;
}

size_t media_source_unit_count(const MediaSource *src) { return src ? src->unit_count : 0; }

uint64_t media_source_loop_ms(const MediaSource *src) {
    return src ? src->ticks_per_pass * 1000 / src->ticks_per_second : 0;
}

void media_source_close(MediaSource *src) {
    if (!src) return;
    free(src->bytes);
    free(src->units);
    free(src);
}
