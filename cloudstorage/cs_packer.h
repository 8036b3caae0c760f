// The packer: cuts the frames of a service's ring into slices, segment objects covering a nominal
// 5000 ms of timeline each, in buffered mode (a finished byte buffer) or streaming mode (a stream
// buffer the upload worker reads while the packer still writes it).
//
// The grid: while video is continuous, slices follow each other exactly every 5000 ms from the
// first slice's start, and a slice is cut at the grid on whatever video frame reaches it (the
// platform's time ranges rely on the grid). Only the first slice after initialisation and the
// first after a re-base start on a video key frame; later slices of the grid start on the frame
// that crossed the boundary. Re-basing (a video gap above 5000 ms, 15000 ms of audio only, a
// flush, an open failure) starts a new grid at max(previous end, first frame), and never before
// the floor the service sets (the end of the last slice it handed on), so two slices never share
// an object key.
#pragma once
#include <stdint.h>

#include "cloudstorage/cs_file.h"

struct cs_ring;
struct cs_stream_buf;
struct cs_upload_stats;

constexpr uint64_t kCsSliceMs = 5000;
constexpr uint64_t kCsVideoGapMs = 5000;        // a larger gap between video frames re-bases
constexpr uint64_t kCsAudioOnlyMs = 15000;      // audio this long without a cut re-bases
constexpr uint64_t kCsSliceInitialMemory = 65536;  // the first slice's, before any was measured
constexpr int kCsIvLen = 16;

// Frames the packer read and did not write, by reason; totals since the packer was created
// (kept across re-initialisation), so a reader of the store can account for every frame.
struct cs_packer_drops {
  uint64_t audio_without_slice;  // audio while no slice is open: before a video frame opens one
  uint64_t video_held_by_gate;   // non-key video released before its stream's first key frame
  uint64_t video_stream_full;    // video a stream buffer whose upload failed (or a frame larger than
                                 // any buffer) had no room for, and non-key video after it
  uint64_t audio_stream_full;    // audio a stream buffer whose upload failed had no room for
  uint64_t write_failed;         // lost to a writer out of memory (with the non-key video after it)
                                 // or to a slice that could not be opened
};

// Frames lost one after another outside any slice, reported as one piece of the timeline.
struct cs_lost_run {
  uint64_t count;
  uint64_t first_ms, last_ms;
};

struct cs_packer {
  cs_file writer;           // output of the open slice
  int32_t slice_open;
  uint64_t slice_start_ms;  // nominal start of the open slice, or of the next when continuing
  uint64_t next_start_ms;   // nominal end of the last closed slice
  uint64_t floor_ms;        // no slice starts before this (kept across re-initialisation)
  int32_t resync;           // the next slice re-bases on its first frame
  uint8_t kf_seen[256];     // per stream index: a video key frame was written since init
  int32_t kf_gate;          // until the first slice closes, non-key video waits for its key frame
  uint8_t next_iv[kCsIvLen];
  uint8_t next_iv_len;      // 16, or what a one-shot run was given (0: all-zero IV)
  int32_t fixed_iv;         // a one-shot run keeps its given IV for every slice
  cs_stream_buf *cur_stream;         // streaming: sink of the open slice
  cs_stream_buf *unenqueued_stream;  // cur_stream until handed to the upload queue
  uint64_t stream_size;     // 0 buffered; streaming: capacity of each stream buffer
  int32_t dropping;         // non-key video is dropped until the next key frame is written
  cs_upload_stats *stats;   // counts video drops in streaming mode (may be NULL)
  cs_packer_drops drops;
  // A frame waits in the ring while the open stream slice has no room for it yet: the upload
  // drains the buffer, and the ring, not the buffer, holds a backlog such as the pre-roll.
  int32_t blocked;          // the last feed stopped at such a frame
  uint64_t slice_lost;      // frames lost while the open slice was open
  cs_lost_run orphans;      // frames lost while no slice was open
  // Buffered: bytes of the last slice closed, kept across re-initialisation. The next slice's
  // memory is sized from it (the stream's bitrate) instead of doubling its way up from 64 KiB.
  uint64_t last_slice_bytes;
};

// One finished slice. Buffered: data (owned, Mx_free) holds the object. Streaming: stream holds it.
struct cs_slice {
  uint8_t *data;
  uint64_t size;
  uint64_t start_ms;
  uint64_t end_ms;  // start_ms + 5000
  uint64_t file_size;
  uint64_t media_ms;  // last - first frame timestamp
  cs_stream_buf *stream;
  uint64_t lost_frames;  // frames read while it was open that it does not hold
};

// Releases what the packer holds (an open slice's writer; a stream buffer not yet handed on),
// then zeroes it with the gate on and a fresh IV. stats, floor_ms, drops, orphans and
// last_slice_bytes are kept.
void cs_packer_init(cs_packer *p);
// Switches to streaming mode with stream buffers of size bytes (0: buffered).
void cs_packer_enable_stream(cs_packer *p, uint64_t size);

// Reads the ring from its committed read position to its write position (or to end for the
// _until variant), writing frames into slices encrypted with key (16 bytes; NULL: plain). Closed
// slices go to out (at most max_slices); at most max_frames frames are looked at. Consumed frames
// are released from the ring. In streaming mode a frame the open slice has no room for stays
// unread and ends the feed with p->blocked set (a buffer whose upload failed, or a frame larger
// than any buffer, loses the frame instead). Returns the number of slices written to out, or -1
// for invalid arguments.
int cs_packer_feed(cs_packer *p, cs_ring *ring, const uint8_t *key, cs_slice *out, int max_slices, int max_frames);
int cs_packer_feed_until(cs_packer *p, cs_ring *ring, const uint8_t *key, cs_slice *out, int max_slices,
                         int max_frames, uint32_t end);
// Hands over the frames lost outside any slice since the last call (count 0: none) and forgets them.
cs_lost_run cs_packer_take_orphans(cs_packer *p);
// Closes the open slice with re-basing into out[0]: 1, or 0 when nothing is open, out is NULL or
// max <= 0.
int cs_packer_flush(cs_packer *p, cs_slice *out, int max);
// One-shot packing of everything in the ring with a private packer; a trailing open slice is
// closed. iv (up to 16 bytes; NULL: IV length 0, an all-zero IV) replaces the random IV for every
// slice; kf_state (256 bytes, may be NULL) carries the per-stream key-frame flags in and out;
// *gate (may be NULL) turns the key-frame gate off when it holds 0 and receives the gate after.
// Returns the number of slices written to out (at most max), or -1 for invalid arguments.
int cs_packer_run(cs_ring *ring, cs_slice *out, int max, const uint8_t *key, const uint8_t *iv, int iv_len,
                  uint8_t *kf_state, int *gate);
// Frees each slice's bytes and destroys its stream buffer.
void cs_slices_free(cs_slice *slices, int n);
