/*
 * Keeps slice records in a caller-owned array used as a ring, where a new record overwrites the
 * oldest once the array is full.
 */
#include "cloudstorage/cs_slice_history.h"

#include <stdio.h>

void cs_slice_record_add(cs_slice_record *records, int n, int *next, uint64_t start_ms, uint64_t end_ms,
                         uint64_t size_bytes, const char *path) {
  if (!records || !next || n <= 0) return;
  if (*next < 0 || *next >= n) *next = 0;
  cs_slice_record &r = records[*next];
  r.start_ms = start_ms;
  r.end_ms = end_ms;
  r.size_bytes = size_bytes;
  snprintf(r.path, sizeof r.path, "%s", path ? path : "");
  *next = (*next + 1) % n;
}

int cs_slice_record_find(const cs_slice_record *records, int count, uint64_t from, uint64_t to,
                         cs_slice_record *out, int max) {
  if (!records || !out || max <= 0) return 0;
  int found = 0;
  for (int i = 0; i < count && found < max; ++i) {
    const cs_slice_record &r = records[i];
    if (r.start_ms == 0 && r.end_ms == 0) continue;
    // Half-open ranges that only touch do not overlap: a record [1000, 2000) misses a request from
    // 2000 but matches one from 1999.
    if (r.start_ms < to && from < r.end_ms) out[found++] = r;
  }
  return found;
}
