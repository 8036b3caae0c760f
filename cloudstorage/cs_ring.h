// Frame ring of an upload service: a fixed byte ring holding the frames the application writes,
// with a key-frame index for seeks and a committed read position that protects frames the packer
// has not read yet. One writer thread and one reader thread; every call takes the ring's lock for
// its whole duration (cs_ring_wait blocks outside it).
//
// Stored entry (may wrap around the end of the buffer at any byte):
//   0 stream index, 1 media code, 2 flags, 3..7 zero, 8..15 timestamp (host order),
//   16..19 payload length, 20..23 entry length (= payload length + 24), 24.. payload.
#pragma once
#include <stdint.h>

#include "varIrUZU.h"

struct SA_Mutex;
struct SA_Event;

constexpr uint32_t kCsRingDefaultCapacity = 2097152;
constexpr uint32_t kCsRingMinCapacity = 65536;
constexpr uint32_t kCsRingEntryHeader = 24;
constexpr int kCsRingKeyFrameSlots = 256;
constexpr uint32_t kCsRingWakeBytes = 65536;  // unread bytes that wake a waiting reader

// A stored entry's header as cs_ring_next hands it out.
struct cs_ring_entry {
  uint8_t stream_index;
  uint8_t media_code;
  uint8_t flags;
  uint64_t timestamp_ms;
  uint32_t payload_len;
  uint32_t entry_len;
};

struct cs_ring_kf {
  uint64_t timestamp_ms;
  uint32_t pos;  // start of the key frame's entry
  uint8_t stream_index;
};

struct cs_ring {
  uint8_t *buf;
  uint32_t capacity;
  // Next free byte, first byte of the oldest entry, the packer's committed read position.
  // oldest_pos == write_pos means empty: a write never fills the last free byte.
  uint32_t write_pos;
  uint32_t oldest_pos;
  uint32_t read_pos;

  cs_ring_entry cur_header;
  uint8_t *scratch;  // joins payloads that wrap
  uint32_t scratch_cap;

  cs_ring_kf kf[kCsRingKeyFrameSlots];  // circular, oldest to newest
  int kf_head;                          // next slot
  int kf_count;

  uint64_t last_video_stamp[256];
  uint64_t last_audio_stamp[256];

  SA_Mutex *lock;  // after svc_lock and event_lock, leaf: guards every field above and below; nothing is called out under it
  SA_Event *data_event;
  int32_t reader_waiting;  // a cs_ring_wait is (about to be) blocked: only then does a write signal
  int32_t packer_active;

  uint64_t frame_count;
  uint64_t oldest_ts, newest_ts, oldest_kf_ts, newest_kf_ts;  // 0 when unknown
};

struct cs_ring_cursor {
  uint32_t pos;  // next entry to read
  uint32_t oldest_at_begin;
  uint32_t end;  // reading stops here
};

// New ring of capacity bytes: 0 selects 2 MiB, anything below 64 KiB becomes 64 KiB.
// NULL when memory or a synchronisation object cannot be had.
cs_ring *cs_ring_create(uint32_t capacity);
void cs_ring_destroy(cs_ring *ring);  // NULL is ignored

// Copies one frame in. 0, LUCS_E_INVALID_ARGUMENT (null argument, zero timestamp or size,
// non-zero reserved), LUCS_E_UNSUPPORTED_MEDIA (code outside 1..127), LUCS_E_TIMESTAMP_ORDER
// (older than the stream's last frame) or LUCS_E_QUEUE_FULL (too large, or no room without
// dropping frames the packer has not read). A refused frame leaves the ring unchanged.
int cs_ring_write(cs_ring *ring, const LuCloudStorageFrame *frame, const void *data);

// Drops the oldest entry under the write path's eviction rules: 0, or -1 when the ring is empty,
// the entry is damaged or the packer has not read it.
int cs_ring_evict_one(cs_ring *ring);

// Starts a read pass at the committed read position (or the oldest entry when that position no
// longer holds live data), ending at the current write position.
void cs_ring_begin(cs_ring *ring, cs_ring_cursor *cursor);

// The next entry of the pass and its payload in *data, or NULL at the end of the pass, on a
// damaged entry or when the scratch buffer for a wrapping payload cannot be grown (the cursor
// then stays put). Both stay valid until the next call on this ring and while the packer's
// unread range covers the entry.
const cs_ring_entry *cs_ring_next(cs_ring *ring, cs_ring_cursor *cursor, const uint8_t **data);

// Commits the reader at pos: every entry before pos is freed.
void cs_ring_release(cs_ring *ring, uint32_t pos);
// Marks everything as read.
void cs_ring_reset_read(cs_ring *ring);

// Points the cursor at the first indexed key frame with timestamp >= t (end = write position):
// 0, or -1 when there is none or it is no longer live.
int cs_ring_seek_kf(cs_ring *ring, cs_ring_cursor *cursor, uint64_t t);

// 0 when unread data exists or the data event fires within ms (negative: no limit); -1 when
// ms is 0 and nothing is unread, or on time-out. A write signals the event only while a wait
// is under way and once kCsRingWakeBytes are unread or the frame is a key frame, so a reader
// that keeps up is not woken (nor a busy one signalled) per frame; ms bounds the rest.
int cs_ring_wait(cs_ring *ring, int ms);
void cs_ring_wake(cs_ring *ring);

// LUCS_OK or LUCS_E_INVALID_ARGUMENT for null arguments.
int cs_ring_get_info(cs_ring *ring, LuCloudStorageQueueInfo *out);

// While on, writes are refused rather than evict unread frames; turning it on wakes the reader.
void cs_ring_set_packer_active(cs_ring *ring, int on);
