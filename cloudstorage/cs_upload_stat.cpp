// Upload statistics: counting under one lock, JSON built from a private copy outside it.
#include "cloudstorage/cs_upload_stat.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include "cloudstorage/cs_oss.h"
#include "cloudstorage/cs_platform.h"
#include "platform/alloc.h"
#include "platform/sync.h"

namespace {

// Largest signed 64-bit value; counters and the timer sum stop here instead of wrapping.
const uint64_t kSaturation = 9223372036854775807ull;
// Wall times above this need more than four year digits; window_json reports no items for them.
const uint64_t kLastMsOfYear9999 = 253402300799999ull;

// Compares before adding, so the sum itself cannot wrap, and b is tested first so that kSaturation
// - b cannot go below zero. With a = kSaturation - 1 and b = 3, a exceeds kSaturation - 3 and the
// result is kSaturation.
uint64_t sat_add(uint64_t a, uint64_t b) { return (b > kSaturation || a > kSaturation - b) ? kSaturation : a + b; }

// Accepts bytes 33 to 126, so a space is refused. The empty string passes, which group() relies on
// for events without a storage id.
bool valid_oss_id(const char *id) {
  size_t n = strlen(id);
  if (n > 64) return false;
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)id[i] < 33 || (unsigned char)id[i] > 126) return false;
  return true;
}

// The group of (oss_id, mode), created while there is room; NULL when the event is not counted.
// Called with the lock held.
cs_stats_group *group(cs_upload_stats *s, const char *oss_id, uint32_t mode) {
  if (!oss_id) oss_id = "";
  if (!valid_oss_id(oss_id)) return nullptr;
  // Both id and mode must match. The pointer is good only while the lock is held, since
  // clear_groups wipes and reuses the slots.
  for (int i = 0; i < s->group_count; i++)
    if (s->groups[i].upload_mode == mode && strcmp(s->groups[i].oss_id, oss_id) == 0) return &s->groups[i];
  // Checked after the search, so a full table still counts events of the groups it already has.
  if (s->group_count >= CS_STATS_MAX_GROUPS) return nullptr;
  cs_stats_group *g = &s->groups[s->group_count++];
  memset(g, 0, sizeof *g);
  snprintf(g->oss_id, sizeof g->oss_id, "%s", oss_id);
  g->upload_mode = mode;
  return g;
}

// Locks and finds the group when counting is on; the caller unlocks.
cs_stats_group *lock_group(cs_upload_stats *s, const char *oss_id, uint32_t mode) {
  SA_MutexLock(s->lock);
  // The lock stays held on this NULL return too, so callers unlock outside their if.
  if (s->enabled != 1 || mode > 1) return nullptr;
  return group(s, oss_id, mode);
}

// Needs the lock. Leaves the window start and the timer alone; callers reset those as their case
// requires.
void clear_groups(cs_upload_stats *s) {
  memset(s->groups, 0, sizeof s->groups);
  s->group_count = 0;
}

// Needs the lock. Summing the step since the last reading, rather than subtracting a start tick,
// lets the total pass 32 bits even if the tick counter wraps between readings.
void accumulate(cs_upload_stats *s, uint64_t tick) {
  s->accumulated_ms = sat_add(s->accumulated_ms, cs_upload_stats_elapsed(s->last_tick, tick));
  s->last_tick = tick;
}

// Written as raw digits because a cJSON number is a double, exact only up to 2^53:
// 9007199254740993 would come out as 9007199254740992. 24 characters hold the longest value, 20
// digits, and its terminator.
bool add_u64(cJSON *obj, const char *name, uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%llu", (unsigned long long)value);
  return cJSON_AddRawToObject(obj, name, text) != nullptr;
}

// Once one addition fails, ok skips the rest and the whole object is deleted, so the caller gets a
// complete group or NULL. An empty id is written as JSON null.
cJSON *group_json(const cs_stats_group &g) {
  cJSON *item = cJSON_CreateObject();
  if (!item) return nullptr;
  bool ok = g.oss_id[0] ? cJSON_AddStringToObject(item, "oss_id", g.oss_id) != nullptr
                        : cJSON_AddNullToObject(item, "oss_id") != nullptr;
  ok = ok && cJSON_AddStringToObject(item, "upload_mode", g.upload_mode == 1 ? "streaming" : "buffered");
  const struct {
    const char *name;
    uint64_t value;
  } counters[] = {
      {"uploaded_files", g.uploaded_files},
      {"dropped_files", g.dropped_files},
      {"uploaded_bytes", g.uploaded_bytes},
      {"uploaded_duration_ms", g.uploaded_duration_ms},
      {"dropped_duration_ms", g.dropped_duration_ms},
      {"successful_upload_elapsed_ms", g.successful_upload_elapsed_ms},
      {"attempt_elapsed_ms", g.attempt_elapsed_ms},
      {"video_frame_drop_events", g.video_frame_drop_events},
  };
  for (const auto &c : counters) ok = ok && add_u64(item, c.name, c.value);
  cJSON *failures = ok ? cJSON_AddArrayToObject(item, "failure_counts") : nullptr;
  ok = failures != nullptr;
  // Codes with a zero count are left out: three failures of code 2 alone give
  // [{"code":2,"count":3}].
  for (int code = 1; ok && code <= CS_STATS_FAILURE_CODES; code++) {
    uint64_t count = g.failure_counts[code - 1];
    if (count == 0) continue;
    cJSON *entry = cJSON_CreateObject();
    ok = entry && cJSON_AddItemToArray(failures, entry);
    if (!ok) {
      // Not attached yet, so it must be freed here; once in the array, it goes with item.
      cJSON_Delete(entry);
      break;
    }
    ok = add_u64(entry, "code", (uint64_t)code) && add_u64(entry, "count", count);
  }
  if (!ok) {
    cJSON_Delete(item);
    return nullptr;
  }
  return item;
}

struct WindowCopy {
  cs_stats_group groups[CS_STATS_MAX_GROUPS];
  int32_t group_count;
  uint64_t window_start_ms;
};

// Returns {"items":[]} for an empty window, and NULL when memory runs out or a window with counts
// has no report_id.
char *window_json(const WindowCopy &w, uint64_t wall_ms, const char *report_id) {
  // A clock set back, say start 5000 and end 4000, leaves no valid range, so the groups are not
  // reported.
  bool empty = w.group_count == 0 || w.window_start_ms >= wall_ms || wall_ms > kLastMsOfYear9999;
  if (!empty && !report_id) return nullptr;
  cJSON *root = cJSON_CreateObject();
  cJSON *items = root ? cJSON_AddArrayToObject(root, "items") : nullptr;
  bool ok = items != nullptr;
  if (ok && !empty) {
    ok = cJSON_AddStringToObject(root, "report_id", report_id) && add_u64(root, "window_start_ms", w.window_start_ms) &&
         add_u64(root, "window_end_ms", wall_ms);
    for (int i = 0; ok && i < w.group_count; i++) {
      cJSON *item = group_json(w.groups[i]);
      ok = item && cJSON_AddItemToArray(items, item);
      if (!ok) cJSON_Delete(item);
    }
  }
  char *text = ok ? cJSON_PrintUnformatted(root) : nullptr;
  cJSON_Delete(root);
  return text;
}

}  // namespace

cs_upload_stats *cs_upload_stats_create(void) {
  cs_upload_stats *s = (cs_upload_stats *)Mx_calloc(1, sizeof *s);
  if (!s) return nullptr;
  s->lock = SA_MutexCreate();
  if (!s->lock) {
    Mx_free(s);
    return nullptr;
  }
  s->enabled = 1;
  s->interval_ms = CS_STATS_DEFAULT_INTERVAL_MS;
  return s;
}

// Does not take the lock, so no other thread may still be using s.
void cs_upload_stats_destroy(cs_upload_stats *s) {
  if (!s) return;
  SA_MutexDestroy(s->lock);
  Mx_free(s);
}

// Leaves enabled as it is: starting a window does not turn counting back on.
void cs_upload_stats_start(cs_upload_stats *s, uint64_t tick_ms, uint64_t wall_ms, uint64_t interval_ms) {
  if (!s) return;
  SA_MutexLock(s->lock);
  clear_groups(s);
  s->window_start_ms = wall_ms;
  s->last_tick = tick_ms;
  s->accumulated_ms = 0;
  s->interval_ms = interval_ms ? interval_ms : CS_STATS_DEFAULT_INTERVAL_MS;
  SA_MutexUnlock(s->lock);
}

void cs_upload_stats_clear(cs_upload_stats *s) {
  if (!s) return;
  SA_MutexLock(s->lock);
  clear_groups(s);
  s->window_start_ms = 0;
  SA_MutexUnlock(s->lock);
}

void cs_upload_stats_configure(cs_upload_stats *s, const cs_upload_monitoring *m, uint64_t tick_ms,
                               uint64_t wall_ms) {
  // The interval must be positive even in settings that turn counting off.
  if (!s || !m || m->report_interval_sec <= 0 || (m->enabled != 0 && m->enabled != 1)) return;
  SA_MutexLock(s->lock);
  // Widened before multiplying: 5000000 seconds give 5000000000 ms, more than 32 bits hold.
  uint64_t interval = (uint64_t)m->report_interval_sec * 1000u;
  // Only on-to-on keeps the window; every other change, off-to-off included, restarts it.
  if (m->enabled == 1 && s->enabled == 1) {
    s->interval_ms = interval;
  } else {
    clear_groups(s);
    s->window_start_ms = wall_ms;
    s->enabled = (uint32_t)m->enabled;
    s->interval_ms = m->enabled ? interval : CS_STATS_DEFAULT_INTERVAL_MS;
  }
  s->last_tick = tick_ms;
  s->accumulated_ms = 0;
  SA_MutexUnlock(s->lock);
}

void cs_upload_stats_begin_probe(cs_upload_stats *s, uint64_t tick_ms) {
  if (!s) return;
  SA_MutexLock(s->lock);
  s->last_tick = tick_ms;
  s->accumulated_ms = 0;
  SA_MutexUnlock(s->lock);
}

// A smaller to_tick is taken as one 32-bit wrap: from 4294967290 to 10 gives 16. Readings must be
// passed in order, since 100 to 99 would give 4294967295.
uint64_t cs_upload_stats_elapsed(uint64_t from_tick, uint64_t to_tick) {
  if (to_tick >= from_tick) return to_tick - from_tick;
  return (uint64_t)(uint32_t)((uint32_t)to_tick - (uint32_t)from_tick);
}

// Does not reset the sum, so it keeps returning 1 until a report is taken or the timer is
// restarted.
int cs_upload_stats_due(cs_upload_stats *s, uint64_t tick_ms) {
  if (!s) return 0;
  SA_MutexLock(s->lock);
  accumulate(s, tick_ms);
  int due = s->accumulated_ms >= s->interval_ms;
  SA_MutexUnlock(s->lock);
  return due;
}

void cs_upload_stats_success(cs_upload_stats *s, const char *oss_id, uint32_t mode, uint64_t bytes,
                             uint64_t duration_ms, uint64_t elapsed_ms) {
  if (!s) return;
  if (cs_stats_group *g = lock_group(s, oss_id, mode)) {
    g->uploaded_files = sat_add(g->uploaded_files, 1);
    g->uploaded_bytes = sat_add(g->uploaded_bytes, bytes);
    g->uploaded_duration_ms = sat_add(g->uploaded_duration_ms, duration_ms);
    g->successful_upload_elapsed_ms = sat_add(g->successful_upload_elapsed_ms, elapsed_ms);
    g->attempt_elapsed_ms = sat_add(g->attempt_elapsed_ms, elapsed_ms);
  }
  SA_MutexUnlock(s->lock);
}

void cs_upload_stats_failure(cs_upload_stats *s, const char *oss_id, uint32_t mode, uint32_t code,
                             uint64_t elapsed_ms) {
  if (!s) return;
  if (cs_stats_group *g = lock_group(s, oss_id, mode)) {
    uint64_t total = 0;
    // The limit applies to the sum over all codes, which also keeps each single count from
    // overflowing.
    for (uint64_t c : g->failure_counts) total = sat_add(total, c);
    if (code < 1 || code > CS_STATS_FAILURE_CODES) code = CS_STATS_FAILURE_CODES;
    if (total < kSaturation) g->failure_counts[code - 1]++;
    g->attempt_elapsed_ms = sat_add(g->attempt_elapsed_ms, elapsed_ms);
  }
  SA_MutexUnlock(s->lock);
}

void cs_upload_stats_object_drop(cs_upload_stats *s, const char *oss_id, uint32_t mode, uint64_t duration_ms) {
  if (!s) return;
  if (cs_stats_group *g = lock_group(s, oss_id, mode)) {
    g->dropped_files = sat_add(g->dropped_files, 1);
    g->dropped_duration_ms = sat_add(g->dropped_duration_ms, duration_ms);
  }
  SA_MutexUnlock(s->lock);
}

void cs_upload_stats_video_drop(cs_upload_stats *s, uint32_t mode) {
  if (!s) return;
  // The group without an id takes one of the window's two slots, leaving one for a real storage id
  // if it is new.
  if (cs_stats_group *g = lock_group(s, "", mode)) g->video_frame_drop_events = sat_add(g->video_frame_drop_events, 1);
  SA_MutexUnlock(s->lock);
}

// Negative results are local errors, positive ones are treated as HTTP statuses. The status
// decides first and the class only when it is not listed: 503 gives 8, while 400 with
// CS_OSS_THROTTLED gives 7. Zero falls through to 10.
uint32_t cs_upload_stats_failure_code(int result, int err_class, const cs_credentials *creds) {
  switch (result) {
    case -5: return 1;
    case -6: return 2;
    case -7: return 3;
    case -2: return 4;
    case -3: case -4: case -13: return 5;
    case -10: case -12: case -14: return 9;
    default: break;
  }
  if (result < 0) {
    // Reached only by negative results not listed above, so -5 stays 1 whatever the provider.
    if (creds && cs_provider_from_str(creds) < 0) return 9;
    return (result == -1 && err_class == CS_OSS_OTHER) ? 9 : 10;
  }
  if (result == 401 || result == 403) return 6;
  if (result == 429) return 7;
  if (result >= 500 && result <= 599) return 8;
  if (result > 0) {
    if (err_class == CS_OSS_AUTH || err_class == CS_OSS_FORBIDDEN) return 6;
    if (err_class == CS_OSS_THROTTLED) return 7;
    if (err_class == CS_OSS_SERVER) return 8;
  }
  return 10;
}

char *cs_upload_stats_take_json(cs_upload_stats *s, uint64_t tick_ms, uint64_t wall_ms, const char *report_id) {
  if (!s) return nullptr;
  SA_MutexLock(s->lock);
  // Adds only the time since the last check, so calling cs_upload_stats_due first counts nothing
  // twice.
  accumulate(s, tick_ms);
  if (s->accumulated_ms < s->interval_ms) {
    SA_MutexUnlock(s->lock);
    return nullptr;
  }
  // Copying and clearing happen under one lock hold, so an event lands in either the old window or
  // the new one.
  WindowCopy *copy = (WindowCopy *)Mx_malloc(sizeof *copy);
  if (copy) {
    memcpy(copy->groups, s->groups, sizeof copy->groups);
    copy->group_count = s->group_count;
    copy->window_start_ms = s->window_start_ms;
  }
  // Done even when the copy failed: the counts are not put back if no report results.
  clear_groups(s);
  // The new window starts at the wall time that ends the old one, leaving no gap.
  s->window_start_ms = wall_ms;
  s->last_tick = tick_ms;
  s->accumulated_ms = 0;
  SA_MutexUnlock(s->lock);
  if (!copy) return nullptr;
  char *text = window_json(*copy, wall_ms, report_id);
  Mx_free(copy);
  return text;
}
