/*
 * Gives a service its access to the platform: learns which hosts to use, fetches storage
 * credentials, and disarms the service when its token has expired or been refused.
 * svc_refresh_access drives this, with a successful dispatch required before credentials are
 * fetched. Each network step copies the platform settings under svc_lock, makes its call without
 * the lock, and takes the lock again to store the outcome. The token generation read with the copy
 * tells whether a refusal still concerns the current token. Copies holding secrets are wiped
 * before they are freed.
 */
#include "cloudstorage/cs_platform_access.h"

#include <string.h>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_remote_text.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_tick.h"
#include "cloudstorage/cs_token.h"
#include "platform/alloc.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

namespace {
// Upper bound of one sleep in svc_nap, and so roughly the delay before a napping thread notices
// quit.
constexpr uint32_t kNapStepMs = 50;

// The volatile writes keep the compiler from dropping the clearing as useless just before the
// memory is freed.
void wipe(void *p, size_t n) {
  volatile uint8_t *bytes = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

bool scheme_is_https(const char *base_url) {
  // "https://" has its "://" at position 5.
  return strncasecmp(base_url, "https", 5) == 0 && strncmp(base_url + 5, "://", 3) == 0;
}

const char *host_part(const char *url) {
  const char *sep = strstr(url, "://");
  return sep ? sep + 3 : url;
}

// Replaces *url by scheme://host when the host differs; true when it changed.
bool update_base(char *url, size_t cap, const char *host, bool https) {
  // The comparison covers everything after the scheme, port included. When it matches, the URL is
  // left as it is, scheme too.
  if (strcmp(host_part(url), host) == 0) return false;
  char next[sizeof(cs_platform_ctx{}.base_url)];
  TextBuilder tb;
  text_builder_init(&tb, next, sizeof next);
  text_builder_appendf(&tb, "%s://%s", https ? "https" : "http", host);
  if (text_builder_cut(&tb) || strcmp(url, next) == 0) return false;
  return copy_text(url, cap, next);
}

void log_platform_failure(const char *what, const cs_platform_error &err, int service_id) {
  cs_log(4, "%s failed: status=%d code=%s message=%s (request_id=%s) (service %d)", what, err.status, err.code,
         err.message, err.request_id, service_id);
}

// Applies a dispatch answer: new base and statistics URLs for hosts that pass the checks.
void apply_dispatch(cs_service *svc, const cs_dispatch_result &d) {
  const bool endpoint_ok = cs_remote_text_safe(d.endpoint);
  const bool stats_ok = !d.upload_statistics_endpoint[0] || cs_remote_text_safe(d.upload_statistics_endpoint);
  // Holds copies for the log lines, which are written after the lock is released, when the
  // service's own URLs may already have changed again.
  char changed_base[sizeof(cs_platform_ctx{}.base_url)] = "";
  char changed_stats[sizeof(cs_platform_ctx{}.stats_base_url)] = "";
  SA_MutexLock(svc->svc_lock);
  cs_platform_ctx &p = svc->platform;
  // Read before base_url is rewritten and used for both addresses: the reply names hosts only, so
  // the statistics URL takes its scheme from the API base URL.
  const bool https = scheme_is_https(p.base_url);
  if (endpoint_ok && update_base(p.base_url, sizeof p.base_url, d.endpoint, https)) {
    copy_text(changed_base, sizeof changed_base, p.base_url);
  }
  if (stats_ok && d.upload_statistics_endpoint[0] &&
      update_base(p.stats_base_url, sizeof p.stats_base_url, d.upload_statistics_endpoint, https)) {
    copy_text(changed_stats, sizeof changed_stats, p.stats_base_url);
  }
  // Set even if a host was refused, so the service goes on with its current URLs instead of
  // dispatching again on the next refresh.
  svc->dispatched = 1;
  svc_unlock(svc);
  if (!endpoint_ok) cs_log(4, "dispatch endpoint refused, keeping the current base URL (service %d)", svc->id);
  if (!stats_ok) cs_log(4, "dispatch statistics endpoint refused, keeping the current one (service %d)", svc->id);
  if (changed_base[0]) cs_log(3, "endpoint updated to %s (service %d)", changed_base, svc->id);
  if (changed_stats[0]) cs_log(3, "upload statistics endpoint updated to %s (service %d)", changed_stats, svc->id);
  SA_EventSignal(svc->report_wake);
}

// Runs the dispatch call when the service has not been dispatched yet; false when it failed.
bool ensure_dispatched(cs_service *svc) {
  SA_MutexLock(svc->svc_lock);
  const bool done = svc->dispatched != 0;
  // Read in the same lock hold as the copy, so both belong to one token. If the application
  // replaces the token during the call, svc_token_refused_locked sees another generation and
  // ignores the refusal.
  const int generation = svc->token_generation;
  cs_platform_ctx *ctx = done ? nullptr : svc_platform_copy_locked(svc);
  svc_unlock(svc);
  if (done) return true;
  if (!ctx) return false;
  cs_dispatch_result d;
  memset(&d, 0, sizeof d);
  cs_platform_error err;
  memset(&err, 0, sizeof err);
  cs_dispatch_fn fn = cs_hook_dispatch();
  const int rc = fn ? fn(ctx, &d, &err) : cs_platform_dispatch(ctx, &d, &err);
  svc_platform_copy_free(ctx);
  if (rc == 0) {
    apply_dispatch(svc, d);
    return true;
  }
  log_platform_failure("dispatch", err, svc->id);
  if (err.kind == CS_PLAT_TOKEN) {
    SA_MutexLock(svc->svc_lock);
    svc_token_refused_locked(svc, generation);
    svc_unlock(svc);
  }
  return false;
}

// Where the platform's credentials point must be usable in a URL.
bool credentials_safe(const cs_credentials &c) {
  return cs_remote_text_safe(c.endpoint) && (!c.bucket[0] || cs_remote_text_safe(c.bucket)) &&
         (!c.object_prefix[0] || cs_remote_text_safe(c.object_prefix));
}

void fetch_credentials(cs_service *svc) {
  SA_MutexLock(svc->svc_lock);
  const int generation = svc->token_generation;
  cs_platform_ctx *ctx = svc_platform_copy_locked(svc);
  svc_unlock(svc);
  cs_credentials *fresh = static_cast<cs_credentials *>(Mx_calloc(1, sizeof(cs_credentials)));
  cs_platform_error err;
  memset(&err, 0, sizeof err);
  // Stays -1 when either allocation failed, so that case takes the same failure path as a refused
  // request.
  int rc = -1;
  if (ctx && fresh) {
    cs_fetch_credentials_fn fn = cs_hook_fetch_credentials();
    rc = fn ? fn(ctx, fresh, &err) : cs_platform_fetch_credentials(ctx, fresh, &err);
  }
  svc_platform_copy_free(ctx);
  const bool refused = rc == 0 && !credentials_safe(*fresh);
  SA_MutexLock(svc->svc_lock);
  if (rc == 0 && !refused) {
    // This setting comes from the service's configuration, not from the reply, and must be filled
    // in before the record is copied into the service.
    fresh->oss_use_http = static_cast<int32_t>(svc->cfg.oss_use_http);
    svc->creds = *fresh;
    svc->creds_valid = 1;
  } else {
    // A failed fetch also retires earlier credentials, even if they had time left.
    svc->creds_valid = 0;
    if (err.kind == CS_PLAT_TOKEN && rc != 0) svc_token_refused_locked(svc, generation);
  }
  svc_unlock(svc);
  svc_credentials_copy_free(fresh);
  if (rc == 0 && !refused) {
    SA_EventSignal(svc->upload_wake);
    return;
  }
  if (refused) {
    cs_log(4, "generate-upload-credentials refused: endpoint, bucket or prefix unusable in a URL (service %d)", svc->id);
  } else {
    log_platform_failure("generate-upload-credentials", err, svc->id);
  }
  // Napping comes before the signal, so the woken side cannot start the next attempt at once. The
  // lock must not be held here, as the nap may be long.
  svc_nap(svc, kCsAccessRetryMs);
  SA_EventSignal(svc->upload_wake);
}
}  // namespace

// svc_lock must be held so the texts are not copied half changed. The result is NULL when memory
// runs out, and is released with svc_platform_copy_free because it holds the token and device
// secret.
cs_platform_ctx *svc_platform_copy_locked(const cs_service *svc) {
  cs_platform_ctx *copy = static_cast<cs_platform_ctx *>(Mx_malloc(sizeof(cs_platform_ctx)));
  if (copy) *copy = svc->platform;
  return copy;
}

void svc_platform_copy_free(cs_platform_ctx *ctx) {
  if (!ctx) return;
  wipe(ctx, sizeof *ctx);
  Mx_free(ctx);
}

cs_credentials *svc_credentials_copy_locked(const cs_service *svc) {
  cs_credentials *copy = static_cast<cs_credentials *>(Mx_malloc(sizeof(cs_credentials)));
  if (copy) *copy = svc->creds;
  return copy;
}

void svc_credentials_copy_free(cs_credentials *creds) {
  if (!creds) return;
  wipe(creds, sizeof *creds);
  Mx_free(creds);
}

int svc_check_token_locked(cs_service *svc, uint64_t now_ms) {
  const uint64_t expiry = svc->token_expiry_ms;
  if (!svc->expiry_warned && !svc->expired_at_update &&
      cs_token_expiring_due(expiry, svc->cfg.token_refresh_lead_s, now_ms)) {
    svc->expiry_warned = 1;
    cs_service_push_token_event(svc, CS_EVENT_TOKEN_EXPIRING, expiry);
  }
  // An expiry of 0 means none is known. The boundary counts as expired: with expiry 5000, now 4999
  // returns 0 and 5000 returns 1.
  if (expiry != 0 && now_ms >= expiry) {
    svc->armed = 0;
    cs_service_push_token_event(svc, CS_EVENT_TOKEN_INVALID, expiry);
    return 1;
  }
  return 0;
}

bool svc_credentials_usable_locked(const cs_service *svc, uint64_t now_ms) {
  if (!svc->creds_valid) return false;
  const uint64_t expires = svc->creds.expires_at_ms;
  // Written as a sum: a small server value minus the margin would wrap.
  return expires == 0 || expires >= now_ms + kCsCredentialsMarginMs;
}

void svc_token_refused_locked(cs_service *svc, int generation_before) {
  if (svc->quit.load() || svc->token_generation != generation_before) return;
  if (svc->armed) {
    // Once per refusal: the service stays disarmed until the application gives a token.
    svc->armed = 0;
    cs_service_push_token_event(svc, CS_EVENT_TOKEN_INVALID, svc->token_expiry_ms);
  }
}

// Entered with svc_lock held and returns with it released, on each path.
void svc_refresh_access(cs_service *svc) {
  const uint64_t now = cs_tick_now();
  const uint64_t since = now - svc->last_dispatch_tick;
  if (svc->last_dispatch_tick != 0 && since < kCsAccessRetryMs) {
    svc_unlock(svc);
    svc_nap(svc, kCsAccessRetryMs - since);
    return;
  }
  // Stamped before the lock is released and before the outcome is known, so failed attempts count
  // towards the pause and a second caller finds the new time.
  svc->last_dispatch_tick = now;
  svc_unlock(svc);
  if (!ensure_dispatched(svc)) {
    svc_nap(svc, kCsAccessRetryMs);
    SA_EventSignal(svc->upload_wake);
    return;
  }
  fetch_credentials(svc);
}

void svc_nap(cs_service *svc, uint64_t ms) {
  // Sleeps in slices and checks quit between them: 120 ms becomes 50, 50 and 20.
  while (ms > 0 && !svc->quit.load()) {
    const uint32_t step = ms < kNapStepMs ? static_cast<uint32_t>(ms) : kNapStepMs;
    SA_Sleep(step);
    ms -= step;
  }
}
