// Exported service calls: create, start, stop, destroy, token update, queue information and
// frame writes. Each validates, pins the service in the registry, works, and unpins.
#include <stddef.h>
#include <string.h>

#include <new>

#include "build_config.h"
#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_index_report.h"
#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_service_threads.h"
#include "cloudstorage/cs_spool.h"
#include "cloudstorage/cs_spool_worker.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_tick.h"
#include "cloudstorage/cs_token.h"
#include "cloudstorage/cs_upload_stat.h"
#include "platform/alloc.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

using namespace cs;

namespace {
// Carries a service record from allocation through running and stopped to release, and passes
// application frames, tokens and upload requests to it. A frame goes straight into the ring, which
// has its own lock; token and request changes are made under svc_lock, and a token change then
// wakes the workers. The pin keeps the record's memory alive during a call, while lifecycle_lock
// makes Start, Stop and Destroy take turns. started is set once and not cleared here, so a service
// runs at most once: create, start, stop, destroy. One that was never started can be destroyed
// directly.
constexpr char kPlatformName[] = "vesk";

// The answer is a snapshot: a Stop may finish as soon as svc_lock is released. Callers rely on
// their pin, not on this result, to keep the record alive.
bool is_running(cs_service *svc) {
  SA_MutexLock(svc->svc_lock);
  const bool running = svc->started && !svc->stopped;
  svc_unlock(svc);
  return running;
}

// Takes a record at any stage of construction, so allocate_service and a failed Create can use it
// too. No service thread may be running and no other call may hold a pin.
void free_service(cs_service *svc) {
  if (!svc) return;
  cs_packer_init(&svc->packer);  // releases an open writer
  cs_file_close(&svc->packer.writer, nullptr, nullptr);
  cs_upload_stats_destroy(svc->upload_stats);
  cs_spool_close(svc->spool);
  cs_ring_destroy(svc->ring);
  // The record starts zeroed, so a null lock means cs_upload_queue_init has not run and there is
  // nothing to undo.
  if (svc->upload_queue.lock) cs_upload_queue_deinit(&svc->upload_queue);
  cs_service_drop_events(svc);
  SA_Event *events[] = {svc->upload_wake, svc->report_wake, svc->callback_wake, svc->packer_exited, svc->room_wake};
  for (SA_Event *e : events) {
    if (e) SA_EventDestroy(e);
  }
  SA_Mutex *locks[] = {svc->lifecycle_lock, svc->svc_lock, svc->event_lock};
  for (SA_Mutex *m : locks) {
    if (m) SA_MutexDestroy(m);
  }
  // The record holds the device secret and the bearer token.
  volatile uint8_t *bytes = reinterpret_cast<volatile uint8_t *>(&svc->platform);
  // Volatile writes have to be carried out; a plain memset just before the memory is freed could
  // be dropped as having no effect.
  for (size_t i = 0; i < sizeof svc->platform; ++i) bytes[i] = 0;
  // The record was built with placement new in Mx_calloc memory, so the destructor is called by
  // hand and the memory goes back through Mx_free, not delete.
  svc->~cs_service();
  Mx_free(svc);
}

cs_service *allocate_service() {
  void *mem = Mx_calloc(1, sizeof(cs_service));
  if (!mem) return nullptr;
  cs_service *svc = new (mem) cs_service();
  svc->lifecycle_lock = SA_MutexCreate();
  svc->svc_lock = SA_MutexCreate();
  svc->event_lock = SA_MutexCreate();
  svc->upload_wake = SA_EventCreate();
  svc->report_wake = SA_EventCreate();
  svc->callback_wake = SA_EventCreate();
  svc->packer_exited = SA_EventCreate();
  svc->room_wake = SA_EventCreate();
  // Checked once after all creations: free_service skips the null handles, so any mix of successes
  // and failures is cleaned up the same way.
  if (!svc->lifecycle_lock || !svc->svc_lock || !svc->event_lock || !svc->upload_wake || !svc->report_wake ||
      !svc->callback_wake || !svc->packer_exited || !svc->room_wake) {
    free_service(svc);
    return nullptr;
  }
  return svc;
}

// Identity and addresses of the platform client; false when a text would be cut.
bool fill_platform(cs_service *svc) {
  cs_platform_ctx &p = svc->platform;
  // Reads device_id, cfg and id, so Create must set them first. The copy stands before "&& ok" in
  // these lines so that it still runs after an earlier field was cut, and one failure stays
  // recorded.
  bool ok = copy_text(p.device_id, sizeof p.device_id, svc->device_id);
  ok = copy_text(p.device_secret, sizeof p.device_secret, svc->cfg.device_secret) && ok;
  ok = copy_text(p.platform, sizeof p.platform, kPlatformName) && ok;
  ok = copy_text(p.sdk_version, sizeof p.sdk_version, kVersion) && ok;
  TextBuilder tb;
  text_builder_init(&tb, p.client_id, sizeof p.client_id);
  // At most 100 characters of the device id are used, then a dash and the service id: "cam1" on
  // service 7 gives "cam1-7". Device ids that share their first 100 characters still get different
  // client ids within the process.
  text_builder_appendf(&tb, "%.100s-%d", svc->device_id, svc->id);
  ok = !text_builder_cut(&tb) && ok;
  ok = copy_text(p.base_url, sizeof p.base_url, g_init_endpoint[0] ? g_init_endpoint : LU_DEFAULT_CS_ENDPOINT) && ok;
  // Derived from the base_url chosen just above, so an endpoint set at initialisation also moves
  // the statistics address.
  ok = copy_text(p.stats_base_url, sizeof p.stats_base_url, cs_platform_statistics_base_url(p.base_url)) && ok;
  return ok;
}

void form_cache_key(cs_service *svc) {
  // Without a cache directory the key stays empty. Otherwise it needs base_url, so it is formed
  // after fill_platform and before cs_registry_add, which checks whether the key is taken.
  if (!svc->cfg.cache_dir[0]) return;
  // The key keeps its first 767 characters: it only has to tell namespaces apart.
  TextBuilder tb;
  text_builder_init(&tb, svc->cache_ns_key, sizeof svc->cache_ns_key);
  text_builder_appendf(&tb, "%s|%s|%s", svc->platform.base_url, svc->device_id, svc->cfg.cache_dir);
}

// Returns at the first failure and leaves what was already built in place; the caller releases it
// with free_service.
int build_components(cs_service *svc) {
  if (cs_upload_queue_init(&svc->upload_queue) != 0) return LUCS_E_NO_MEMORY;
  cs_upload_queue_set_depth(&svc->upload_queue, static_cast<int>(svc->cfg.upload_queue_depth));
  svc->ring = cs_ring_create(svc->cfg.queue_capacity_bytes);
  if (!svc->ring) return LUCS_E_NO_MEMORY;
  cs_packer_init(&svc->packer);
  if (svc->cfg.upload_mode == LUCS_UPLOAD_MODE_STREAMING) cs_packer_enable_stream(&svc->packer, svc->cfg.stream_buffer_bytes);
  return LUCS_OK;
}

// Call only once the threads have stopped: the spool belongs to the upload worker and has no guard
// in svc_lock.
void empty_upload_queue(cs_service *svc) {
  cs_upload_item item;
  while (cs_upload_dequeue(&svc->upload_queue, &item) == 0) {
    // Must come before the two releases below, as it still needs the item's contents.
    svc_spool_keep_unsent(svc, &item);  // with a spool the next run uploads it
    Mx_free(item.data);
    cs_stream_buf_destroy(item.stream);
  }
}

// Re-arms the platform access after a token change or an expired token given again.
void rearm_locked(cs_service *svc, uint64_t now_ms) {
  // The caller holds svc_lock and has already stored the new token_expiry_ms, which the last line
  // compares with the clock.
  svc->armed = 1;
  svc->expiry_warned = 0;
  // An expiry of 0 means unknown and never counts as expired. With an expiry of 5000, now_ms 4999
  // gives 0 and 5000 gives 1.
  svc->expired_at_update = (svc->token_expiry_ms != 0 && now_ms >= svc->token_expiry_ms) ? 1 : 0;
}
}  // namespace

extern "C" LU_API int LuCloudStorageServiceCreate(const char *device_id, const LuCloudStorageServiceConfig *cfg) {
  if (!g_initialized) return LUCS_E_NOT_INITIALIZED;
  if (!device_id || !device_id[0]) return LUCS_E_INVALID_ARGUMENT;
  cs_service_settings settings;
  if (cs_service_read_config(cfg, &settings) != LUCS_OK) return LUCS_E_INVALID_ARGUMENT;
  cs_service *svc = allocate_service();
  if (!svc) return LUCS_E_NO_MEMORY;
  int id = 0;
  int rc = cs_registry_next_id(&id);
  if (rc != LUCS_OK) {
    free_service(svc);
    return rc;
  }
  svc->id = id;
  svc->cfg = settings;
  copy_text(svc->device_id, sizeof svc->device_id, device_id);  // the identity keeps 127 characters
  // Only the directory itself goes unused: form_cache_key still puts the text in the namespace
  // key, so a second service with the same key is refused by the registry.
  if (settings.cache_dir[0]) cs_log(4, "cache_dir is not supported in this version, ignored (service %d)", id);
  if (!fill_platform(svc)) rc = LUCS_E_INVALID_ARGUMENT;
  if (rc == LUCS_OK) rc = build_components(svc);
  form_cache_key(svc);
  if (rc == LUCS_OK) rc = cs_registry_add(svc);
  if (rc != LUCS_OK) {
    free_service(svc);
    return rc;
  }
  svc->upload_stats = cs_upload_stats_create();
  if (!svc->upload_stats) cs_log(4, "upload statistics allocation failed (service %d)", id);
  // A borrowed pointer: the service owns the statistics and free_service destroys them once.
  // Without them the service still works, as the pointer may be NULL.
  svc->packer.stats = svc->upload_stats;
  if (settings.spool_dir[0]) {
    svc->spool = cs_spool_open(settings.spool_dir, settings.spool_max_bytes, svc->device_id, id);
    if (!svc->spool) cs_log(4, "spool allocation failed, running without it (service %d)", id);
  }
  cs_log(3, "Service %d created for device %s", id, svc->device_id);
  return id;
}

extern "C" LU_API int LuCloudStorageServiceStart(int id) {
  if (!g_initialized) return LUCS_E_NOT_INITIALIZED;
  cs_service *svc = cs_service_pin(id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  SA_MutexLock(svc->lifecycle_lock);
  int rc = LUCS_OK;
  // started stays 1 after a Stop, so a stopped service cannot be started again and gets
  // LUCS_E_SERVICE_STATE.
  if (svc->started || svc->destroying) {
    rc = svc->destroying ? LUCS_E_SERVICE_NOT_FOUND : LUCS_E_SERVICE_STATE;
  } else {
    SA_MutexLock(svc->svc_lock);
    svc->armed = 1;
    // The flush age of the first partial batch counts from the start.
    svc->index.last_flush_tick = cs_tick_now();
    svc_unlock(svc);
    SA_EventWait(svc->packer_exited, 0);  // consume a stale signal
    cs_upload_stats_start(svc->upload_stats, cs_tick_now(), cs_wall_now_ms(), cs_upload_stats_interval_ms());
    rc = cs_service_start_threads(svc);
    if (rc == LUCS_OK) {
      SA_MutexLock(svc->svc_lock);
      // Set only once the threads run, so frames and requests are refused until then. If the
      // threads fail to start it stays 0 and Start may be tried again.
      svc->started = 1;
      svc->threads_running = 1;
      svc_unlock(svc);
    }
  }
  SA_MutexUnlock(svc->lifecycle_lock);
  cs_service_unpin(svc);
  // Logs the id, not the record: after the unpin another thread may destroy the service.
  if (rc == LUCS_OK) cs_log(3, "Service %d started", id);
  return rc;
}

extern "C" LU_API int LuCloudStorageServiceStop(int id) {
  cs_service *svc = cs_service_pin(id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  // A service thread stopping its own service would wait for itself.
  if (cs_service_current_thread() == svc) {
    cs_service_unpin(svc);
    cs_log(4, "Service %d cannot be stopped from its own callback", id);
    return LUCS_E_SERVICE_STATE;
  }
  SA_MutexLock(svc->lifecycle_lock);
  int rc = LUCS_OK;
  if (!svc->started || svc->stopped || svc->destroying) {
    rc = svc->destroying ? LUCS_E_SERVICE_NOT_FOUND : LUCS_E_SERVICE_STATE;
  } else {
    // The order matters: with the threads gone, this call alone drains the upload queue and uses
    // the spool, and no callback thread is left to deliver the events dropped below.
    if (svc->threads_running) cs_service_stop_threads(svc);
    empty_upload_queue(svc);
    // Index entries still waiting go out now, while the platform takes them.
    while (svc_report_flush_once(svc) == 1) {
    }
    cs_service_drop_events(svc);
    SA_MutexLock(svc->svc_lock);
    svc->threads_running = 0;
    svc->stopped = 1;
    svc_unlock(svc);
    cs_upload_stats_clear(svc->upload_stats);
  }
  SA_MutexUnlock(svc->lifecycle_lock);
  cs_service_unpin(svc);
  if (rc == LUCS_OK) cs_log(3, "Service %d stopped", id);
  return rc;
}

extern "C" LU_API int LuCloudStorageServiceDestroy(int id) {
  cs_service *svc = cs_service_pin(id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  // Removal waits for other calls to let go of the record and then frees it, which must not happen
  // beneath one of the service's own threads.
  if (cs_service_current_thread() == svc) {
    cs_service_unpin(svc);
    return LUCS_E_SERVICE_STATE;
  }
  SA_MutexLock(svc->lifecycle_lock);
  const bool running = svc->started && !svc->stopped;
  if (running || svc->destroying) {
    SA_MutexUnlock(svc->lifecycle_lock);
    cs_service_unpin(svc);
    return running ? LUCS_E_SERVICE_STATE : LUCS_E_SERVICE_NOT_FOUND;
  }
  // Marked under the lifecycle lock, so a Start or Stop waiting for it sees the service going.
  cs_registry_mark_destroying(svc);
  // Released before the removal: a Start or Stop blocked on this lock holds a pin, and
  // cs_registry_remove waits for those pins, so keeping the lock would deadlock.
  SA_MutexUnlock(svc->lifecycle_lock);
  // Consumes this call's pin, so no unpin follows. Once it returns nobody else can reach the
  // record and it can be freed.
  cs_registry_remove(svc);
  free_service(svc);
  cs_log(3, "Service %d destroyed", id);
  return LUCS_OK;
}

extern "C" LU_API int LuCloudStorageServiceUpdateToken(int id, const char *token) {
  cs_service *svc = cs_service_pin(id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  int rc = LUCS_OK;
  // A cut token would never compare equal and would be sent broken: refuse it whole.
  if (!token || !token[0] || strlen(token) > kCsTokenMaxChars) rc = LUCS_E_INVALID_ARGUMENT;
  bool unchanged = false;
  if (rc == LUCS_OK) {
    const uint64_t expiry = cs_token_expiry_ms(token);  // parsed outside the lock
    const uint64_t now_ms = cs_wall_now_ms();
    SA_MutexLock(svc->svc_lock);
    // A service not yet started accepts a token, so it can be given before Start; a stopped one
    // refuses it.
    if (svc->started && svc->stopped) {
      rc = LUCS_E_SERVICE_STATE;
    } else if (strcmp(svc->platform.token, token) == 0) {
      // The same token counts as unchanged only while it has not expired. With an expiry of 10000,
      // at 9999 nothing happens; at 10000 the access is re-armed and the workers are woken, but
      // token_generation stays as it was.
      unchanged = !(svc->token_expiry_ms != 0 && now_ms >= svc->token_expiry_ms);
      if (!unchanged) rearm_locked(svc, now_ms);
    } else {
      copy_text(svc->platform.token, sizeof svc->platform.token, token);
      ++svc->token_generation;
      // Stored before rearm_locked, which would otherwise judge the new token by the old one's
      // expiry.
      svc->token_expiry_ms = expiry;
      rearm_locked(svc, now_ms);
    }
    svc_unlock(svc);
  }
  if (rc == LUCS_OK && unchanged) {
    cs_log(3, "Service %d token unchanged, skip re-arm", id);
  } else if (rc == LUCS_OK) {
    // Signalled after svc_lock is released, so a woken worker does not at once block on it.
    SA_EventSignal(svc->upload_wake);
    SA_EventSignal(svc->report_wake);
  }
  cs_service_unpin(svc);
  return rc;
}

extern "C" LU_API int LuCloudStorageQueueGetInfo(int id, LuCloudStorageQueueInfo *out) {
  cs_service *svc = cs_service_pin(id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  // No running check: the ring exists from creation until free_service, so the figures can be read
  // before Start and after Stop. A null out is refused by the ring.
  const int rc = cs_ring_get_info(svc->ring, out);
  cs_service_unpin(svc);
  return rc;
}

extern "C" LU_API int LuCloudStorageQueueWriteFrame(int id, const LuCloudStorageFrame *frame, const void *data) {
  cs_service *svc = cs_service_pin(id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  int rc = LUCS_E_SERVICE_STATE;
  if (is_running(svc)) {
    rc = cs_ring_write(svc->ring, frame, data);
    // Reading frame is valid here because the ring answers a null frame with
    // LUCS_E_INVALID_ARGUMENT, not LUCS_E_QUEUE_FULL. Refused frames below the video range are not
    // counted.
    if (rc == LUCS_E_QUEUE_FULL && frame->media_type >= LUCS_MEDIA_VIDEO_MIN) {
      cs_upload_stats_video_drop(svc->upload_stats, svc->cfg.upload_mode);
    }
  }
  cs_service_unpin(svc);
  return rc;
}

namespace {
// Reads the fields the caller's size covers whole; the others keep their zero defaults.
void read_request_params(const LuCloudStorageUploadParams *params, cs_request_params *out) {
  // Null params therefore means a request with all fields zero and no callbacks.
  memset(out, 0, sizeof *out);
  if (!params) return;
#define PARAM_COVERED(field) \
  (params->size >= offsetof(LuCloudStorageUploadParams, field) + sizeof(params->field))
  // A field is read only if it ends within the caller's size: 8 bytes at offset 16 need a size of
  // at least 24, and with 20 the field stays zero. Callers built with a shorter struct are thus
  // not read past its end.
  if (PARAM_COVERED(start_ms)) out->start_ms = params->start_ms;
  if (PARAM_COVERED(duration_ms)) out->duration_ms = params->duration_ms;
  if (PARAM_COVERED(on_progress)) out->on_progress = params->on_progress;
  if (PARAM_COVERED(on_result)) out->on_result = params->on_result;
  if (PARAM_COVERED(user_data)) out->user_data = params->user_data;
#undef PARAM_COVERED
}

// The range a request may ask for: its start at most 10 s ahead, and an end that cannot wrap.
int check_request_range(const cs_request_params *p, uint64_t now_ms) {
  if (p->start_ms > now_ms + kCsMaxFutureStartMs) return LUCS_E_UPLOAD_RANGE;
  // Counts from the later of start and now, so a zero start is measured from now: with now_ms
  // 1000000 and start_ms 0 this is 1010000.
  const uint64_t latest_start = (p->start_ms > now_ms ? p->start_ms : now_ms) + kCsMaxFutureStartMs;
  // Subtracting from the maximum keeps the test itself from overflowing, as start plus duration
  // could wrap to a small value and pass.
  if (p->duration_ms > UINT64_MAX - latest_start) return LUCS_E_UPLOAD_RANGE;
  return LUCS_OK;
}
}  // namespace

extern "C" LU_API int LuCloudStorageUploadRequest(int service_id, const LuCloudStorageUploadParams *params) {
  cs_service *svc = cs_service_pin(service_id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  int rc = is_running(svc) ? LUCS_OK : LUCS_E_SERVICE_STATE;
  if (rc == LUCS_OK && params && params->size < 4) rc = LUCS_E_INVALID_ARGUMENT;
  cs_request_params p;
  // Runs even when rc already holds an error, so p is always defined. The caller's struct is
  // copied here, before svc_lock is taken.
  read_request_params(params, &p);
  const uint64_t now_ms = cs_wall_now_ms();
  if (rc == LUCS_OK) rc = check_request_range(&p, now_ms);
  if (rc == LUCS_OK) {
    SA_MutexLock(svc->svc_lock);
    // From here rc is either the new request's positive id or an error, and it is returned as it
    // is.
    rc = svc_request_create(svc, &p, now_ms);
    svc_unlock(svc);
  }
  if (rc > 0) cs_log(3, "Upload request %d created on service %d", rc, service_id);
  cs_service_unpin(svc);
  return rc;
}

extern "C" LU_API int LuCloudStorageUploadSetEnd(int service_id, int request_id, uint64_t end_ms) {
  cs_service *svc = cs_service_pin(service_id);
  if (!svc) return LUCS_E_SERVICE_NOT_FOUND;
  int rc = is_running(svc) ? LUCS_OK : LUCS_E_SERVICE_STATE;
  // An end of 0 is refused here, before the request is looked up.
  if (rc == LUCS_OK && end_ms == 0) rc = LUCS_E_INVALID_ARGUMENT;
  if (rc == LUCS_OK) {
    SA_MutexLock(svc->svc_lock);
    rc = svc_request_set_end(svc, request_id, end_ms);
    svc_unlock(svc);
  }
  cs_service_unpin(svc);
  return rc;
}
