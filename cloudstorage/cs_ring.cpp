#include "cloudstorage/cs_ring.h"

#include <string.h>

#include "cloudstorage/cs_module.h"
#include "platform/alloc.h"
#include "platform/sync.h"

namespace {

bool is_video(uint8_t code) { return code >= LUCS_MEDIA_VIDEO_MIN; }

bool is_key_frame(uint8_t code, uint8_t flags) {
  return code == LUCS_MEDIA_VIDEO_ALL_KEY || (code > LUCS_MEDIA_VIDEO_ALL_KEY && (flags & LUCS_FRAME_FLAG_KEY));
}

// Bytes from a forward to b on the ring.
uint32_t dist(const cs_ring *r, uint32_t a, uint32_t b) { return a <= b ? b - a : b + (r->capacity - a); }

uint32_t advance(const cs_ring *r, uint32_t pos, uint32_t n) {
  const uint64_t p = static_cast<uint64_t>(pos) + n;
  return static_cast<uint32_t>(p % r->capacity);
}

uint32_t used_bytes(const cs_ring *r) { return dist(r, r->oldest_pos, r->write_pos); }

void copy_in(cs_ring *r, uint32_t pos, const uint8_t *src, uint32_t n) {
  const uint32_t first = r->capacity - pos < n ? r->capacity - pos : n;
  memcpy(r->buf + pos, src, first);
  if (n > first) memcpy(r->buf, src + first, n - first);
}

void copy_out(const cs_ring *r, uint32_t pos, uint8_t *dst, uint32_t n) {
  const uint32_t first = r->capacity - pos < n ? r->capacity - pos : n;
  memcpy(dst, r->buf + pos, first);
  if (n > first) memcpy(dst + first, r->buf, n - first);
}

void encode_header(uint8_t out[kCsRingEntryHeader], const LuCloudStorageFrame *f) {
  memset(out, 0, kCsRingEntryHeader);
  out[0] = f->stream_index;
  out[1] = static_cast<uint8_t>(f->media_type);
  out[2] = f->flags;
  memcpy(out + 8, &f->timestamp_ms, 8);
  const uint32_t entry_len = f->size + kCsRingEntryHeader;
  memcpy(out + 16, &f->size, 4);
  memcpy(out + 20, &entry_len, 4);
}

// Reads the header at pos; false for a damaged one (lengths inconsistent or out of range).
bool read_header(const cs_ring *r, uint32_t pos, cs_ring_entry *out) {
  uint8_t raw[kCsRingEntryHeader];
  copy_out(r, pos, raw, kCsRingEntryHeader);
  out->stream_index = raw[0];
  out->media_code = raw[1];
  out->flags = raw[2];
  memcpy(&out->timestamp_ms, raw + 8, 8);
  memcpy(&out->payload_len, raw + 16, 4);
  memcpy(&out->entry_len, raw + 20, 4);
  return out->entry_len >= kCsRingEntryHeader && out->entry_len <= r->capacity &&
         out->payload_len == out->entry_len - kCsRingEntryHeader;
}

// Do the arcs [a, a+la) and [b, b+lb) share a byte?
bool arcs_overlap(const cs_ring *r, uint32_t a, uint32_t la, uint32_t b, uint32_t lb) {
  if (la == 0 || lb == 0) return false;
  return dist(r, a, b) < la || dist(r, b, a) < lb;
}

int kf_slot(int i) { return ((i % kCsRingKeyFrameSlots) + kCsRingKeyFrameSlots) % kCsRingKeyFrameSlots; }
int kf_oldest_slot(const cs_ring *r) { return kf_slot(r->kf_head - r->kf_count); }

void clear_timestamps(cs_ring *r) {
  r->kf_count = 0;
  r->oldest_ts = r->newest_ts = r->oldest_kf_ts = r->newest_kf_ts = 0;
}

void drop_oldest_kf(cs_ring *r) {
  --r->kf_count;
  if (r->kf_count == 0) {
    r->oldest_kf_ts = r->newest_kf_ts = 0;
  } else {
    r->oldest_kf_ts = r->kf[kf_oldest_slot(r)].timestamp_ms;
  }
}

void refresh_oldest_ts(cs_ring *r) {
  cs_ring_entry h;
  if (read_header(r, r->oldest_pos, &h) && h.timestamp_ms != 0) r->oldest_ts = h.timestamp_ms;
}

// Checks whether the oldest entry at pos (with used bytes of live data from pos) may be evicted;
// its length goes to *len. Frames the packer has not read are never evicted.
bool may_evict(const cs_ring *r, uint32_t pos, uint32_t used, uint32_t *len) {
  if (used == 0) return false;
  cs_ring_entry h;
  if (!read_header(r, pos, &h) || h.entry_len > used) return false;
  const uint32_t next = advance(r, pos, h.entry_len);
  if (r->packer_active && r->read_pos != r->write_pos && next != pos &&
      arcs_overlap(r, pos, h.entry_len, r->read_pos, dist(r, r->read_pos, r->write_pos))) {
    return false;
  }
  *len = h.entry_len;
  return true;
}

// Removes the oldest entry, already checked with may_evict.
void evict_oldest(cs_ring *r, uint32_t len) {
  const uint32_t evicted = r->oldest_pos;
  --r->frame_count;
  r->oldest_pos = advance(r, r->oldest_pos, len);
  // A read position inside the freed entry (possible only while the packer is off) moves on
  // with it; left behind, the writer would soon cover it again and it would look live while
  // pointing into the middle of some later entry.
  if (dist(r, evicted, r->read_pos) < len) r->read_pos = r->oldest_pos;
  if (r->oldest_pos == r->write_pos) {
    clear_timestamps(r);
    return;
  }
  refresh_oldest_ts(r);
  if (r->kf_count > 0 && r->kf[kf_oldest_slot(r)].pos == evicted) drop_oldest_kf(r);
}

// Makes room for need bytes. Every eviction is checked before the first one happens, so a
// refused write leaves the ring as it was.
int make_room(cs_ring *r, uint32_t need) {
  uint32_t pos = r->oldest_pos;
  uint32_t used = used_bytes(r);
  uint32_t evictions = 0;
  while (need >= r->capacity - used) {
    uint32_t len = 0;
    if (!may_evict(r, pos, used, &len)) return LUCS_E_QUEUE_FULL;
    pos = advance(r, pos, len);
    used -= len;
    ++evictions;
  }
  for (uint32_t i = 0; i < evictions; ++i) {
    uint32_t len = 0;
    may_evict(r, r->oldest_pos, used_bytes(r), &len);
    evict_oldest(r, len);
  }
  return LUCS_OK;
}

void index_key_frame(cs_ring *r, const LuCloudStorageFrame *f, uint32_t pos) {
  r->kf[r->kf_head] = cs_ring_kf{f->timestamp_ms, pos, f->stream_index};
  r->kf_head = kf_slot(r->kf_head + 1);
  if (r->kf_count < kCsRingKeyFrameSlots) ++r->kf_count;
  if (r->kf_count == kCsRingKeyFrameSlots) {
    r->oldest_kf_ts = r->kf[r->kf_head].timestamp_ms;
  } else if (r->oldest_kf_ts == 0) {
    r->oldest_kf_ts = f->timestamp_ms;
  }
  r->newest_kf_ts = f->timestamp_ms;
}

int check_frame(const cs_ring *ring, const LuCloudStorageFrame *frame, const void *data) {
  if (!ring || !frame || !data || frame->timestamp_ms == 0 || frame->size == 0 || frame->reserved != 0) {
    return LUCS_E_INVALID_ARGUMENT;
  }
  if (frame->media_type <= 0) return LUCS_E_UNSUPPORTED_MEDIA;  // int8: 128..255 read as negative
  return LUCS_OK;
}

uint64_t *last_stamp(cs_ring *r, const LuCloudStorageFrame *f) {
  uint64_t *table = is_video(static_cast<uint8_t>(f->media_type)) ? r->last_video_stamp : r->last_audio_stamp;
  return &table[f->stream_index];
}

}  // namespace

cs_ring *cs_ring_create(uint32_t capacity) {
  if (capacity == 0) capacity = kCsRingDefaultCapacity;
  if (capacity < kCsRingMinCapacity) capacity = kCsRingMinCapacity;
  cs_ring *r = static_cast<cs_ring *>(Mx_calloc(1, sizeof(cs_ring)));
  if (!r) return nullptr;
  r->capacity = capacity;
  r->buf = static_cast<uint8_t *>(Mx_malloc(capacity));
  r->lock = SA_MutexCreate();
  r->data_event = SA_EventCreate();
  if (!r->buf || !r->lock || !r->data_event) {
    cs_ring_destroy(r);
    return nullptr;
  }
  return r;
}

void cs_ring_destroy(cs_ring *ring) {
  if (!ring) return;
  if (ring->lock) SA_MutexDestroy(ring->lock);
  if (ring->data_event) SA_EventDestroy(ring->data_event);
  Mx_free(ring->scratch);
  Mx_free(ring->buf);
  Mx_free(ring);
}

int cs_ring_write(cs_ring *ring, const LuCloudStorageFrame *frame, const void *data) {
  int rc = check_frame(ring, frame, data);
  if (rc != LUCS_OK) return rc;
  SA_MutexLock(ring->lock);
  uint64_t *last = last_stamp(ring, frame);
  if (*last != 0 && *last > frame->timestamp_ms) {
    rc = LUCS_E_TIMESTAMP_ORDER;
  } else if (frame->size > ring->capacity - kCsRingEntryHeader) {
    rc = LUCS_E_QUEUE_FULL;
  } else {
    rc = make_room(ring, frame->size + kCsRingEntryHeader);
  }
  if (rc != LUCS_OK) {
    SA_MutexUnlock(ring->lock);
    return rc;
  }
  const uint32_t start = ring->write_pos;
  uint8_t header[kCsRingEntryHeader];
  encode_header(header, frame);
  copy_in(ring, start, header, kCsRingEntryHeader);
  copy_in(ring, advance(ring, start, kCsRingEntryHeader), static_cast<const uint8_t *>(data), frame->size);
  ring->write_pos = advance(ring, start, frame->size + kCsRingEntryHeader);

  ++ring->frame_count;
  if (ring->oldest_ts == 0) ring->oldest_ts = frame->timestamp_ms;
  ring->newest_ts = frame->timestamp_ms;
  if (is_key_frame(static_cast<uint8_t>(frame->media_type), frame->flags)) index_key_frame(ring, frame, start);
  *last = frame->timestamp_ms;
  // A waiting reader is woken for a batch of bytes or a key frame (where recordings start), not
  // per frame; its own wait limit bounds how long a trickle waits.
  const bool wake = ring->reader_waiting != 0 &&
                    (dist(ring, ring->read_pos, ring->write_pos) >= kCsRingWakeBytes ||
                     is_key_frame(static_cast<uint8_t>(frame->media_type), frame->flags));
  if (wake) ring->reader_waiting = 0;
  SA_MutexUnlock(ring->lock);
  if (wake) SA_EventSignal(ring->data_event);
  return LUCS_OK;
}

int cs_ring_evict_one(cs_ring *ring) {
  if (!ring) return -1;
  SA_MutexLock(ring->lock);
  uint32_t len = 0;
  const bool ok = may_evict(ring, ring->oldest_pos, used_bytes(ring), &len);
  if (ok) evict_oldest(ring, len);
  SA_MutexUnlock(ring->lock);
  return ok ? 0 : -1;
}

void cs_ring_begin(cs_ring *ring, cs_ring_cursor *cursor) {
  if (!ring || !cursor) return;
  SA_MutexLock(ring->lock);
  cursor->pos = ring->read_pos;
  cursor->oldest_at_begin = ring->oldest_pos;
  cursor->end = ring->write_pos;
  if (used_bytes(ring) < dist(ring, ring->read_pos, ring->write_pos)) cursor->pos = ring->oldest_pos;
  SA_MutexUnlock(ring->lock);
}

const cs_ring_entry *cs_ring_next(cs_ring *ring, cs_ring_cursor *cursor, const uint8_t **data) {
  if (!ring || !cursor || !data) return nullptr;
  SA_MutexLock(ring->lock);
  const cs_ring_entry *result = nullptr;
  cs_ring_entry h;
  // An entry reaching past the cursor's end is treated as damaged: the pass must not walk into
  // bytes that were never written in it.
  if (cursor->pos != cursor->end && cursor->pos < ring->capacity && read_header(ring, cursor->pos, &h) &&
      h.entry_len <= dist(ring, cursor->pos, cursor->end)) {
    const uint32_t payload = advance(ring, cursor->pos, kCsRingEntryHeader);
    bool ok = true;
    if (h.payload_len <= ring->capacity - payload) {
      *data = ring->buf + payload;
    } else {
      if (ring->scratch_cap < h.payload_len) {
        uint8_t *grown = static_cast<uint8_t *>(Mx_realloc(ring->scratch, h.payload_len));
        if (grown) {
          ring->scratch = grown;
          ring->scratch_cap = h.payload_len;
        } else {
          ok = false;
        }
      }
      if (ok) {
        copy_out(ring, payload, ring->scratch, h.payload_len);
        *data = ring->scratch;
      }
    }
    if (ok) {
      ring->cur_header = h;
      cursor->pos = advance(ring, cursor->pos, h.entry_len);
      result = &ring->cur_header;
    }
  }
  SA_MutexUnlock(ring->lock);
  return result;
}

void cs_ring_release(cs_ring *ring, uint32_t pos) {
  if (!ring || pos >= ring->capacity) return;
  SA_MutexLock(ring->lock);
  const uint32_t live = used_bytes(ring);
  const uint32_t left = dist(ring, pos, ring->write_pos);
  ring->read_pos = live < left ? ring->oldest_pos : pos;
  if (live > left) {
    uint32_t cur = ring->oldest_pos;
    cs_ring_entry h;
    while (cur != pos && ring->frame_count > 0 && read_header(ring, cur, &h)) {
      --ring->frame_count;
      cur = advance(ring, cur, h.entry_len);
    }
    ring->oldest_pos = pos;
    if (pos == ring->write_pos) {
      clear_timestamps(ring);
    } else {
      refresh_oldest_ts(ring);
      while (ring->kf_count > 0 && dist(ring, ring->kf[kf_oldest_slot(ring)].pos, ring->write_pos) > left) {
        drop_oldest_kf(ring);
      }
      if (ring->kf_count > 0) ring->oldest_kf_ts = ring->kf[kf_oldest_slot(ring)].timestamp_ms;
    }
  }
  SA_MutexUnlock(ring->lock);
}

void cs_ring_reset_read(cs_ring *ring) {
  if (!ring) return;
  SA_MutexLock(ring->lock);
  ring->read_pos = ring->write_pos;
  SA_MutexUnlock(ring->lock);
}

int cs_ring_seek_kf(cs_ring *ring, cs_ring_cursor *cursor, uint64_t t) {
  if (!ring || !cursor) return -1;
  SA_MutexLock(ring->lock);
  cursor->end = ring->write_pos;
  // Binary search in age order: index i counts from the oldest entry.
  const int base = kf_oldest_slot(ring);
  int lo = 0, hi = ring->kf_count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (ring->kf[kf_slot(base + mid)].timestamp_ms < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int rc = -1;
  if (lo < ring->kf_count) {
    const uint32_t pos = ring->kf[kf_slot(base + lo)].pos;
    if (dist(ring, pos, ring->write_pos) <= used_bytes(ring)) {
      cursor->pos = pos;
      rc = 0;
    }
  }
  SA_MutexUnlock(ring->lock);
  return rc;
}

int cs_ring_wait(cs_ring *ring, int ms) {
  if (!ring) return -1;
  // The look and the waiting mark are one step under the lock: a write after it sees the mark
  // and signals, a write before it is seen as unread data.
  SA_MutexLock(ring->lock);
  const bool unread = ring->write_pos != ring->read_pos;
  if (!unread && ms != 0) ring->reader_waiting = 1;
  SA_MutexUnlock(ring->lock);
  if (unread) return 0;
  if (ms == 0) return -1;
  const int rc = SA_EventWait(ring->data_event, ms < 0 ? SA_INFINITE : static_cast<uint32_t>(ms));
  SA_MutexLock(ring->lock);
  ring->reader_waiting = 0;
  SA_MutexUnlock(ring->lock);
  return rc == SA_WAIT_SIGNALED ? 0 : -1;
}

void cs_ring_wake(cs_ring *ring) {
  if (ring) SA_EventSignal(ring->data_event);
}

int cs_ring_get_info(cs_ring *ring, LuCloudStorageQueueInfo *out) {
  if (!ring || !out) return LUCS_E_INVALID_ARGUMENT;
  memset(out, 0, sizeof *out);
  SA_MutexLock(ring->lock);
  out->capacity_bytes = ring->capacity;
  out->used_bytes = out->pending_bytes = used_bytes(ring);
  out->frame_count = ring->frame_count;
  out->oldest_timestamp_ms = ring->oldest_ts;
  out->newest_timestamp_ms = ring->newest_ts;
  out->oldest_keyframe_ms = ring->oldest_kf_ts;
  out->newest_keyframe_ms = ring->newest_kf_ts;
  SA_MutexUnlock(ring->lock);
  return LUCS_OK;
}

void cs_ring_set_packer_active(cs_ring *ring, int on) {
  if (!ring) return;
  SA_MutexLock(ring->lock);
  // Only a change wakes the reader: the packer sets it on every pass, and a signal each time
  // would end its next wait at once.
  const bool turned_on = on && !ring->packer_active;
  ring->packer_active = on ? 1 : 0;
  SA_MutexUnlock(ring->lock);
  if (turned_on) SA_EventSignal(ring->data_event);
}
