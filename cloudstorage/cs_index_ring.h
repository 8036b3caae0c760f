// The ring of recording index entries a service keeps between an upload's success and the
// platform's acceptance of its index report. A full ring discards its oldest entry.
#pragma once
#include <stdint.h>

constexpr int kCsIndexRingSize = 128;

struct cs_index_entry {
  char path[256];
  char oss_id[128];
  char sha256[65];
  uint64_t start_ms, end_ms;
  uint64_t size_bytes;
  int32_t recording_retention_days;
  uint64_t mask;  // requests the object served: keeps their slots reserved until reported
  uint64_t seq;
};

struct cs_index_ring {
  cs_index_entry entries[kCsIndexRingSize];
  int32_t head;   // oldest entry
  int32_t count;
  uint64_t last_flush_tick;
  int32_t flush_now;  // a request finished: report without waiting for the flush age
  uint64_t seq;       // sequence of the last entry added
};

// Appends a copy of entry with the next sequence number; 1 when the oldest entry was discarded
// to make room, else 0.
int cs_index_ring_add(cs_index_ring *r, const cs_index_entry *entry);
// Union of the masks of every queued entry.
uint64_t cs_index_ring_mask_union(const cs_index_ring *r);
// Copies up to max entries from the oldest on; returns how many.
int cs_index_ring_copy(const cs_index_ring *r, cs_index_entry *out, int max);
// Removes entries from the oldest on while their sequence is at most seq.
void cs_index_ring_remove_through(cs_index_ring *r, uint64_t seq);
