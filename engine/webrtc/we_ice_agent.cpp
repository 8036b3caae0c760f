/*
 * Runs the ICE agent for one component as a state machine with no sockets or clock of its own:
 * datagrams and the time come in as arguments, and packets, candidates, states and data leave
 * through the callbacks in IceAgentEvents. Local bases give host and relayed candidates and start
 * the STUN requests for reflexive ones; remote credentials let the checks begin. Incoming STUN is
 * sorted into requests and answers, which change the checklist, and update_state then derives the
 * selected pair and the state from it. The owner calls ice_agent_init first, then ice_agent_tick
 * whenever ice_agent_next_deadline falls due. Failure is final: later ticks and datagrams do
 * nothing.
 */
#include "engine/webrtc/we_ice_agent.h"

#include <algorithm>

#include "platform/random.h"

namespace {

// Each character carries six random bits, so 8 characters give 48 bits and the 24 of the password
// give 144.
constexpr size_t kUfragChars = 8;    // RFC 8839: at least 4
constexpr size_t kPwdChars = 24;     // RFC 8839: at least 22
// Bounds what the peer may give as ufrag or password. The longest USERNAME we send is then 256 + 1
// + 8 = 265 bytes, which leaves room in kStunBufferSize for the other attributes.
constexpr size_t kMaxCredential = 256;
// Room for a binding request or answer with every attribute we write and a long peer USERNAME.
constexpr size_t kStunBufferSize = 600;

// ---- Random values ----

bool random_bytes(IceAgent *agent, uint8_t *out, size_t n) {
  // A source given in the config replaces the platform's; both report success as 0.
  int rc = agent->config.random ? agent->config.random(out, n) : lu_random_bytes(out, n);
  return rc == 0;
}

uint32_t random_u32(IceAgent *agent) {
  uint8_t b[4] = {0, 0, 0, 0};
  random_bytes(agent, b, sizeof b);  // a failure leaves 0: the shortest interval, still valid
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

bool new_transaction_id(IceAgent *agent, StunTransactionId *out) {
  return random_bytes(agent, out->bytes, sizeof out->bytes);
}

// ice-chars: 64 of them, so one random byte's low six bits pick one without bias.
bool random_ice_chars(IceAgent *agent, size_t count, std::string *out) {
  static const char kIceChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes(count);
  if (!random_bytes(agent, bytes.data(), count)) return false;
  out->clear();
  for (uint8_t b : bytes) out->push_back(kIceChars[b & 63]);
  return true;
}

// ---- Events ----

int send_datagram(IceAgent *agent, int base_id, const NetAddr &to, const uint8_t *data, size_t length) {
  // Without a send callback, or for an empty datagram, the result is -1, the same as for a failed
  // send.
  return agent->events.send && length > 0 ? agent->events.send(base_id, to, data, length) : -1;
}

// Reports changes only: update_state calls this on every pass, and an unchanged state returns
// before the callback. kFailed is terminal, so nothing can move the agent out of it. State and
// reason are stored first, so a callback that reads the agent sees the new values.
void set_state(IceAgent *agent, IceAgentState state, IceFailReason reason) {
  if (agent->state == state || agent->state == IceAgentState::kFailed) return;
  agent->state = state;
  agent->fail_reason = reason;
  if (agent->events.on_state) agent->events.on_state(state, reason);
}

// Consent, triggered checks and the selection are cleared before the state is reported, so an
// ice_agent_send made from within the callback already gets -1.
void fail(IceAgent *agent, IceFailReason reason) {
  if (agent->state == IceAgentState::kFailed) return;
  consent_stop(&agent->consent);
  agent->checklist.triggered.clear();
  agent->selected = kIceNone;
  set_state(agent, IceAgentState::kFailed, reason);
}

// The line is kept in local_lines even when no callback is set, so the candidates can still be
// listed later.
void emit_local_candidate(IceAgent *agent, const IceCandidate &c) {
  std::string line = ice_candidate_format(c);
  agent->local_lines.push_back(line);
  if (agent->events.on_local_candidate) agent->events.on_local_candidate(line);
}

// Gathering ends when the owner has declared its bases complete and every STUN request is answered
// or given up. The flag is set before the callback, so the event fires once even if the callback
// leads back here.
void check_gathering_done(IceAgent *agent) {
  if (agent->gathering_done || !agent->local_bases_complete) return;
  for (const IceGatherRequest &request : agent->gathering)
    if (!request.done) return;
  agent->gathering_done = true;
  if (agent->events.on_gathering_done) agent->events.on_gathering_done();
}

// ---- Outgoing STUN ----

uint16_t local_preference_of(const IceLocalCandidate &base) { return (uint16_t)(base.candidate.priority >> 8); }

// A connectivity or consent check on pair (RFC 8445 7.2.2): our peer-reflexive priority, our role
// with the tie-breaker, USE-CANDIDATE when nominating, keyed with the peer's password.
void send_check(IceAgent *agent, const IcePair &pair, const StunTransactionId &id, bool use_candidate,
                bool controlling) {
  // Checks leave from the base of the pair's local candidate.
  const IceLocalCandidate &base = agent->checklist.locals[pair.local];
  uint8_t buffer[kStunBufferSize];
  StunBuilder b(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, id);
  // The receiver's ufrag comes first. With ours "aaaa" and theirs "bbbb" we send "bbbb:aaaa", the
  // form request_authenticated expects in the other direction.
  b.add_text(kStunAttrUsername, agent->remote_ufrag + ":" + agent->local_ufrag);
  // This is the priority the peer gives to our address if it learns it from this check. The local
  // preference is bits 8 to 23 of the base's priority, so the order among our bases carries over:
  // the first base keeps 65535, the second 65534.
  b.add_u32(kStunAttrPriority,
            ice_candidate_priority(IceCandidateType::kPeerReflexive, local_preference_of(base), kIceComponent));
  // The role is the caller's argument, not the checklist's current one, because a pair records the
  // role its check is sent with.
  b.add_u64(controlling ? kStunAttrIceControlling : kStunAttrIceControlled, agent->tie_breaker);
  if (use_candidate) b.add_flag(kStunAttrUseCandidate);
  // Integrity covers the attributes before it and the fingerprint must be the last attribute, so
  // anything new has to be added above these two calls.
  b.add_integrity(agent->remote_pwd);
  b.add_fingerprint();
  if (b.ok())
    send_datagram(agent, base.base_id, agent->checklist.remotes[pair.remote].address, buffer, b.size());
}

// Tells the peer the address its request came from, which is how it finds its own reflexive
// address. Answers are keyed with our password, the same one the request was keyed with.
void send_success_answer(IceAgent *agent, int base_id, const NetAddr &to, const StunTransactionId &id) {
  uint8_t buffer[kStunBufferSize];
  StunBuilder b(buffer, sizeof buffer, StunClass::kSuccess, kStunBinding, id);
  b.add_xor_address(kStunAttrXorMappedAddress, to);
  b.add_integrity(agent->local_pwd);
  b.add_fingerprint();
  if (b.ok()) send_datagram(agent, base_id, to, buffer, b.size());
}

void send_error_answer(IceAgent *agent, int base_id, const NetAddr &to, const StunTransactionId &id, int code,
                       const char *reason) {
  uint8_t buffer[kStunBufferSize];
  StunBuilder b(buffer, sizeof buffer, StunClass::kError, kStunBinding, id);
  b.add_error_code(code, reason);
  b.add_integrity(agent->local_pwd);
  b.add_fingerprint();
  if (b.ok()) send_datagram(agent, base_id, to, buffer, b.size());
}

// STUN servers get a bare binding request without credentials. Retransmissions reuse the
// transaction id, so a late answer to an earlier send still matches.
void send_gather_request(IceAgent *agent, const IceGatherRequest &request) {
  uint8_t buffer[kStunBufferSize];
  StunBuilder b(buffer, sizeof buffer, StunClass::kRequest, kStunBinding, request.transaction);
  b.add_fingerprint();
  if (b.ok()) send_datagram(agent, request.base_id, request.server, buffer, b.size());
}

// ---- Selection and state ----

bool pair_nominated(const IceAgent &agent) {
  // The selection is tested first because kIceNone is not a valid index into pairs.
  return agent.selected != kIceNone && agent.checklist.pairs[agent.selected].nominated;
}

// Takes the checklist's current choice and brings the agent's selection, consent clock and the
// owner up to date with it. Without a valid pair the selection is cleared silently; update_state
// decides what that means.
void report_selected(IceAgent *agent, uint64_t now_ms) {
  size_t selected = checklist_selected(agent->checklist);
  if (selected == kIceNone) {
    agent->selected = kIceNone;
    return;
  }
  const IcePair &pair = agent->checklist.pairs[selected];
  // Reported again when the pair changes or when either side turns out to be of another type (a
  // peer-reflexive candidate that the peer signals later).
  std::string local = ice_candidate_describe(agent->checklist.locals[pair.valid_local].candidate);
  std::string remote = ice_candidate_describe(agent->checklist.remotes[pair.remote]);
  if (selected == agent->selected && local == agent->selected_local_text && remote == agent->selected_remote_text)
    return;
  // Consent starts afresh only for another pair. When just the description changed, say from
  // peer-reflexive to host, the running consent clock is kept.
  if (selected != agent->selected) consent_start(&agent->consent, now_ms, random_u32(agent));
  // Everything is stored before the callback, so data sent from inside it already goes out on the
  // new pair.
  agent->selected = selected;
  agent->ever_selected = true;
  agent->selected_local_text = local;
  agent->selected_remote_text = remote;
  if (agent->events.on_selected_pair)
    agent->events.on_selected_pair(agent->selected_local_text, agent->selected_remote_text);
}

// RFC 8838 section 8: the checks failed for good once every pair failed and neither side has
// candidates left to give; without the peer's end-of-candidates the checking time-out decides.
bool checks_exhausted(const IceAgent &agent, uint64_t now_ms) {
  // Without the peer's credentials none of our checks can run, so the time-out does not count yet
  // either.
  if (agent.remote_pwd.empty()) return false;
  if (now_ms >= agent.remote_credentials_ms + agent.config.checking_timeout_ms) return true;
  return agent.remote_candidates_complete && agent.gathering_done && agent.checklist.triggered.empty() &&
         checklist_all_failed(agent.checklist);
}

// Called after each event that can change the checklist, and on every tick. The order matters: the
// selection is refreshed first, then a missing pair or expired consent ends the agent, and only a
// live pair can lead to disconnected, completed or connected.
void update_state(IceAgent *agent, uint64_t now_ms) {
  if (agent->state == IceAgentState::kFailed) return;
  report_selected(agent, now_ms);
  if (agent->selected == kIceNone) {
    // Losing a pair that once worked is reported as lost consent; kNoValidPair is kept for agents
    // that never had one.
    if (agent->ever_selected) fail(agent, IceFailReason::kConsentLost);
    else if (checks_exhausted(*agent, now_ms)) fail(agent, IceFailReason::kNoValidPair);
    return;
  }
  if (consent_expired(agent->consent, now_ms)) {
    fail(agent, IceFailReason::kConsentLost);
    return;
  }
  // Disconnected is not final: once consent is no longer quiet, the next pass goes back to
  // completed or connected. Quiet is tested before nomination, so a nominated pair can show as
  // disconnected too.
  if (consent_quiet(agent->consent, now_ms)) set_state(agent, IceAgentState::kDisconnected, IceFailReason::kNone);
  else if (pair_nominated(*agent)) set_state(agent, IceAgentState::kCompleted, IceFailReason::kNone);
  else set_state(agent, IceAgentState::kConnected, IceFailReason::kNone);
}

// ---- Incoming STUN ----

// RFC 8445 7.3.1.1. True when the request may be processed (possibly after our role switched),
// false when it was answered with 487.
bool resolve_role_conflict(IceAgent *agent, const StunMessage &request, int base_id, const NetAddr &from) {
  uint64_t theirs = 0;
  bool controlling = agent->checklist.controlling;
  // Both sides claim to be controlling, and the larger tie-breaker keeps the role. With ours 9 and
  // theirs 5 the peer gets a 487 and has to switch; with ours 9 and theirs 12 we become controlled
  // and go on with the request.
  if (controlling && stun_read_u64(request, kStunAttrIceControlling, &theirs)) {
    if (agent->tie_breaker >= theirs) {
      send_error_answer(agent, base_id, from, request.transaction_id, kStunErrorRoleConflict, "Role Conflict");
      return false;
    }
    checklist_set_controlling(&agent->checklist, false);
    return true;
  }
  // The mirrored case, both sides controlled: with ours 9 and theirs 5 we take the controlling
  // role, and with theirs 12 the 487 tells the peer to take it. Equal values count as ours being
  // larger in both branches.
  if (!controlling && stun_read_u64(request, kStunAttrIceControlled, &theirs)) {
    if (agent->tie_breaker >= theirs) {
      checklist_set_controlling(&agent->checklist, true);
      return true;
    }
    send_error_answer(agent, base_id, from, request.transaction_id, kStunErrorRoleConflict, "Role Conflict");
    return false;
  }
  return true;
}

// The USERNAME of a check to us is "<our ufrag>:<theirs>" and it is keyed with our password.
bool request_authenticated(const IceAgent &agent, const StunMessage &request) {
  std::string username;
  if (!stun_read_text(request, kStunAttrUsername, &username)) return false;
  size_t colon = username.find(':');
  // The whole part before the colon must equal our ufrag; a mere prefix of it does not match.
  if (colon == std::string::npos || username.compare(0, colon, agent.local_ufrag) != 0) return false;
  // A fingerprint is optional, but one that is present has to be right.
  if (stun_find(request, kStunAttrFingerprint) && stun_check_fingerprint(request) != StunCheck::kOk) return false;
  return stun_check_integrity(request, agent.local_pwd) == StunCheck::kOk;
}

// Handles a peer's check on one of our bases. Requests that do not authenticate are dropped
// without an answer; the rest are answered with 400, 487 or success, and only a success goes on to
// touch the remote candidates and pairs.
void on_request(IceAgent *agent, size_t base, const NetAddr &from, const StunMessage &request, uint64_t now_ms) {
  int base_id = agent->checklist.locals[base].base_id;
  if (request.method != kStunBinding || !request_authenticated(*agent, request)) return;
  uint32_t priority = 0;
  // A check must carry PRIORITY, needed for a candidate learnt from it, and one of the two role
  // attributes, needed to detect a conflict.
  if (!stun_read_u32(request, kStunAttrPriority, &priority) ||
      (!stun_find(request, kStunAttrIceControlling) && !stun_find(request, kStunAttrIceControlled))) {
    send_error_answer(agent, base_id, from, request.transaction_id, kStunErrorBadRequest, "Bad Request");
    return;
  }
  if (!resolve_role_conflict(agent, request, base_id, from)) return;
  // The answer goes out before the pair is looked up, so the peer gets it even when the checklist
  // takes no candidate or pair for its address.
  send_success_answer(agent, base_id, from, request.transaction_id);
  // Checks that come before the peer's description are answered, but ours start, and so does
  // the checking state, only with the peer's credentials.
  if (agent->state == IceAgentState::kNew && !agent->remote_pwd.empty())
    set_state(agent, IceAgentState::kChecking, IceFailReason::kNone);
  // An address the peer never signalled becomes a remote candidate here, with the priority from
  // its request.
  size_t remote = checklist_learn_remote(&agent->checklist, base, from, priority);
  if (remote == kIceNone) return;
  size_t pair = checklist_find_pair(agent->checklist, base, remote);
  if (pair == kIceNone) return;
  // USE-CANDIDATE is passed on as the peer's wish to nominate this pair; the checklist decides
  // what follows from it.
  checklist_on_request(&agent->checklist, pair, stun_find(request, kStunAttrUseCandidate) != nullptr, now_ms);
}

// The local candidate the peer saw in an answer on base: known, or learnt as peer-reflexive
// (RFC 8445 7.2.5.3.1); never signalled, as the peer learns it from our checks.
size_t local_seen_by_peer(IceAgent *agent, size_t base, const NetAddr &mapped) {
  // b refers into the checklist's locals, so it is read only before checklist_add_local changes
  // them.
  const IceLocalCandidate &b = agent->checklist.locals[base];
  size_t known = checklist_find_local(agent->checklist, b.base_id, mapped);
  if (known != kIceNone) return known;
  IceLocalCandidate learnt;
  learnt.base_id = b.base_id;
  learnt.candidate.type = IceCandidateType::kPeerReflexive;
  learnt.candidate.address = mapped;
  learnt.candidate.related = b.candidate.address;
  learnt.candidate.priority =
      ice_candidate_priority(IceCandidateType::kPeerReflexive, local_preference_of(b), kIceComponent);
  learnt.candidate.foundation =
      ice_candidate_foundation(IceCandidateType::kPeerReflexive, b.candidate.address, NetAddr{});
  size_t index = checklist_add_local(&agent->checklist, learnt);
  // If the checklist takes no further candidate, the base stands in for it and the successful
  // check still counts.
  return index != kIceNone ? index : base;
}

// An answer to one of our checks (pair) or consent requests on it: authenticated with the
// peer's password and symmetric (from the address and to the base the request used, RFC 8445
// 7.2.5.2.1), else the pair failed.
void on_check_answer(IceAgent *agent, size_t pair_index, bool consent_request, int base_id, const NetAddr &from,
                     const StunMessage &answer, uint64_t now_ms) {
  // An answer that is not keyed with the peer's password is ignored rather than counted as a
  // failure, so the check stays open for the real answer.
  if (stun_check_integrity(answer, agent->remote_pwd) != StunCheck::kOk) return;
  IcePair &pair = agent->checklist.pairs[pair_index];
  bool symmetric = from == agent->checklist.remotes[pair.remote].address &&
                   agent->checklist.locals[pair.local].base_id == base_id;
  NetAddr mapped{};
  if (answer.message_class == StunClass::kSuccess && symmetric &&
      stun_read_xor_address(answer, kStunAttrXorMappedAddress, &mapped)) {
    // Any good answer on the selected pair renews consent, including one to an ordinary
    // connectivity check.
    if (pair_index == agent->selected) consent_renew(&agent->consent, now_ms);
    if (!consent_request)
      checklist_on_success(&agent->checklist, pair_index, local_seen_by_peer(agent, pair.local, mapped), now_ms);
    return;
  }
  if (consent_request) return;  // consent ends by its own clock, not by one odd answer
  // Only a 487 is handled as a role conflict. Other errors, a success without a mapped address and
  // an answer from the wrong address or base all fail the pair.
  int code = 0;
  std::string reason;
  if (answer.message_class == StunClass::kError && stun_read_error_code(answer, &code, &reason) &&
      code == kStunErrorRoleConflict)
    checklist_on_role_conflict(&agent->checklist, pair_index);
  else
    checklist_on_failure(&agent->checklist, pair_index);
}

void on_gather_answer(IceAgent *agent, IceGatherRequest *request, const NetAddr &from, const StunMessage &answer) {
  if (request->done || from != request->server) return;
  // The server has answered, so the request is finished even if the answer is an error or
  // unusable; otherwise it would hold up the end of gathering.
  request->done = true;
  NetAddr mapped{};
  // MAPPED-ADDRESS is the fallback for servers that do not send the XOR form.
  if (answer.message_class != StunClass::kSuccess ||
      (!stun_read_xor_address(answer, kStunAttrXorMappedAddress, &mapped) &&
       !stun_read_mapped_address(answer, &mapped)))
    return;
  size_t base = checklist_find_base(agent->checklist, request->base_id);
  // A mapped address already known on this base adds nothing. That happens without a NAT, where it
  // equals the host address, or when a second server reports the same mapping.
  if (base == kIceNone || checklist_find_local(agent->checklist, request->base_id, mapped) != kIceNone) return;
  const IceLocalCandidate &b = agent->checklist.locals[base];
  IceLocalCandidate srflx;
  srflx.base_id = request->base_id;
  srflx.candidate.type = IceCandidateType::kServerReflexive;
  srflx.candidate.address = mapped;
  srflx.candidate.related = b.candidate.address;
  srflx.candidate.priority =
      ice_candidate_priority(IceCandidateType::kServerReflexive, local_preference_of(b), kIceComponent);
  srflx.candidate.foundation =
      ice_candidate_foundation(IceCandidateType::kServerReflexive, b.candidate.address, request->server);
  // Not paired: checks go from the base, which is paired already (RFC 8445 6.1.2.4).
  if (checklist_add_local(&agent->checklist, srflx) != kIceNone) emit_local_candidate(agent, srflx.candidate);
}

// An answer is matched by transaction id: first against gathering, which needs no peer
// credentials, then against the pairs' checks, then against consent requests on the selected pair.
// One that matches nothing is dropped.
void on_answer(IceAgent *agent, int base_id, const NetAddr &from, const StunMessage &answer, uint64_t now_ms) {
  for (IceGatherRequest &request : agent->gathering)
    if (request.transmissions > 0 && request.base_id == base_id && request.transaction == answer.transaction_id) {
      on_gather_answer(agent, &request, from, answer);
      return;
    }
  if (agent->remote_pwd.empty()) return;
  size_t pair = checklist_find_transaction(agent->checklist, answer.transaction_id);
  if (pair != kIceNone) {
    on_check_answer(agent, pair, false, base_id, from, answer, now_ms);
    return;
  }
  if (agent->selected != kIceNone && consent_is_ours(agent->consent, answer.transaction_id))
    on_check_answer(agent, agent->selected, true, base_id, from, answer, now_ms);
}

void on_stun(IceAgent *agent, int base_id, const NetAddr &from, const uint8_t *data, size_t length,
             uint64_t now_ms) {
  StunMessage message;
  if (stun_parse(data, length, &message) != StunParse::kOk) return;
  // Requests need a known base to be answered from. Binding indications fall through both branches
  // and have no effect.
  if (message.message_class == StunClass::kRequest) {
    size_t base = checklist_find_base(agent->checklist, base_id);
    if (base != kIceNone) on_request(agent, base, from, message, now_ms);
  } else if (message.message_class == StunClass::kSuccess || message.message_class == StunClass::kError) {
    on_answer(agent, base_id, from, message, now_ms);
  }
}

// ---- Timers ----

void run_gathering(IceAgent *agent, uint64_t now_ms) {
  // Sends new requests at once and repeats unanswered ones with a doubling wait. With
  // gather_rto_ms 500 and 3 transmissions, a request made at 0 goes out at 0, 500 and 1500 and is
  // given up at 3500.
  for (IceGatherRequest &request : agent->gathering) {
    if (request.done || (request.transmissions > 0 && now_ms < request.retransmit_at_ms)) continue;
    if (request.transmissions == 0) {
      if (!new_transaction_id(agent, &request.transaction)) {
        request.done = true;  // no candidate from this server rather than a retry in a loop
        continue;
      }
      request.rto_ms = agent->config.gather_rto_ms;
    } else if (request.transmissions >= agent->config.gather_max_transmissions) {
      request.done = true;  // the server did not answer: no candidate from it
      continue;
    } else {
      request.rto_ms *= 2;
    }
    request.transmissions++;
    request.retransmit_at_ms = now_ms + request.rto_ms;
    send_gather_request(agent, request);
  }
  // Giving up on the last open request may be what completes gathering, so this is tested on every
  // run.
  check_gathering_done(agent);
}

void run_checks(IceAgent *agent, uint64_t now_ms) {
  if (agent->remote_pwd.empty()) return;
  // Once the selected pair is nominated, the checklist is asked to leave out ordinary checks.
  bool ordinary = !pair_nominated(*agent);
  std::vector<size_t> due = checklist_due(&agent->checklist, now_ms, ordinary);
  if (!due.empty() && agent->state == IceAgentState::kNew)
    set_state(agent, IceAgentState::kChecking, IceFailReason::kNone);
  for (size_t index : due) {
    const IcePair &pair = agent->checklist.pairs[index];
    // Transaction id, nomination flag and role come from the pair, where
    // checklist_find_transaction will look for the answer's id.
    send_check(agent, pair, pair.transaction, pair.use_candidate, pair.sent_controlling);
  }
}

// Consent requests on the selected pair use their own transaction ids, the current role and no
// USE-CANDIDATE, so they neither disturb the pair's check nor nominate.
void run_consent(IceAgent *agent, uint64_t now_ms) {
  if (agent->selected == kIceNone || !consent_check_due(agent->consent, now_ms)) return;
  StunTransactionId id;
  // Without an id this round is skipped; the next one is scheduled all the same.
  if (new_transaction_id(agent, &id))
    send_check(agent, agent->checklist.pairs[agent->selected], id, false, agent->checklist.controlling);
  consent_check_sent(&agent->consent, id, now_ms, random_u32(agent));
}

}  // namespace

// Must succeed before any other call; false means the random source failed. The checklist's
// callback captures this pointer, so the agent has to stay at the same address for its whole life.
bool ice_agent_init(IceAgent *agent, const IceAgentConfig &config, IceAgentEvents events) {
  agent->config = config;
  agent->events = std::move(events);
  agent->checklist.timings = config.checks;
  agent->checklist.controlling = config.controlling;
  agent->checklist.new_transaction_id = [agent](StunTransactionId *id) { return new_transaction_id(agent, id); };
  agent->consent.timings = config.consent;
  uint8_t tie[8];
  if (!random_ice_chars(agent, kUfragChars, &agent->local_ufrag) ||
      !random_ice_chars(agent, kPwdChars, &agent->local_pwd) || !random_bytes(agent, tie, sizeof tie))
    return false;
  agent->tie_breaker = config.tie_breaker;
  // Zero in the config means no fixed value: the eight random bytes are then joined, first byte
  // highest.
  if (!agent->tie_breaker)
    for (uint8_t b : tie) agent->tie_breaker = agent->tie_breaker << 8 | b;
  return true;
}

void ice_agent_set_controlling(IceAgent *agent, bool controlling) {
  checklist_set_controlling(&agent->checklist, controlling);
}

bool ice_agent_set_remote_credentials(IceAgent *agent, const std::string &ufrag, const std::string &pwd,
                                      uint64_t now_ms) {
  // Empty values are refused because an empty remote_pwd stands for credentials not known yet
  // throughout the agent.
  if (ufrag.empty() || pwd.empty() || ufrag.size() > kMaxCredential || pwd.size() > kMaxCredential) return false;
  // Credentials are set once. Repeating the same ones succeeds without restarting the time-out;
  // different ones are refused.
  if (!agent->remote_pwd.empty()) return ufrag == agent->remote_ufrag && pwd == agent->remote_pwd;
  agent->remote_ufrag = ufrag;
  agent->remote_pwd = pwd;
  // The checking time-out counts from this moment.
  agent->remote_credentials_ms = now_ms;
  update_state(agent, now_ms);
  return true;
}

// The line is parsed first, so a malformed one gives -1 even after the agent has failed. A
// well-formed one gives 0 when it is skipped, comes too late or is not taken by the checklist.
int ice_agent_add_remote_candidate(IceAgent *agent, const std::string &line, uint64_t now_ms) {
  IceCandidate c;
  switch (ice_candidate_parse(line, &c)) {
    case IceCandidateParse::kInvalid:
      return -1;
    case IceCandidateParse::kSkipped:
      return 0;
    case IceCandidateParse::kOk:
      break;
  }
  if (agent->state == IceAgentState::kFailed) return 0;
  size_t index = checklist_add_remote(&agent->checklist, c);
  update_state(agent, now_ms);
  return index == kIceNone ? 0 : 1;
}

// Can end the agent within this very call, if gathering is done and every pair has already failed.
void ice_agent_remote_candidates_done(IceAgent *agent, uint64_t now_ms) {
  agent->remote_candidates_complete = true;
  update_state(agent, now_ms);
}

bool ice_agent_add_local_base(IceAgent *agent, int base_id, const NetAddr &address, IceCandidateType type,
                              const NetAddr &related, uint64_t now_ms) {
  // Only host and relayed addresses can be bases, and each base_id may be used once, since
  // incoming datagrams are matched to their base by it.
  if ((type != IceCandidateType::kHost && type != IceCandidateType::kRelayed) || address.family == 0 ||
      checklist_find_base(agent->checklist, base_id) != kIceNone)
    return false;
  size_t bases = 0;
  // Counts the bases of both types, so the local preference falls by one with each: 65535, 65534,
  // 65533.
  for (const IceLocalCandidate &l : agent->checklist.locals) bases += l.is_base ? 1 : 0;
  IceLocalCandidate base;
  base.base_id = base_id;
  base.is_base = true;
  base.candidate.type = type;
  base.candidate.address = address;
  if (type == IceCandidateType::kRelayed) base.candidate.related = related;
  // Bases in the order the integration gives them: the first is preferred among its type.
  base.candidate.priority = ice_candidate_priority(type, (uint16_t)(65535 - bases), kIceComponent);
  base.candidate.foundation = ice_candidate_foundation(type, address, type == IceCandidateType::kRelayed ? related : NetAddr{});
  if (checklist_add_local(&agent->checklist, base) == kIceNone) return false;
  // Announced before any STUN request leaves, so a base's own candidate comes ahead of the
  // reflexive ones found through it.
  emit_local_candidate(agent, base.candidate);
  // Only host bases ask the STUN servers, and only servers of their own address family, which they
  // can reach.
  if (type == IceCandidateType::kHost)
    for (const NetAddr &server : agent->config.stun_servers)
      if (server.family == address.family) {
        IceGatherRequest request;
        request.base_id = base_id;
        request.server = server;
        agent->gathering.push_back(request);
      }
  run_gathering(agent, now_ms);
  update_state(agent, now_ms);
  return true;
}

// Without this call gathering never counts as done. If no STUN request is open, the done event
// fires from here.
void ice_agent_local_bases_done(IceAgent *agent, uint64_t now_ms) {
  agent->local_bases_complete = true;
  check_gathering_done(agent);
  update_state(agent, now_ms);
}

// Separates STUN from application data arriving on the same socket. After STUN the state is
// derived at once, so a successful check can select its pair without waiting for a tick.
void ice_agent_on_datagram(IceAgent *agent, int base_id, const NetAddr &from, const uint8_t *data, size_t length,
                           uint64_t now_ms) {
  if (agent->state == IceAgentState::kFailed || !data || length == 0) return;
  if (packet_kind(data, length) == PacketKind::kStun) {
    on_stun(agent, base_id, from, data, length, now_ms);
    update_state(agent, now_ms);
    return;
  }
  // The selected pair's peer first: nearly every datagram comes from there.
  bool known = (agent->selected != kIceNone &&
                from == agent->checklist.remotes[agent->checklist.pairs[agent->selected].remote].address) ||
               checklist_find_remote(agent->checklist, from) != kIceNone;
  // Data from an address that is no remote candidate is dropped.
  if (known && agent->events.on_data) agent->events.on_data(data, length);
}

// Consent runs last because update_state may just have selected a pair or failed the agent; after
// a failure the selection is empty and no request is sent.
void ice_agent_tick(IceAgent *agent, uint64_t now_ms) {
  if (agent->state == IceAgentState::kFailed) return;
  run_gathering(agent, now_ms);
  run_checks(agent, now_ms);
  update_state(agent, now_ms);
  run_consent(agent, now_ms);
}

// UINT64_MAX means that nothing is waiting. A gather request not sent yet is due now.
uint64_t ice_agent_next_deadline(const IceAgent &agent, uint64_t now_ms) {
  if (agent.state == IceAgentState::kFailed) return UINT64_MAX;
  uint64_t next = UINT64_MAX;
  for (const IceGatherRequest &request : agent.gathering)
    if (!request.done) next = std::min(next, request.transmissions ? request.retransmit_at_ms : now_ms);
  if (!agent.remote_pwd.empty()) {
    next = std::min(next, checklist_next_deadline(agent.checklist, now_ms, !pair_nominated(agent)));
    // The checking time-out matters only until a first pair is selected; after that, consent
    // decides about failure.
    if (!agent.ever_selected) next = std::min(next, agent.remote_credentials_ms + agent.config.checking_timeout_ms);
  }
  return std::min(next, consent_next_deadline(agent.consent, now_ms));
}

int ice_agent_send(IceAgent *agent, const uint8_t *data, size_t length) {
  if (agent->state == IceAgentState::kFailed || agent->selected == kIceNone || !data || length == 0) return -1;
  const IcePair &pair = agent->checklist.pairs[agent->selected];
  // Sends from the base of pair.local, while the selected pair is reported with valid_local, the
  // address the peer sees. Behind a NAT the two differ.
  return send_datagram(agent, agent->checklist.locals[pair.local].base_id,
                       agent->checklist.remotes[pair.remote].address, data, length);
}
