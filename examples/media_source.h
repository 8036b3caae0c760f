/*
 * media_source: plays an encoded clip file as a live source, one access unit at a time, in an
 * endless loop. Shared by the device example and the demo's test device.
 *
 *   MEDIA_SOURCE_H264  H.264 Annex B byte stream (start codes 00 00 01 / 00 00 00 01); one unit
 *                      is one access unit (all NAL units of one picture, parameter sets and SEI
 *                      included); key = the unit holds an IDR slice.
 *   MEDIA_SOURCE_ADTS  AAC in ADTS frames; one unit is one ADTS frame (header included, as
 *                      decoders and muxers expect it); every frame is a key frame.
 *
 * Timestamps are milliseconds from the start of the first pass and keep growing across loops,
 * so a sender can use them as a media clock. C99, no dependencies beyond the C library.
 */
#ifndef MEDIA_SOURCE_H
#define MEDIA_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Media type numbers the demo puts in LuRtcFrameHeader.media_type and
 * LuCloudStorageFrame.media_type. The SDK leaves codec numbers to the application (video
 * 65..127, audio 1..64); these are the demo's choice. */
#define MEDIA_TYPE_H264 96
#define MEDIA_TYPE_AAC  2

typedef enum MediaSourceKind { MEDIA_SOURCE_H264 = 1, MEDIA_SOURCE_ADTS = 2 } MediaSourceKind;

typedef struct MediaSource MediaSource;

/* One unit; data points into the source and stays valid until media_source_close. */
typedef struct MediaUnit {
    const uint8_t *data;
    size_t size;
    int key;           /* 1: a decoder can start here */
    uint64_t pts_ms;   /* presentation time from the start, growing across loops */
    uint64_t index;    /* units returned before this one */
} MediaUnit;

/*
 * Reads the whole file and splits it into units. fps is the H.264 frame rate (ignored for
 * ADTS, whose frames carry their sample rate). Returns NULL when the file cannot be read or
 * holds no complete unit (an H.264 file must also start its first unit with a key frame, so
 * that every loop starts decodable); *error (may be NULL) then names the reason.
 */
MediaSource *media_source_open(const char *path, MediaSourceKind kind, unsigned fps, const char **error);

/* Next unit, wrapping to the first after the last. Returns 0, or -1 for a NULL argument. */
int media_source_next(MediaSource *src, MediaUnit *out);

/* Units in one pass of the file, and that pass's duration in milliseconds. */
size_t media_source_unit_count(const MediaSource *src);
uint64_t media_source_loop_ms(const MediaSource *src);

/* Frees the source; NULL is ignored. */
void media_source_close(MediaSource *src);

#ifdef __cplusplus
}
#endif

#endif /* MEDIA_SOURCE_H */
