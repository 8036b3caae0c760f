// Bounded byte ring carrying one streaming slice from the packer (writer) to the upload worker
// (reader), with the hand-over state of the two threads and the SHA-256 of every byte read.
// Every call takes the buffer's own lock for its whole duration; the lock is never held while
// calling out. A NULL buffer gives the documented neutral result.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct cs_stream_buf;

// The upload worker sends a stream in writes of up to this many bytes, and is woken for new bytes
// once a write's worth is unread (half the buffer when that is smaller): fewer, larger writes
// and wake-ups cost the kernel and the scheduler far less than one per frame.
constexpr uint64_t kCsStreamChunk = 65536;
inline uint64_t cs_stream_wake_bytes(uint64_t capacity) {
  return capacity / 2 < kCsStreamChunk ? capacity / 2 : kCsStreamChunk;
}

typedef void (*cs_stream_buf_lifecycle_fn)(int created);
// Called with 1 after each creation and 0 at each destruction (for counting live buffers).
extern cs_stream_buf_lifecycle_fn g_stream_buf_lifecycle_hook;
void cs_stream_buf_set_lifecycle_hook(cs_stream_buf_lifecycle_fn fn);

// NULL when size is 0 or memory runs out.
cs_stream_buf *cs_stream_buf_create(uint64_t size);
// Frees the storage, digest and lock and runs the lifecycle hook with 0; NULL is ignored.
void cs_stream_buf_destroy(cs_stream_buf *buf);

// Appends n bytes: 0, or -1 (nothing stored) for NULL bytes, n 0, a closed buffer or too
// little room.
int cs_stream_buf_write(cs_stream_buf *buf, const void *bytes, uint64_t n);
// Appends a then b as one step, all or nothing: -1 for a NULL part, both lengths 0, a closed
// buffer or too little room for both. A part of length 0 is skipped.
int cs_stream_buf_write2(cs_stream_buf *buf, const void *a, uint64_t na, const void *b, uint64_t nb);
// Moves up to max bytes out in write order and adds them to the digest; returns the count.
// One reader thread only: the digest is updated after the lock is released.
uint64_t cs_stream_buf_read(cs_stream_buf *buf, void *out, uint64_t max);

uint64_t cs_stream_buf_count(cs_stream_buf *buf);       // unread bytes
uint64_t cs_stream_buf_free_space(cs_stream_buf *buf);  // capacity - unread
uint64_t cs_stream_buf_total(cs_stream_buf *buf);       // bytes ever written
int cs_stream_buf_is_empty(cs_stream_buf *buf);         // 1 for NULL

// The producer is done: no more writes; media_ms is the slice's media duration.
void cs_stream_buf_mark_closed(cs_stream_buf *buf, uint64_t media_ms);
int cs_stream_buf_is_closed(cs_stream_buf *buf);
uint64_t cs_stream_buf_media_duration(cs_stream_buf *buf);  // 0 until closed

// Whether the buffer has been handed to the upload queue (who destroys it depends on it).
void cs_stream_buf_mark_enqueued(cs_stream_buf *buf);
int cs_stream_buf_is_enqueued(cs_stream_buf *buf);

// Mask of the requests the object serves; final once frozen.
void cs_stream_buf_set_mask(cs_stream_buf *buf, uint64_t mask);
// Exactly one of these two wins, decided under the lock: freezing the mask (0; the uploader
// reports the outcome) or marking the buffer dead (the packer reports the failure).
// Returns -1 and the death code in *code (when given) if the upload already failed.
int cs_stream_buf_freeze_mask_if_not_dead(cs_stream_buf *buf, uint64_t mask, int *code);
// 1 when the buffer was marked dead with code; 0 (nothing changed) when the mask is frozen.
int cs_stream_buf_mark_dead_if_unfrozen(cs_stream_buf *buf, int code);
// Writes the mask and returns whether it is frozen.
int cs_stream_buf_get_mask(cs_stream_buf *buf, uint64_t *mask);
// Marks the upload failed with code, whether or not the mask is frozen.
void cs_stream_buf_mark_dead(cs_stream_buf *buf, int code);
// 1 when the upload failed (its code in *code when given), else 0.
int cs_stream_buf_is_dead(cs_stream_buf *buf, int *code);

// Finishes the digest of everything read and writes 64 lower-case hex digits and a terminator
// (65 bytes). Meant for after the last read; later calls repeat the same digest.
void cs_stream_buf_sha256_hex(cs_stream_buf *buf, char out[65]);
