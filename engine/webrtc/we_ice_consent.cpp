/*
 * Holds consent as plain state driven by the times passed in. consent_start counts as a first
 * answer, consent_check_sent records a request's id and draws the next send time, and
 * consent_renew moves the last answer forward. Quiet and expiry are both measured from that last
 * answer, not from the requests sent.
 */
#include "engine/webrtc/we_ice_consent.h"

#include <algorithm>

namespace {
// Both ends can be drawn: with 4000 and 6000, random 2000 gives 6000 and 2001 wraps to 4000.
uint64_t interval(const IceConsentTimings &t, uint32_t random) {
  uint64_t span = t.interval_max_ms > t.interval_min_ms ? t.interval_max_ms - t.interval_min_ms : 0;
  return t.interval_min_ms + (span ? random % (span + 1) : 0);
}
}  // namespace

void consent_start(IceConsent *consent, uint64_t now_ms, uint32_t random) {
  consent->running = true;
  consent->last_answer_ms = now_ms;
  consent->next_check_ms = now_ms + interval(consent->timings, random);
  // Also forgets the ids of an earlier run, so late answers to them no longer match.
  consent->outstanding_count = 0;
}

void consent_stop(IceConsent *consent) { consent->running = false; }

bool consent_check_due(const IceConsent &consent, uint64_t now_ms) {
  return consent.running && now_ms >= consent.next_check_ms;
}

void consent_check_sent(IceConsent *consent, const StunTransactionId &id, uint64_t now_ms, uint32_t random) {
  // A ring: with eight slots, the ninth id overwrites the first.
  consent->outstanding[consent->outstanding_count % kIceConsentOutstanding] = id;
  consent->outstanding_count++;
  consent->next_check_ms = now_ms + interval(consent->timings, random);
}

bool consent_is_ours(const IceConsent &consent, const StunTransactionId &id) {
  // Slots not yet written hold no sent id and must not match.
  size_t kept = std::min(consent.outstanding_count, kIceConsentOutstanding);
  for (size_t i = 0; i < kept; i++)
    if (consent.outstanding[i] == id) return true;
  return false;
}

void consent_renew(IceConsent *consent, uint64_t now_ms) {
  if (consent->running) consent->last_answer_ms = std::max(consent->last_answer_ms, now_ms);
}

bool consent_expired(const IceConsent &consent, uint64_t now_ms) {
  return consent.running && now_ms >= consent.last_answer_ms + consent.timings.expiry_ms;
}

bool consent_quiet(const IceConsent &consent, uint64_t now_ms) {
  return consent.running && now_ms >= consent.last_answer_ms + consent.timings.quiet_ms;
}

uint64_t consent_next_deadline(const IceConsent &consent, uint64_t now_ms) {
  if (!consent.running) return UINT64_MAX;
  uint64_t next = std::min(consent.next_check_ms, consent.last_answer_ms + consent.timings.expiry_ms);
  uint64_t quiet = consent.last_answer_ms + consent.timings.quiet_ms;
  // A quiet time already passed is left out, or the deadline would stay in the past and wake the
  // caller without pause.
  if (quiet > now_ms) next = std::min(next, quiet);
  return next;
}
