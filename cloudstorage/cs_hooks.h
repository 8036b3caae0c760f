// Process-wide replacements for the platform calls and timing constants of the service threads.
// Tests and embedders set them while no service thread runs; the threads read them at the moment
// of use. A NULL function hook means "use the platform call".
#pragma once
#include <stdint.h>

struct cs_platform_ctx;
struct cs_platform_error;
struct cs_dispatch_result;
struct cs_credentials;
struct cs_upload_monitoring;

typedef int (*cs_dispatch_fn)(cs_platform_ctx *ctx, cs_dispatch_result *out, cs_platform_error *err);
typedef int (*cs_fetch_credentials_fn)(cs_platform_ctx *ctx, cs_credentials *out, cs_platform_error *err);
typedef int (*cs_report_fn)(cs_platform_ctx *ctx, const char *body, uint32_t *accepted_count,
                            cs_platform_error *err);
typedef int (*cs_upload_stats_report_fn)(cs_platform_ctx *ctx, const char *body, cs_upload_monitoring *out,
                                         cs_platform_error *err);

// Replace cs_platform_dispatch, cs_platform_fetch_credentials, cs_platform_report_indexes and
// cs_platform_report_upload_statistics in the service threads (same arguments and results).
void cs_service_set_dispatch_fn(cs_dispatch_fn fn);
void cs_service_set_fetch_credentials_fn(cs_fetch_credentials_fn fn);
void cs_service_set_report_fn(cs_report_fn fn);
void cs_service_set_upload_stats_report_fn(cs_upload_stats_report_fn fn);
// How long a finishing upload request waits for its in-flight objects (default 20000).
void cs_service_set_drain_ms(uint64_t ms);
// Minimum age of a partial index batch before it is reported (default 30000).
void cs_service_set_report_flush_ms(uint64_t ms);
// Statistics window given to a starting service; 0 selects the default 300000.
void cs_service_set_upload_stats_interval_ms(uint64_t ms);
// Offline spool pacing: at least gap_ms between two spooled uploads (default 500), and retry_ms
// before the spool is tried again after the store failed one (default 5000).
void cs_service_set_spool_pacing_ms(uint64_t gap_ms, uint64_t retry_ms);
// Sleeps the calling thread; lets tests give the service threads time to settle.
void cs_service_settle_ms(uint64_t ms);

// What the service threads read: the installed function (NULL: use the platform call) and the
// current timing values.
cs_dispatch_fn cs_hook_dispatch(void);
cs_fetch_credentials_fn cs_hook_fetch_credentials(void);
cs_report_fn cs_hook_report(void);
cs_upload_stats_report_fn cs_hook_upload_stats_report(void);
uint64_t cs_req_drain_ms(void);
uint64_t cs_report_flush_ms(void);
uint64_t cs_upload_stats_interval_ms(void);
uint64_t cs_spool_gap_ms(void);
uint64_t cs_spool_retry_ms(void);
