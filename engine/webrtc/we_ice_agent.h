// The ICE agent (RFC 8445 full ICE, RFC 8838 trickle, RFC 7675 consent) without any I/O: the
// integration tells it which bases exist (host sockets, TURN allocations) and feeds it the
// datagrams that arrive on them and the time; the agent answers through events: datagrams to
// send from a base, local candidate lines, state changes, the selected pair and application data.
// Everything happens on the caller's thread inside these calls. Events may call ice_agent_send and
// read the agent, but must not call any other function of this file. After any call the next
// deadline may have moved (often to "now"): ask ice_agent_next_deadline again.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/webrtc/we_ice_candidate.h"
#include "engine/webrtc/we_ice_checklist.h"
#include "engine/webrtc/we_ice_consent.h"
#include "platform/net_udp.h"

enum class IceAgentState : uint8_t {
  kNew,           // no check yet
  kChecking,      // checks under way, no pair answered
  kConnected,     // a pair answered: data may flow; not nominated yet
  kCompleted,     // the selected pair is nominated
  kDisconnected,  // the selected pair has not answered for a while; data may still flow
  kFailed,        // for good: no pair answered, or consent was lost; nothing is sent any more
};

enum class IceFailReason : uint8_t {
  kNone,
  kNoValidPair,  // every pair failed with no candidate left to come, or the checks timed out
  kConsentLost,  // the selected pair stopped answering consent checks (RFC 7675)
};

struct IceAgentConfig {
  bool controlling = false;
  uint64_t tie_breaker = 0;           // 0: a random one
  std::vector<NetAddr> stun_servers;  // server-reflexive candidates are asked of each from every host base
  IceCheckTimings checks;
  IceConsentTimings consent;
  uint64_t gather_rto_ms = 250;       // STUN server requests: first retransmission, doubling
  unsigned gather_max_transmissions = 4;
  // No pair answered this long after the peer's credentials arrived: failed.
  uint64_t checking_timeout_ms = 30000;
  // Random bytes (0 or -1 like lu_random_bytes, which is used when empty): credentials,
  // tie-breaker, transaction ids, consent intervals. Tests pass a seeded one.
  std::function<int(uint8_t *out, size_t n)> random;
};

struct IceAgentEvents {
  // One datagram from a base: the bytes sent (or queued to leave), or < 0 when it could not go.
  std::function<int(int base_id, const NetAddr &to, const uint8_t *data, size_t length)> send;
  std::function<void(const std::string &line)> on_local_candidate;  // "candidate:..." (no "a=")
  std::function<void()> on_gathering_done;
  std::function<void(IceAgentState state, IceFailReason reason)> on_state;
  // "address:port udp type" of each side, before the state that makes the pair usable.
  std::function<void(const std::string &local, const std::string &remote)> on_selected_pair;
  std::function<void(const uint8_t *data, size_t length)> on_data;
};

// A request to a STUN server for a server-reflexive candidate.
struct IceGatherRequest {
  int base_id = 0;
  NetAddr server{};
  StunTransactionId transaction;
  unsigned transmissions = 0;  // 0: not sent yet
  uint64_t rto_ms = 0;
  uint64_t retransmit_at_ms = 0;
  bool done = false;
};

struct IceAgent {
  IceAgentConfig config;
  IceAgentEvents events;
  std::string local_ufrag, local_pwd;    // ice-chars, 8 and 24 of them
  std::string remote_ufrag, remote_pwd;  // empty until the peer's description arrives
  uint64_t tie_breaker = 0;
  IceChecklist checklist;
  IceConsent consent;
  std::vector<IceGatherRequest> gathering;
  std::vector<std::string> local_lines;  // signalled local candidates, in order
  bool local_bases_complete = false;
  bool gathering_done = false;
  bool remote_candidates_complete = false;
  uint64_t remote_credentials_ms = 0;
  IceAgentState state = IceAgentState::kNew;
  IceFailReason fail_reason = IceFailReason::kNone;
  size_t selected = kIceNone;  // pair index in checklist.pairs
  std::string selected_local_text, selected_remote_text;  // as last reported
  bool ever_selected = false;
};

// Makes the agent's credentials and tie-breaker; false when no random bytes could be drawn.
// The agent must stay at its address from here on (its checklist keeps a pointer to it).
bool ice_agent_init(IceAgent *agent, const IceAgentConfig &config, IceAgentEvents events);
// Our role (the offerer controls); pair priorities follow. Role conflicts may change it later.
void ice_agent_set_controlling(IceAgent *agent, bool controlling);
// The peer's ice-ufrag and ice-pwd; checks start with them. False for empty or over-long values
// or for different ones once set (an ICE restart, not supported).
bool ice_agent_set_remote_credentials(IceAgent *agent, const std::string &ufrag, const std::string &pwd,
                                      uint64_t now_ms);
// One remote candidate line, before or after the credentials: 1 added, 0 left out (an mDNS
// name, TCP, another component, or a full list), -1 not a candidate line.
int ice_agent_add_remote_candidate(IceAgent *agent, const std::string &line, uint64_t now_ms);
// The peer signalled end-of-candidates.
void ice_agent_remote_candidates_done(IceAgent *agent, uint64_t now_ms);
// A socket or TURN allocation the agent may send from: type kHost (address = the socket's) or
// kRelayed (address = the relayed address, related = the allocation's mapped address). Its
// candidate line is emitted at once; host bases also ask every STUN server of their family.
// False for another type, an id already used or a full list.
bool ice_agent_add_local_base(IceAgent *agent, int base_id, const NetAddr &address, IceCandidateType type,
                              const NetAddr &related, uint64_t now_ms);
// No more bases will come: gathering is done once the STUN server requests are answered or gave up.
void ice_agent_local_bases_done(IceAgent *agent, uint64_t now_ms);
// One datagram that arrived on a base from `from`. STUN is the agent's; anything else from a
// known remote candidate is application data (on_data); the rest is dropped.
void ice_agent_on_datagram(IceAgent *agent, int base_id, const NetAddr &from, const uint8_t *data, size_t length,
                           uint64_t now_ms);
// Runs what is due at now_ms: checks and retransmissions, nomination, STUN server requests,
// consent checks and expiry.
void ice_agent_tick(IceAgent *agent, uint64_t now_ms);
// When ice_agent_tick has something to do next; UINT64_MAX when nothing is scheduled.
uint64_t ice_agent_next_deadline(const IceAgent &agent, uint64_t now_ms);
// Sends one datagram on the selected pair: what events.send returned, or -1 without a pair or
// once consent is lost.
int ice_agent_send(IceAgent *agent, const uint8_t *data, size_t length);
