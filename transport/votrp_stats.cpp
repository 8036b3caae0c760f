// The connection's statistics area (rolling time metrics fed by the extended receive path,
// network quality) with its lock, the snapshots, and the connection's information getters.
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "transport/votrp_impl.h"

namespace {

// A ring of the ten latest samples: next_slot runs from 0 to 9 and wraps, so the eleventh sample
// overwrites the first while sample_count stays at 10.
void record_sample(votrp_time_metric *m, uint32_t sample) {
  m->samples[m->next_slot] = sample;
  m->next_slot = (uint8_t)((m->next_slot + 1) % 10);
  if (m->sample_count < 10) m->sample_count++;
}

void record_pair(votrp_time_group *g, uint32_t one, uint32_t rtt) {
  record_sample(&g->one_way, one);
  record_sample(&g->round_trip, rtt);
}

// The statistics area exists from creation until the connection's resources are freed.
bool stats_ready(const votrp_connection *c) { return c && c->stats_lock_valid; }

}  // namespace

// Clears the area and creates its lock. The valid flag is set last because stats_ready tests it,
// so a failure here leaves the flag unset and the other functions keep away from a lock that was
// never created.
int conn_init_time_stats(votrp_connection *c) {
  if (!c) return -1;
  memset(c->time_groups, 0, sizeof c->time_groups);
  memset(&c->network_quality, 0, sizeof c->network_quality);
  c->network_quality.size = sizeof(votrp_network_quality);
  if (!g_engine.webrtc_create_mutex) return -1;
  c->stats_lock = g_engine.webrtc_create_mutex();
  if (!c->stats_lock) return -1;
  c->stats_lock_valid = 1;
  return 0;
}

// info decides whether there is anything to record, while the numbers come from mapped, which must
// be non-null whenever info is. With info->dbg set, group 0 takes every sample, and groups 1 to 3
// take those of their own media value when tr is 3. For example, media 2 with tr 3 goes into
// groups 0 and 2, but with another tr only into group 0.
void conn_record_recv_stats(votrp_connection *c, uint8_t media, const webrtc_recv_info *info,
                            const votrp_recv_info *mapped) {
  if (!info || !stats_ready(c)) return;
  g_engine.webrtc_mutex_lock(c->stats_lock);
  if (info->dbg) {
    record_pair(&c->time_groups[0], mapped->one, mapped->rtt);
    if (mapped->tr == 3 && media >= 1 && media <= 3) record_pair(&c->time_groups[media], mapped->one, mapped->rtt);
  }
  g_engine.webrtc_mutex_unlock(c->stats_lock);
  // Quality depends on tr alone, so it is updated even when info->dbg is unset and no times were
  // recorded.
  if (mapped->tr == 3) {
    g_engine.webrtc_mutex_lock(c->stats_lock);
    c->network_quality.size = sizeof(votrp_network_quality);
    // Writing starts at byte 4, which leaves the first four bytes of the record as they were.
    memcpy(reinterpret_cast<uint8_t *>(&c->network_quality) + 4, mapped->quality, sizeof mapped->quality);
    g_engine.webrtc_mutex_unlock(c->stats_lock);
  }
}

// Takes no lock itself; for a live connection the caller must hold stats_lock, as
// votrp_connection_get_time_stats does. A metric without samples gives all zeros, which also
// avoids dividing by zero.
void votrp_connection_time_metric_snapshot(const votrp_time_metric *metric, votrp_time_metric_stats *out) {
  memset(out, 0, sizeof *out);
  if (metric->sample_count == 0) return;
  unsigned count = metric->sample_count > 10 ? 10 : metric->sample_count;
  uint32_t lo = metric->samples[0], hi = metric->samples[0];
  // Ten 32-bit samples can add up to more than 32 bits hold, hence the wider sum.
  uint64_t sum = 0;
  // Slots fill from 0 upwards, so the first count slots are the valid ones even before the ring is
  // full.
  for (unsigned i = 0; i < count; i++) {
    uint32_t s = metric->samples[i];
    if (s < lo) lo = s;
    if (s > hi) hi = s;
    sum += s;
  }
  out->count = count;
  out->min = lo;
  out->max = hi;
  out->avg = (uint32_t)(sum / count);
  // next_slot is where the next write goes, so the newest sample sits one before it: 3 gives slot
  // 2, and 0 wraps back to slot 9.
  out->last = metric->samples[metric->next_slot == 0 ? 9 : (metric->next_slot - 1) % 10];
}

void votrp_connection_time_group_snapshot(const votrp_time_group *group, votrp_time_group_stats *out) {
  votrp_connection_time_metric_snapshot(&group->one_way, &out->one_way);
  votrp_connection_time_metric_snapshot(&group->round_trip, &out->round_trip);
}

int votrp_connection_get_time_stats(votrp_connection *conn, votrp_time_stats *out) {
  if (!stats_ready(conn) || !out) return -1;
  static_assert(sizeof(votrp_time_stats) == 160, "time statistics are 160 bytes");
  memset(out, 0, sizeof *out);
  // One lock spans all groups, so the copy cannot mix states from before and after a packet's
  // recording.
  g_engine.webrtc_mutex_lock(conn->stats_lock);
  for (int g = 0; g < LURTC_TIME_GROUP_COUNT; g++)
    votrp_connection_time_group_snapshot(&conn->time_groups[g], &out->groups[g]);
  g_engine.webrtc_mutex_unlock(conn->stats_lock);
  return 0;
}

int votrp_connection_get_network_quality_stats(votrp_connection *conn, votrp_network_quality *out) {
  if (!stats_ready(conn) || !out) return -1;
  memset(out, 0, sizeof *out);
  g_engine.webrtc_mutex_lock(conn->stats_lock);
  memcpy(out, &conn->network_quality, sizeof *out);
  g_engine.webrtc_mutex_unlock(conn->stats_lock);
  out->size = sizeof *out;
  return 0;
}

namespace {
// The round trip the engine's statistics text reports, or false when it has none.
bool read_engine_rtt(votrp_connection *conn, uint32_t *rtt_ms) {
  char text[2048];
  const int n = g_engine.webrtc_get_stats(conn->pc, text, sizeof text);
  // With 2048 bytes, a length of 2047 or more is rejected, because cut JSON could not be relied
  // on.
  if (n <= 0 || n >= static_cast<int>(sizeof text) - 1) return false;  // none, or possibly cut
  cJSON *root = cJSON_ParseWithLength(text, static_cast<size_t>(n));
  // Text that does not parse gives a null root; the cJSON calls here accept null, so that case
  // ends in false without a branch of its own.
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, "sctp_rtt_ms");
  // The range is checked before the cast, since converting a double outside uint32_t is undefined.
  // Fractions are dropped: 12.7 becomes 12.
  const bool ok = cJSON_IsNumber(item) && item->valuedouble >= 0 && item->valuedouble <= UINT32_MAX;
  if (ok) *rtt_ms = static_cast<uint32_t>(item->valuedouble);
  cJSON_Delete(root);
  return ok;
}
}  // namespace

// Returns a cached value and asks the engine at most about once per VOTRP_RTT_REFRESH_MS. The tick
// is stored before reading, so a failed read also waits out the interval, and the previous value
// is returned meanwhile. The result is 0 without a peer connection.
uint32_t votrp_connection_get_rtt_ms(votrp_connection *conn) {
  if (!conn || !conn->pc) return 0;
  const uint32_t now = SA_GetTickCount();
  if (conn->rtt_read_once.load() && now - conn->rtt_read_tick.load() < VOTRP_RTT_REFRESH_MS) return conn->rtt_ms.load();
  // Concurrent senders may both read; either result is as recent as the other.
  conn->rtt_read_tick.store(now);
  conn->rtt_read_once.store(1);
  uint32_t rtt = 0;
  if (read_engine_rtt(conn, &rtt)) conn->rtt_ms.store(rtt);
  return conn->rtt_ms.load();
}

void votrp_connection_get_info(votrp_connection *conn, votrp_connection_info *out) {
  if (!conn || !out) return;
  static_assert(sizeof(votrp_connection_info) == 200, "connection information is 200 bytes");
  char buffer[WEBRTC_CONNECTION_INFO_SIZE];
  memset(buffer, 0, sizeof buffer);
  memset(out, 0, sizeof *out);
  // On failure only the first field reads "unknown"; the others stay empty from the memset.
  if (!conn->pc || g_engine.webrtc_get_connection_info(conn->pc, buffer) != 0) {
    (void)copy_text(out->fields[0], sizeof out->fields[0], "unknown");  // fits
    return;
  }
  // The engine's fields lie back to back, each offset being the previous one plus its capacity: 64
  // + 128 = 192, 192 + 128 = 320, 320 + 64 = 384.
  static const size_t offsets[5] = {0, 64, 192, 320, 384};
  static const size_t caps[5] = {64, 128, 128, 64, 64};
  for (int i = 0; i < 5; i++) {
    // A field of the engine's buffer need not be terminated within its capacity.
    size_t n = strnlen(buffer + offsets[i], caps[i]);
    // A value longer than the output field is cut to leave room for the terminator.
    if (n > sizeof out->fields[i] - 1) n = sizeof out->fields[i] - 1;
    memcpy(out->fields[i], buffer + offsets[i], n);
    out->fields[i][n] = '\0';
  }
}

// Emptying the buffer early means a null connection still leaves a valid string. With a peer
// connection the engine's own return code is passed through.
int votrp_connection_get_transport_info(votrp_connection *conn, char *buffer, int size) {
  if (!buffer || size < 1) return -1;
  buffer[0] = '\0';
  if (!conn) return -1;
  if (conn->pc && g_engine.webrtc_get_transport_info) {
    int rc = g_engine.webrtc_get_transport_info(conn->pc, buffer, size);
    // Terminates the text whatever the engine wrote, at the cost of the last byte.
    buffer[size - 1] = '\0';
    return rc;
  }
  // Returns the full length of 17 even when a smaller buffer cut the text.
  return snprintf(buffer, (size_t)size, "transport=unknown");
}

// A null connection yields an empty string, so callers need no null test for that case.
const char *votrp_connection_get_local_id(votrp_connection *conn) { return conn ? conn->local_id : ""; }
const char *votrp_connection_get_remote_id(votrp_connection *conn) { return conn ? conn->remote_id : ""; }
int votrp_connection_request_stat_info(votrp_connection *) { return -1; }
int votrp_connection_request_media_stats(votrp_connection *) { return -1; }
int votrp_connection_request_transport_stats(votrp_connection *) { return -1; }
