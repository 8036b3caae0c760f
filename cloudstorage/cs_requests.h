// Upload requests of a service: the 64 request slots, the steps the packer thread runs on them
// (expire, activate, finish), coverage masks (bit i = slot i), and the recording of every
// uploaded or lost piece into the requests' counters and progress events. Every function here is
// called with svc_lock held unless it says otherwise.
#pragma once
#include <stdint.h>

#include "varIrUZU.h"

struct cs_service;
struct cs_upload_item;
struct cs_credentials;

constexpr int kCsMaxRequests = 64;
constexpr uint64_t kCsMaxFutureStartMs = 10000;
constexpr uint64_t kCsMinStartTimeoutMs = 10000;
constexpr char kCsStalledMessage[] = "media stalled before end boundary";

enum cs_request_state { CS_REQ_PENDING = 0, CS_REQ_ACTIVE = 1, CS_REQ_FINISHED = 2 };

struct cs_upload_slot {
  int32_t id;
  int32_t state;  // cs_request_state
  uint64_t start_ms;
  uint64_t end_ms;  // 0 = open
  uint64_t duration_ms;
  uint64_t actual_start_ms;  // key frame at which the request became active
  uint64_t created_tick;     // pushed to the start time when that lies in the future
  uint64_t start_timeout_ms;
  uint64_t drain_deadline_tick;  // 0, or until when a finishing request waits for in-flight objects
  int32_t in_flight;
  uint64_t uploaded_ms;
  uint64_t uploaded_bytes;
  uint64_t first_covered_ms, last_covered_ms;
  int32_t gaps;
  uint64_t lost_frames;  // frames of its range the packer read and did not store
  int32_t result;  // LUCS_UPLOAD_*
  int32_t error;
  char message[LUCS_MESSAGE_MAX];
  LuCloudStorageProgressCb on_progress;
  LuCloudStorageResultCb on_result;
  void *user_data;
};

// The covered fields of the caller's parameter record.
struct cs_request_params {
  uint64_t start_ms;
  uint64_t duration_ms;
  LuCloudStorageProgressCb on_progress;
  LuCloudStorageResultCb on_result;
  void *user_data;
};

// Takes a slot for a new pending request (now_ms: wall clock) and wakes the packer: the request
// id, or LUCS_E_TOO_MANY_UPLOADS when every slot is live or still referenced.
int svc_request_create(cs_service *svc, const cs_request_params *params, uint64_t now_ms);
// Moves a request's end earlier (never later): LUCS_OK, LUCS_E_UPLOAD_NOT_FOUND or
// LUCS_E_UPLOAD_FINISHED. Coverage already counted past the new end is taken out of the totals.
int svc_request_set_end(cs_service *svc, int request_id, uint64_t end_ms);

// Slots whose request is active and overlaps [start, end): actual start < end, end 0 or > start.
uint64_t svc_coverage_mask(const cs_service *svc, uint64_t start, uint64_t end);
// 1 when a pending request could still want [start, end).
int svc_pending_wants(const cs_service *svc, uint64_t start, uint64_t end);

// Packer-thread steps.
void svc_requests_expire(cs_service *svc, uint64_t now_tick);
// Activates pending requests whose first key frame is queued. Calls before_first(svc) once, just
// before the first activation, when the packer is not serving requests yet.
void svc_requests_activate(cs_service *svc, void (*before_first)(cs_service *svc));
void svc_requests_finish(cs_service *svc, uint64_t timeline_ms, int stalled, uint64_t now_tick);
// Counts the active and the live (not finished) requests.
void svc_requests_count(const cs_service *svc, int *active, int *live);
// The smallest start of a live request (actual start when active), 0 when none.
uint64_t svc_requests_earliest(const cs_service *svc);

// Outcomes of one object (upload worker and packer).
// An object was stored: index entry (sha256_hex computed by the caller before taking the lock),
// slice history, references released, coverage and a progress event per request served.
void svc_upload_success(cs_service *svc, const cs_upload_item *item, const cs_credentials *creds,
                        const char *sha256_hex);
// An object was lost: one gap and a failed progress piece (code) per request of mask; with
// release_refs its references and in-flight counts are released too.
void svc_deliver_failure(cs_service *svc, uint64_t mask, uint64_t start, uint64_t end, int code, int release_refs);
// count frames of [start, end) were not stored: each request of mask counts them and, with
// announce, gets a LUCS_E_FRAMES_LOST progress piece naming the range.
void svc_report_lost_frames(cs_service *svc, uint64_t mask, uint64_t start, uint64_t end, uint64_t count,
                            int announce);
// Adds one reference (an object in flight) to every request of mask.
void svc_requests_hold(cs_service *svc, uint64_t mask);
