// The bounded queue of segment objects between a service's packer (producer) and its upload
// worker (consumer). It never blocks the producer: a full queue drops its oldest item and hands
// that item's description (and a stream buffer, never destroyed here) back so the producer can
// report the loss to the requests the item served.
#pragma once
#include <stdint.h>

struct SA_Mutex;
struct cs_stream_buf;

constexpr int kCsUploadQueueSlots = 6;
constexpr int kCsUploadQueueDefaultDepth = 2;
constexpr int kCsUploadPathSize = 256;

struct cs_upload_item {
  uint8_t *data;  // buffered mode: the object bytes (owned, Mx_free)
  uint64_t size;  // 0 for a stream item until its upload ends
  uint64_t start_ms, end_ms;
  uint64_t media_ms;  // 0 for stream items
  char path[kCsUploadPathSize];
  uint64_t mask;  // requests served; 0 for stream items (their mask lives in the buffer)
  int32_t retries;
  uint64_t first_try_tick;
  cs_stream_buf *stream;  // streaming mode: the buffer being uploaded
};

struct cs_upload_queue {
  cs_upload_item slots[kCsUploadQueueSlots];
  int32_t head;   // oldest item
  int32_t tail;   // where the next item goes
  int32_t count;  // 0..depth
  int32_t depth;  // 1..6
  SA_Mutex *lock;  // after svc_lock, leaf: guards slots, head, tail, count and depth; nothing is called out under it
};

// Zeroes the queue with depth 2 and creates its lock: 0, or -1 when the lock cannot be created.
int cs_upload_queue_init(cs_upload_queue *q);
// Frees the bytes and destroys the stream buffers of every queued item, then the lock.
void cs_upload_queue_deinit(cs_upload_queue *q);
// Sets the largest item count, clamped to 1..6; meant for before the first item is queued.
void cs_upload_queue_set_depth(cs_upload_queue *q, int depth);

// Queues a buffered object (the queue takes data). 0, or -1 either when nothing was queued
// (NULL queue or data) or when the oldest item was dropped first to make room: its range, mask
// and media duration go to the non-NULL dropped_* outputs, its bytes are freed, and a stream
// buffer it held goes to *dropped_stream (destroyed only when dropped_stream is NULL).
int cs_upload_enqueue(cs_upload_queue *q, uint8_t *data, uint64_t size, uint64_t start_ms, uint64_t end_ms,
                      const char *path, uint64_t mask, uint64_t *dropped_start, uint64_t *dropped_end,
                      uint64_t *dropped_mask, cs_stream_buf **dropped_stream, uint64_t media_ms,
                      uint64_t *dropped_media);
// Queues a stream buffer with no bytes, size 0, empty path, zero mask and media duration;
// results and drops as cs_upload_enqueue.
int cs_upload_enqueue_stream(cs_upload_queue *q, cs_stream_buf *stream, uint64_t start_ms, uint64_t end_ms,
                             uint64_t *dropped_start, uint64_t *dropped_end, uint64_t *dropped_mask,
                             cs_stream_buf **dropped_stream);
// Moves the oldest item out whole (its bytes and stream now belong to the caller): 0, or -1
// with *item untouched when the queue is empty or an argument is NULL.
int cs_upload_dequeue(cs_upload_queue *q, cs_upload_item *item);
int cs_upload_queue_count(cs_upload_queue *q);  // 0 for NULL
