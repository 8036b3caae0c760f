// The short history of recently uploaded slices a service keeps beside its ring, so a request
// can tell which objects already cover part of its range.
#pragma once
#include <stdint.h>

constexpr int kCsSliceHistory = 6;
constexpr int kCsSlicePathSize = 256;  // 255 characters and the terminator

struct cs_slice_record {
  uint64_t start_ms;
  uint64_t end_ms;
  uint64_t size_bytes;
  char path[kCsSlicePathSize];
};

// Writes a record at *next (a NULL path stores an empty one, a longer one is cut to 255
// characters), then advances *next modulo n. An out-of-range *next restarts at slot 0.
void cs_slice_record_add(cs_slice_record *records, int n, int *next, uint64_t start_ms, uint64_t end_ms,
                         uint64_t size_bytes, const char *path);

// Copies, in array order, up to max of the first count records that are set (start or end
// non-zero) and overlap [from, to). Returns how many were copied.
int cs_slice_record_find(const cs_slice_record *records, int count, uint64_t from, uint64_t to,
                         cs_slice_record *out, int max);
