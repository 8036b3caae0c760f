/*
 * Pairs local bases with remote candidates and decides which pair is checked, retransmitted,
 * nominated or selected. It sends nothing itself: checklist_due marks requests as sent and returns
 * their pair indices, the caller sends them and reports what comes back through the checklist_on_
 * functions. A pair goes from frozen or waiting to in progress and then to succeeded or failed,
 * but a request from the peer, a role conflict or a nomination can move it back. Locals, remotes
 * and pairs refer to each other by index, which works because entries are appended and not removed
 * or reordered here.
 */
#include "engine/webrtc/we_ice_checklist.h"

#include <algorithm>

namespace {

// The pair formula takes the controlling side's priority first, so the arguments swap with our
// role. That way both agents compute the same number for the same pair.
uint64_t priority_of(const IceChecklist &list, size_t local, size_t remote) {
  uint32_t ours = list.locals[local].candidate.priority, theirs = list.remotes[remote].priority;
  return list.controlling ? ice_pair_priority(ours, theirs) : ice_pair_priority(theirs, ours);
}

// Both halves must match: two pairs from one base to remotes of different foundations are
// unrelated.
bool same_foundation(const IceChecklist &list, const IcePair &a, const IcePair &b) {
  return list.locals[a.local].candidate.foundation == list.locals[b.local].candidate.foundation &&
         list.remotes[a.remote].foundation == list.remotes[b.remote].foundation;
}

// RFC 8445 6.1.2.6: a new pair waits unless a pair of its foundation is already being checked, in
// which case it stays frozen until that one succeeds (or nothing else is left to check).
IcePairState initial_state(const IceChecklist &list, const IcePair &pair) {
  for (const IcePair &other : list.pairs)
    if ((other.state == IcePairState::kWaiting || other.state == IcePairState::kInProgress) &&
        same_foundation(list, other, pair))
      return IcePairState::kFrozen;
  return IcePairState::kWaiting;
}

// A full list or an existing pair is passed over silently, so callers may offer the same
// combination again.
void add_pair(IceChecklist *list, size_t local, size_t remote) {
  if (list->pairs.size() >= kIceMaxPairs || checklist_find_pair(*list, local, remote) != kIceNone) return;
  IcePair pair;
  pair.local = local;
  pair.remote = remote;
  pair.priority = priority_of(*list, local, remote);
  // Needs local and remote already set, and runs before the push so that the pair is not compared
  // with itself.
  pair.state = initial_state(*list, pair);
  list->pairs.push_back(pair);
}

// valid_local can be another candidate than the base the check left from, with a priority of its
// own, so a valid pair may rank differently from the pair that was checked.
void update_valid_priority(IceChecklist *list, IcePair *pair) {
  if (pair->valid) pair->valid_priority = priority_of(*list, pair->valid_local, pair->remote);
}

void recompute_priorities(IceChecklist *list) {
  for (IcePair &pair : list->pairs) {
    pair.priority = priority_of(*list, pair.local, pair.remote);
    update_valid_priority(list, &pair);
  }
}

// When no id can be drawn the pair keeps its state. Otherwise the role and the nomination flag are
// recorded as they were when the request was made, because both may have changed by the time the
// answer arrives.
bool start_transaction(IceChecklist *list, IcePair *pair, bool use_candidate, uint64_t now_ms) {
  if (!list->new_transaction_id || !list->new_transaction_id(&pair->transaction)) return false;
  pair->state = IcePairState::kInProgress;
  pair->use_candidate = use_candidate;
  pair->sent_controlling = list->controlling;
  pair->transmissions = 1;
  pair->rto_ms = list->timings.rto_initial_ms;
  pair->retransmit_at_ms = now_ms + pair->rto_ms;
  return true;
}

// A retransmission of the check in flight, or its end after the last one went unanswered.
bool retransmit_or_fail(IceChecklist *list, size_t index, uint64_t now_ms) {
  IcePair &pair = list->pairs[index];
  // The first send counts as a transmission, and the last one still gets its full wait. With 3
  // transmissions, 100 ms initially and a cap above 400, requests leave at 0, 100 and 300 ms and
  // the pair fails at 700.
  if (pair.transmissions >= list->timings.max_transmissions) {
    checklist_on_failure(list, index);
    return false;
  }
  pair.transmissions++;
  pair.rto_ms = std::min(pair.rto_ms * 2, list->timings.rto_max_ms);
  pair.retransmit_at_ms = now_ms + pair.rto_ms;
  return true;
}

// Pairs are not kept sorted, so each choice scans them all; on equal priority the one added first
// wins.
size_t best_in_state(const IceChecklist &list, IcePairState state) {
  size_t best = kIceNone;
  for (size_t i = 0; i < list.pairs.size(); i++)
    if (list.pairs[i].state == state && (best == kIceNone || list.pairs[i].priority > list.pairs[best].priority))
      best = i;
  return best;
}

// The next pair for a new check: a triggered one, else the best waiting one, else the best
// frozen one (RFC 8445 6.1.4.2).
size_t next_pair_to_check(IceChecklist *list, bool ordinary_checks) {
  while (!list->triggered.empty()) {
    size_t index = list->triggered.front();
    list->triggered.pop_front();
    // An entry can be out of date, as the pair may have been started as an ordinary check since it
    // was queued; such entries are just dropped.
    if (list->pairs[index].state == IcePairState::kWaiting) return index;
  }
  if (!ordinary_checks) return kIceNone;
  size_t index = best_in_state(*list, IcePairState::kWaiting);
  return index != kIceNone ? index : best_in_state(*list, IcePairState::kFrozen);
}

bool has_nominated(const IceChecklist &list) {
  for (const IcePair &pair : list.pairs)
    if (pair.nominated) return true;
  return false;
}

// The controlling side nominates once the best valid pair cannot be beaten by a pair still being
// checked, or once the settle time since the first valid pair is over.
size_t pair_to_nominate(const IceChecklist &list, uint64_t now_ms) {
  // One nomination at a time. If it fails, checklist_on_failure clears nominating and the pair's
  // valid flag, and the next best valid pair gets its turn.
  if (!list.controlling || list.nominating || has_nominated(list)) return kIceNone;
  size_t best = checklist_best_valid(list);
  if (best == kIceNone) return kIceNone;
  // With the first valid pair at 1000 and a settle time of 500, the best valid pair is taken from
  // 1500 on, even if a higher one is still unanswered.
  if (now_ms >= list.first_valid_ms + list.timings.nominate_settle_ms) return best;
  for (const IcePair &pair : list.pairs)
    if (pair.state != IcePairState::kSucceeded && pair.state != IcePairState::kFailed &&
        pair.priority > list.pairs[best].valid_priority)
      return kIceNone;
  return best;
}

// Answers whether next_pair_to_check would find something, without consuming the queue. The two
// must agree, or the deadline would wake the caller for nothing or miss a check.
bool has_pending_new_check(const IceChecklist &list, bool ordinary_checks) {
  for (size_t index : list.triggered)
    if (list.pairs[index].state == IcePairState::kWaiting) return true;
  if (!ordinary_checks) return false;
  for (const IcePair &pair : list.pairs)
    if (pair.state == IcePairState::kWaiting || pair.state == IcePairState::kFrozen) return true;
  return false;
}

}  // namespace

// Priorities 1 (controlling) and 2 (controlled) give 4294967296 + 4 + 0 = 4294967300; swapped, the
// last term makes it 4294967301. The smaller priority dominates, so a pair ranks by its weaker
// side. The operands are widened first because a 32-bit value cannot be shifted by 32.
uint64_t ice_pair_priority(uint32_t controlling_priority, uint32_t controlled_priority) {
  uint64_t g = controlling_priority, d = controlled_priority;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Only bases are paired, with remotes of their own address family. Other candidates are stored so
// that checklist_find_local can find them and a valid pair can name them. Returns kIceNone when
// the list is full.
size_t checklist_add_local(IceChecklist *list, const IceLocalCandidate &local) {
  if (list->locals.size() >= kIceMaxLocalCandidates) return kIceNone;
  list->locals.push_back(local);
  size_t index = list->locals.size() - 1;
  if (local.is_base)
    for (size_t r = 0; r < list->remotes.size(); r++)
      if (list->remotes[r].address.family == local.candidate.address.family) add_pair(list, index, r);
  return index;
}

size_t checklist_add_remote(IceChecklist *list, const IceCandidate &remote) {
  if (remote.protocol != IceTransportProtocol::kUdp || remote.component != kIceComponent) return kIceNone;
  // There is one entry per address. A repeated signalled candidate changes nothing, but one first
  // learned from a check takes over the signalled values, and the pair priorities follow.
  size_t index = checklist_find_remote(*list, remote.address);
  if (index != kIceNone) {
    // The signalled candidate tells what a peer-reflexive one really was (RFC 8838 section 11.4).
    IceCandidate &existing = list->remotes[index];
    if (existing.type == IceCandidateType::kPeerReflexive && remote.type != IceCandidateType::kPeerReflexive) {
      existing.type = remote.type;
      existing.priority = remote.priority;
      existing.foundation = remote.foundation;
      existing.related = remote.related;
      recompute_priorities(list);
    }
  } else {
    if (list->remotes.size() >= kIceMaxRemoteCandidates) return kIceNone;
    list->remotes.push_back(remote);
    index = list->remotes.size() - 1;
  }
  // Also runs for an address already known: a learned remote was paired only with the base its
  // request arrived on, and gets its other bases here.
  for (size_t l = 0; l < list->locals.size(); l++)
    if (list->locals[l].is_base && list->locals[l].candidate.address.family == remote.address.family)
      add_pair(list, l, index);
  return index;
}

// The remote is paired with just the given base. For a known address the priority argument is
// ignored. The result is the remote's index, not the pair's, and it is returned even if the pair
// list was full, so look the pair up with checklist_find_pair.
size_t checklist_learn_remote(IceChecklist *list, size_t base, const NetAddr &from, uint32_t priority) {
  size_t index = checklist_find_remote(*list, from);
  if (index == kIceNone) {
    if (list->remotes.size() >= kIceMaxRemoteCandidates) return kIceNone;
    IceCandidate c;
    c.type = IceCandidateType::kPeerReflexive;
    c.address = from;
    c.priority = priority;
    // Unique among the peer's foundations, which are the peer's own ice-char strings.
    c.foundation = "prflx" + std::to_string(list->remotes.size());
    list->remotes.push_back(c);
    index = list->remotes.size() - 1;
  }
  add_pair(list, base, index);
  return index;
}

// Matches any local candidate of the base, reflexive ones included, unlike checklist_find_base,
// which returns the base itself.
size_t checklist_find_local(const IceChecklist &list, int base_id, const NetAddr &address) {
  for (size_t i = 0; i < list.locals.size(); i++)
    if (list.locals[i].base_id == base_id && list.locals[i].candidate.address == address) return i;
  return kIceNone;
}

size_t checklist_find_base(const IceChecklist &list, int base_id) {
  for (size_t i = 0; i < list.locals.size(); i++)
    if (list.locals[i].is_base && list.locals[i].base_id == base_id) return i;
  return kIceNone;
}

size_t checklist_find_remote(const IceChecklist &list, const NetAddr &address) {
  for (size_t i = 0; i < list.remotes.size(); i++)
    if (list.remotes[i].address == address) return i;
  return kIceNone;
}

size_t checklist_find_pair(const IceChecklist &list, size_t local, size_t remote) {
  for (size_t i = 0; i < list.pairs.size(); i++)
    if (list.pairs[i].local == local && list.pairs[i].remote == remote) return i;
  return kIceNone;
}

size_t checklist_find_transaction(const IceChecklist &list, const StunTransactionId &id) {
  // A finished pair keeps its old id but has transmissions at 0, so a late or repeated answer
  // finds nothing. Retransmissions keep the id, so an answer to any of them matches.
  for (size_t i = 0; i < list.pairs.size(); i++)
    if (list.pairs[i].transmissions > 0 && list.pairs[i].transaction == id) return i;
  return kIceNone;
}

void checklist_set_controlling(IceChecklist *list, bool controlling) {
  if (list->controlling == controlling) return;
  list->controlling = controlling;
  // A nomination in flight no longer counts after a role change, as checklist_on_success asks for
  // the controlling role both at sending and at the answer.
  list->nominating = false;
  recompute_priorities(list);
}

// The order matters: expired checks fail first, which may remove the last pair that holds back a
// nomination. Then comes at most one nomination, which ignores the pacing, and at most one new
// paced check. The caller must send a request for every index returned, as the pair already counts
// it as transmitted.
std::vector<size_t> checklist_due(IceChecklist *list, uint64_t now_ms, bool ordinary_checks) {
  std::vector<size_t> due;
  for (size_t i = 0; i < list->pairs.size(); i++) {
    IcePair &pair = list->pairs[i];
    if (pair.state != IcePairState::kInProgress || now_ms < pair.retransmit_at_ms) continue;
    if (retransmit_or_fail(list, i, now_ms)) due.push_back(i);
  }
  size_t nominate = pair_to_nominate(*list, now_ms);
  // The pair goes back to in progress but stays valid, so checklist_selected can still return it
  // while the nomination is unanswered.
  if (nominate != kIceNone && start_transaction(list, &list->pairs[nominate], true, now_ms)) {
    list->nominating = true;
    due.push_back(nominate);
  }
  if (now_ms >= list->next_check_ms) {
    size_t next = next_pair_to_check(list, ordinary_checks);
    if (next != kIceNone) {
      // Paced even when no transaction id could be drawn, so that a failing generator is retried
      // at the pace of checks rather than in a loop.
      list->next_check_ms = now_ms + list->timings.pacing_ms;
      if (start_transaction(list, &list->pairs[next], false, now_ms)) due.push_back(next);
    }
  }
  return due;
}

uint64_t checklist_next_deadline(const IceChecklist &list, uint64_t now_ms, bool ordinary_checks) {
  // The best pair may be nominated as soon as nothing better is pending, not only at a timer.
  if (pair_to_nominate(list, now_ms) != kIceNone) return now_ms;
  // Stays UINT64_MAX when nothing is scheduled. The result can also lie before now_ms, which means
  // due at once.
  uint64_t next = UINT64_MAX;
  for (const IcePair &pair : list.pairs)
    if (pair.state == IcePairState::kInProgress) next = std::min(next, pair.retransmit_at_ms);
  if (has_pending_new_check(list, ordinary_checks)) next = std::min(next, list.next_check_ms);
  // Only a settle time still ahead counts. have_valid stays set even if the valid pairs have
  // failed since, and a past time would then wake the caller again and again with nothing to
  // nominate.
  uint64_t settled_ms = list.first_valid_ms + list.timings.nominate_settle_ms;
  if (list.controlling && !list.nominating && list.have_valid && !has_nominated(list) && settled_ms > now_ms)
    next = std::min(next, settled_ms);
  return next;
}

void checklist_on_request(IceChecklist *list, size_t index, bool use_candidate, uint64_t now_ms) {
  IcePair &pair = list->pairs[index];
  // Only the controlled side obeys the peer's nomination. On a pair that has not succeeded yet it
  // is remembered, and it outlasts a failed check, so a later success still nominates.
  if (use_candidate && !list->controlling) {
    if (pair.state == IcePairState::kSucceeded) pair.nominated = true;
    else pair.nominate_on_success = true;
  }
  switch (pair.state) {
    case IcePairState::kSucceeded:
      return;
    case IcePairState::kInProgress:
      // The peer hears us now: resend at once instead of waiting out the back-off.
      pair.rto_ms = list->timings.rto_initial_ms;
      // The transmission count is not reset, so repeated requests from the peer cannot keep a
      // check alive beyond its maximum.
      pair.retransmit_at_ms = now_ms;
      return;
    case IcePairState::kFrozen:
    case IcePairState::kWaiting:
    case IcePairState::kFailed:
      // Even a failed pair is tried again, since the peer's request may have opened the path. It
      // is queued once at most and goes ahead of ordinary checks.
      pair.state = IcePairState::kWaiting;
      pair.transmissions = 0;
      if (std::find(list->triggered.begin(), list->triggered.end(), index) == list->triggered.end())
        list->triggered.push_back(index);
      return;
  }
}

void checklist_on_success(IceChecklist *list, size_t index, size_t valid_local, uint64_t now_ms) {
  IcePair &pair = list->pairs[index];
  pair.state = IcePairState::kSucceeded;
  pair.valid = true;
  pair.valid_local = valid_local;
  update_valid_priority(list, &pair);
  // If our role changed after the request left, the answer counts as a plain success and nominates
  // nothing.
  if (pair.use_candidate && pair.sent_controlling && list->controlling) {
    pair.nominated = true;
    list->nominating = false;
  }
  if (!list->controlling && pair.nominate_on_success) pair.nominated = true;
  pair.transmissions = 0;
  // Recorded once, so later successes do not extend the settle time.
  if (!list->have_valid) {
    list->have_valid = true;
    list->first_valid_ms = now_ms;
  }
  // The path has proved to work for this foundation, so its frozen pairs are now worth checking.
  for (IcePair &other : list->pairs)
    if (other.state == IcePairState::kFrozen && same_foundation(*list, other, pair)) other.state = IcePairState::kWaiting;
}

void checklist_on_failure(IceChecklist *list, size_t index) {
  IcePair &pair = list->pairs[index];
  // Lets pair_to_nominate choose another pair.
  if (pair.use_candidate) list->nominating = false;
  pair.state = IcePairState::kFailed;
  pair.transmissions = 0;
  pair.use_candidate = false;
  // A pair that once answered and now fails a check (a nomination) is no longer usable.
  pair.valid = false;
  pair.nominated = false;
}

void checklist_on_role_conflict(IceChecklist *list, size_t index) {
  IcePair &pair = list->pairs[index];
  // Switches only if the request was sent in the role we still hold. If two checks sent as
  // controlling both meet a conflict, the first answer makes us controlled and the second just
  // repeats its check; otherwise it would switch us back.
  if (pair.sent_controlling == list->controlling) checklist_set_controlling(list, !list->controlling);
  if (pair.use_candidate) list->nominating = false;
  pair.state = IcePairState::kWaiting;
  pair.transmissions = 0;
  pair.use_candidate = false;
  if (std::find(list->triggered.begin(), list->triggered.end(), index) == list->triggered.end())
    list->triggered.push_back(index);
}

// A nominated pair wins over any other valid one, even one of higher priority. Without a
// nomination the best valid pair is used, so data can flow early.
size_t checklist_selected(const IceChecklist &list) {
  size_t best = kIceNone;
  for (size_t i = 0; i < list.pairs.size(); i++) {
    const IcePair &pair = list.pairs[i];
    if (!pair.nominated || !pair.valid) continue;
    if (best == kIceNone || pair.valid_priority > list.pairs[best].valid_priority) best = i;
  }
  return best != kIceNone ? best : checklist_best_valid(list);
}

// Looks at the valid flag and not at the state, so a pair that is being checked again for its
// nomination still counts.
size_t checklist_best_valid(const IceChecklist &list) {
  size_t best = kIceNone;
  for (size_t i = 0; i < list.pairs.size(); i++) {
    const IcePair &pair = list.pairs[i];
    if (pair.valid && (best == kIceNone || pair.valid_priority > list.pairs[best].valid_priority)) best = i;
  }
  return best;
}

// Also true for a list without pairs, so the caller must tell "nothing to check yet" from
// "everything failed".
bool checklist_all_failed(const IceChecklist &list) {
  for (const IcePair &pair : list.pairs)
    if (pair.state != IcePairState::kFailed) return false;
  return true;
}
