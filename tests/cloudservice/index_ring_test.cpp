// The ring of index entries waiting for the platform: what a report removes, what a full ring
// discards, and which request slots stay reserved meanwhile.
#include <gtest/gtest.h>
#include <string.h>

#include "cloudstorage/cs_index_ring.h"

namespace {

cs_index_entry entry_for(uint64_t start_ms, uint64_t mask) {
  cs_index_entry e;
  memset(&e, 0, sizeof e);
  e.start_ms = start_ms;
  e.end_ms = start_ms + 5000;
  e.mask = mask;
  return e;
}

TEST(IndexRing, ARemovalThroughTheNewestSequenceEmptiesTheRing) {
  cs_index_ring ring;
  memset(&ring, 0, sizeof ring);
  for (uint64_t i = 0; i < 3; ++i) {
    const cs_index_entry e = entry_for(1000 * i, 1ull << i);
    EXPECT_EQ(0, cs_index_ring_add(&ring, &e));
  }
  cs_index_entry out[kCsIndexRingSize];
  ASSERT_EQ(3, cs_index_ring_copy(&ring, out, kCsIndexRingSize));
  EXPECT_EQ(7u, cs_index_ring_mask_union(&ring));

  cs_index_ring_remove_through(&ring, out[0].seq);  // a report that took the oldest only
  ASSERT_EQ(2, cs_index_ring_copy(&ring, out, kCsIndexRingSize));
  EXPECT_EQ(1000u, out[0].start_ms);
  EXPECT_EQ(6u, cs_index_ring_mask_union(&ring));

  cs_index_ring_remove_through(&ring, out[1].seq);  // the last entry goes too
  EXPECT_EQ(0, ring.count);
  EXPECT_EQ(0, cs_index_ring_copy(&ring, out, kCsIndexRingSize));
  EXPECT_EQ(0u, cs_index_ring_mask_union(&ring));  // no slot stays reserved
}

TEST(IndexRing, AFullRingDiscardsItsOldestAndKeepsTheOrder) {
  cs_index_ring ring;
  memset(&ring, 0, sizeof ring);
  for (uint64_t i = 0; i < kCsIndexRingSize; ++i) {
    const cs_index_entry e = entry_for(i, 1);
    ASSERT_EQ(0, cs_index_ring_add(&ring, &e));
  }
  const cs_index_entry newest = entry_for(kCsIndexRingSize, 2);
  EXPECT_EQ(1, cs_index_ring_add(&ring, &newest));
  cs_index_entry out[kCsIndexRingSize];
  ASSERT_EQ(kCsIndexRingSize, cs_index_ring_copy(&ring, out, kCsIndexRingSize));
  EXPECT_EQ(1u, out[0].start_ms);
  EXPECT_EQ(static_cast<uint64_t>(kCsIndexRingSize), out[kCsIndexRingSize - 1].start_ms);
  for (int i = 1; i < kCsIndexRingSize; ++i) EXPECT_EQ(out[i - 1].seq + 1, out[i].seq);
  cs_index_ring_remove_through(&ring, out[kCsIndexRingSize - 1].seq);
  EXPECT_EQ(0, ring.count);
}

}  // namespace
