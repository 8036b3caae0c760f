// The ICE checklist (RFC 8445 section 6.1): candidate pairs from our bases and the peer's
// candidates, their priorities and states, the paced schedule of ordinary and triggered checks
// with retransmissions, the valid list, nomination and role switches. No STUN bytes and no clock
// here: the agent encodes what the list decides and passes the time in.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "engine/webrtc/we_ice_candidate.h"
#include "engine/webrtc/we_stun.h"

enum class IcePairState : uint8_t { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };

struct IceCheckTimings {
  uint64_t pacing_ms = 50;       // Ta: one new check per interval
  // A check's first retransmission, doubling up to rto_max_ms. Below RFC 8445's 500 ms floor: we
  // check a handful of pairs, and a check lost at start-up then delays the session by a quarter
  // of a second rather than half. A pair fails after max_transmissions (12.75 s with these).
  uint64_t rto_initial_ms = 250;
  uint64_t rto_max_ms = 3000;
  unsigned max_transmissions = 7;
  // The controlling side nominates the best valid pair once no better pair is still pending, or
  // this long after the first pair became valid, whichever comes first.
  uint64_t nominate_settle_ms = 150;
};

// Bounds on what a peer can make us hold.
constexpr size_t kIceMaxLocalCandidates = 32;
constexpr size_t kIceMaxRemoteCandidates = 64;
constexpr size_t kIceMaxPairs = 100;
constexpr size_t kIceNone = SIZE_MAX;

struct IceLocalCandidate {
  IceCandidate candidate;
  int base_id = 0;       // the integration's socket or allocation it is sent from
  bool is_base = false;  // host and relay candidates: checks are sent from these only
};

struct IcePair {
  size_t local = kIceNone;   // a base (IceLocalCandidate::is_base) in IceChecklist::locals
  size_t remote = kIceNone;  // in IceChecklist::remotes
  uint64_t priority = 0;
  IcePairState state = IcePairState::kFrozen;
  // Once a check succeeded: the local candidate the peer saw (the mapped address), which may be
  // a server- or peer-reflexive one of this pair's base.
  bool valid = false;
  size_t valid_local = kIceNone;
  uint64_t valid_priority = 0;
  bool nominated = false;
  bool nominate_on_success = false;  // controlled: the peer nominated before our check succeeded
  // The check in flight.
  StunTransactionId transaction;
  bool use_candidate = false;    // it nominates (controlling side)
  bool sent_controlling = false; // the role it claimed
  unsigned transmissions = 0;
  uint64_t rto_ms = 0;
  uint64_t retransmit_at_ms = 0;
};

struct IceChecklist {
  IceCheckTimings timings;
  bool controlling = false;
  std::function<bool(StunTransactionId *)> new_transaction_id;  // false: no random bytes
  std::vector<IceLocalCandidate> locals;
  std::vector<IceCandidate> remotes;
  std::vector<IcePair> pairs;
  std::deque<size_t> triggered;  // pairs waiting for a triggered check, first come first sent
  uint64_t next_check_ms = 0;    // the earliest time of the next new check (pacing)
  uint64_t first_valid_ms = 0;
  bool have_valid = false;
  bool nominating = false;       // a USE-CANDIDATE check is in flight
};

// Adds a local candidate; a base is paired with every remote candidate of its family. Its index,
// or kIceNone when the list is full.
size_t checklist_add_local(IceChecklist *list, const IceLocalCandidate &local);
// Adds a UDP remote candidate of component 1 and pairs it with every base of its family. A second
// candidate at an address already known replaces a peer-reflexive one learnt from checks (type,
// priority, foundation) and is otherwise dropped. Its index, or kIceNone when the list is full.
size_t checklist_add_remote(IceChecklist *list, const IceCandidate &remote);
// The remote candidate a check came from, learnt as peer-reflexive when its address is unknown
// (RFC 8445 7.3.1.3), paired with the base it arrived on only: an address heard through a relay
// is not checked directly. Its index, or kIceNone when the list is full.
size_t checklist_learn_remote(IceChecklist *list, size_t base, const NetAddr &from, uint32_t priority);

size_t checklist_find_local(const IceChecklist &list, int base_id, const NetAddr &address);
size_t checklist_find_base(const IceChecklist &list, int base_id);
size_t checklist_find_remote(const IceChecklist &list, const NetAddr &address);
size_t checklist_find_pair(const IceChecklist &list, size_t local, size_t remote);
// The pair whose check in flight has this transaction id, or kIceNone.
size_t checklist_find_transaction(const IceChecklist &list, const StunTransactionId &id);

// Switches our role and recomputes every pair priority.
void checklist_set_controlling(IceChecklist *list, bool controlling);

// The checks to send now: retransmissions due, one new check when the pacing allows (triggered
// first, then the best waiting pair, then the best frozen one), and the nomination when it is time.
// Pairs whose last retransmission went unanswered fail here. Returned pairs hold the transaction
// id, role and USE-CANDIDATE flag to encode. ordinary_checks: false once a pair is nominated, so
// that only retransmissions and triggered checks go out.
std::vector<size_t> checklist_due(IceChecklist *list, uint64_t now_ms, bool ordinary_checks);
// The earliest time checklist_due has something to do; UINT64_MAX when nothing is pending.
uint64_t checklist_next_deadline(const IceChecklist &list, uint64_t now_ms, bool ordinary_checks);

// A check from the peer arrived for pair (RFC 8445 7.3.1.4): queue a triggered check unless the
// pair already succeeded, or retransmit at once when one is in flight. use_candidate on the
// controlled side nominates the pair now if it succeeded, else when our check succeeds.
void checklist_on_request(IceChecklist *list, size_t pair, bool use_candidate, uint64_t now_ms);
// Our check on pair succeeded and the peer saw us at local candidate valid_local.
void checklist_on_success(IceChecklist *list, size_t pair, size_t valid_local, uint64_t now_ms);
// Our check on pair failed for good (an error answer, or an answer from the wrong address).
void checklist_on_failure(IceChecklist *list, size_t pair);
// The peer answered 487: we switch roles if the check claimed our current one, then check again.
void checklist_on_role_conflict(IceChecklist *list, size_t pair);

// The pair to send on: the best nominated valid pair, else the best valid pair; kIceNone.
size_t checklist_selected(const IceChecklist &list);
// The best valid pair, nominated or not; kIceNone.
size_t checklist_best_valid(const IceChecklist &list);
// Every pair failed (true also when there is no pair at all).
bool checklist_all_failed(const IceChecklist &list);

// RFC 8445 6.1.2.3: 2^32 MIN(G,D) + 2 MAX(G,D) + (G > D), G the controlling side's priority.
uint64_t ice_pair_priority(uint32_t controlling_priority, uint32_t controlled_priority);
