/*
 * Moves objects between the upload worker and the on-disk spool, in both directions. On the way
 * in, a buffered object goes straight to svc_spool_keep, while a streamed one is first made whole
 * in memory by svc_spool_keep_stream. On the way out, svc_spool_due decides from the pacing state
 * whether a spooled object is next, and svc_spool_upload_oldest sends it, then removes, keeps or
 * drops its file by the outcome. These functions take svc_lock only around request, index and
 * credential state, so their disk and network calls run outside it.
 */
#include "cloudstorage/cs_spool_worker.h"

#include <inttypes.h>
#include <string.h>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_platform_access.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_sign.h"
#include "cloudstorage/cs_spool.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_tick.h"
#include "cloudstorage/cs_upload_stat.h"
#include "cloudstorage/cs_upload_worker.h"
#include "platform/alloc.h"
#include "platform/my_base64.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

namespace {
// Each spooled object dropped is one object drop; the media duration of all of them is
// carried by the first so that the totals stay exact.
void count_drops(cs_service *svc, const char *oss_id, const cs_spool_loss &loss) {
  // A loss of 3 objects and 9000 ms is reported as 9000, 0 and 0.
  for (int i = 0; i < loss.dropped; ++i) {
    cs_upload_stats_object_drop(svc->upload_stats, oss_id, svc->cfg.upload_mode, i == 0 ? loss.dropped_media_ms : 0);
  }
}

bool fill_meta(const cs_upload_item *item, const cs_credentials *creds, cs_spool_meta *m) {
  memset(m, 0, sizeof *m);
  m->start_ms = item->start_ms;
  m->end_ms = item->end_ms;
  m->media_ms = item->media_ms;
  m->retention_days = creds->retention_days;
  if (!copy_text(m->path, sizeof m->path, item->path) || !copy_text(m->oss_id, sizeof m->oss_id, creds->oss_id)) {
    return false;
  }
  // The 48-byte field holds the base64 of at most 33 key bytes (44 characters and the terminator);
  // 34 bytes would need 49, so the encoder fails and the object is not spooled.
  if (creds->enc_key_len > 0 &&
      lutil_b64_ntop(creds->enc_key, creds->enc_key_len, m->enc_key_b64, sizeof m->enc_key_b64) < 0) {
    return false;
  }
  cs_sha256_hex(item->data, static_cast<size_t>(item->size), m->sha256);
  return true;
}

// CS_OSS_AUTH is left out because its caller must also invalidate the credentials.
bool retryable(int cls) { return cls == CS_OSS_NETWORK || cls == CS_OSS_THROTTLED || cls == CS_OSS_SERVER; }
}  // namespace

bool svc_spool_keep(cs_service *svc, const cs_upload_item *item, const cs_credentials *creds) {
  if (!svc->spool || !item->data || item->size == 0 || !item->path[0]) return false;
  cs_spool_meta meta;
  if (!fill_meta(item, creds, &meta)) return false;
  cs_spool_loss loss{0, 0};
  const int rc = cs_spool_put(svc->spool, &meta, item->data, item->size, &loss);
  // Counted before rc is looked at: older files may have been dropped even though the put itself
  // failed.
  count_drops(svc, creds->oss_id, loss);
  return rc == CS_SPOOL_OK;
}

void svc_spool_copy_append(cs_spool_copy *c, const void *bytes, uint64_t n) {
  if (c->failed || n == 0) return;
  // Capacity starts at 64 KiB and doubles: a full 65536-byte copy that gets 4096 more grows to
  // 131072.
  if (c->len + n > c->cap) {
    uint64_t cap = c->cap ? c->cap : 65536;
    while (cap < c->len + n) cap *= 2;
    void *p = Mx_realloc(c->data, static_cast<size_t>(cap));
    if (!p) {
      // The flag stays set until the reset, since appending after a skipped piece would leave a
      // hole in the object. The old block stays in c->data for the reset to free.
      c->failed = 1;
      return;
    }
    c->data = static_cast<uint8_t *>(p);
    c->cap = cap;
  }
  memcpy(c->data + c->len, bytes, static_cast<size_t>(n));
  c->len += n;
}

void svc_spool_copy_reset(cs_spool_copy *c) {
  Mx_free(c->data);
  memset(c, 0, sizeof *c);
}

namespace {
constexpr uint32_t kStreamPollMs = 10;

// Reads what is left of buf into copy until the slice is closed and its mask frozen: false when
// the service quits first.
bool read_rest(cs_service *svc, cs_stream_buf *buf, cs_spool_copy *copy, uint64_t *mask) {
  uint8_t chunk[4096];
  for (;;) {
    const bool closed = cs_stream_buf_is_closed(buf);  // before the read: a closed slice's bytes are final
    const uint64_t n = cs_stream_buf_read(buf, chunk, sizeof chunk);
    if (n > 0) {
      svc_spool_copy_append(copy, chunk, n);
      // A failed exchange overwrites its expected value, so a local takes that and buf stays
      // intact. Clearing room_awaited in the same step means one wait gets one signal.
      cs_stream_buf *awaited = buf;
      // The packer may wait for room to write the rest of the slice.
      if (svc->room_awaited.compare_exchange_strong(awaited, nullptr)) SA_EventSignal(svc->room_wake);
      continue;
    }
    if (svc->quit.load()) return false;
    // Reached only after an empty read. If the slice was already closed before that read, no byte
    // can follow; the mask may still be frozen later than the close, so both are required.
    if (closed && cs_stream_buf_get_mask(buf, mask)) return true;
    // The stream buffer's own calls signal no event, so the timeout bounds how late a close or a
    // freeze is noticed.
    SA_EventWait(svc->upload_wake, kStreamPollMs);
  }
}
}  // namespace

bool svc_spool_keep_stream(cs_service *svc, cs_upload_item *item, cs_spool_copy *copy, const cs_credentials *creds) {
  cs_stream_buf *buf = item->stream;
  if (!svc->spool || !buf || copy->failed || !item->path[0]) return false;
  uint64_t mask = 0;
  if (!read_rest(svc, buf, copy, &mask)) return false;
  if (mask == 0) {
    cs_stream_buf_destroy(buf);  // no request wants it: nothing to keep or to report
    return true;
  }
  // total counts every byte ever written, so equality proves that the bytes read before the
  // failure and those read just now are all in the copy.
  if (copy->failed || copy->len != cs_stream_buf_total(buf)) return false;
  // A shallow copy of the item, dressed as a buffered object. The bytes still belong to copy, and
  // item keeps its stream, so a failed put leaves the caller's state usable.
  cs_upload_item whole = *item;
  whole.data = copy->data;
  whole.size = copy->len;
  whole.media_ms = cs_stream_buf_media_duration(buf);
  whole.stream = nullptr;
  if (!svc_spool_keep(svc, &whole, creds)) return false;
  SA_MutexLock(svc->svc_lock);
  svc_deliver_failure(svc, mask, item->start_ms, item->end_ms, LUCS_E_SPOOLED, 1);
  svc_unlock(svc);
  cs_stream_buf_destroy(buf);
  return true;
}

void svc_spool_keep_unsent(cs_service *svc, cs_upload_item *item) {
  if (!svc->spool || !item->data || item->size == 0) return;
  // The credentials are copied under the lock so that the disk write below can run without it.
  SA_MutexLock(svc->svc_lock);
  cs_credentials *creds = svc->creds_valid ? svc_credentials_copy_locked(svc) : nullptr;
  svc_unlock(svc);
  if (!creds) return;
  // A key that was already built is kept, so an object held for a retry does not change its name.
  if (item->path[0] || svc_build_object_path(creds, item->start_ms, item->path) == 0) svc_spool_keep(svc, item, creds);
  svc_credentials_copy_free(creds);
}

bool svc_spool_due(const cs_service *svc, const cs_spool_pacing *p, int live_waiting) {
  if (cs_spool_count(svc->spool) == 0) return false;
  // With live objects waiting, spooled and live uploads alternate instead of the backlog taking
  // every turn.
  if (live_waiting && p->last_was_spooled) return false;
  const uint64_t now = cs_tick_now();
  if (now < p->retry_after_tick) return false;
  // The gap runs from the start of the previous attempt, not its end, so a long upload may already
  // have used it up.
  return p->last_tick == 0 || now - p->last_tick >= cs_spool_gap_ms();
}

// last_tick is left alone: the gap between spooled uploads still applies after a live success.
void svc_spool_store_answered(cs_spool_pacing *p) {
  p->retry_after_tick = 0;
  p->last_was_spooled = 0;
}

void svc_spool_upload_oldest(cs_service *svc, cs_spool_pacing *p, const cs_credentials *creds) {
  cs_spool_meta meta;
  uint8_t *data = nullptr;
  uint64_t size = 0;
  cs_spool_loss loss{0, 0};
  const int taken = cs_spool_take_oldest(svc->spool, &meta, &data, &size, &loss);
  // Files found damaged are counted under the current storage id, as no metadata of theirs is
  // returned.
  count_drops(svc, creds->oss_id, loss);
  if (taken != 0) return;
  p->last_tick = cs_tick_now();
  p->last_was_spooled = 1;
  int cls = CS_OSS_OTHER;
  const uint64_t t0 = cs_tick_now();
  const int rc = cs_oss_upload_object(creds, meta.path, data, static_cast<size_t>(size), &cls, 0);
  const uint64_t elapsed = cs_tick_now() - t0;
  if (rc == 0) {
    cs_upload_stats_success(svc->upload_stats, meta.oss_id, svc->cfg.upload_mode, size, meta.media_ms, elapsed);
    // The index entry names what the object was made under, whatever the credentials are now.
    cs_credentials *made_under = static_cast<cs_credentials *>(Mx_calloc(1, sizeof(cs_credentials)));
    if (made_under) {
      copy_text(made_under->oss_id, sizeof made_under->oss_id, meta.oss_id);
      made_under->retention_days = meta.retention_days;
    }
    cs_upload_item item;
    memset(&item, 0, sizeof item);
    copy_text(item.path, sizeof item.path, meta.path);
    item.start_ms = meta.start_ms;
    item.end_ms = meta.end_ms;
    item.size = size;
    item.media_ms = meta.media_ms;
    SA_MutexLock(svc->svc_lock);
    svc_upload_success(svc, &item, made_under ? made_under : creds, meta.sha256);
    svc_unlock(svc);
    Mx_free(made_under);
    // Removed only after the success was recorded. If the process ends before this, the file
    // remains and the object is uploaded again under the same key rather than lost.
    cs_spool_remove_oldest(svc->spool);
    cs_log(3, "spool: stored segment [%" PRIu64 ", %" PRIu64 "), %d waiting (service %d)", meta.start_ms, meta.end_ms,
           cs_spool_count(svc->spool), svc->id);
    Mx_free(data);
    return;
  }
  Mx_free(data);
  cs_upload_stats_failure(svc->upload_stats, meta.oss_id, svc->cfg.upload_mode,
                          cs_upload_stats_failure_code(rc, cls, creds), elapsed);
  if (retryable(cls) || cls == CS_OSS_AUTH) {
    // Kept: tried again later, with fresh credentials when the store refused these.
    p->retry_after_tick = cs_tick_now() + cs_spool_retry_ms();
    if (cls == CS_OSS_AUTH) {
      SA_MutexLock(svc->svc_lock);
      // Marks the credentials as unusable; the spooled file itself stays for the attempt after
      // retry_after_tick.
      svc->creds_valid = 0;
      svc_unlock(svc);
      SA_EventSignal(svc->upload_wake);
    }
    return;
  }
  // A fresh counter, because the losses of the take were already reported above and would
  // otherwise count twice.
  cs_spool_loss refused{0, 0};
  cs_spool_drop_oldest(svc->spool, "refused by the object store", &refused);
  count_drops(svc, meta.oss_id, refused);
}
