/*
 * Stores entries in a circular array: the entry i places after the oldest is at (head + i) %
 * kCsIndexRingSize. No lock is taken here, so callers must serialize access.
 */
#include "cloudstorage/cs_index_ring.h"

int cs_index_ring_add(cs_index_ring *r, const cs_index_entry *entry) {
  int discarded = 0;
  // With head 5 and count 128, head becomes 6 and the new entry lands in slot 5, just vacated.
  if (r->count == kCsIndexRingSize) {
    r->head = (r->head + 1) % kCsIndexRingSize;
    --r->count;
    discarded = 1;
  }
  cs_index_entry &slot = r->entries[(r->head + r->count) % kCsIndexRingSize];
  slot = *entry;
  slot.seq = ++r->seq;
  ++r->count;
  return discarded;
}

uint64_t cs_index_ring_mask_union(const cs_index_ring *r) {
  uint64_t mask = 0;
  for (int i = 0; i < r->count; ++i) mask |= r->entries[(r->head + i) % kCsIndexRingSize].mask;
  return mask;
}

int cs_index_ring_copy(const cs_index_ring *r, cs_index_entry *out, int max) {
  int n = 0;
  for (; n < r->count && n < max; ++n) out[n] = r->entries[(r->head + n) % kCsIndexRingSize];
  return n;
}

void cs_index_ring_remove_through(cs_index_ring *r, uint64_t seq) {
  // Relies on sequences rising from head onwards.
  while (r->count > 0 && r->entries[r->head].seq <= seq) {
    r->head = (r->head + 1) % kCsIndexRingSize;
    --r->count;
  }
}
