// A service's access to the platform, kept alive by the upload worker: the bearer token's
// expiry, the dispatch call and the upload credentials. Network calls always work on copies of
// the platform record taken under svc_lock (API calls may rewrite the token meanwhile); copies
// holding secrets are wiped when freed.
#pragma once
#include <stdint.h>

struct cs_service;
struct cs_platform_ctx;
struct cs_credentials;

constexpr uint64_t kCsCredentialsMarginMs = 60000;  // credentials this close to expiry are renewed
constexpr uint64_t kCsAccessRetryMs = 1000;

// A heap copy of the service's platform record (svc_lock held), or NULL when memory ran out.
cs_platform_ctx *svc_platform_copy_locked(const cs_service *svc);
// Wipes and frees a copy of the platform record or of credentials (NULL is ignored).
void svc_platform_copy_free(cs_platform_ctx *ctx);
cs_credentials *svc_credentials_copy_locked(const cs_service *svc);
void svc_credentials_copy_free(cs_credentials *creds);

// Raises the "expiring" warning once when due, and disarms the service with a token-invalid
// event once the token's known expiry has passed. svc_lock held. 1 when the service is (now)
// disarmed, else 0.
int svc_check_token_locked(cs_service *svc, uint64_t now_ms);
// The current credentials may be used: valid, and not within a minute of their expiry.
bool svc_credentials_usable_locked(const cs_service *svc, uint64_t now_ms);
// Disarms the service after the platform refused the token, unless the token changed since the
// call began (generation read before it). svc_lock held.
void svc_token_refused_locked(cs_service *svc, int generation_before);

// One step towards usable credentials, at most once a second: dispatch (once per service), then
// a credentials fetch. Called with svc_lock held; returns with it released, after any wait.
void svc_refresh_access(cs_service *svc);

// Sleeps up to ms in 50 ms steps, ending early when the service quits.
void svc_nap(cs_service *svc, uint64_t ms);
