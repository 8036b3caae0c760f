// Consent freshness (RFC 7675) on the selected pair: a binding request every 4 to 6 seconds
// (randomised, so that sessions started together do not check in step), and consent lost when no
// answer came for 30 seconds. Only answers to our own requests renew consent: data or requests
// from the peer prove nothing about its willingness to receive. No clock, no bytes: the agent
// sends what this schedules and passes the time in.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/webrtc/we_stun.h"

struct IceConsentTimings {
  uint64_t interval_min_ms = 4000;
  uint64_t interval_max_ms = 6000;
  // libnice's 10 s ended sessions on lossy links that were still carrying data.
  uint64_t expiry_ms = 30000;
  // Reported as "disconnected" (not an end) after this long without an answer.
  uint64_t quiet_ms = 15000;
};

// Requests whose answers are still accepted; older ones are forgotten.
constexpr size_t kIceConsentOutstanding = 8;

struct IceConsent {
  IceConsentTimings timings;
  bool running = false;
  uint64_t last_answer_ms = 0;
  uint64_t next_check_ms = 0;
  StunTransactionId outstanding[kIceConsentOutstanding];
  size_t outstanding_count = 0;  // total ever recorded; the newest kIceConsentOutstanding are kept
};

// Starts watching a pair that just answered a check at now_ms; random picks the first interval.
void consent_start(IceConsent *consent, uint64_t now_ms, uint32_t random);
void consent_stop(IceConsent *consent);
// A request is due.
bool consent_check_due(const IceConsent &consent, uint64_t now_ms);
// The request with this id went out; the next one is scheduled 4..6 s later (random picks where).
void consent_check_sent(IceConsent *consent, const StunTransactionId &id, uint64_t now_ms, uint32_t random);
// Whether id is one of our consent requests still remembered.
bool consent_is_ours(const IceConsent &consent, const StunTransactionId &id);
// An answer from the peer on the selected pair renews consent.
void consent_renew(IceConsent *consent, uint64_t now_ms);
// No answer for expiry_ms: sending must stop.
bool consent_expired(const IceConsent &consent, uint64_t now_ms);
// No answer for quiet_ms (but consent not yet expired).
bool consent_quiet(const IceConsent &consent, uint64_t now_ms);
// The next time one of the above changes; UINT64_MAX when not running.
uint64_t consent_next_deadline(const IceConsent &consent, uint64_t now_ms);
