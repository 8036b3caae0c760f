// Upload requests on a running service with real packer and callback threads. The upload worker
// is played by the test (the service's own stays disarmed): it takes what the packer queues and records each object as stored (or
// leaves it queued), exactly as the worker reports outcomes.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_sign.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_tick.h"
#include "platform/alloc.h"
#include "platform/sync.h"
#include "tests/cloudservice/service_test_util.h"
#include "tests/cloudservice/upload_outcomes.h"

namespace {

const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// While set, every module log line makes the sink call into the service, which takes svc_lock: a
// line logged under that lock would deadlock its own thread.
std::atomic<int> g_lock_probe_service{0};

void probing_log_sink(int level, const char *line) {
  LogSink::on_log(level, line);
  const int id = g_lock_probe_service.load();
  if (id > 0) LuCloudStorageUploadSetEnd(id, 0x7fffffff, 1);
}

struct StoredObject {
  uint64_t start_ms, end_ms;
  std::string key;
  std::vector<uint8_t> bytes;
};

class RequestsTest : public ::testing::Test {
 public:  // the table cases below drive the fixture from plain functions
  void SetUp() override {
    LuCloudStorageOptions o{};
    o.size = sizeof o;
    o.endpoint = "http://127.0.0.1:9";
    o.on_log = probing_log_sink;
    o.log_level = 1;
    ASSERT_EQ(0, LuCloudStorageInit(&o));
    cs_service_set_drain_ms(20000);
  }
  void TearDown() override {
    end_service();
    EXPECT_EQ(0, LuCloudStorageUninit());
  }
  void start_service(uint32_t depth = 6, uint32_t base_ms = 0, uint32_t mode = 0) {
    LuCloudStorageServiceConfig c{};
    c.size = sizeof c;
    c.device_secret = "s";
    c.upload_queue_depth = depth;
    c.start_timeout_base_ms = base_ms;
    c.upload_mode = mode;
    c.queue_capacity_bytes = 8 * 1024 * 1024;
    id = LuCloudStorageServiceCreate("cam-1", &c);
    ASSERT_GT(id, 0);
    ASSERT_EQ(0, LuCloudStorageServiceStart(id));
    svc = cs_service_pin(id);
    ASSERT_NE(nullptr, svc);
    cs_service_unpin(svc);  // the test keeps the service alive itself
    g_lock_probe_service = id;
  }
  // Stops the worker and the service and forgets what they reported.
  void end_service() {
    stop_worker();
    if (id > 0) {
      LuCloudStorageServiceStop(id);
      LuCloudStorageServiceDestroy(id);
    }
    id = 0;
    g_lock_probe_service = 0;
    std::lock_guard<std::mutex> hold(rec.lock);
    rec.pieces.clear();
    rec.errors.clear();
    rec.results.clear();
    rec.messages.clear();
  }
  // What the upload worker does once it has credentials.
  void give_credentials() {
    SA_MutexLock(svc->svc_lock);
    memset(&svc->creds, 0, sizeof svc->creds);
    snprintf(svc->creds.object_prefix, sizeof svc->creds.object_prefix, "rec/cam-1/20240101/");
    snprintf(svc->creds.oss_id, sizeof svc->creds.oss_id, "store-1");
    memcpy(svc->creds.enc_key, kKey, 16);
    svc->creds.enc_key_len = 16;
    svc->creds_valid = 1;
    svc->armed = 0;  // the service's own upload thread stays idle: this test plays its part
    svc_unlock(svc);
  }
  // Records every queued object as stored, in queue order, while running; a streamed one is read
  // out until its slice closes. The first fail_streams streamed objects fail at once instead, as
  // an upload that could not connect.
  void start_worker(int fail_streams = 0) {
    worker_run = true;
    worker = std::thread([this, fail_streams]() mutable {
      while (worker_run) {
        cs_upload_item item;
        if (cs_upload_dequeue(&svc->upload_queue, &item) != 0) {
          SA_Sleep(5);
          continue;
        }
        svc_build_object_path(&svc->creds, item.start_ms, item.path);
        if (item.stream) {
          if (fail_streams-- > 0) {
            fail_stream(item);
          } else {
            store_stream(item);
          }
          continue;
        }
        char sha[65];
        cs_sha256_hex(item.data, item.size, sha);
        {
          std::lock_guard<std::mutex> hold(stored_lock);
          stored.push_back({item.start_ms, item.end_ms, item.path, std::vector<uint8_t>(item.data, item.data + item.size)});
        }
        SA_MutexLock(svc->svc_lock);
        svc_upload_success(svc, &item, &svc->creds, sha);
        svc_unlock(svc);
        Mx_free(item.data);
      }
    });
  }
  // What the worker does with a streamed object it could not upload.
  void fail_stream(const cs_upload_item &item) {
    if (cs_stream_buf_mark_dead_if_unfrozen(item.stream, LUCS_E_NETWORK)) return;  // the packer reports it
    uint64_t mask = 0;
    cs_stream_buf_get_mask(item.stream, &mask);
    SA_MutexLock(svc->svc_lock);
    svc_deliver_failure(svc, mask, item.start_ms, item.end_ms, LUCS_E_NETWORK, 1);
    svc_unlock(svc);
    cs_stream_buf_destroy(item.stream);
  }
  void store_stream(cs_upload_item item) {
    std::vector<uint8_t> bytes;
    uint64_t mask = 0;
    for (;;) {
      uint8_t chunk[4096];
      const uint64_t n = cs_stream_buf_read(item.stream, chunk, sizeof chunk);
      bytes.insert(bytes.end(), chunk, chunk + n);
      if (n == 0 && cs_stream_buf_is_closed(item.stream) && cs_stream_buf_get_mask(item.stream, &mask)) break;
      if (n == 0) SA_Sleep(1);
    }
    char sha[65];
    cs_stream_buf_sha256_hex(item.stream, sha);
    item.size = bytes.size();
    item.mask = mask;
    {
      std::lock_guard<std::mutex> hold(stored_lock);
      stored.push_back({item.start_ms, item.end_ms, item.path, bytes});
    }
    SA_MutexLock(svc->svc_lock);
    if (mask) svc_upload_success(svc, &item, &svc->creds, sha);
    svc_unlock(svc);
    cs_stream_buf_destroy(item.stream);
  }
  void stop_worker() {
    worker_run = false;
    if (worker.joinable()) worker.join();
  }
  void write_av(uint64_t from, uint64_t to) { queue_av(id, from, to); }
  int request(uint64_t start, uint64_t duration) { return upload_request(id, start, duration, &rec); }
  bool wait_results(size_t n, int limit_ms = 20000) { return rec.wait_results(n, limit_ms); }
  uint64_t timeline() {
    SA_MutexLock(svc->svc_lock);
    const uint64_t t = svc->timeline_ms;
    svc_unlock(svc);
    return t;
  }
  cs_upload_slot slot_copy(int request_id) {
    SA_MutexLock(svc->svc_lock);
    cs_upload_slot copy{};
    for (int i = 0; i < svc->slot_count; ++i) {
      if (svc->slots[i].id == request_id) copy = svc->slots[i];
    }
    svc_unlock(svc);
    return copy;
  }

  int id = 0;
  cs_service *svc = nullptr;
  Outcomes rec;
  std::thread worker;
  std::atomic<bool> worker_run{false};
  std::mutex stored_lock;
  std::vector<StoredObject> stored;
};

TEST_F(RequestsTest, ARangeFromThePastIsUploadedWholeFromItsKeyFrame) {
  start_service();
  const uint64_t base = cs_wall_now_ms() / 1000 * 1000 - 60000;
  write_av(base, base + 25000);
  give_credentials();
  start_worker();
  const int req = request(base + 2500, 12000);  // activates at the key frame at base+3000
  ASSERT_GT(req, 0);
  ASSERT_TRUE(wait_results(1));
  std::lock_guard<std::mutex> hold(rec.lock);
  const LuCloudStorageUploadResult &r = rec.results[0];
  EXPECT_EQ(req, r.request_id);
  EXPECT_EQ(LUCS_UPLOAD_COMPLETE, r.result);
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(nullptr, r.message);
  EXPECT_EQ(base + 2500, r.start_ms);
  EXPECT_EQ(base + 15000, r.end_ms);  // the key frame found + duration
  EXPECT_EQ(12000u, r.uploaded_ms);
  EXPECT_EQ(base + 3000, r.first_covered_ms);
  EXPECT_EQ(base + 18000, r.last_covered_ms);
  std::lock_guard<std::mutex> hold_stored(stored_lock);
  ASSERT_EQ(3u, stored.size());
  uint64_t bytes = 0;
  uint64_t next_ts = base + 3000;
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(base + 3000 + 5000 * i, stored[i].start_ms);
    bytes += stored[i].bytes.size();
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decode_segment(stored[i].bytes.data(), stored[i].bytes.size(), kKey, &frames));
    // Every video frame from the activating key frame on, once and in order.
    for (const DecodedFrame &f : frames) {
      if (f.media_code != kTestVideo) continue;
      EXPECT_EQ(next_ts, f.timestamp_ms);
      EXPECT_EQ(frame_payload(f.timestamp_ms, kTestVideo, 900), f.payload);
      next_ts += 40;
    }
  }
  EXPECT_EQ(base + 18000, next_ts);
  EXPECT_EQ(bytes, r.uploaded_bytes);
  ASSERT_EQ(3u, rec.pieces.size());
  for (int e : rec.errors) EXPECT_EQ(0, e);
}

TEST_F(RequestsTest, ADepthOneQueueDropsTheWaitingSliceAsAFailedPiece) {
  start_service(1);
  const uint64_t base = cs_wall_now_ms() / 1000 * 1000 - 60000;
  write_av(base, base + 16000);
  give_credentials();
  const int req = request(base, 10000);
  ASSERT_GT(req, 0);
  // No worker yet: the second slice pushes the first out of the one-item queue.
  for (int i = 0; i < 2000; ++i) {
    SA_Sleep(5);
    std::lock_guard<std::mutex> hold(rec.lock);
    if (!rec.errors.empty()) break;
  }
  start_worker();
  ASSERT_TRUE(wait_results(1));
  std::lock_guard<std::mutex> hold(rec.lock);
  ASSERT_GE(rec.errors.size(), 2u);
  EXPECT_EQ(LUCS_E_QUEUE_FULL, rec.errors[0]);
  EXPECT_EQ(base, rec.pieces[0].start_ms);
  EXPECT_EQ(0u, rec.pieces[0].size_bytes);
  EXPECT_EQ(LUCS_UPLOAD_PARTIAL, rec.results[0].result);
  EXPECT_EQ(5000u, rec.results[0].uploaded_ms);
  EXPECT_EQ(1, rec.results[0].gaps);
  EXPECT_EQ(0u, rec.results[0].lost_frames);
  EXPECT_TRUE(LogSink::contains("upload queue full, dropped oldest slice rec/cam-1/"));
}

// Every way a frame inside a request's range can fail to be stored shows in its result record, and
// a progress piece names where.
TEST_F(RequestsTest, EveryFrameNotStoredReachesTheResultRecord) {
  struct Case {
    const char *what;
    uint32_t mode;
    // Writes the media, starts the worker and places the request from base; returns its id.
    int (*run)(RequestsTest *t, uint64_t base);
    int32_t result, gaps;
    uint64_t lost_frames;
    int piece_error;  // the failed piece's code, at [piece_start, piece_end) from base
    uint64_t piece_start, piece_end;
  } cases[] = {
      {"non-key video of a second stream before its first key frame", LUCS_UPLOAD_MODE_BUFFERED,
       [](RequestsTest *t, uint64_t base) {
         for (uint64_t ts = base; ts < base + 11000; ts += 40) {
           EXPECT_EQ(0, queue_frame(t->id, kTestVideo, ts, 900, (ts - base) % 1000 == 0, 0));
           EXPECT_EQ(0, queue_frame(t->id, kTestVideo, ts, 900, (ts - base + 520) % 1000 == 0, 1));  // keys from +480
         }
         t->give_credentials();
         t->start_worker();
         return t->request(base, 10000);
       },
       LUCS_UPLOAD_PARTIAL, 0, 12, LUCS_E_FRAMES_LOST, 0, 5000},
      {"audio while no slice is open after the video stalled", LUCS_UPLOAD_MODE_BUFFERED,
       [](RequestsTest *t, uint64_t base) {
         t->write_av(base, base + 6000);
         t->give_credentials();
         t->start_worker();
         const int req = t->request(base, 0);  // open: a stall does not end it
         // Wait for the stall to flush the second slice, then send audio alone.
         for (int i = 0; i < 1000 && t->timeline() < base + 10000; ++i) SA_Sleep(10);
         for (uint64_t ts = base + 6000; ts < base + 6500; ts += 20) EXPECT_EQ(0, queue_frame(t->id, kTestAudio, ts, 160));
         for (int i = 0; i < 1000 && cs_ring_wait(t->svc->ring, 0) == 0; ++i) SA_Sleep(10);
         EXPECT_EQ(0, LuCloudStorageUploadSetEnd(t->id, req, base + 10000));
         return req;
       },
       LUCS_UPLOAD_PARTIAL, 0, 25, LUCS_E_FRAMES_LOST, 6000, 6481},
      {"a streamed slice whose upload failed", LUCS_UPLOAD_MODE_STREAMING,
       [](RequestsTest *t, uint64_t base) {
         t->write_av(base, base + 11000);
         t->give_credentials();
         t->start_worker(1);
         return t->request(base, 10000);
       },
       // 158 KB of frames in the lost slice: the 76 that found its 128 KiB buffer full count too.
       LUCS_UPLOAD_PARTIAL, 1, 76, LUCS_E_NETWORK, 0, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start_service(6, 0, c.mode);
    const uint64_t base = cs_wall_now_ms() / 1000 * 1000 - 60000;
    ASSERT_GT(c.run(this, base), 0);
    ASSERT_TRUE(wait_results(1));
    {
      std::lock_guard<std::mutex> hold(rec.lock);
      const LuCloudStorageUploadResult &r = rec.results[0];
      EXPECT_EQ(c.result, r.result);
      EXPECT_EQ(c.gaps, r.gaps);
      EXPECT_EQ(c.lost_frames, r.lost_frames);
      EXPECT_EQ(10000u - 5000u * c.gaps, r.uploaded_ms);
      int failed_pieces = 0;
      for (size_t i = 0; i < rec.errors.size(); ++i) {
        if (rec.errors[i] == 0) continue;
        ++failed_pieces;
        EXPECT_EQ(c.piece_error, rec.errors[i]);
        EXPECT_EQ(base + c.piece_start, rec.pieces[i].start_ms);
        EXPECT_EQ(base + c.piece_end, rec.pieces[i].end_ms);
        EXPECT_EQ(0u, rec.pieces[i].size_bytes);
      }
      EXPECT_EQ(1, failed_pieces);
    }
    end_service();
  }
}

TEST_F(RequestsTest, MediaStoppingBeforeTheEndFinishesWithAGapOnceDrained) {
  start_service();
  const uint64_t base = cs_wall_now_ms() / 1000 * 1000 - 60000;
  write_av(base, base + 7000);
  give_credentials();
  start_worker();
  const int req = request(base, 20000);
  ASSERT_GT(req, 0);
  ASSERT_TRUE(wait_results(1));
  std::lock_guard<std::mutex> hold(rec.lock);
  const LuCloudStorageUploadResult &r = rec.results[0];
  EXPECT_EQ(LUCS_UPLOAD_PARTIAL, r.result);
  EXPECT_STREQ(kCsStalledMessage, r.message_text);
  EXPECT_EQ(kCsStalledMessage, rec.messages[0]);  // message pointed at the text
  EXPECT_EQ(10000u, r.uploaded_ms);  // two slices: the stall flushed the second
  EXPECT_EQ(1, r.gaps);  // the range beyond the media
}

TEST_F(RequestsTest, StartTimeoutsCountFromTheBaseValueAndAFutureStart) {
  struct Case {
    uint32_t base_ms;
    uint64_t timeout_ms;
  } cases[] = {{0, 15000}, {5000, 15000}, {2000, 10000}, {20000, 60000}};
  for (const Case &c : cases) {
    start_service(0, c.base_ms);
    const uint64_t now = cs_wall_now_ms();
    const uint64_t before = cs_tick_now();
    const int req = request(now + 8000, 0);
    ASSERT_GT(req, 0);
    cs_upload_slot s = slot_copy(req);
    EXPECT_EQ(c.timeout_ms, s.start_timeout_ms) << c.base_ms;
    EXPECT_GE(s.created_tick, before + 7900);  // pushed to the start time
    EXPECT_LE(s.created_tick, cs_tick_now() + 8000);
    SA_MutexLock(svc->svc_lock);
    svc_requests_expire(svc, s.created_tick + s.start_timeout_ms - 1);
    EXPECT_EQ(CS_REQ_PENDING, svc->slots[0].state);
    svc_requests_expire(svc, s.created_tick + s.start_timeout_ms);
    EXPECT_EQ(CS_REQ_FINISHED, svc->slots[0].state);
    svc_unlock(svc);
    ASSERT_TRUE(wait_results(1));
    {
      std::lock_guard<std::mutex> hold(rec.lock);
      EXPECT_EQ(LUCS_UPLOAD_FAILED, rec.results[0].result);
      EXPECT_EQ(LUCS_E_UPLOAD_START_TIMEOUT, rec.results[0].error);
      rec.results.clear();
    }
    ASSERT_EQ(0, LuCloudStorageServiceStop(id));
    ASSERT_EQ(0, LuCloudStorageServiceDestroy(id));
    id = 0;
  }
}

TEST_F(RequestsTest, RequestArgumentsAndRanges) {
  start_service();
  const uint64_t now = cs_wall_now_ms();
  LuCloudStorageUploadParams p{};
  p.size = 3;
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageUploadRequest(id, &p));
  EXPECT_EQ(LUCS_E_UPLOAD_RANGE, request(now + 10500, 0));
  EXPECT_GT(request(now + 9500, 0), 0);
  // An end that would wrap is refused instead of becoming a tiny one.
  EXPECT_EQ(LUCS_E_UPLOAD_RANGE, request(now, UINT64_MAX - 5));
  EXPECT_GT(LuCloudStorageUploadRequest(id, nullptr), 0);
  EXPECT_EQ(LUCS_E_SERVICE_NOT_FOUND, LuCloudStorageUploadRequest(id + 100, nullptr));
  // size 16 covers start_ms only: the duration reads as 0.
  p.size = 16;
  p.start_ms = now;
  p.duration_ms = 777;
  const int req = LuCloudStorageUploadRequest(id, &p);
  ASSERT_GT(req, 0);
  EXPECT_EQ(0u, slot_copy(req).duration_ms);
}

TEST_F(RequestsTest, TheSixtyFifthRequestWaitsForAnUnreferencedFinishedSlot) {
  start_service();
  const uint64_t now = cs_wall_now_ms();
  for (int i = 0; i < 64; ++i) ASSERT_EQ(i + 1, request(now, 0));
  EXPECT_EQ(LUCS_E_TOO_MANY_UPLOADS, request(now, 0));
  SA_MutexLock(svc->svc_lock);
  svc->slots[0].state = svc->slots[1].state = svc->slots[2].state = CS_REQ_FINISHED;
  svc->slot_refs[0] = 1;  // an object still in flight
  cs_index_entry entry{};
  entry.mask = 1ull << 1;  // an index entry not yet reported
  cs_index_ring_add(&svc->index, &entry);
  svc_unlock(svc);
  const int next = request(now, 0);
  EXPECT_EQ(65, next);
  SA_MutexLock(svc->svc_lock);
  EXPECT_EQ(65, svc->slots[2].id);
  EXPECT_EQ(1, svc->slots[0].id);
  EXPECT_EQ(2, svc->slots[1].id);
  svc_unlock(svc);
  EXPECT_EQ(LUCS_E_TOO_MANY_UPLOADS, request(now, 0));
}

TEST_F(RequestsTest, SetEndOnlyMovesEarlierAndClipsCoverageBeyondTheHistory) {
  start_service();
  const uint64_t now = cs_wall_now_ms();
  const int req = request(now, 0);
  ASSERT_GT(req, 0);
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageUploadSetEnd(id, req, 0));
  EXPECT_EQ(LUCS_E_UPLOAD_NOT_FOUND, LuCloudStorageUploadSetEnd(id, req + 1, now));
  // Eight uploaded slices of 5 s from t0 (two more than the history keeps), as the worker
  // records them, for a request made active at t0.
  const uint64_t t0 = now - 100000;
  SA_MutexLock(svc->svc_lock);
  cs_upload_slot &s = svc->slots[0];
  s.state = CS_REQ_ACTIVE;
  s.actual_start_ms = t0;
  for (int k = 0; k < 8; ++k) {
    cs_upload_item item{};
    item.start_ms = t0 + 5000 * k;
    item.end_ms = item.start_ms + 5000;
    item.size = 1000;
    item.mask = 1;
    svc_requests_hold(svc, 1);
    svc_upload_success(svc, &item, &svc->creds, "");
  }
  svc_unlock(svc);
  EXPECT_EQ(40000u, slot_copy(req).uploaded_ms);
  ASSERT_EQ(0, LuCloudStorageUploadSetEnd(id, req, t0 + 37000));
  cs_upload_slot after = slot_copy(req);
  EXPECT_EQ(t0 + 37000, after.end_ms);
  EXPECT_EQ(37000u, after.uploaded_ms);  // not just what the last six slices cover
  EXPECT_EQ(8000u, after.uploaded_bytes);
  EXPECT_EQ(t0 + 40000, after.last_covered_ms);
  ASSERT_EQ(0, LuCloudStorageUploadSetEnd(id, req, t0 + 32000));
  after = slot_copy(req);
  EXPECT_EQ(32000u, after.uploaded_ms);
  EXPECT_EQ(7000u, after.uploaded_bytes);  // the last slice no longer overlaps
  EXPECT_EQ(t0 + 35000, after.last_covered_ms);
  // A later end changes nothing.
  ASSERT_EQ(0, LuCloudStorageUploadSetEnd(id, req, t0 + 39000));
  EXPECT_EQ(t0 + 32000, slot_copy(req).end_ms);
  SA_MutexLock(svc->svc_lock);
  svc->slots[0].state = CS_REQ_FINISHED;
  svc_unlock(svc);
  EXPECT_EQ(LUCS_E_UPLOAD_FINISHED, LuCloudStorageUploadSetEnd(id, req, t0 + 1000));
}

TEST_F(RequestsTest, BackToBackRequestsNeverShareAnObjectKey) {
  start_service();
  const uint64_t base = cs_wall_now_ms() / 1000 * 1000 - 60000;
  write_av(base, base + 300);
  give_credentials();
  start_worker();
  ASSERT_GT(request(base, 200), 0);
  ASSERT_TRUE(wait_results(1));  // the stall flushes the slice [base, base+5000)
  // A second short request after the packer went idle, on a key frame in the same second.
  write_av(base + 400, base + 700);
  ASSERT_GT(request(base + 400, 10000), 0);  // needs more than the first object holds
  ASSERT_TRUE(wait_results(2));
  std::lock_guard<std::mutex> hold(stored_lock);
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ(base, stored[0].start_ms);
  EXPECT_GE(stored[1].start_ms, stored[0].end_ms);
  EXPECT_NE(stored[1].key, stored[0].key);
}

TEST_F(RequestsTest, ACallbackMayAskForAnotherUploadButNotStopItsService) {
  start_service();
  struct Probe {
    std::atomic<int> request_rc{0};
    std::atomic<int> stop_rc{0};
  } probe;
  static Probe *g;
  g = &probe;
  LuCloudStorageUploadParams p{};
  p.size = sizeof p;
  p.start_ms = cs_wall_now_ms() + 9000;
  p.on_result = [](int service_id, const LuCloudStorageUploadResult *, void *) {
    g->request_rc = LuCloudStorageUploadRequest(service_id, nullptr);
    g->stop_rc = LuCloudStorageServiceStop(service_id);
  };
  const int req = LuCloudStorageUploadRequest(id, &p);
  ASSERT_GT(req, 0);
  SA_MutexLock(svc->svc_lock);
  svc_requests_expire(svc, UINT64_MAX / 2);
  svc_unlock(svc);
  for (int i = 0; i < 500 && probe.stop_rc == 0; ++i) SA_Sleep(10);
  EXPECT_GT(probe.request_rc.load(), req);
  EXPECT_EQ(LUCS_E_SERVICE_STATE, probe.stop_rc.load());
}

}  // namespace
