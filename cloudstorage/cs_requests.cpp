// Upload request slots and the steps run on them: creation and end changes (API calls), expire,
// activate and finish (packer thread), and the recording of uploaded and lost pieces. Every
// function runs with svc_lock held; events go to the callback queue, never to the application
// directly.
#include "cloudstorage/cs_requests.h"

#include <string.h>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_tick.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

namespace {
// i must stay within 0..63, since a wider shift of a 64-bit value is undefined.
bool bit_set(uint64_t mask, int i) { return (mask >> i) & 1u; }

// Adds the part of [start, end) inside the request's range to its coverage; true when any was.
bool add_coverage(cs_upload_slot *s, uint64_t start, uint64_t end, uint64_t size) {
  // Clips the piece to the request: with an actual start of 2000 and an end of 6000, a piece
  // [1000, 5000) counts from 2000 to 5000, so 3000 ms. An open request takes the piece's own end
  // as its limit. The size is added whole, even for a clipped piece.
  const uint64_t lo = start > s->actual_start_ms ? start : s->actual_start_ms;
  const uint64_t range_end = s->end_ms ? s->end_ms : end;
  const uint64_t hi = end < range_end ? end : range_end;
  if (lo >= hi) return false;
  s->uploaded_ms += hi - lo;
  s->uploaded_bytes += size;
  if (s->first_covered_ms == 0 || s->first_covered_ms > lo) s->first_covered_ms = lo;
  if (s->last_covered_ms < end) s->last_covered_ms = end;
  return true;
}

// The callback and user data are copied from the slot into the event, so delivery does not depend
// on the slot, which may have been reused by then.
void push_progress(cs_service *svc, const cs_upload_slot *s, uint64_t start, uint64_t end, uint64_t size, int error) {
  cs_event *ev = cs_event_new(CS_EVENT_PROGRESS);
  if (!ev) return;
  ev->progress.start_ms = start;
  ev->progress.end_ms = end;
  ev->progress.size_bytes = size;
  ev->error = error;
  ev->on_progress = s->on_progress;
  ev->user_data = s->user_data;
  cs_service_push_event(svc, ev);
}

void push_result(cs_service *svc, const cs_upload_slot *s) {
  cs_event *ev = cs_event_new(CS_EVENT_RESULT);
  if (!ev) return;
  LuCloudStorageUploadResult &r = ev->result;
  r.request_id = s->id;
  r.start_ms = s->start_ms;
  r.end_ms = s->end_ms;
  r.first_covered_ms = s->first_covered_ms;
  r.last_covered_ms = s->last_covered_ms;
  r.uploaded_ms = s->uploaded_ms;
  r.result = s->result;
  r.error = s->error;
  r.uploaded_bytes = s->uploaded_bytes;
  r.gaps = s->gaps;
  r.lost_frames = s->lost_frames;
  if (s->message[0]) {
    copy_text(r.message_text, sizeof r.message_text, s->message);
    r.message = r.message_text;  // the event is not moved before delivery
  }
  ev->on_result = s->on_result;
  ev->user_data = s->user_data;
  cs_service_push_event(svc, ev);
}

// The count stops at zero and the mismatch is logged. A negative count would hide later holds,
// because free_slot treats anything up to zero as unreferenced.
void release_ref(cs_service *svc, int i) {
  if (svc->slot_refs[i] <= 0) {
    cs_log_deferred(4, "slot_refs[%d] underflow (service %d)", i, svc->id);
    return;
  }
  --svc->slot_refs[i];
}

// A slot a new request may take: never used yet, or finished and referenced by nothing.
int free_slot(cs_service *svc) {
  // Taking a fresh slot already raises slot_count, so the caller must go on to fill it. The count
  // never shrinks here; after 64 requests only finished slots are handed out again.
  if (svc->slot_count < kCsMaxRequests) return svc->slot_count++;
  // Index entries name their requests by slot bit. A slot still named by a queued entry is not
  // reused, or that entry would appear to belong to the new request.
  const uint64_t reported_later = cs_index_ring_mask_union(&svc->index);
  for (int i = 0; i < kCsMaxRequests; ++i) {
    if (svc->slots[i].state == CS_REQ_FINISHED && svc->slot_refs[i] <= 0 && !bit_set(reported_later, i)) return i;
  }
  return -1;
}

// The first queued key frame at or after t, 0 when there is none.
uint64_t first_key_frame_at(cs_ring *ring, uint64_t t) {
  cs_ring_cursor cursor;
  // Peeks through a cursor of its own and leaves the ring's read position alone. Zero can stand
  // for "none" because the ring refuses frames with a zero timestamp.
  if (cs_ring_seek_kf(ring, &cursor, t) != 0) return 0;
  const uint8_t *data = nullptr;
  const cs_ring_entry *e = cs_ring_next(ring, &cursor, &data);
  return e ? e->timestamp_ms : 0;
}

// A plain sum could wrap: UINT64_MAX plus 5000 would give 4999, an end lying before the start.
// Here it stays at UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Credits a newly activated request with slices that were uploaded before it became active. The
// actual start and the end must be set first, because add_coverage clips against both.
void credit_history(cs_service *svc, cs_upload_slot *s) {
  cs_slice_record recent[kCsSliceHistory];
  const int n = cs_slice_record_find(svc->history, svc->history_count, s->start_ms, s->end_ms ? s->end_ms : UINT64_MAX,
                                     recent, kCsSliceHistory);
  for (int k = 0; k < n; ++k) {
    add_coverage(s, recent[k].start_ms, recent[k].end_ms, recent[k].size_bytes);
    push_progress(svc, s, recent[k].start_ms, recent[k].end_ms, recent[k].size_bytes, 0);
  }
}

void finish_slot(cs_service *svc, cs_upload_slot *s, uint64_t timeline_ms) {
  // The end was not reached, which happens only when svc_requests_finish was told that the media
  // stalled. The added gap rules out a complete result.
  if (s->end_ms > timeline_ms) {
    ++s->gaps;
    copy_text(s->message, sizeof s->message, kCsStalledMessage);
  }
  s->state = CS_REQ_FINISHED;
  // Any coverage at all makes the request at least partial; one gap or one lost frame is enough to
  // keep it from being complete. No coverage means failed, and a failed result always carries a
  // nonzero error.
  if (s->uploaded_ms > 0) {
    s->result = s->gaps < 1 && s->lost_frames == 0 ? LUCS_UPLOAD_COMPLETE : LUCS_UPLOAD_PARTIAL;
  } else {
    s->result = LUCS_UPLOAD_FAILED;
    if (s->error == 0) s->error = LUCS_E_INTERNAL;
  }
  cs_log_deferred(3, "req %d finish: code=%d success=%llu gaps=%d lost_frames=%llu timeline=%llu end=%llu actual_start=%llu",
         s->id, s->result, static_cast<unsigned long long>(s->uploaded_ms), s->gaps,
         static_cast<unsigned long long>(s->lost_frames), static_cast<unsigned long long>(timeline_ms),
         static_cast<unsigned long long>(s->end_ms), static_cast<unsigned long long>(s->actual_start_ms));
  svc->index.flush_now = 1;
  SA_EventSignal(svc->report_wake);
  push_result(svc, s);
}

// Takes the coverage of the slices after new_end out of an active request's totals. Slices
// still in the history are clipped exactly; whatever older coverage remains cannot reach past
// the new end.
void clip_coverage(cs_service *svc, cs_upload_slot *s, uint64_t old_end, uint64_t new_end) {
  uint64_t last_end = 0;
  for (int k = 0; k < svc->history_count; ++k) {
    const cs_slice_record &r = svc->history[k];
    if (r.start_ms == 0 && r.end_ms == 0) continue;
    const uint64_t lo = r.start_ms > s->actual_start_ms ? r.start_ms : s->actual_start_ms;
    // Measures the slice under the old and the new end and subtracts the difference. With an
    // actual start of 2000, an open old end and a new end of 3000, slice [1000, 5000) counted 3000
    // ms before and 1000 after, so 2000 ms are taken out.
    const uint64_t old_hi = (old_end && old_end < r.end_ms) ? old_end : r.end_ms;
    const uint64_t new_hi = new_end < r.end_ms ? new_end : r.end_ms;
    const uint64_t before = lo < old_hi ? old_hi - lo : 0;
    const uint64_t after = lo < new_hi ? new_hi - lo : 0;
    // Subtractions are capped at the current total, as these unsigned counters would otherwise
    // wrap to huge values.
    s->uploaded_ms -= (before - after) <= s->uploaded_ms ? before - after : s->uploaded_ms;
    // Bytes are removed only when no part of the slice remains in range; a slice cut by the new
    // end keeps its full size, matching how add_coverage counted it.
    if (before > 0 && after == 0) s->uploaded_bytes -= r.size_bytes <= s->uploaded_bytes ? r.size_bytes : s->uploaded_bytes;
    if (after > 0 && r.end_ms > last_end) last_end = r.end_ms;
  }
  // Slices that have dropped out of the history cannot be clipped one by one, so the total is also
  // limited to the longest time the shortened range can hold.
  const uint64_t span = new_end > s->actual_start_ms ? new_end - s->actual_start_ms : 0;
  if (s->uploaded_ms > span) s->uploaded_ms = span;
  if (s->uploaded_ms == 0) {
    s->uploaded_bytes = 0;
    s->first_covered_ms = s->last_covered_ms = 0;
  } else {
    s->last_covered_ms = last_end ? last_end : (s->last_covered_ms < new_end ? s->last_covered_ms : new_end);
  }
}
}  // namespace

uint64_t svc_coverage_mask(const cs_service *svc, uint64_t start, uint64_t end) {
  uint64_t mask = 0;
  for (int i = 0; i < svc->slot_count; ++i) {
    const cs_upload_slot &s = svc->slots[i];
    // The shift needs a 64-bit one, since slots 32 to 63 lie beyond an int.
    if (s.state == CS_REQ_ACTIVE && s.actual_start_ms < end && (s.end_ms == 0 || s.end_ms > start)) mask |= 1ull << i;
  }
  return mask;
}

int svc_pending_wants(const cs_service *svc, uint64_t start, uint64_t end) {
  for (int i = 0; i < svc->slot_count; ++i) {
    const cs_upload_slot &s = svc->slots[i];
    // The key frame is not known yet, so the requested start is used. Activation can only place
    // the actual start at or after it, which makes this test the wider one.
    if (s.state == CS_REQ_PENDING && s.start_ms < end && (s.end_ms == 0 || s.end_ms > start)) return 1;
  }
  return 0;
}

int svc_request_create(cs_service *svc, const cs_request_params *params, uint64_t now_ms) {
  const int i = free_slot(svc);
  if (i < 0) return LUCS_E_TOO_MANY_UPLOADS;
  cs_upload_slot *s = &svc->slots[i];
  // Clears the slot but not slot_refs, which is a separate array; free_slot has already made sure
  // that no reference is left there.
  memset(s, 0, sizeof *s);
  s->id = ++svc->last_request_id;
  s->state = CS_REQ_PENDING;
  // Ticks and wall-clock times are not mixed: only the distance to a future start is carried over.
  // A start 4000 ms ahead moves this tick 4000 later.
  s->created_tick = cs_tick_now();
  s->start_ms = params->start_ms;
  s->duration_ms = params->duration_ms;
  s->on_progress = params->on_progress;
  s->on_result = params->on_result;
  s->user_data = params->user_data;
  // The start timeout counts from the start time when that lies ahead.
  if (s->start_ms > now_ms) s->created_tick += s->start_ms - now_ms;
  // A base of 5000 gives 15000 ms; a base of 2000 gives 6000, which is raised to the 10000
  // minimum.
  const uint64_t timeout = 3ull * svc->cfg.start_timeout_base_ms;
  s->start_timeout_ms = timeout > kCsMinStartTimeoutMs ? timeout : kCsMinStartTimeoutMs;
  // Besides waking a waiting packer, this stops the ring from evicting frames that the packer has
  // not read yet.
  cs_ring_set_packer_active(svc->ring, 1);
  return s->id;
}

int svc_request_set_end(cs_service *svc, int request_id, uint64_t end_ms) {
  cs_upload_slot *s = nullptr;
  for (int i = 0; i < svc->slot_count && !s; ++i) {
    if (svc->slots[i].id == request_id) s = &svc->slots[i];
  }
  if (!s) return LUCS_E_UPLOAD_NOT_FOUND;
  if (s->state == CS_REQ_FINISHED) return LUCS_E_UPLOAD_FINISHED;
  if (s->end_ms != 0 && s->end_ms <= end_ms) return LUCS_OK;  // an end only moves earlier
  const uint64_t old_end = s->end_ms;
  s->end_ms = end_ms;
  cs_ring_set_packer_active(svc->ring, 1);
  // Only an active request has coverage to take back, and only when the new end cuts into it. The
  // old end is needed to work out what each slice had contributed.
  if (s->state == CS_REQ_ACTIVE && end_ms < s->last_covered_ms) clip_coverage(svc, s, old_end, end_ms);
  return LUCS_OK;
}

void svc_requests_expire(cs_service *svc, uint64_t now_tick) {
  for (int i = 0; i < svc->slot_count; ++i) {
    cs_upload_slot *s = &svc->slots[i];
    // Only pending requests time out here; once active, a request is ended by svc_requests_finish.
    if (s->state != CS_REQ_PENDING || now_tick < s->created_tick + s->start_timeout_ms) continue;
    s->state = CS_REQ_FINISHED;
    s->result = LUCS_UPLOAD_FAILED;
    s->error = LUCS_E_UPLOAD_START_TIMEOUT;
    push_result(svc, s);
  }
}

void svc_requests_activate(cs_service *svc, void (*before_first)(cs_service *svc)) {
  for (int i = 0; i < svc->slot_count; ++i) {
    cs_upload_slot *s = &svc->slots[i];
    if (s->state != CS_REQ_PENDING) continue;
    const uint64_t key_ts = first_key_frame_at(svc->ring, s->start_ms);
    // Without a key frame at or after the start, the request stays pending and is tried again on
    // the next call, until svc_requests_expire fails it.
    if (key_ts == 0) continue;
    if (!svc->packer_running) {
      // The hook runs while packer_running is still 0 and before any slot changes state in this
      // call.
      if (before_first) before_first(svc);
      svc->packer_running = 1;
    }
    s->state = CS_REQ_ACTIVE;
    s->actual_start_ms = key_ts;
    if (s->duration_ms != 0) {
      // The duration runs from the key frame, not from the requested start: start 1000, key frame
      // 1800 and duration 5000 give an end of 6800. An earlier end that was set by the caller is
      // kept.
      const uint64_t end = saturating_add(key_ts, s->duration_ms);
      if (s->end_ms == 0 || s->end_ms > end) s->end_ms = end;
    }
    credit_history(svc, s);
  }
}

void svc_requests_finish(cs_service *svc, uint64_t timeline_ms, int stalled, uint64_t now_tick) {
  for (int i = 0; i < svc->slot_count; ++i) {
    cs_upload_slot *s = &svc->slots[i];
    // An open request is passed over, so it goes on until svc_request_set_end or a duration gives
    // it an end.
    if (s->state != CS_REQ_ACTIVE || s->end_ms == 0) continue;
    if (s->end_ms > timeline_ms && !stalled) {
      // Media is flowing again or the end is still ahead, so a wait begun during a stall is
      // dropped and the next one gets its full time.
      s->drain_deadline_tick = 0;
      continue;
    }
    if (s->in_flight > 0) {
      // The first pass that finds objects in flight only sets the deadline; later passes wait for
      // it. If the objects complete sooner, in_flight reaches zero and the request finishes
      // without added gaps.
      if (s->drain_deadline_tick == 0) {
        s->drain_deadline_tick = now_tick + cs_req_drain_ms();
        continue;
      }
      if (now_tick < s->drain_deadline_tick) continue;
      // Each object still out at the deadline counts as a gap. Its slot_refs entry stays held
      // until the object's outcome arrives, which keeps the slot from being reused under it.
      s->gaps += s->in_flight;
      s->in_flight = 0;
    }
    s->drain_deadline_tick = 0;
    finish_slot(svc, s, timeline_ms);
  }
}

void svc_requests_count(const cs_service *svc, int *active, int *live) {
  *active = *live = 0;
  for (int i = 0; i < svc->slot_count; ++i) {
    if (svc->slots[i].state == CS_REQ_ACTIVE) ++*active;
    if (svc->slots[i].state != CS_REQ_FINISHED) ++*live;
  }
}

uint64_t svc_requests_earliest(const cs_service *svc) {
  uint64_t earliest = 0;
  for (int i = 0; i < svc->slot_count; ++i) {
    const cs_upload_slot &s = svc->slots[i];
    uint64_t t;
    if (s.state == CS_REQ_ACTIVE) {
      t = s.actual_start_ms;
    } else if (s.state == CS_REQ_PENDING) {
      t = s.start_ms;
    } else {
      continue;
    }
    // Zero doubles as "nothing found yet", so the first live request sets the value and later ones
    // can only lower it.
    if (earliest == 0 || t < earliest) earliest = t;
  }
  return earliest;
}

void svc_requests_hold(cs_service *svc, uint64_t mask) {
  for (int i = 0; i < kCsMaxRequests; ++i) {
    if (!bit_set(mask, i)) continue;
    // The two counts part ways when a drain times out: in_flight is then zeroed so the request can
    // finish, while slot_refs lasts until each object succeeds or fails.
    ++svc->slots[i].in_flight;
    ++svc->slot_refs[i];
  }
}

void svc_upload_success(cs_service *svc, const cs_upload_item *item, const cs_credentials *creds,
                        const char *sha256_hex) {
  cs_index_entry entry;
  memset(&entry, 0, sizeof entry);
  copy_text(entry.path, sizeof entry.path, item->path);
  // Without credentials the entry is still recorded, with an empty id and a retention of 0 days.
  copy_text(entry.oss_id, sizeof entry.oss_id, creds ? creds->oss_id : "");
  copy_text(entry.sha256, sizeof entry.sha256, sha256_hex);
  entry.start_ms = item->start_ms;
  entry.end_ms = item->end_ms;
  entry.size_bytes = item->size;
  entry.recording_retention_days = creds ? creds->retention_days : 0;
  entry.mask = item->mask;
  cs_index_ring_add(&svc->index, &entry);
  SA_EventSignal(svc->report_wake);

  // Kept so that a request activated later can be credited with this slice, and so that an earlier
  // end can be clipped exactly.
  cs_slice_record_add(svc->history, kCsSliceHistory, &svc->history_next, item->start_ms, item->end_ms, item->size,
                      item->path);
  if (svc->history_count < kCsSliceHistory) ++svc->history_count;

  for (int i = 0; i < kCsMaxRequests; ++i) {
    if (!bit_set(item->mask, i)) continue;
    // The reference is released before the finished check. An object may outlive its request, and
    // skipping the release would block the slot for good.
    release_ref(svc, i);
    cs_upload_slot *s = &svc->slots[i];
    if (s->state == CS_REQ_FINISHED) continue;
    if (s->in_flight > 0) --s->in_flight;
    add_coverage(s, item->start_ms, item->end_ms, item->size);
    push_progress(svc, s, item->start_ms, item->end_ms, item->size, 0);
  }
}

// Callers pass release_refs only for objects that were counted by svc_requests_hold; otherwise
// counts belonging to other objects would be released. A finished request takes no more gaps or
// events, as its result is already queued.
void svc_deliver_failure(cs_service *svc, uint64_t mask, uint64_t start, uint64_t end, int code, int release_refs) {
  for (int i = 0; i < kCsMaxRequests; ++i) {
    if (!bit_set(mask, i)) continue;
    if (release_refs) release_ref(svc, i);
    cs_upload_slot *s = &svc->slots[i];
    if (s->state == CS_REQ_FINISHED) continue;
    if (release_refs && s->in_flight > 0) --s->in_flight;
    ++s->gaps;
    push_progress(svc, s, start, end, 0, code);
  }
}

void svc_report_lost_frames(cs_service *svc, uint64_t mask, uint64_t start, uint64_t end, uint64_t count,
                            int announce) {
  if (count == 0) return;
  for (int i = 0; i < kCsMaxRequests; ++i) {
    if (!bit_set(mask, i)) continue;
    cs_upload_slot *s = &svc->slots[i];
    if (s->state == CS_REQ_FINISHED) continue;
    // Counted even when not announced, so the request can no longer finish as complete.
    s->lost_frames += count;
    if (announce) push_progress(svc, s, start, end, 0, LUCS_E_FRAMES_LOST);
  }
  cs_log_deferred(4, "%llu frames of [%llu, %llu) not stored (service %d)", static_cast<unsigned long long>(count),
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), svc->id);
}
