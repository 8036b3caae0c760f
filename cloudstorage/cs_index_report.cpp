/*
 * Drains svc->index to the platform from one loop that also runs the upload statistics step. Each
 * flush copies the oldest entries and the platform context under svc_lock, does the network
 * exchange with the lock released, then locks again to remove entries by sequence number. Entries
 * therefore stay in the ring until they are accepted or finally refused, and a failed exchange
 * leaves them for a later pass. The flush result drives the backoff that decides when the loop may
 * send again.
 */
#include "cloudstorage/cs_index_report.h"

#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_platform_access.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_tick.h"
#include "cloudstorage/cs_upload_stat.h"
#include "platform/alloc.h"
#include "platform/sync.h"

namespace {
constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint64_t kNoMemoryNapMs = 500;
constexpr uint64_t kFirstBackoffMs = 1000;

// Pause before the next attempt after a batch was kept: from 1 s, doubling, up to the flush age.
struct Backoff {
  // Zero means the last flush succeeded, so the next failure starts at kFirstBackoffMs.
  uint64_t delay_ms;
  uint64_t not_before_tick;
};

bool add_raw_u64(cJSON *obj, const char *name, uint64_t value) {
  // Written as raw text because cJSON keeps numbers as doubles, which are exact only up to 2^53.
  // The largest 64-bit value has 20 digits, so 24 bytes are enough.
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, value);
  return cJSON_AddRawToObject(obj, name, text) != nullptr;
}

bool add_segment(cJSON *segments, const cs_index_entry &e) {
  cJSON *seg = cJSON_CreateObject();
  if (!seg) return false;
  // Once attached, seg belongs to the array, so later failures just return false and the caller
  // frees the whole tree. Only an object that could not be attached is deleted here.
  if (!cJSON_AddItemToArray(segments, seg)) {
    cJSON_Delete(seg);
    return false;
  }
  // The reported range is the start cut to a whole second plus 5000 ms; e.end_ms is not used. A
  // start of 12345 is reported as 12000 to 17000.
  const uint64_t start = e.start_ms / 1000 * 1000;
  bool ok = cJSON_AddStringToObject(seg, "oss_id", e.oss_id) != nullptr;
  ok = ok && add_raw_u64(seg, "recording_retention_days", static_cast<uint64_t>(e.recording_retention_days < 0 ? 0 : e.recording_retention_days));
  ok = ok && add_raw_u64(seg, "start_time_ms", start);
  ok = ok && add_raw_u64(seg, "end_time_ms", start + 5000);
  ok = ok && add_raw_u64(seg, "total_size_bytes", e.size_bytes);
  cJSON *files = ok ? cJSON_AddArrayToObject(seg, "files") : nullptr;
  cJSON *file = files ? cJSON_CreateObject() : nullptr;
  if (!file) return false;
  if (!cJSON_AddItemToArray(files, file)) {
    cJSON_Delete(file);
    return false;
  }
  ok = cJSON_AddStringToObject(file, "path", e.path) != nullptr;
  ok = ok && add_raw_u64(file, "size_bytes", e.size_bytes);
  return ok && cJSON_AddStringToObject(file, "sha256", e.sha256) != nullptr;
}

void log_batch(const cs_index_entry *entries, int n) {
  for (int i = 0; i < n; ++i) {
    // Same rounding as in add_segment, so the log shows the range that is sent.
    const uint64_t start = entries[i].start_ms / 1000 * 1000;
    cs_log(3, "report seg[%d/%d] %s %llu bytes [%llu, %llu) sha256=%s", i + 1, n, entries[i].path,
           static_cast<unsigned long long>(entries[i].size_bytes), static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(start + 5000), entries[i].sha256);
  }
}

void mark_flushed(cs_service *svc, bool remove, uint64_t through_seq) {
  SA_MutexLock(svc->svc_lock);
  // Removal goes by sequence, not count, because the ring can change during the exchange. If
  // entries 1 to 100 were sent and 1 to 5 have since been discarded, this removes 6 to 100 and
  // leaves newer ones.
  if (remove) cs_index_ring_remove_through(&svc->index, through_seq);
  // The flush age restarts even when the batch is kept.
  svc->index.last_flush_tick = cs_tick_now();
  svc_unlock(svc);
}

// Sends body; fills the outcome of the exchange.
int send_batch(cs_platform_ctx *ctx, const char *body, uint32_t *accepted, cs_platform_error *err) {
  cs_report_fn fn = cs_hook_report();
  return fn ? fn(ctx, body, accepted, err) : cs_platform_report_indexes(ctx, body, accepted, err);
}

int handle_refusal(cs_service *svc, const cs_platform_error &err, int generation, int n, uint64_t last_seq) {
  cs_log(4, "report-recording-indexes failed: status=%d code=%s message=%s (request_id=%s) (service %d)", err.status,
         err.code, err.message, err.request_id, svc->id);
  if (err.kind == CS_PLAT_TOKEN) {
    SA_MutexLock(svc->svc_lock);
    // The generation was read together with the context copy, so the refusal refers to the token
    // that was actually sent. The lock is released before mark_flushed, which takes it again.
    svc_token_refused_locked(svc, generation);
    svc_unlock(svc);
    mark_flushed(svc, false, 0);
    return 0;
  }
  if (cs_platform_err_retryable(err.kind)) {
    mark_flushed(svc, false, 0);
    return 0;
  }
  cs_log(4, "report-recording-indexes non-retryable: dropping %d index entries (service %d)", n, svc->id);
  mark_flushed(svc, true, last_seq);
  // Returns 1 although nothing was accepted: the batch is gone, so the backoff is cleared and the
  // next entries are not delayed.
  return 1;
}

// Whether a flush is due now (svc_lock held).
bool flush_due_locked(const cs_service *svc, const Backoff &backoff, uint64_t now) {
  const cs_index_ring &r = svc->index;
  if (r.count == 0 || !svc->armed) return false;  // nothing is sent while disarmed
  // Checked before the batch size and flush_now, so a running pause holds back even a full batch.
  // Without a pause and with default timing, 40 entries become due 30000 ms after the last flush.
  if (backoff.not_before_tick != 0 && now < backoff.not_before_tick) return false;
  if (r.count >= kCsReportBatch || r.flush_now) return true;
  return now - r.last_flush_tick >= cs_report_flush_ms();
}

void after_flush(Backoff *b, int result) {
  if (result == 1) {
    b->delay_ms = 0;
    b->not_before_tick = 0;
    return;
  }
  // The cap never falls below the first pause, even if the flush age is set shorter. With the
  // default age, repeated failures wait 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
  const uint64_t cap = cs_report_flush_ms() > kFirstBackoffMs ? cs_report_flush_ms() : kFirstBackoffMs;
  b->delay_ms = b->delay_ms == 0 ? kFirstBackoffMs : (b->delay_ms * 2 > cap ? cap : b->delay_ms * 2);
  b->not_before_tick = cs_tick_now() + b->delay_ms;
}
}  // namespace

char *cs_index_report_body(const cs_index_entry *entries, int n) {
  cJSON *root = cJSON_CreateObject();
  cJSON *segments = root ? cJSON_AddArrayToObject(root, "segments") : nullptr;
  bool ok = segments != nullptr;
  for (int i = 0; ok && i < n; ++i) ok = add_segment(segments, entries[i]);
  char *text = ok ? cJSON_PrintUnformatted(root) : nullptr;
  // Frees the partly built tree too, so a failure in any segment yields NULL and not a shortened
  // report.
  cJSON_Delete(root);
  return text;
}

int svc_report_flush_once(cs_service *svc) {
  SA_MutexLock(svc->svc_lock);
  const int n = svc->index.count < kCsReportBatch ? svc->index.count : kCsReportBatch;
  if (n == 0) {
    svc_unlock(svc);
    return 0;
  }
  // Cleared before the lock is released, so a request that finishes during the exchange can set it
  // again without being lost.
  svc->index.flush_now = 0;
  cs_index_entry *batch = static_cast<cs_index_entry *>(Mx_malloc(sizeof(cs_index_entry) * static_cast<size_t>(n)));
  cs_platform_ctx *ctx = batch ? svc_platform_copy_locked(svc) : nullptr;
  if (batch) cs_index_ring_copy(&svc->index, batch, n);
  const int generation = svc->token_generation;
  svc_unlock(svc);
  if (!batch || !ctx) {
    Mx_free(batch);
    svc_platform_copy_free(ctx);
    return -1;
  }
  // The ring is copied oldest first, so the last entry carries the highest sequence in the batch.
  const uint64_t last_seq = batch[n - 1].seq;
  char *body = cs_index_report_body(batch, n);
  log_batch(batch, n);
  Mx_free(batch);
  if (!body) {
    svc_platform_copy_free(ctx);
    mark_flushed(svc, false, 0);
    return 0;
  }
  uint32_t accepted = 0;
  cs_platform_error err;
  memset(&err, 0, sizeof err);
  const int rc = send_batch(ctx, body, &accepted, &err);
  cJSON_free(body);
  svc_platform_copy_free(ctx);
  if (rc != 0) return handle_refusal(svc, err, generation, n, last_seq);
  // Only a count comes back, not which entries were taken, so the whole batch is kept: 99 accepted
  // of 100 means all 100 are sent again.
  if (accepted < static_cast<uint32_t>(n)) {
    cs_log(4, "report-recording-indexes partial accept: %d/%d, keeping batch for retry (request_id=%s) (service %d)",
           static_cast<int>(accepted), n, err.request_id, svc->id);
    mark_flushed(svc, false, 0);
    return 0;
  }
  mark_flushed(svc, true, last_seq);
  return 1;
}

int svc_report_main(void *arg) {
  cs_service *svc = static_cast<cs_service *>(arg);
  cs_service_set_current_thread(svc);
  int probe = 1;
  Backoff backoff{0, 0};
  while (!svc->quit.load()) {
    svc_report_upload_stats(svc, &probe);
    SA_MutexLock(svc->svc_lock);
    const uint64_t now = cs_tick_now();
    // With nothing to report the flag is dropped, otherwise it would make a later single entry go
    // out at once.
    if (svc->index.count == 0) svc->index.flush_now = 0;
    const bool due = flush_due_locked(svc, backoff, now);
    svc_unlock(svc);
    if (!due) {
      // The timeout lets the statistics step and the age check run about once a second even if
      // nobody signals report_wake.
      if (!svc->quit.load()) SA_EventWait(svc->report_wake, kIdleWaitMs);
      continue;
    }
    const int result = svc_report_flush_once(svc);
    if (result < 0) {
      // Running out of memory is not a platform failure, so it gets a short fixed nap and leaves
      // the backoff as it was.
      svc_nap(svc, kNoMemoryNapMs);
      continue;
    }
    after_flush(&backoff, result);
  }
  cs_service_set_current_thread(nullptr);
  return 0;
}

void svc_report_upload_stats(cs_service *svc, int *probe) {
  cs_upload_stats *stats = svc->upload_stats;
  if (!stats) return;
  const uint64_t now_tick = cs_tick_now();
  if (!*probe && !cs_upload_stats_due(stats, now_tick)) return;
  char batch_id[33];
  cs_platform_gen_nonce(batch_id);
  SA_MutexLock(svc->svc_lock);
  const uint64_t now_ms = cs_wall_now_ms();
  // Sending needs a dispatched, armed service with a token that has not expired; an expiry of 0
  // skips the expiry check.
  const bool reportable = svc->dispatched && svc->armed && svc->platform.token[0] && !svc->quit.load() &&
                          !(svc->token_expiry_ms != 0 && now_ms >= svc->token_expiry_ms);
  const int generation = svc->token_generation;
  cs_platform_ctx *ctx = reportable ? svc_platform_copy_locked(svc) : nullptr;
  svc_unlock(svc);
  if (!ctx) {
    // A due window that cannot be reported is discarded; a probe waits for the next cycle.
    if (!*probe) cJSON_free(cs_upload_stats_take_json(stats, now_tick, now_ms, batch_id));
    return;
  }
  char *body = nullptr;
  if (*probe) {
    *probe = 0;
    // The flag is already cleared before sending, so a probe is attempted once whatever its
    // result. It carries an empty item list, since its purpose is the monitoring settings in the
    // answer.
    cs_upload_stats_begin_probe(stats, now_tick);
    // Allocated with cJSON_malloc so that both kinds of body can be released by the same
    // cJSON_free.
    body = static_cast<char *>(cJSON_malloc(sizeof "{\"items\":[]}"));
    if (body) memcpy(body, "{\"items\":[]}", sizeof "{\"items\":[]}");
  } else {
    body = cs_upload_stats_take_json(stats, now_tick, now_ms, batch_id);
  }
  if (!body) {
    svc_platform_copy_free(ctx);
    return;
  }
  cs_upload_monitoring monitoring{};
  cs_platform_error err;
  memset(&err, 0, sizeof err);
  cs_upload_stats_report_fn fn = cs_hook_upload_stats_report();
  const int rc = fn ? fn(ctx, body, &monitoring, &err) : cs_platform_report_upload_statistics(ctx, body, &monitoring, &err);
  cJSON_free(body);
  svc_platform_copy_free(ctx);
  if (rc == 0) {
    cs_upload_stats_configure(stats, &monitoring, cs_tick_now(), cs_wall_now_ms());
    cs_log(3, "upload statistics batch=%s result=%d request_id=%s (service %d)", batch_id, rc, err.request_id, svc->id);
    return;
  }
  if (err.kind == CS_PLAT_TOKEN) {
    SA_MutexLock(svc->svc_lock);
    svc_token_refused_locked(svc, generation);
    svc_unlock(svc);
  }
  cs_log(4, "upload statistics batch=%s result=%d request_id=%s (service %d)", batch_id, rc, err.request_id, svc->id);
}
