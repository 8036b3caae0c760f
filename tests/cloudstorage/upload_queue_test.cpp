#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_upload_queue.h"
#include "platform/alloc.h"

namespace {

std::atomic<int> g_live{0};
void count_live(int created) { g_live += created ? 1 : -1; }

uint8_t *bytes(uint8_t fill) {
  uint8_t *p = static_cast<uint8_t *>(Mx_malloc(8));
  memset(p, fill, 8);
  return p;
}

struct Queue {
  cs_upload_queue q;
  Queue() { EXPECT_EQ(cs_upload_queue_init(&q), 0); }
  ~Queue() { cs_upload_queue_deinit(&q); }
};

// Bytes of dropped items are freed by the queue: the sanitizer build would report them otherwise.
TEST(UploadQueue, DepthTwoDropsTheOldestAndHandsItBack) {
  Queue w;
  uint64_t ds = 0, de = 0, dm = 0, dmedia = 0;
  cs_stream_buf *dstream = nullptr;
  EXPECT_EQ(cs_upload_enqueue(&w.q, bytes(1), 8, 1000, 6000, "p1", 0x1, &ds, &de, &dm, &dstream, 4900, &dmedia), 0);
  EXPECT_EQ(cs_upload_enqueue(&w.q, bytes(2), 8, 6000, 11000, nullptr, 0x2, &ds, &de, &dm, &dstream, 4800, &dmedia), 0);
  EXPECT_EQ(ds, 0u);
  EXPECT_EQ(cs_upload_enqueue(&w.q, bytes(3), 8, 11000, 16000, "p3", 0x4, &ds, &de, &dm, &dstream, 4700, &dmedia), -1);
  EXPECT_EQ(ds, 1000u);
  EXPECT_EQ(de, 6000u);
  EXPECT_EQ(dm, 0x1u);
  EXPECT_EQ(dmedia, 4900u);
  EXPECT_EQ(dstream, nullptr);
  EXPECT_EQ(cs_upload_queue_count(&w.q), 2);

  cs_upload_item item;
  ASSERT_EQ(cs_upload_dequeue(&w.q, &item), 0);
  EXPECT_EQ(item.start_ms, 6000u);
  EXPECT_EQ(item.data[0], 2);
  EXPECT_STREQ(item.path, "");
  EXPECT_EQ(item.mask, 0x2u);
  EXPECT_EQ(item.retries, 0);
  Mx_free(item.data);
  ASSERT_EQ(cs_upload_dequeue(&w.q, &item), 0);
  EXPECT_EQ(item.start_ms, 11000u);
  EXPECT_STREQ(item.path, "p3");
  EXPECT_EQ(item.media_ms, 4700u);
  Mx_free(item.data);

  memset(&item, 0xAB, sizeof item);
  EXPECT_EQ(cs_upload_dequeue(&w.q, &item), -1);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&item)[0], 0xAB);  // untouched
  EXPECT_EQ(cs_upload_enqueue(&w.q, nullptr, 8, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(cs_upload_queue_count(&w.q), 0);
}

TEST(UploadQueue, DroppedStreamIsHandedBackAliveAndDeinitDestroysQueuedOnes) {
  cs_stream_buf_set_lifecycle_hook(count_live);
  {
    Queue w;
    cs_stream_buf *s1 = cs_stream_buf_create(64);
    cs_stream_buf *s2 = cs_stream_buf_create(64);
    cs_stream_buf *s3 = cs_stream_buf_create(64);
    ASSERT_EQ(cs_stream_buf_write(s1, "abc", 3), 0);
    cs_stream_buf *dropped = nullptr;
    uint64_t ds = 0, dm = 7;
    EXPECT_EQ(cs_upload_enqueue_stream(&w.q, s1, 1, 2, &ds, nullptr, &dm, &dropped), 0);
    EXPECT_EQ(cs_upload_enqueue_stream(&w.q, s2, 3, 4, &ds, nullptr, &dm, &dropped), 0);
    EXPECT_EQ(cs_upload_enqueue_stream(&w.q, s3, 5, 6, &ds, nullptr, &dm, &dropped), -1);
    EXPECT_EQ(dropped, s1);
    EXPECT_EQ(ds, 1u);
    EXPECT_EQ(dm, 0u);
    EXPECT_EQ(g_live.load(), 3);
    EXPECT_EQ(cs_stream_buf_count(s1), 3u);  // still usable by its owner
    cs_stream_buf_destroy(s1);
  }
  EXPECT_EQ(g_live.load(), 0);  // s2 and s3 went with the queue
  cs_stream_buf_set_lifecycle_hook(nullptr);
}

// A dropped stream buffer nobody takes is destroyed by the queue, and its lifecycle hook must
// not run under the queue lock: from inside the hook another thread has to get through.
cs_upload_queue *g_hook_queue = nullptr;
std::atomic<int> g_hook_got_through{-1};
std::promise<void> g_probe_done;
std::thread g_probe;  // joined by the test once the enqueue has returned
void probe_queue_lock(int created) {
  if (created || !g_hook_queue) return;
  std::future<void> finished = g_probe_done.get_future();
  g_probe = std::thread([] {
    cs_upload_queue_count(g_hook_queue);
    g_probe_done.set_value();
  });
  // Generous: the other thread needs no time at all unless the lock is held.
  g_hook_got_through = finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready ? 1 : 0;
}

TEST(UploadQueue, DroppedStreamNobodyTakesIsDestroyedOutsideTheLock) {
  Queue w;
  g_hook_queue = &w.q;
  cs_stream_buf_set_lifecycle_hook(probe_queue_lock);
  cs_upload_queue_set_depth(&w.q, 1);
  EXPECT_EQ(cs_upload_enqueue_stream(&w.q, cs_stream_buf_create(64), 1, 2, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(cs_upload_enqueue_stream(&w.q, cs_stream_buf_create(64), 3, 4, nullptr, nullptr, nullptr, nullptr), -1);
  ASSERT_TRUE(g_probe.joinable());
  g_probe.join();
  EXPECT_EQ(g_hook_got_through.load(), 1);
  g_hook_queue = nullptr;
  cs_stream_buf_set_lifecycle_hook(nullptr);
}

TEST(UploadQueue, SlotsWrapAfterSix) {
  Queue w;
  cs_upload_queue_set_depth(&w.q, 9);
  EXPECT_EQ(w.q.depth, 6);
  for (uint8_t i = 0; i < 6; ++i) {
    ASSERT_EQ(cs_upload_enqueue(&w.q, bytes(i), 8, i, i, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
  }
  EXPECT_EQ(cs_upload_queue_count(&w.q), 6);
  for (uint8_t i = 0; i < 6; ++i) {
    cs_upload_item item;
    ASSERT_EQ(cs_upload_dequeue(&w.q, &item), 0);
    EXPECT_EQ(item.data[0], i);
    Mx_free(item.data);
  }
  // The seventh item goes to the first slot again.
  ASSERT_EQ(cs_upload_enqueue(&w.q, bytes(7), 8, 7, 7, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(w.q.head, 0);
  EXPECT_EQ(w.q.slots[0].start_ms, 7u);
}

}  // namespace
