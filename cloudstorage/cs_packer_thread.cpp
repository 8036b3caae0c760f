#include "cloudstorage/cs_packer_thread.h"

#include "cloudstorage/cs_handon.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_tick.h"
#include "platform/alloc.h"
#include "platform/sync.h"

namespace {
constexpr int kIdleWaitMs = 1000;
constexpr int kActiveWaitMs = 500;
constexpr int kNoCredentialsWaitMs = 500;
constexpr int kFailedFeedWaitMs = 100;
constexpr int kHeldBackWaitMs = 20;
// Waiting for room in a stream slice ends when the worker has read from it; this only bounds a
// wait whose wake-up was missed.
constexpr int kRoomWaitMs = 50;
constexpr uint64_t kStallMs = 999;
constexpr int kFeedSlices = 4;
constexpr int kFeedFrames = 64;
// A wait marked with this flag is slept in steps instead of waited on the ring; one marked with
// the room flag is waited on room_wake.
constexpr int kSleepFlag = 1 << 30;
constexpr int kRoomFlag = 1 << 29;

void close_open_slice(cs_service *svc) {
  cs_slice slice;
  if (cs_packer_flush(&svc->packer, &slice, 1) != 1) return;
  if (slice.stream) {
    svc_dispatch_slice(svc, &slice);
  } else {
    cs_slices_free(&slice, 1);
  }
}

void hand_on(cs_service *svc, cs_slice *slices, int n) {
  for (int i = 0; i < n; ++i) {
    if (slices[i].stream) {
      svc_stream_maybe_enqueue_open(svc);
      svc_dispatch_slice(svc, &slices[i]);
    } else {
      svc_enqueue_slice(svc, &slices[i]);
    }
  }
  cs_slices_free(slices, n);  // whatever was not handed on
}

uint32_t read_position(cs_ring *ring) {
  cs_ring_cursor probe;
  cs_ring_begin(ring, &probe);
  return probe.pos;
}

// Frames lost outside any slice reach the requests whose range they fall in.
void report_orphans(cs_service *svc) {
  const cs_lost_run run = cs_packer_take_orphans(&svc->packer);
  if (run.count == 0) return;
  const uint64_t end = run.last_ms + 1;
  svc_report_lost_frames(svc, svc_coverage_mask(svc, run.first_ms, end), run.first_ms, end, run.count, 1);
}

// The open stream slice is full and nobody wants it (not enqueued, no request covers it): its
// further frames are lost rather than waited for, as no upload will ever make room.
void give_up_unwanted_stream(cs_service *svc) {
  cs_stream_buf *buf = svc->packer.cur_stream;
  if (buf && buf == svc->packer.unenqueued_stream) cs_stream_buf_mark_dead(buf, LUCS_E_QUEUE_FULL);
}

// The worker sends a streaming slice while it is written. It is woken once a write's worth of
// new bytes is there, and only while it waits for them: a wake per frame cost a futile pass of
// each thread. The slice's close (the frozen mask) and a packer that blocks for room wake it too.
void wake_worker_for_bytes(cs_service *svc) {
  cs_stream_buf *buf = svc->packer.cur_stream;
  if (!buf || svc->data_awaited.load() != buf) return;
  if (cs_stream_buf_count(buf) < cs_stream_wake_bytes(svc->cfg.stream_buffer_bytes)) return;
  cs_stream_buf *awaited = buf;
  if (svc->data_awaited.compare_exchange_strong(awaited, nullptr)) SA_EventSignal(svc->upload_wake);
}

enum class Fed { kFailed, kDone, kHeldBack, kBlocked };

// Feeds up to end while frames are consumed, handing on every slice that comes out.
Fed feed_active(cs_service *svc, uint32_t end) {
  const uint8_t *key = svc->creds.enc_key;
  for (;;) {
    if (svc->cfg.upload_mode == LUCS_UPLOAD_MODE_STREAMING) svc_stream_maybe_enqueue_open(svc);
    const uint32_t before = read_position(svc->ring);
    cs_slice out[kFeedSlices];
    const int n = cs_packer_feed_until(&svc->packer, svc->ring, key, out, kFeedSlices, kFeedFrames, end);
    if (n < 0) return Fed::kFailed;
    wake_worker_for_bytes(svc);
    hand_on(svc, out, n);
    report_orphans(svc);
    const uint32_t after = read_position(svc->ring);
    if (after == end) return Fed::kDone;
    if (svc->packer.blocked) {
      svc_stream_maybe_enqueue_open(svc);
      if (svc->packer.unenqueued_stream) {
        give_up_unwanted_stream(svc);
        continue;
      }
      // Set under svc_lock before the wait: a read after this point wakes the packer.
      svc->room_awaited.store(svc->packer.cur_stream);
      SA_EventSignal(svc->upload_wake);
      return Fed::kBlocked;
    }
    // Nothing consumed: what is left waits for a key frame of its stream.
    if (n == 0 && after == before) return Fed::kHeldBack;
  }
}

void go_idle(cs_service *svc) {
  close_open_slice(svc);
  svc_packer_reset(svc);
  cs_ring_reset_read(svc->ring);
  cs_ring_set_packer_active(svc->ring, 0);
}

int serve_active(cs_service *svc, uint32_t end) {
  const uint64_t now = cs_tick_now();
  if (cs_ring_wait(svc->ring, 0) == 0) svc->last_data_tick = now;
  const Fed fed = feed_active(svc, end);
  const bool stalled = svc->last_data_tick != 0 && now - svc->last_data_tick > kStallMs;
  if (stalled && svc->packer.slice_open) {
    cs_slice slice;
    if (cs_packer_flush(&svc->packer, &slice, 1) == 1) hand_on(svc, &slice, 1);
  }
  svc_requests_finish(svc, svc->timeline_ms, stalled ? 1 : 0, now);
  if (fed == Fed::kFailed) return kFailedFeedWaitMs | kSleepFlag;
  // Held-back frames count as unread, so a wait on the ring would return at once: nap instead.
  if (fed == Fed::kHeldBack) return kHeldBackWaitMs | kSleepFlag;
  if (fed == Fed::kBlocked) return kRoomWaitMs | kRoomFlag;
  return kActiveWaitMs;
}
}  // namespace

void svc_packer_reset(cs_service *svc) {
  close_open_slice(svc);
  cs_packer_init(&svc->packer);
  svc->packer.stats = svc->upload_stats;
  // Keeps a new grid from starting inside the last slice handed on: two slices in one second
  // would share an object key.
  svc->packer.floor_ms = svc->timeline_ms;
  if (svc->cfg.upload_mode == LUCS_UPLOAD_MODE_STREAMING) {
    cs_packer_enable_stream(&svc->packer, svc->cfg.stream_buffer_bytes);
  }
}

int svc_packer_pass(cs_service *svc) {
  SA_MutexLock(svc->svc_lock);
  svc_requests_expire(svc, cs_tick_now());
  int active = 0, live = 0;
  svc_requests_count(svc, &active, &live);
  if (active == 0) svc->packer_running = 0;
  if (live == 0) {
    go_idle(svc);
    svc_unlock(svc);
    return kIdleWaitMs;
  }
  cs_ring_set_packer_active(svc->ring, 1);
  if (!svc->creds_valid) {
    svc_unlock(svc);
    return kNoCredentialsWaitMs | kSleepFlag;
  }
  const uint64_t earliest = svc_requests_earliest(svc);
  cs_ring_cursor cursor;
  if (!svc->packer_running && cs_ring_seek_kf(svc->ring, &cursor, earliest) == 0) {
    cs_ring_release(svc->ring, cursor.pos);  // nothing before the first key frame can be wanted
  }
  cs_ring_begin(svc->ring, &cursor);
  svc_requests_activate(svc, svc_packer_reset);
  svc_requests_count(svc, &active, &live);
  int wait_ms = kActiveWaitMs;
  if (active > 0) {
    wait_ms = serve_active(svc, cursor.end);
  } else {
    cs_ring_release(svc->ring, cursor.end);  // only pending requests: none of this can start them
  }
  svc_unlock(svc);
  return wait_ms;
}

int svc_packer_main(void *arg) {
  cs_service *svc = static_cast<cs_service *>(arg);
  cs_service_set_current_thread(svc);
  while (!svc->quit.load()) {
    const int wait = svc_packer_pass(svc);
    if (wait & kRoomFlag) {
      SA_EventWait(svc->room_wake, static_cast<uint32_t>(wait & ~kRoomFlag));
      svc->room_awaited.store(nullptr);
    } else if (wait & kSleepFlag) {
      // 50 ms steps, ending early on quit.
      for (int left = wait & ~kSleepFlag; left > 0 && !svc->quit.load(); left -= 50) SA_Sleep(left < 50 ? left : 50);
    } else {
      cs_ring_wait(svc->ring, wait);
    }
  }
  SA_MutexLock(svc->svc_lock);
  close_open_slice(svc);
  svc_unlock(svc);
  SA_EventSignal(svc->packer_exited);
  cs_service_set_current_thread(nullptr);
  return 0;
}
