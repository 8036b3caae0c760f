/*
 * Moves slices from the packer into svc->upload_queue and signals upload_wake. A buffered slice
 * arrives whole, so its mask is fixed as it is queued. A stream buffer may be queued while still
 * open, and svc_dispatch_slice settles its mask only when the slice closes. Requests in a settled
 * mask are held until the upload's outcome is known, and a full queue gives up its oldest entry,
 * which is counted and reported as a failure to its own requests.
 */
#include "cloudstorage/cs_handon.h"

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_upload_stat.h"
#include "platform/alloc.h"
#include "platform/sync.h"

namespace {
void raise_timeline(cs_service *svc, uint64_t end_ms) {
  // The timeline only moves forward: at 10000, a slice ending at 5000 leaves it unchanged.
  if (svc->timeline_ms < end_ms) svc->timeline_ms = end_ms;
}

const char *oss_id_of(const cs_service *svc) { return svc->creds_valid ? svc->creds.oss_id : ""; }
}  // namespace

void svc_enqueue_slice(cs_service *svc, cs_slice *slice) {
  raise_timeline(svc, slice->end_ms);
  const uint64_t mask = svc_coverage_mask(svc, slice->start_ms, slice->end_ms);
  if (mask == 0 || !slice->data) {
    Mx_free(slice->data);
    slice->data = nullptr;
    return;
  }
  svc_report_lost_frames(svc, mask, slice->start_ms, slice->end_ms, slice->lost_frames, 1);
  svc_requests_hold(svc, mask);
  uint64_t dropped_start = 0, dropped_end = 0, dropped_mask = 0, dropped_media = 0;
  // On a nonzero result the dropped_* values describe an older slice that made room, not this one.
  // Its requests were held when it was queued, hence the final 1 passed to svc_deliver_failure.
  const int rc = cs_upload_enqueue(&svc->upload_queue, slice->data, slice->size, slice->start_ms, slice->end_ms, "",
                                   mask, &dropped_start, &dropped_end, &dropped_mask, nullptr, slice->media_ms,
                                   &dropped_media);
  slice->data = nullptr;  // the queue owns the bytes now
  if (rc != 0) {
    cs_upload_stats_object_drop(svc->upload_stats, oss_id_of(svc), svc->cfg.upload_mode, dropped_media);
    svc_deliver_failure(svc, dropped_mask, dropped_start, dropped_end, LUCS_E_QUEUE_FULL, 1);
    char key[kCsObjectKeySize] = "";
    svc_build_object_path(&svc->creds, dropped_start, key);
    cs_log_deferred(4, "upload queue full, dropped oldest slice %s (service %d)", key, svc->id);
  }
  SA_EventSignal(svc->upload_wake);
}

void svc_enqueue_stream(cs_service *svc, cs_stream_buf *buf, uint64_t start, uint64_t end) {
  uint64_t dropped_start = 0, dropped_end = 0, dropped_mask = 0;
  cs_stream_buf *dropped = nullptr;
  const int rc = cs_upload_enqueue_stream(&svc->upload_queue, buf, start, end, &dropped_start, &dropped_end,
                                          &dropped_mask, &dropped);
  if (rc != 0 && dropped) {
    cs_upload_stats_object_drop(svc->upload_stats, oss_id_of(svc), svc->cfg.upload_mode,
                                cs_stream_buf_media_duration(dropped));
    cs_log_deferred(4, "upload queue full, dropped oldest stream slice (service %d)", svc->id);
    uint64_t mask = 0;
    // A readable mask means svc_dispatch_slice has already finished with the buffer, so the drop
    // must destroy it here.
    if (cs_stream_buf_get_mask(dropped, &mask)) {
      svc_deliver_failure(svc, mask, dropped_start, dropped_end, LUCS_E_QUEUE_FULL, 1);
      cs_stream_buf_destroy(dropped);
    } else {
      // Still being written (a closed slice always has its mask): the packer reports the loss
      // and destroys the buffer when the slice closes.
      cs_stream_buf_mark_dead(dropped, LUCS_E_QUEUE_FULL);
    }
  }
  // Keeps svc_dispatch_slice from queueing the same buffer a second time when the slice closes.
  cs_stream_buf_mark_enqueued(buf);
  SA_EventSignal(svc->upload_wake);
}

void svc_stream_maybe_enqueue_open(cs_service *svc) {
  cs_stream_buf *buf = svc->packer.unenqueued_stream;
  if (!buf) return;
  const uint64_t a = svc->packer.slice_start_ms;
  // The slice is still open, so its nominal full length stands in for the real end.
  const uint64_t b = a + kCsSliceMs;
  if (svc_coverage_mask(svc, a, b) == 0 && !svc_pending_wants(svc, a, b)) return;
  // Cleared before queueing so the buffer is handed over once; an unwanted slice keeps the pointer
  // and is tested again on the next call.
  svc->packer.unenqueued_stream = nullptr;
  svc_enqueue_stream(svc, buf, a, b);
}

void svc_dispatch_slice(cs_service *svc, cs_slice *slice) {
  cs_stream_buf *buf = slice->stream;
  if (!buf) {
    svc_enqueue_slice(svc, slice);
    return;
  }
  slice->stream = nullptr;  // handed on below
  if (!cs_stream_buf_is_enqueued(buf)) {
    // Nobody wanted the slice while it was open; if that still holds at close, the buffer has no
    // other owner and is destroyed.
    if (svc_coverage_mask(svc, slice->start_ms, slice->end_ms) == 0) {
      cs_stream_buf_destroy(buf);
      return;
    }
    svc_enqueue_stream(svc, buf, slice->start_ms, slice->end_ms);
  }
  raise_timeline(svc, slice->end_ms);
  // Computed again at close, because the requests covering the range may have changed since the
  // buffer was queued.
  const uint64_t mask = svc_coverage_mask(svc, slice->start_ms, slice->end_ms);
  int death = 0;
  if (cs_stream_buf_freeze_mask_if_not_dead(buf, mask, &death) != 0) {
    // Its upload already failed (or the queue dropped it): nothing holds references for it yet.
    // The failed piece already names the range; the frames lost in it are counted too.
    if (mask) svc_deliver_failure(svc, mask, slice->start_ms, slice->end_ms, death, 0);
    svc_report_lost_frames(svc, mask, slice->start_ms, slice->end_ms, slice->lost_frames, 0);
    cs_stream_buf_destroy(buf);
    return;
  }
  svc_report_lost_frames(svc, mask, slice->start_ms, slice->end_ms, slice->lost_frames, 1);
  svc_requests_hold(svc, mask);
  SA_EventSignal(svc->upload_wake);
}
