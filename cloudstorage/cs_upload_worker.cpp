#include "cloudstorage/cs_upload_worker.h"

#include <string.h>

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_platform_access.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_sign.h"
#include "cloudstorage/cs_spool_worker.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_tick.h"
#include "cloudstorage/cs_upload_stat.h"
#include "platform/alloc.h"
#include "platform/sync.h"

namespace {
constexpr uint32_t kIdleWaitMs = 500;
constexpr uint32_t kMaskWaitMs = 10;
constexpr uint64_t kNoMemoryNapMs = 100;
// Failure code the statistics give a local failure such as memory (as a request not built).
constexpr uint32_t kNoMemoryFailureCode = 9;
constexpr int kUnsetClass = CS_OSS_OTHER;

// The object kept across passes for a retry.
struct Held {
  bool present;
  cs_upload_item item;
  int auth_refreshes;  // credential refreshes this object caused
  cs_spool_pacing spool;  // kept across objects
  cs_spool_copy copy;     // with a spool: the streamed bytes of the object so far
};

uint32_t mode_of(const cs_service *svc) { return svc->cfg.upload_mode; }

bool retryable(int cls) { return cls == CS_OSS_NETWORK || cls == CS_OSS_THROTTLED || cls == CS_OSS_SERVER; }

// The store was unreachable or would not take the object now: worth keeping in a spool. A
// refusal for good (forbidden, malformed) would be refused again.
bool spoolable(int cls) { return retryable(cls) || cls == CS_OSS_AUTH; }

uint64_t elapsed_since(uint64_t tick) { return cs_tick_now() - tick; }

void invalidate_credentials(cs_service *svc) {
  SA_MutexLock(svc->svc_lock);
  svc->creds_valid = 0;
  svc_unlock(svc);
  SA_EventSignal(svc->upload_wake);
}

// After a failed attempt that did not lose the object yet: true when it is kept for another try.
// Store authentication failures fetch new credentials, at most twice per object and within the
// retry window, so one object cannot block the queue for ever.
bool keep_for_retry(cs_service *svc, Held *h, int cls) {
  const bool in_window = elapsed_since(h->item.first_try_tick) <= static_cast<uint64_t>(kCsUploadRetryWindowMs);
  if (cls == CS_OSS_AUTH && h->auth_refreshes < kCsMaxAuthRefreshes && in_window) {
    ++h->auth_refreshes;
    invalidate_credentials(svc);
    return true;
  }
  if (retryable(cls) && in_window && h->item.retries == 0) {
    ++h->item.retries;
    return true;
  }
  return false;
}

void forget(Held *h) {
  svc_spool_copy_reset(&h->copy);
  const cs_spool_pacing pacing = h->spool;
  memset(h, 0, sizeof *h);
  h->spool = pacing;
}

void record_failure(cs_service *svc, const cs_credentials *creds, int rc, int cls, uint64_t elapsed_ms) {
  cs_upload_stats_failure(svc->upload_stats, creds->oss_id, mode_of(svc), cs_upload_stats_failure_code(rc, cls, creds),
                          elapsed_ms);
}

// may_spool: the store could not be reached or did not take it now; with a spool the object
// waits there instead of being lost, and its requests hear LUCS_E_SPOOLED for the piece.
void lose_buffered(cs_service *svc, Held *h, const cs_credentials *creds, int code, bool may_spool = false) {
  if (may_spool && svc_spool_keep(svc, &h->item, creds)) code = LUCS_E_SPOOLED;
  if (code != LUCS_E_SPOOLED) {
    cs_upload_stats_object_drop(svc->upload_stats, creds->oss_id, mode_of(svc), h->item.media_ms);
  }
  SA_MutexLock(svc->svc_lock);
  svc_deliver_failure(svc, h->item.mask, h->item.start_ms, h->item.end_ms, code, 1);
  svc_unlock(svc);
  Mx_free(h->item.data);
  forget(h);
}

void upload_buffered(cs_service *svc, Held *h, const cs_credentials *creds) {
  cs_upload_item &item = h->item;
  int cls = kUnsetClass;
  const uint64_t t0 = cs_tick_now();
  const int rc = cs_oss_upload_object(creds, item.path, item.data, static_cast<size_t>(item.size), &cls, 0);
  const uint64_t elapsed = elapsed_since(t0);
  if (rc == 0) {
    char sha[65];
    cs_sha256_hex(item.data, static_cast<size_t>(item.size), sha);  // before the lock
    cs_upload_stats_success(svc->upload_stats, creds->oss_id, mode_of(svc), item.size, item.media_ms, elapsed);
    SA_MutexLock(svc->svc_lock);
    svc_upload_success(svc, &item, creds, sha);
    svc_unlock(svc);
    Mx_free(item.data);
    forget(h);
    svc_spool_store_answered(&h->spool);
    return;
  }
  record_failure(svc, creds, rc, cls, elapsed);
  if (!keep_for_retry(svc, h, cls)) {
    lose_buffered(svc, h, creds, cs_oss_class_code(cls), spoolable(cls));
  }
}

// A streamed object is lost: the packer reports it when its mask is not frozen yet, else here.
// may_spool as for buffered objects: with a spool the whole object waits there instead.
void lose_stream(cs_service *svc, Held *h, const cs_credentials *creds, int code, bool may_spool = false) {
  if (may_spool && svc_spool_keep_stream(svc, &h->item, &h->copy, creds)) {
    forget(h);
    return;
  }
  cs_stream_buf *buf = h->item.stream;
  cs_upload_stats_object_drop(svc->upload_stats, creds->oss_id, mode_of(svc), cs_stream_buf_media_duration(buf));
  if (cs_stream_buf_mark_dead_if_unfrozen(buf, code) == 0) {
    uint64_t mask = 0;
    cs_stream_buf_get_mask(buf, &mask);
    SA_MutexLock(svc->svc_lock);
    svc_deliver_failure(svc, mask, h->item.start_ms, h->item.end_ms, code, 1);
    svc_unlock(svc);
    cs_stream_buf_destroy(buf);
  }
  forget(h);
}

// Once per wait, and only when a sizeable part of the buffer is free: a wake per 4 KiB chunk
// would cost the packer a futile pass each.
void wake_packer_for_room(cs_service *svc, cs_stream_buf *buf) {
  cs_stream_buf *awaited = buf;
  if (svc->room_awaited.load() != buf || cs_stream_buf_free_space(buf) < svc->cfg.stream_buffer_bytes / 2) return;
  if (svc->room_awaited.compare_exchange_strong(awaited, nullptr)) SA_EventSignal(svc->room_wake);
}

enum class Drain { kFinish, kUnwanted, kQuit };

// Whether the unread bytes are worth a write now: a whole chunk, the rest of a closed slice, the
// room the packer waits for, or whatever a wait that timed out left.
bool worth_sending(cs_service *svc, cs_stream_buf *buf, uint64_t unread, bool closed, bool timed_out) {
  if (unread == 0) return false;
  return closed || timed_out || unread >= cs_stream_wake_bytes(svc->cfg.stream_buffer_bytes) ||
         svc->room_awaited.load() == buf;
}

// Waits on upload_wake for more of buf, marked as waiting so the packer signals only then:
// true when the wait timed out.
bool wait_for_stream_bytes(cs_service *svc, cs_stream_buf *buf) {
  svc->data_awaited.store(buf);
  // Looked at again once marked: what the packer wrote before the mark signalled nobody.
  const bool closed = cs_stream_buf_is_closed(buf);
  if (worth_sending(svc, buf, cs_stream_buf_count(buf), closed, false) || closed || svc->quit.load()) {
    svc->data_awaited.store(nullptr);
    return false;
  }
  const bool timed_out = SA_EventWait(svc->upload_wake, kIdleWaitMs) != SA_WAIT_SIGNALED;
  svc->data_awaited.store(nullptr);
  return timed_out;
}

// Sends what the packer writes until the slice is closed and its mask frozen: each write is
// what is there, a chunk of kCsStreamChunk at most, framed in place in frame (kCsStreamChunk
// bytes with the chunk framing's room around them).
Drain send_stream_body(cs_service *svc, Held *h, cs_oss_stream *os, char *frame, int *rc, int *cls) {
  cs_stream_buf *buf = h->item.stream;
  bool timed_out = false;
  for (;;) {
    const bool closed = cs_stream_buf_is_closed(buf);  // before the count: a closed slice's count is final
    const uint64_t unread = cs_stream_buf_count(buf);
    if (worth_sending(svc, buf, unread, closed, timed_out)) {
      const uint64_t n = cs_stream_buf_read(buf, frame + HTTP_CHUNK_HEADROOM, kCsStreamChunk);
      if (svc->spool) svc_spool_copy_append(&h->copy, frame + HTTP_CHUNK_HEADROOM, n);
      wake_packer_for_room(svc, buf);
      if (svc->quit.load()) return Drain::kQuit;
      *rc = cs_oss_stream_send_framed(os, frame, static_cast<size_t>(n), cls);
      if (*rc != 0) return Drain::kFinish;
      timed_out = false;
      continue;
    }
    if (!closed) {
      if (svc->quit.load()) return Drain::kQuit;
      timed_out = wait_for_stream_bytes(svc, buf);
      if (svc->quit.load()) return Drain::kQuit;
      continue;
    }
    uint64_t mask = 0;
    if (!cs_stream_buf_get_mask(buf, &mask)) {
      SA_EventWait(svc->upload_wake, kMaskWaitMs);
      continue;
    }
    if (mask == 0) return Drain::kUnwanted;
    *rc = cs_oss_stream_finish(os, cls);
    return Drain::kFinish;
  }
}

void upload_stream(cs_service *svc, Held *h, const cs_credentials *creds) {
  cs_stream_buf *buf = h->item.stream;
  cs_oss_stream os;
  memset(&os, 0, sizeof os);
  int cls = kUnsetClass;
  const uint64_t t0 = cs_tick_now();
  int rc = cs_oss_stream_open(&os, creds, h->item.path, &cls);
  if (rc != 0) {
    record_failure(svc, creds, rc, cls, elapsed_since(t0));
    if (!keep_for_retry(svc, h, cls)) lose_stream(svc, h, creds, cs_oss_class_code(cls), spoolable(cls));
    return;
  }
  // On the heap: the chunk is larger than the worker's stack allows.
  char *frame = static_cast<char *>(Mx_malloc(HTTP_CHUNK_HEADROOM + kCsStreamChunk + HTTP_CHUNK_TAILROOM));
  if (!frame) {
    cs_oss_stream_abort(&os);
    cs_upload_stats_failure(svc->upload_stats, creds->oss_id, mode_of(svc), kNoMemoryFailureCode, elapsed_since(t0));
    lose_stream(svc, h, creds, LUCS_E_NO_MEMORY);
    return;
  }
  const Drain end = send_stream_body(svc, h, &os, frame, &rc, &cls);
  Mx_free(frame);
  if (end == Drain::kQuit) {
    cs_oss_stream_abort(&os);
    return;  // kept: released when the thread ends
  }
  if (end == Drain::kUnwanted) {
    cs_oss_stream_abort(&os);
    cs_stream_buf_destroy(buf);
    forget(h);
    return;
  }
  const uint64_t elapsed = elapsed_since(t0);
  if (rc != 0) {
    // Bytes already went out: no retry, the object is lost.
    cs_oss_stream_abort(&os);
    record_failure(svc, creds, rc, cls, elapsed);
    if (cls == CS_OSS_AUTH) invalidate_credentials(svc);
    lose_stream(svc, h, creds, cs_oss_class_code(cls), spoolable(cls));
    return;
  }
  cs_oss_stream_abort(&os);  // releases the request's buffers
  uint64_t mask = 0;
  cs_stream_buf_get_mask(buf, &mask);
  char sha[65];
  cs_stream_buf_sha256_hex(buf, sha);
  h->item.size = cs_stream_buf_total(buf);
  h->item.mask = mask;
  const uint64_t media_ms = cs_stream_buf_media_duration(buf);
  cs_upload_stats_success(svc->upload_stats, creds->oss_id, mode_of(svc), h->item.size, media_ms, elapsed);
  SA_MutexLock(svc->svc_lock);
  svc_upload_success(svc, &h->item, creds, sha);
  svc_unlock(svc);
  cs_stream_buf_destroy(buf);
  forget(h);
}

// One pass of the loop; false when the thread should end.
bool worker_pass(cs_service *svc, Held *h) {
  SA_MutexLock(svc->svc_lock);
  if (!svc->armed) {
    svc_unlock(svc);
    SA_EventWait(svc->upload_wake, kIdleWaitMs);
    return true;
  }
  const uint64_t now_ms = cs_wall_now_ms();
  if (svc_check_token_locked(svc, now_ms)) {
    svc_unlock(svc);
    return true;
  }
  if (!svc_credentials_usable_locked(svc, now_ms)) {
    svc_refresh_access(svc);  // releases the lock
    return true;
  }
  if (!h->present && svc_spool_due(svc, &h->spool, cs_upload_queue_count(&svc->upload_queue) > 0)) {
    cs_credentials *creds = svc_credentials_copy_locked(svc);
    svc_unlock(svc);
    if (!creds) {
      svc_nap(svc, kNoMemoryNapMs);
      return true;
    }
    if (!svc->quit.load()) svc_spool_upload_oldest(svc, &h->spool, creds);
    svc_credentials_copy_free(creds);
    return true;
  }
  if (!h->present) {
    h->spool.last_was_spooled = 0;
    if (cs_upload_dequeue(&svc->upload_queue, &h->item) != 0) {
      svc_unlock(svc);
      SA_EventWait(svc->upload_wake, kIdleWaitMs);
      return true;
    }
    h->present = true;
    h->auth_refreshes = 0;
  }
  cs_credentials *creds = svc_credentials_copy_locked(svc);
  svc_unlock(svc);
  if (!creds) {
    svc_nap(svc, kNoMemoryNapMs);
    return true;
  }
  if (svc->quit.load()) {
    svc_credentials_copy_free(creds);
    return false;  // the item is released when the thread ends
  }
  if (h->item.first_try_tick == 0) h->item.first_try_tick = cs_tick_now();
  if (svc_build_object_path(creds, h->item.start_ms, h->item.path) != 0) {
    // A start time without a four-digit year cannot be named: nothing to retry.
    if (h->item.stream) {
      lose_stream(svc, h, creds, LUCS_E_PROTOCOL);
    } else {
      lose_buffered(svc, h, creds, LUCS_E_PROTOCOL);
    }
  } else if (h->item.stream) {
    upload_stream(svc, h, creds);
  } else {
    upload_buffered(svc, h, creds);
  }
  svc_credentials_copy_free(creds);
  return true;
}

void release_held(cs_service *svc, Held *h) {
  if (!h->present) return;
  svc_spool_keep_unsent(svc, &h->item);  // a spool keeps it for the next run
  Mx_free(h->item.data);
  if (cs_stream_buf *buf = h->item.stream) {
    uint64_t mask = 0;
    // The packer freezes the mask of an open slice when it ends; wait for it to be done.
    if (!cs_stream_buf_get_mask(buf, &mask)) SA_EventWait(svc->packer_exited, SA_INFINITE);
    cs_stream_buf_destroy(buf);
  }
  forget(h);
}
}  // namespace

int cs_oss_class_code(int err_class) {
  switch (err_class) {
    case CS_OSS_NETWORK: return LUCS_E_NETWORK;
    case CS_OSS_AUTH:
    case CS_OSS_FORBIDDEN: return LUCS_E_AUTH;
    case CS_OSS_THROTTLED: return LUCS_E_RATE_LIMITED;
    case CS_OSS_SERVER: return LUCS_E_SERVER_UNAVAILABLE;
    default: return LUCS_E_PROTOCOL;
  }
}

int svc_upload_main(void *arg) {
  cs_service *svc = static_cast<cs_service *>(arg);
  cs_service_set_current_thread(svc);
  Held held;
  memset(&held, 0, sizeof held);
  while (!svc->quit.load() && worker_pass(svc, &held)) {
  }
  release_held(svc, &held);
  cs_service_set_current_thread(nullptr);
  return 0;
}
