// The statistics service: connection statistics keyed by a text id, collecting the events the
// transport reports. Reports go to the engine log; sending them to the service's report URL
// belongs to the signalling client, which this engine does not have yet.
#include <map>
#include <mutex>
#include <string>

#include "engine/webrtc/we_entries.h"
#include "engine/webrtc/we_log.h"

namespace {

struct ConnStat {
  std::string role;
  std::string remote_id;
  std::string report_url;
  unsigned app_events = 0;
  unsigned device_events = 0;
  std::map<int, uint64_t> elapsed_ms;               // code -> last elapsed time
  std::map<int, std::pair<uint64_t, uint64_t>> sums;  // code -> (count, total)
};

std::mutex g_stats_lock;  // leaf: g_stats
std::map<std::string, ConnStat> g_stats;

// Runs fn on the statistic named id under the lock; -1 when id is NULL or unknown.
template <typename Fn>
int with_stat(const char *id, Fn fn) {
  if (!id) return -1;
  std::lock_guard<std::mutex> hold(g_stats_lock);
  auto found = g_stats.find(id);
  if (found == g_stats.end()) return -1;
  fn(found->second);
  return 0;
}

}  // namespace

WEBRTC_EXPORT int webrtc_lurtc_create_conn_stat(const char *stat_id, const char *role, const char *remote_id) {
  if (!stat_id) return -1;
  std::lock_guard<std::mutex> hold(g_stats_lock);
  ConnStat &stat = g_stats[stat_id];
  stat = ConnStat();
  stat.role = role ? role : "";
  stat.remote_id = remote_id ? remote_id : "";
  return 0;
}

WEBRTC_EXPORT int webrtc_lurtc_destroy_conn_stat(const char *stat_id) {
  if (!stat_id) return -1;
  std::lock_guard<std::mutex> hold(g_stats_lock);
  return g_stats.erase(stat_id) ? 0 : -1;
}

WEBRTC_EXPORT int webrtc_lurtc_add_app_event_stat(const char *stat_id, int, const char *) {
  return with_stat(stat_id, [](ConnStat &s) { s.app_events++; });
}

WEBRTC_EXPORT int webrtc_lurtc_add_app_elaps_stat(const char *stat_id, int code, uint32_t elapsed_ms) {
  return with_stat(stat_id, [&](ConnStat &s) { s.elapsed_ms[code] = elapsed_ms; });
}

WEBRTC_EXPORT int webrtc_lurtc_add_device_event_stat(const char *stat_id, int, uint32_t, const char *) {
  return with_stat(stat_id, [](ConnStat &s) { s.device_events++; });
}

WEBRTC_EXPORT int webrtc_lurtc_add_app_distribution_stat(const char *stat_id, int code, uint32_t value) {
  return with_stat(stat_id, [&](ConnStat &s) {
    s.sums[code].first++;
    s.sums[code].second += value;
  });
}

WEBRTC_EXPORT int webrtc_lurtc_reset_app_distribution_stat(const char *stat_id, int code) {
  return with_stat(stat_id, [&](ConnStat &s) { s.sums.erase(code); });
}

WEBRTC_EXPORT int webrtc_lurtc_conn_stat_set_report_url(const char *stat_id, const char *url) {
  return with_stat(stat_id, [&](ConnStat &s) { s.report_url = url ? url : ""; });
}

WEBRTC_EXPORT int webrtc_lurtc_conn_stat_report_and_reset(const char *stat_id) {
  std::string line;
  int rc = with_stat(stat_id, [&](ConnStat &s) {
    line = "conn stat " + std::string(peer_text(stat_id).text) + " role=" + peer_text(s.role).text +
           " remote=" + peer_text(s.remote_id).text +
           " app_events=" + std::to_string(s.app_events) + " device_events=" + std::to_string(s.device_events);
    std::string role = s.role, remote = s.remote_id, url = s.report_url;
    s = ConnStat();
    s.role = role;
    s.remote_id = remote;
    s.report_url = url;
  });
  if (rc == 0) we_log(WEBRTC_LOG_INFO, "%s", line.c_str());  // logged after the lock is released
  return rc;
}
