/*
 * Keeps the service threads' function overrides and timing values in process-wide atomics, each
 * reached through a setter and a getter. Getters take no lock and return what is stored at that
 * moment, so a change takes effect at the next read.
 */
#include "cloudstorage/cs_hooks.h"

#include <atomic>

#include "platform/sync.h"

namespace {
constexpr uint64_t kDefaultUploadStatsIntervalMs = 300000;

std::atomic<cs_dispatch_fn> g_dispatch_fn{nullptr};
std::atomic<cs_fetch_credentials_fn> g_fetch_credentials_fn{nullptr};
std::atomic<cs_report_fn> g_report_fn{nullptr};
std::atomic<cs_upload_stats_report_fn> g_upload_stats_report_fn{nullptr};
std::atomic<uint64_t> g_req_drain_ms{20000};
std::atomic<uint64_t> g_report_flush_ms{30000};
std::atomic<uint64_t> g_upload_stats_interval_ms{kDefaultUploadStatsIntervalMs};
std::atomic<uint64_t> g_spool_gap_ms{500};
std::atomic<uint64_t> g_spool_retry_ms{5000};
}  // namespace

void cs_service_set_dispatch_fn(cs_dispatch_fn fn) { g_dispatch_fn = fn; }
void cs_service_set_fetch_credentials_fn(cs_fetch_credentials_fn fn) { g_fetch_credentials_fn = fn; }
void cs_service_set_report_fn(cs_report_fn fn) { g_report_fn = fn; }
void cs_service_set_upload_stats_report_fn(cs_upload_stats_report_fn fn) { g_upload_stats_report_fn = fn; }
void cs_service_set_drain_ms(uint64_t ms) { g_req_drain_ms = ms; }
void cs_service_set_report_flush_ms(uint64_t ms) { g_report_flush_ms = ms; }
void cs_service_set_upload_stats_interval_ms(uint64_t ms) { g_upload_stats_interval_ms = ms; }

// These are two separate stores, so a thread reading in between would see the new gap with the old
// retry time.
void cs_service_set_spool_pacing_ms(uint64_t gap_ms, uint64_t retry_ms) {
  g_spool_gap_ms = gap_ms;
  g_spool_retry_ms = retry_ms;
}

void cs_service_settle_ms(uint64_t ms) {
  // Sleep in slices that fit the platform's 32-bit sleep.
  while (ms > 0) {
    // For example, 3000000000 ms sleeps 2147483647 ms and then 852516353 ms; 0 returns at once.
    const uint32_t slice = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(ms);
    SA_Sleep(slice);
    ms -= slice;
  }
}

cs_dispatch_fn cs_hook_dispatch(void) { return g_dispatch_fn; }
cs_fetch_credentials_fn cs_hook_fetch_credentials(void) { return g_fetch_credentials_fn; }
cs_report_fn cs_hook_report(void) { return g_report_fn; }
cs_upload_stats_report_fn cs_hook_upload_stats_report(void) { return g_upload_stats_report_fn; }
uint64_t cs_req_drain_ms(void) { return g_req_drain_ms; }
uint64_t cs_report_flush_ms(void) { return g_report_flush_ms; }
uint64_t cs_upload_stats_interval_ms(void) {
  // Read once, so the zero test and the returned value agree even if the setter runs in between.
  // Zero stays stored as given and becomes 300000 only here.
  const uint64_t ms = g_upload_stats_interval_ms;
  return ms == 0 ? kDefaultUploadStatsIntervalMs : ms;
}
uint64_t cs_spool_gap_ms(void) { return g_spool_gap_ms; }
uint64_t cs_spool_retry_ms(void) { return g_spool_retry_ms; }
