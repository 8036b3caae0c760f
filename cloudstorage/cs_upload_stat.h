// Upload statistics of one cloud-storage service: counters per (storage configuration, upload
// mode) pair over a reporting window, at most two pairs a window, and the JSON report of a
// finished window. Every call accepts a NULL object and then does nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct cs_credentials;
struct cs_upload_monitoring;
struct SA_Mutex;

#define CS_STATS_MAX_GROUPS 2
#define CS_STATS_FAILURE_CODES 10
#define CS_STATS_DEFAULT_INTERVAL_MS 300000ull

struct cs_stats_group {
  char oss_id[68];  // at most 64 printable characters; empty for drops before any storage
  uint32_t upload_mode;  // 0 buffered, 1 streaming
  uint64_t uploaded_files;
  uint64_t dropped_files;
  uint64_t uploaded_bytes;
  uint64_t uploaded_duration_ms;
  uint64_t dropped_duration_ms;
  uint64_t successful_upload_elapsed_ms;
  uint64_t attempt_elapsed_ms;
  uint64_t video_frame_drop_events;
  uint64_t failure_counts[CS_STATS_FAILURE_CODES];  // by failure code 1..10
};

struct cs_upload_stats {
  SA_Mutex *lock;  // leaf: guards every other field; no log line or callback runs under it
  cs_stats_group groups[CS_STATS_MAX_GROUPS];
  int32_t group_count;
  uint64_t window_start_ms;  // wall clock, ms since 1970
  uint32_t enabled;
  uint64_t last_tick;
  uint64_t interval_ms;
  uint64_t accumulated_ms;
};

// A zeroed object, counting on, with the default interval; NULL when memory runs out.
cs_upload_stats *cs_upload_stats_create(void);
// Frees the object and its lock.
void cs_upload_stats_destroy(cs_upload_stats *s);
// Opens a window at wall_ms; interval_ms 0 selects the default.
void cs_upload_stats_start(cs_upload_stats *s, uint64_t tick_ms, uint64_t wall_ms, uint64_t interval_ms);
// Drops the counts and the window start (service stop).
void cs_upload_stats_clear(cs_upload_stats *s);
// Applies the platform's monitoring settings (ignored when m is NULL or out of range): keeps the
// counts when counting stays on, else starts a fresh window at wall_ms; the due timer restarts.
void cs_upload_stats_configure(cs_upload_stats *s, const cs_upload_monitoring *m, uint64_t tick_ms,
                               uint64_t wall_ms);
// Restarts the due timer at tick_ms without touching the counts.
void cs_upload_stats_begin_probe(cs_upload_stats *s, uint64_t tick_ms);
// Adds the ticks since the last check; 1 when the window's interval has accumulated, else 0.
int cs_upload_stats_due(cs_upload_stats *s, uint64_t tick_ms);
// Milliseconds from one tick reading to another, across a wrap of the 32-bit counter.
uint64_t cs_upload_stats_elapsed(uint64_t from_tick, uint64_t to_tick);
// Counting calls: each adds (saturating) to the group of (oss_id, mode), created while the window
// has fewer than two; an event of a third group, an invalid oss_id or a mode other than 0 or 1,
// or any event while counting is off, is not counted. oss_id NULL counts as "".
// One uploaded object: its bytes, recorded duration and upload time.
void cs_upload_stats_success(cs_upload_stats *s, const char *oss_id, uint32_t mode, uint64_t bytes,
                             uint64_t duration_ms, uint64_t elapsed_ms);
// One failed attempt with its failure code (outside 1..10 counts as 10) and time spent.
void cs_upload_stats_failure(cs_upload_stats *s, const char *oss_id, uint32_t mode, uint32_t code,
                             uint64_t elapsed_ms);
// Failure code 1..10 of an upload result, its object-store class and the credentials used.
uint32_t cs_upload_stats_failure_code(int result, int err_class, const cs_credentials *creds);
// One object dropped before upload, with its recorded duration.
void cs_upload_stats_object_drop(cs_upload_stats *s, const char *oss_id, uint32_t mode, uint64_t duration_ms);
// One video frame drop event, counted in the group without an oss_id.
void cs_upload_stats_video_drop(cs_upload_stats *s, uint32_t mode);
// The report of the window when it is due (caller frees with cJSON_free), else NULL.
char *cs_upload_stats_take_json(cs_upload_stats *s, uint64_t tick_ms, uint64_t wall_ms, const char *report_id);
