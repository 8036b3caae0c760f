#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_slice_history.h"
#include "platform/sync.h"

namespace {

constexpr int8_t kAudio = 1;
constexpr int8_t kVideo = 66;  // key frames only with the flag

struct RingPtr {
  cs_ring *r;
  explicit RingPtr(uint32_t cap) : r(cs_ring_create(cap)) {}
  ~RingPtr() { cs_ring_destroy(r); }
  cs_ring *operator->() const { return r; }
  operator cs_ring *() const { return r; }
};

std::vector<uint8_t> pattern(uint32_t size, uint64_t seed) {
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((seed * 131 + i * 7 + (i >> 8)) & 0xFF);
  return v;
}

int put(cs_ring *r, int8_t media, uint8_t stream, uint64_t ts, uint32_t size, uint8_t flags = 0) {
  LuCloudStorageFrame f{};
  f.stream_index = stream;
  f.media_type = media;
  f.flags = flags;
  f.timestamp_ms = ts;
  f.size = size;
  std::vector<uint8_t> data = pattern(size ? size : 1, ts);
  return cs_ring_write(r, &f, data.data());
}

struct Seen {
  uint64_t ts;
  uint8_t media, stream, flags;
  std::vector<uint8_t> payload;
};

std::vector<Seen> read_pass(cs_ring *r, cs_ring_cursor *c) {
  std::vector<Seen> out;
  const uint8_t *data = nullptr;
  while (const cs_ring_entry *h = cs_ring_next(r, c, &data)) {
    out.push_back({h->timestamp_ms, h->media_code, h->stream_index, h->flags,
                   std::vector<uint8_t>(data, data + h->payload_len)});
  }
  return out;
}

std::vector<Seen> read_all(cs_ring *r) {
  cs_ring_cursor c{};
  cs_ring_begin(r, &c);
  return read_pass(r, &c);
}

LuCloudStorageQueueInfo info(cs_ring *r) {
  LuCloudStorageQueueInfo i;
  EXPECT_EQ(cs_ring_get_info(r, &i), LUCS_OK);
  return i;
}

// Everything a refused write must leave untouched.
struct Snapshot {
  uint32_t write_pos, oldest_pos, read_pos;
  int kf_count;
  LuCloudStorageQueueInfo info;
  bool operator==(const Snapshot &o) const {
    return write_pos == o.write_pos && oldest_pos == o.oldest_pos && read_pos == o.read_pos &&
           kf_count == o.kf_count && memcmp(&info, &o.info, sizeof info) == 0;
  }
};
Snapshot snap(cs_ring *r) { return {r->write_pos, r->oldest_pos, r->read_pos, r->kf_count, info(r)}; }

TEST(Ring, CapacityRulesAndLargestFrame) {
  RingPtr small(1000);
  ASSERT_NE(small.r, nullptr);
  EXPECT_EQ(small->capacity, 65536u);
  RingPtr dflt(0);
  EXPECT_EQ(dflt->capacity, 2097152u);

  // capacity - 24 passes the size check but would fill the ring completely.
  EXPECT_EQ(put(small, kAudio, 0, 1, 65512), LUCS_E_QUEUE_FULL);
  EXPECT_EQ(put(small, kAudio, 0, 1, 65513), LUCS_E_QUEUE_FULL);
  EXPECT_EQ(info(small).frame_count, 0u);
  EXPECT_EQ(put(small, kAudio, 0, 1, 65511), LUCS_OK);
  const auto all = read_all(small);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].payload, pattern(65511, 1));
}

TEST(Ring, NeverBecomesCompletelyFull) {
  RingPtr r(65536);
  cs_ring_set_packer_active(r, 1);  // nothing read yet: no eviction allowed
  ASSERT_EQ(put(r, kAudio, 0, 1, 1000), LUCS_OK);
  const uint32_t free_bytes = 65536 - 1024;
  const Snapshot before = snap(r);
  EXPECT_EQ(put(r, kAudio, 0, 2, free_bytes - 24), LUCS_E_QUEUE_FULL);
  EXPECT_TRUE(snap(r) == before);
  EXPECT_EQ(put(r, kAudio, 0, 2, free_bytes - 25), LUCS_OK);
  EXPECT_EQ(info(r).used_bytes, 65535u);
  EXPECT_EQ(read_all(r).size(), 2u);
}

TEST(Ring, AudioAndVideoKeepSeparateTimestampHistories) {
  RingPtr r(65536);
  EXPECT_EQ(put(r, kAudio, 0, 1000, 10), LUCS_OK);
  EXPECT_EQ(put(r, kVideo, 0, 500, 10), LUCS_OK);  // video 0 is not audio 0
  EXPECT_EQ(put(r, kAudio, 0, 999, 10), LUCS_E_TIMESTAMP_ORDER);
  EXPECT_EQ(put(r, kAudio, 0, 1000, 10), LUCS_OK);  // equal is fine
  EXPECT_EQ(put(r, kAudio, 1, 1, 10), LUCS_OK);     // other stream, own history
  EXPECT_EQ(put(r, kVideo, 0, 499, 10), LUCS_E_TIMESTAMP_ORDER);
  EXPECT_EQ(put(r, 127, 0, 500, 10), LUCS_OK);  // any video code shares the class table
  EXPECT_EQ(info(r).frame_count, 5u);
}

// The reader never ran, so its read position is the ring's start; after several wraps a pass
// must still begin at the oldest entry, not in the middle of whatever now covers that byte.
TEST(Ring, EvictsOldestFreelyWithoutPacker) {
  RingPtr r(65536);
  for (uint64_t ts = 1; ts <= 200; ++ts) ASSERT_EQ(put(r, kAudio, 0, ts, 1000), LUCS_OK) << ts;
  const auto all = read_all(r);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().ts, 200u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].ts, 200 - all.size() + 1 + i);
    EXPECT_EQ(all[i].payload, pattern(1000, all[i].ts));
  }
  const auto i = info(r);
  EXPECT_EQ(i.frame_count, all.size());
  EXPECT_EQ(i.oldest_timestamp_ms, all.front().ts);
  EXPECT_EQ(i.newest_timestamp_ms, 200u);
  EXPECT_EQ(i.used_bytes, all.size() * 1024);
  EXPECT_GT(i.used_bytes + 1024, 65536u - 1024);  // the ring stays nearly full
}

TEST(Ring, PackerActiveRefusesInsteadOfEvictingUnread) {
  RingPtr r(65536);
  cs_ring_set_packer_active(r, 1);
  // Four frames the packer has read (read position moved past them, still kept as pre-roll) ...
  for (uint64_t ts = 1; ts <= 4; ++ts) ASSERT_EQ(put(r, kAudio, 0, ts, 10000), LUCS_OK);
  cs_ring_reset_read(r);
  // ... and one it has not.
  ASSERT_EQ(put(r, kAudio, 0, 5, 10000), LUCS_OK);
  // Room for this frame needs the unread one too: refused, and the read ones stay.
  const Snapshot before = snap(r);
  EXPECT_EQ(put(r, kAudio, 0, 6, 55500), LUCS_E_QUEUE_FULL);
  EXPECT_TRUE(snap(r) == before);
  EXPECT_EQ(cs_ring_evict_one(r), 0);  // a read frame may go
  EXPECT_EQ(info(r).frame_count, 4u);
  // This one fits once the three remaining read frames are gone.
  EXPECT_EQ(put(r, kAudio, 0, 6, 65536 - 10024 - 24 - 1), LUCS_OK);
  EXPECT_EQ(info(r).frame_count, 2u);
  EXPECT_EQ(info(r).oldest_timestamp_ms, 5u);
  EXPECT_EQ(cs_ring_evict_one(r), -1);  // frame 5 is unread
  const auto unread = read_all(r);
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(unread[0].ts, 5u);
  EXPECT_EQ(unread[0].payload, pattern(10000, 5));
}

TEST(Ring, FullKeyFrameIndexDropsItsOldestEntry) {
  RingPtr r(0);
  for (uint64_t ts = 1; ts <= 257; ++ts) ASSERT_EQ(put(r, kVideo, 0, ts, 16, LUCS_FRAME_FLAG_KEY), LUCS_OK);
  const auto i = info(r);
  EXPECT_EQ(i.oldest_keyframe_ms, 2u);
  EXPECT_EQ(i.newest_keyframe_ms, 257u);
  EXPECT_EQ(i.frame_count, 257u);
  cs_ring_cursor c{};
  ASSERT_EQ(cs_ring_seek_kf(r, &c, 0), 0);  // the first frame is no longer indexed
  const uint8_t *data = nullptr;
  const cs_ring_entry *h = cs_ring_next(r, &c, &data);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->timestamp_ms, 2u);
}

TEST(Ring, SeekFindsFirstLiveKeyFrameAtOrAfter) {
  RingPtr r(65536);
  // Key frames at 1000, 2000, 3000 (code 65 is always key), non-key video and audio between.
  for (uint64_t ts = 1000; ts <= 3000; ts += 500) {
    const bool key = ts % 1000 == 0;
    ASSERT_EQ(put(r, key ? 65 : kVideo, 0, ts, 100), LUCS_OK);
    ASSERT_EQ(put(r, kAudio, 0, ts, 50), LUCS_OK);
  }
  struct Case {
    uint64_t t;
    int rc;
    uint64_t found;
  } cases[] = {{0, 0, 1000}, {1000, 0, 1000}, {1001, 0, 2000}, {2500, 0, 3000}, {3000, 0, 3000}, {3001, -1, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.t);
    cs_ring_cursor c{};
    ASSERT_EQ(cs_ring_seek_kf(r, &c, k.t), k.rc);
    if (k.rc != 0) continue;
    EXPECT_EQ(c.end, r->write_pos);
    const auto frames = read_pass(r, &c);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].ts, k.found);
  }
  // Once the first key frame is evicted, an early t finds the oldest live one.
  EXPECT_EQ(cs_ring_evict_one(r), 0);
  EXPECT_EQ(info(r).oldest_keyframe_ms, 2000u);
  cs_ring_cursor c{};
  ASSERT_EQ(cs_ring_seek_kf(r, &c, 0), 0);
  EXPECT_EQ(read_pass(r, &c)[0].ts, 2000u);
}

// An entry placed so that its header or payload straddles the end of the buffer, at every split.
TEST(Ring, EntryWrapsAtEverySplitPoint) {
  constexpr uint32_t kPayload = 40;
  for (uint32_t tail = 1; tail <= kCsRingEntryHeader + kPayload; ++tail) {
    SCOPED_TRACE(tail);
    RingPtr r(65536);
    // A filler that ends tail bytes before the end of the buffer, then freed by the reader.
    ASSERT_EQ(put(r, kAudio, 0, 1, 65536 - tail - kCsRingEntryHeader), LUCS_OK);
    ASSERT_EQ(r->write_pos, 65536 - tail);
    cs_ring_release(r, r->write_pos);
    ASSERT_EQ(info(r).frame_count, 0u);

    ASSERT_EQ(put(r, kVideo, 7, 42, kPayload, LUCS_FRAME_FLAG_KEY), LUCS_OK);
    EXPECT_EQ(r->write_pos, kCsRingEntryHeader + kPayload - tail);
    const auto frames = read_all(r);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ts, 42u);
    EXPECT_EQ(frames[0].stream, 7);
    EXPECT_EQ(frames[0].media, kVideo);
    EXPECT_EQ(frames[0].flags, LUCS_FRAME_FLAG_KEY);
    EXPECT_EQ(frames[0].payload, pattern(kPayload, 42));
    cs_ring_cursor c{};
    ASSERT_EQ(cs_ring_seek_kf(r, &c, 42), 0);
    EXPECT_EQ(c.pos, 65536 - tail);
  }
}

TEST(Ring, InvalidDescriptorsGiveTheirCodesAndChangeNothing) {
  RingPtr r(65536);
  ASSERT_EQ(put(r, kVideo, 0, 100, 10, LUCS_FRAME_FLAG_KEY), LUCS_OK);
  const Snapshot before = snap(r);
  const uint8_t byte = 0;
  LuCloudStorageFrame good{};
  good.media_type = kVideo;
  good.timestamp_ms = 200;
  good.size = 1;
  struct Case {
    const char *what;
    LuCloudStorageFrame f;
    int rc;
  } cases[] = {
      {"zero timestamp", [&] { auto f = good; f.timestamp_ms = 0; return f; }(), LUCS_E_INVALID_ARGUMENT},
      {"zero size", [&] { auto f = good; f.size = 0; return f; }(), LUCS_E_INVALID_ARGUMENT},
      {"reserved set", [&] { auto f = good; f.reserved = 1; return f; }(), LUCS_E_INVALID_ARGUMENT},
      {"media 0", [&] { auto f = good; f.media_type = 0; return f; }(), LUCS_E_UNSUPPORTED_MEDIA},
      {"media 128", [&] { auto f = good; f.media_type = static_cast<int8_t>(-128); return f; }(), LUCS_E_UNSUPPORTED_MEDIA},
      {"media 255", [&] { auto f = good; f.media_type = -1; return f; }(), LUCS_E_UNSUPPORTED_MEDIA},
      {"older timestamp", [&] { auto f = good; f.timestamp_ms = 99; return f; }(), LUCS_E_TIMESTAMP_ORDER},
      {"too large", [&] { auto f = good; f.size = 65536 - 23; return f; }(), LUCS_E_QUEUE_FULL},
  };
  std::vector<uint8_t> big(65536);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(cs_ring_write(r, &k.f, big.data()), k.rc);
    EXPECT_TRUE(snap(r) == before);
  }
  EXPECT_EQ(cs_ring_write(r, &good, nullptr), LUCS_E_INVALID_ARGUMENT);
  EXPECT_EQ(cs_ring_write(r, nullptr, &byte), LUCS_E_INVALID_ARGUMENT);
  EXPECT_EQ(cs_ring_write(nullptr, &good, &byte), LUCS_E_INVALID_ARGUMENT);
  EXPECT_TRUE(snap(r) == before);
}

TEST(Ring, InfoOnEmptyRingAndAfterEverythingIsReleased) {
  RingPtr r(65536);
  LuCloudStorageQueueInfo expect{};
  expect.capacity_bytes = 65536;
  LuCloudStorageQueueInfo i = info(r);
  EXPECT_EQ(memcmp(&i, &expect, sizeof i), 0);
  EXPECT_EQ(cs_ring_get_info(r, nullptr), LUCS_E_INVALID_ARGUMENT);
  EXPECT_EQ(cs_ring_get_info(nullptr, &i), LUCS_E_INVALID_ARGUMENT);

  ASSERT_EQ(put(r, kVideo, 0, 10, 100, LUCS_FRAME_FLAG_KEY), LUCS_OK);
  ASSERT_EQ(put(r, kAudio, 0, 11, 100), LUCS_OK);
  i = info(r);
  EXPECT_EQ(i.used_bytes, 248u);
  EXPECT_EQ(i.pending_bytes, 248u);
  EXPECT_EQ(i.oldest_keyframe_ms, 10u);
  cs_ring_cursor c{};
  cs_ring_begin(r, &c);
  read_pass(r, &c);
  cs_ring_release(r, c.pos);
  i = info(r);
  EXPECT_EQ(memcmp(&i, &expect, sizeof i), 0);
}

TEST(Ring, ReleaseFreesEntriesBeforeTheCursorAndTheirIndex) {
  RingPtr r(65536);
  cs_ring_set_packer_active(r, 1);
  ASSERT_EQ(put(r, 65, 0, 10, 100), LUCS_OK);
  ASSERT_EQ(put(r, kAudio, 0, 15, 100), LUCS_OK);
  ASSERT_EQ(put(r, 65, 0, 20, 100), LUCS_OK);
  cs_ring_cursor c{};
  cs_ring_begin(r, &c);
  const uint8_t *data = nullptr;
  ASSERT_NE(cs_ring_next(r, &c, &data), nullptr);
  ASSERT_NE(cs_ring_next(r, &c, &data), nullptr);
  cs_ring_release(r, c.pos);
  const auto i = info(r);
  EXPECT_EQ(i.frame_count, 1u);
  EXPECT_EQ(i.oldest_timestamp_ms, 20u);
  EXPECT_EQ(i.oldest_keyframe_ms, 20u);
  cs_ring_cursor s{};
  ASSERT_EQ(cs_ring_seek_kf(r, &s, 0), 0);
  EXPECT_EQ(s.pos, c.pos);
  // The next pass starts after what was committed.
  const auto rest = read_all(r);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].ts, 20u);
  EXPECT_EQ(cs_ring_wait(r, 0), 0);  // frame 20 is still unread
  cs_ring_reset_read(r);
  EXPECT_EQ(cs_ring_wait(r, 0), -1);
}

TEST(Ring, WaitReturnsForDataOrWakeAndTimesOut) {
  RingPtr r(65536);
  EXPECT_EQ(cs_ring_wait(r, 0), -1);
  EXPECT_EQ(cs_ring_wait(r, 10), -1);
  // Keep waking until the waiter has returned, whenever it started to wait.
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = cs_ring_wait(r, -1);
    done = true;
  });
  while (!done) {
    cs_ring_wake(r);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // The write comes a moment later, so the wait below is (almost always) already blocked and
  // must be ended by the write itself; an earlier write would only make it return at once.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    put(r, kVideo, 0, 1, 10, LUCS_FRAME_FLAG_KEY);
  });
  EXPECT_EQ(cs_ring_wait(r, 60000), 0);
  writer.join();
  EXPECT_EQ(cs_ring_wait(r, 0), 0);
}

// A blocked reader is woken by a key frame or a batch of unread bytes, not by every small frame
// (the wait's own limit covers a trickle); a write while nobody waits leaves no signal behind.
struct WakeCase {
  const char *name;
  int8_t media;
  uint8_t flags;
  uint32_t size;
  int frames;
  int expected;  // what the wait returns
};

TEST(Ring, WritesWakeAWaitingReaderOnlyForKeyFramesOrABatch) {
  const WakeCase cases[] = {
      {"small audio", kAudio, 0, 100, 1, -1},
      {"small non-key video", kVideo, 0, 1000, 3, -1},
      {"key frame", kVideo, LUCS_FRAME_FLAG_KEY, 100, 1, 0},
      {"a batch of non-key video", kVideo, 0, 16384, 5, 0},
  };
  for (const WakeCase &c : cases) {
    SCOPED_TRACE(c.name);
    RingPtr r(1 << 20);
    std::atomic<int> result{1};
    std::thread waiter([&] { result = cs_ring_wait(r, 500); });
    // Written once the reader is marked as waiting, so only the writes can end the wait early.
    for (;;) {
      SA_MutexLock(r->lock);
      const bool waiting = r->reader_waiting != 0;
      SA_MutexUnlock(r->lock);
      if (waiting) break;
      std::this_thread::yield();
    }
    for (int i = 0; i < c.frames; ++i) ASSERT_EQ(put(r, c.media, 0, 1 + i, c.size, c.flags), LUCS_OK);
    waiter.join();
    EXPECT_EQ(result.load(), c.expected);
  }
  // Nobody waits: the writes signal nothing, so a later wait with everything read times out.
  RingPtr r(1 << 20);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(put(r, kVideo, 0, 1 + i, 16384, LUCS_FRAME_FLAG_KEY), LUCS_OK);
  cs_ring_reset_read(r);
  EXPECT_EQ(cs_ring_wait(r, 20), -1);
}

TEST(SliceHistory, KeepsTheLastSixAndFindsOverlaps) {
  cs_slice_record recs[kCsSliceHistory] = {};
  int next = 0;
  for (uint64_t i = 0; i < 7; ++i) {
    cs_slice_record_add(recs, kCsSliceHistory, &next, 1000 * (i + 1), 1000 * (i + 2), i, i == 6 ? nullptr : "obj");
  }
  EXPECT_EQ(next, 1);
  EXPECT_EQ(recs[0].start_ms, 7000u);  // the seventh replaced the first
  EXPECT_STREQ(recs[0].path, "");
  std::string long_path(400, 'p');
  cs_slice_record_add(recs, kCsSliceHistory, &next, 1, 2, 0, long_path.c_str());
  EXPECT_EQ(strlen(recs[1].path), 255u);

  cs_slice_record out[kCsSliceHistory];
  // [3000, 5000) overlaps [3000,4000) and [4000,5000) but not [2000,3000) or [5000,6000).
  ASSERT_EQ(cs_slice_record_find(recs, kCsSliceHistory, 3000, 5000, out, kCsSliceHistory), 2);
  EXPECT_EQ(out[0].start_ms, 3000u);
  EXPECT_EQ(out[1].start_ms, 4000u);
  EXPECT_EQ(cs_slice_record_find(recs, kCsSliceHistory, 3000, 5000, out, 1), 1);
  cs_slice_record empty[2] = {};
  EXPECT_EQ(cs_slice_record_find(empty, 2, 0, UINT64_MAX, out, 2), 0);
}

}  // namespace
