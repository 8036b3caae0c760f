#include "cloudstorage/cs_upload_queue.h"

#include <string.h>

#include "cloudstorage/cs_stream.h"
#include "platform/alloc.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

namespace {

struct Dropped {
  uint64_t *start, *end, *mask, *media;
  cs_stream_buf **stream;
};

// Makes room when the queue is full; true when an item had to go. A dropped stream buffer
// nobody takes is left in *orphan for the caller to destroy once the lock is released.
bool drop_oldest_if_full(cs_upload_queue *q, const Dropped &out, cs_stream_buf **orphan) {
  if (q->count < q->depth) return false;
  cs_upload_item &old = q->slots[q->head];
  if (out.start) *out.start = old.start_ms;
  if (out.end) *out.end = old.end_ms;
  if (out.mask) *out.mask = old.mask;
  if (out.media) *out.media = old.media_ms;
  if (old.stream) {
    // The stream's owner decides what happens to it (its packer may still be writing it).
    if (out.stream) {
      *out.stream = old.stream;
    } else {
      *orphan = old.stream;
    }
  }
  Mx_free(old.data);
  memset(&old, 0, sizeof old);
  --q->count;
  q->head = (q->head + 1) % kCsUploadQueueSlots;
  return true;
}

// An item of the slice [start_ms, end_ms) with nothing else set.
cs_upload_item slice_item(uint64_t start_ms, uint64_t end_ms) {
  cs_upload_item item;
  memset(&item, 0, sizeof item);
  item.start_ms = start_ms;
  item.end_ms = end_ms;
  return item;
}

// Queues item (retries and first try cleared), dropping the oldest first when full: 0, or -1
// when an item was dropped.
int enqueue_item(cs_upload_queue *q, const cs_upload_item &item, const Dropped &out) {
  cs_stream_buf *orphan = nullptr;
  SA_MutexLock(q->lock);
  const bool dropped = drop_oldest_if_full(q, out, &orphan);
  cs_upload_item *slot = &q->slots[q->tail];
  *slot = item;
  slot->retries = 0;
  slot->first_try_tick = 0;
  ++q->count;
  q->tail = (q->tail + 1) % kCsUploadQueueSlots;
  SA_MutexUnlock(q->lock);
  // Outside the lock: destroying a buffer runs its lifecycle hook.
  cs_stream_buf_destroy(orphan);
  return dropped ? -1 : 0;
}

}  // namespace

int cs_upload_queue_init(cs_upload_queue *q) {
  if (!q) return -1;
  memset(q, 0, sizeof *q);
  q->depth = kCsUploadQueueDefaultDepth;
  q->lock = SA_MutexCreate();
  return q->lock ? 0 : -1;
}

void cs_upload_queue_deinit(cs_upload_queue *q) {
  if (!q) return;
  for (cs_upload_item &slot : q->slots) {
    Mx_free(slot.data);
    cs_stream_buf_destroy(slot.stream);
  }
  if (q->lock) SA_MutexDestroy(q->lock);
  memset(q, 0, sizeof *q);
}

void cs_upload_queue_set_depth(cs_upload_queue *q, int depth) {
  if (!q || !q->lock) return;
  if (depth < 1) depth = 1;
  if (depth > kCsUploadQueueSlots) depth = kCsUploadQueueSlots;
  SA_MutexLock(q->lock);
  q->depth = depth;
  SA_MutexUnlock(q->lock);
}

int cs_upload_enqueue(cs_upload_queue *q, uint8_t *data, uint64_t size, uint64_t start_ms, uint64_t end_ms,
                      const char *path, uint64_t mask, uint64_t *dropped_start, uint64_t *dropped_end,
                      uint64_t *dropped_mask, cs_stream_buf **dropped_stream, uint64_t media_ms,
                      uint64_t *dropped_media) {
  if (!q || !q->lock || !data) return -1;
  cs_upload_item item = slice_item(start_ms, end_ms);
  item.data = data;
  item.size = size;
  item.media_ms = media_ms;
  item.mask = mask;
  copy_text(item.path, sizeof item.path, path);  // at most 255 characters: the field's own rule
  return enqueue_item(q, item, Dropped{dropped_start, dropped_end, dropped_mask, dropped_media, dropped_stream});
}

int cs_upload_enqueue_stream(cs_upload_queue *q, cs_stream_buf *stream, uint64_t start_ms, uint64_t end_ms,
                             uint64_t *dropped_start, uint64_t *dropped_end, uint64_t *dropped_mask,
                             cs_stream_buf **dropped_stream) {
  if (!q || !q->lock || !stream) return -1;
  cs_upload_item item = slice_item(start_ms, end_ms);
  item.stream = stream;
  return enqueue_item(q, item, Dropped{dropped_start, dropped_end, dropped_mask, nullptr, dropped_stream});
}

int cs_upload_dequeue(cs_upload_queue *q, cs_upload_item *item) {
  if (!q || !q->lock || !item) return -1;
  SA_MutexLock(q->lock);
  int rc = -1;
  if (q->count > 0) {
    cs_upload_item &slot = q->slots[q->head];
    *item = slot;
    memset(&slot, 0, sizeof slot);
    q->head = (q->head + 1) % kCsUploadQueueSlots;
    --q->count;
    rc = 0;
  }
  SA_MutexUnlock(q->lock);
  return rc;
}

int cs_upload_queue_count(cs_upload_queue *q) {
  if (!q || !q->lock) return 0;
  SA_MutexLock(q->lock);
  const int n = q->count;
  SA_MutexUnlock(q->lock);
  return n;
}
