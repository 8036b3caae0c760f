/*
 * Exercises the stream buffer, a bounded byte queue between one writer and one reader that also
 * keeps a running total, a SHA-256 digest and a final state. The tests fill it to the last byte,
 * stream far more than its capacity between two threads, and compare order and digest with the
 * input. They also check that freezing a mask and marking the buffer dead exclude each other, even
 * when raced. The last test covers null buffers and the global hook that reports creation and
 * destruction, which has to be reset afterwards.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cloudstorage/cs_stream.h"
#include "platform/crypto_wrapper.h"

namespace {

// Hashes the bytes in a single call, as a reference for the digest the buffer builds up piece by
// piece.
std::string sha256_hex(const std::vector<uint8_t> &bytes) {
  uint8_t md[32];
  EXPECT_EQ(sha256_md(bytes.data(), static_cast<int>(bytes.size()), md), 0);
  char hex[65];
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // in hex[64].
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

std::atomic<int> g_live{0};
// Lifecycle hook: created is nonzero for a new buffer and 0 for one being destroyed, so g_live is
// the number of live buffers.
void count_live(int created) { g_live += created ? 1 : -1; }

TEST(StreamBuf, HoldsExactlyItsCapacityAndWrite2IsAllOrNothing) {
  cs_stream_buf *b = cs_stream_buf_create(65536);
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> bytes(65536, 7);
  const uint8_t head[16] = {};
  // 16 + 65521 is 65537 against a capacity of 65536. The head alone would fit, so the count and
  // total of 0 below show that no part of a refused write is kept.
  EXPECT_EQ(cs_stream_buf_write2(b, head, 16, bytes.data(), 65521), -1);  // one byte too many
  EXPECT_EQ(cs_stream_buf_count(b), 0u);
  EXPECT_EQ(cs_stream_buf_total(b), 0u);
  EXPECT_EQ(cs_stream_buf_write2(b, head, 16, bytes.data(), 65520), 0);
  EXPECT_EQ(cs_stream_buf_free_space(b), 0u);
  EXPECT_EQ(cs_stream_buf_write(b, bytes.data(), 1), -1);
  uint8_t out[100];
  // Reading 100 bytes frees exactly that much room: 101 bytes are still refused, 100 fit.
  EXPECT_EQ(cs_stream_buf_read(b, out, sizeof out), 100u);
  EXPECT_EQ(cs_stream_buf_write(b, bytes.data(), 101), -1);
  EXPECT_EQ(cs_stream_buf_write(b, bytes.data(), 100), 0);

  // A null pointer is refused even with length 0, and so is a write with nothing in either part.
  struct Case {
    const char *what;
    const void *a;
    uint64_t na;
    const void *b;
    uint64_t nb;
  } refused[] = {{"null first", nullptr, 0, head, 1}, {"null second", head, 1, nullptr, 0}, {"both empty", head, 0, head, 0}};
  cs_stream_buf *e = cs_stream_buf_create(64);
  for (const Case &k : refused) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(cs_stream_buf_write2(e, k.a, k.na, k.b, k.nb), -1);
  }
  EXPECT_EQ(cs_stream_buf_write2(e, head, 0, head, 3), 0);  // an empty part is skipped
  EXPECT_EQ(cs_stream_buf_count(e), 3u);
  cs_stream_buf_mark_closed(e, 0);
  // 61 bytes are still free here, so it is the closing that refuses the writes.
  EXPECT_EQ(cs_stream_buf_write(e, head, 1), -1);
  EXPECT_EQ(cs_stream_buf_write2(e, head, 1, head, 1), -1);
  cs_stream_buf_destroy(e);
  cs_stream_buf_destroy(b);
  EXPECT_EQ(cs_stream_buf_create(0), nullptr);
}

// A writer and a reader on two threads through a small buffer: the bytes come out in order and
// the digest is SHA-256 of everything written, across many wraps.
TEST(StreamBuf, ReadsInOrderAcrossTheWrapAndDigestsEverything) {
  cs_stream_buf *b = cs_stream_buf_create(1000);
  std::vector<uint8_t> written(300000);
  // i * 31 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512, so data
  // misplaced by a multiple of 256 does not go unnoticed.
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  std::thread writer([&] {
    size_t off = 0;
    size_t step = 1;
    while (off < written.size()) {
      const size_t n = std::min(step, written.size() - off);
      // Uneven parts let the wrap fall in either one. For n = 1 the first part is empty.
      const size_t split = n / 3;
      if (cs_stream_buf_write2(b, written.data() + off, split, written.data() + off + split, n - split) == 0) {
        off += n;
        // The steps go 1, 14, 27 and stay at or below 886 + 13 = 899. A step above 1000 would be
        // refused forever and the loop would not end.
        step = step % 887 + 13;  // never more than the buffer holds
      } else {
        std::this_thread::yield();
      }
    }
    cs_stream_buf_mark_closed(b, 5000);
  });
  std::vector<uint8_t> read;
  uint8_t chunk[333];
  for (;;) {
    const uint64_t n = cs_stream_buf_read(b, chunk, sizeof chunk);
    read.insert(read.end(), chunk, chunk + n);
    if (n == 0) {
      // Closed has to be tested before empty: nothing is written after the close, so empty is then
      // final. The other way round, the writer could add its last bytes and close between the two
      // tests, and those bytes would be lost.
      if (cs_stream_buf_is_closed(b) && cs_stream_buf_is_empty(b)) break;
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(read, written);
  EXPECT_EQ(cs_stream_buf_total(b), written.size());
  EXPECT_EQ(cs_stream_buf_media_duration(b), 5000u);
  char hex[65];
  cs_stream_buf_sha256_hex(b, hex);
  EXPECT_EQ(std::string(hex), sha256_hex(written));
  // Asking for the digest must not use up its state: a second call gives the same text.
  char again[65];
  cs_stream_buf_sha256_hex(b, again);
  EXPECT_STREQ(again, hex);
  cs_stream_buf_destroy(b);
}

TEST(StreamBuf, FreezeAndDeathExcludeEachOther) {
  cs_stream_buf *dead = cs_stream_buf_create(16);
  cs_stream_buf_mark_dead(dead, -50202);
  int code = 0;
  EXPECT_EQ(cs_stream_buf_freeze_mask_if_not_dead(dead, 0x5, &code), -1);
  EXPECT_EQ(code, -50202);
  // 99 shows that the call writes 0 to the mask even when it reports that none is frozen.
  uint64_t mask = 99;
  EXPECT_EQ(cs_stream_buf_get_mask(dead, &mask), 0);
  EXPECT_EQ(mask, 0u);

  cs_stream_buf *frozen = cs_stream_buf_create(16);
  EXPECT_EQ(cs_stream_buf_freeze_mask_if_not_dead(frozen, 0x6, &code), 0);
  // 0 means the freeze came first and the buffer stays alive; for the open buffer below, 1 means
  // this call killed it.
  EXPECT_EQ(cs_stream_buf_mark_dead_if_unfrozen(frozen, -50401), 0);
  EXPECT_EQ(cs_stream_buf_is_dead(frozen, &code), 0);
  EXPECT_EQ(cs_stream_buf_get_mask(frozen, &mask), 1);
  EXPECT_EQ(mask, 0x6u);

  cs_stream_buf *open = cs_stream_buf_create(16);
  EXPECT_EQ(cs_stream_buf_mark_dead_if_unfrozen(open, -50401), 1);
  EXPECT_EQ(cs_stream_buf_is_dead(open, &code), 1);
  EXPECT_EQ(code, -50401);
  EXPECT_EQ(cs_stream_buf_freeze_mask_if_not_dead(open, 1, nullptr), -1);
  EXPECT_EQ(cs_stream_buf_media_duration(open), 0u);  // not closed yet

  // Racing the two decisions from two threads: exactly one wins every time.
  for (int i = 0; i < 200; ++i) {
    cs_stream_buf *b = cs_stream_buf_create(16);
    // -2 is no result of either call, so a thread that stored nothing cannot look like a winner.
    int froze = -2, killed = -2;
    std::thread t1([&] { froze = cs_stream_buf_freeze_mask_if_not_dead(b, 1, nullptr); });
    std::thread t2([&] { killed = cs_stream_buf_mark_dead_if_unfrozen(b, -1); });
    t1.join();
    t2.join();
    // Comparing two booleans for inequality is an exclusive or: it fails when both calls win and
    // also when neither does.
    EXPECT_NE(froze == 0, killed == 1);
    cs_stream_buf_destroy(b);
  }
  cs_stream_buf_destroy(dead);
  cs_stream_buf_destroy(frozen);
  cs_stream_buf_destroy(open);
}

TEST(StreamBuf, NullBufferResultsAndLifecycleHook) {
  EXPECT_EQ(cs_stream_buf_write(nullptr, "x", 1), -1);
  EXPECT_EQ(cs_stream_buf_is_empty(nullptr), 1);
  EXPECT_EQ(cs_stream_buf_freeze_mask_if_not_dead(nullptr, 1, nullptr), -1);
  EXPECT_EQ(cs_stream_buf_mark_dead_if_unfrozen(nullptr, 1), 0);
  cs_stream_buf_set_lifecycle_hook(count_live);
  cs_stream_buf *a = cs_stream_buf_create(8);
  cs_stream_buf *b = cs_stream_buf_create(8);
  EXPECT_EQ(g_live.load(), 2);
  cs_stream_buf_destroy(a);
  // Destroying null must not reach the hook, or the count below would drop to 0.
  cs_stream_buf_destroy(nullptr);
  EXPECT_EQ(g_live.load(), 1);
  cs_stream_buf_destroy(b);
  EXPECT_EQ(g_live.load(), 0);
  cs_stream_buf_set_lifecycle_hook(nullptr);
}

}  // namespace
