// The upload service record and what the service's files share: the registry (lookups that
// pin a service while an API call uses it), the callback event queue, and the settings read
// from the creation record.
//
// Lock order: lifecycle_lock before the registry lock (a leaf); lifecycle_lock before svc_lock
// before event_lock before the ring's and the upload queue's locks. No lock is held while a
// callback runs.
#pragma once
#include <atomic>
#include <stdint.h>

#include "cloudstorage/cs_deferred_log.h"
#include "cloudstorage/cs_index_ring.h"
#include "cloudstorage/cs_oss.h"
#include "cloudstorage/cs_packer.h"
#include "cloudstorage/cs_platform.h"
#include "cloudstorage/cs_requests.h"
#include "cloudstorage/cs_slice_history.h"
#include "cloudstorage/cs_upload_queue.h"
#include "varIrUZU.h"

struct cs_ring;
struct cs_spool;
struct cs_upload_stats;
struct cs_stream_buf;
struct SA_Mutex;
struct SA_Event;
struct SA_Thread;

constexpr int kCsMaxServices = 16;
constexpr int kCsCacheKeySize = 768;  // 767 characters and the terminator
constexpr int kCsProgressBacklog = 64;

// The creation record after defaults and validation.
struct cs_service_settings {
  LuCloudStorageTokenCb on_token_expiring;
  LuCloudStorageTokenCb on_token_invalid;
  void *token_user_data;
  char device_secret[128];
  uint32_t queue_capacity_bytes;
  char cache_dir[kCsCacheKeySize];  // empty when not given
  uint32_t token_refresh_lead_s;
  uint32_t start_timeout_base_ms;
  uint32_t upload_queue_depth;
  uint32_t oss_use_http;
  uint32_t upload_mode;
  uint32_t stream_buffer_bytes;
  char spool_dir[kCsCacheKeySize];  // empty: no offline spool
  uint64_t spool_max_bytes;
};

enum cs_event_kind { CS_EVENT_PROGRESS = 0, CS_EVENT_RESULT = 1, CS_EVENT_TOKEN_EXPIRING = 2, CS_EVENT_TOKEN_INVALID = 3 };

struct cs_event {
  int32_t kind;
  LuCloudStorageUploadProgress progress;
  LuCloudStorageUploadResult result;
  void *user_data;
  LuCloudStorageProgressCb on_progress;
  LuCloudStorageResultCb on_result;
  LuCloudStorageTokenCb on_token;
  int32_t error;
  uint64_t expires_at_ms;
  cs_event *next;
};

enum cs_thread_index { CS_THREAD_PACKER = 0, CS_THREAD_UPLOAD, CS_THREAD_REPORT, CS_THREAD_CALLBACK, CS_THREAD_COUNT };

struct cs_service {
  int32_t id;
  cs_service_settings cfg;
  char device_id[128];

  // Registry state, guarded by the registry lock.
  int32_t in_use;      // API calls using the record right now
  int32_t destroying;  // no new call may pin the record

  // Lifecycle, guarded by lifecycle_lock (started/stopped also read under svc_lock).
  SA_Mutex *lifecycle_lock;  // first: serialises Start, Stop and Destroy of this service
  int32_t started, stopped, threads_running;
  std::atomic<int32_t> quit;  // polled by every service thread
  SA_Thread *threads[CS_THREAD_COUNT];

  SA_Mutex *svc_lock;  // after lifecycle_lock, before event_lock: everything below the threads share
  cs_ring *ring;
  cs_packer packer;
  cs_upload_queue upload_queue;
  cs_upload_stats *upload_stats;  // may be NULL
  cs_spool *spool;  // NULL without one; used by the upload worker only, so not guarded by svc_lock
  cs_upload_slot slots[kCsMaxRequests];
  int32_t slot_count;
  int32_t last_request_id;
  int32_t slot_refs[kCsMaxRequests];
  cs_slice_record history[kCsSliceHistory];
  int32_t history_next, history_count;
  int32_t packer_running;
  uint64_t last_data_tick;
  uint64_t timeline_ms;
  cs_index_ring index;

  cs_platform_ctx platform;
  cs_credentials creds;
  int32_t creds_valid;
  uint64_t last_dispatch_tick;
  int32_t armed, dispatched, expiry_warned, expired_at_update, token_generation;
  uint64_t token_expiry_ms;
  char cache_ns_key[kCsCacheKeySize];

  SA_Mutex *event_lock;  // after svc_lock: the callback event queue
  cs_event *ev_head, *ev_tail;
  int32_t progress_backlog;

  SA_Event *upload_wake, *report_wake, *callback_wake, *packer_exited;
  // The stream buffer the packer waits on for room, or NULL: the upload worker wakes it through
  // room_wake once half that buffer is free, and only while it waits (compared, never followed).
  std::atomic<cs_stream_buf *> room_awaited{nullptr};
  // The stream buffer the upload worker waits on for new bytes, or NULL: the packer signals
  // upload_wake once a write's worth is unread, and only while the worker waits (compared only).
  std::atomic<cs_stream_buf *> data_awaited{nullptr};
  SA_Event *room_wake;
};

// Releases svc_lock, then emits the log lines deferred while it was held.
void svc_unlock(cs_service *svc);

// Pins the service with that id for an API call: NULL when there is none (or it is being
// destroyed). Every pin is undone with cs_service_unpin.
cs_service *cs_service_pin(int id);
void cs_service_unpin(cs_service *svc);
// Adds a created service to the registry: 0, LUCS_E_SERVICE_ID_EXHAUSTED (no free slot or no id
// left) or LUCS_E_CACHE_IN_USE (its cache namespace key is taken). Sets svc->id.
int cs_registry_add(cs_service *svc);
// Marks the service as going away: from now on it cannot be pinned.
void cs_registry_mark_destroying(cs_service *svc);
// Marks the pinned service as going away, waits until no other call pins it, then removes it
// from the registry. The caller holds one pin, which this consumes.
void cs_registry_remove(cs_service *svc);
// Number of live services.
int cs_registry_count(void);
// Takes the next service id: 0 and *id, or LUCS_E_SERVICE_ID_EXHAUSTED.
int cs_registry_next_id(int *id);

// The service whose thread is calling (a service thread, or a callback running on one), or NULL.
cs_service *cs_service_current_thread(void);
void cs_service_set_current_thread(cs_service *svc);

// Queues a callback event (taking ownership): progress events beyond the backlog limit are
// dropped with a log line; the other kinds always go in. Takes event_lock.
void cs_service_push_event(cs_service *svc, cs_event *ev);
// A new zeroed event of kind, or NULL after logging "OOM: callback event dropped".
cs_event *cs_event_new(int kind);
// Queues a token event with the service's callback and user data.
void cs_service_push_token_event(cs_service *svc, int kind, uint64_t expires_at_ms);
// Frees every queued event undelivered.
void cs_service_drop_events(cs_service *svc);
// The callback thread body.
int svc_callback_main(void *arg);

// Reads the creation record into settings: 0 or LUCS_E_INVALID_ARGUMENT. Logs nothing.
int cs_service_read_config(const LuCloudStorageServiceConfig *cfg, cs_service_settings *out);
