// Two ICE agents on a simulated network and clock: roles, trickle orders, role conflicts,
// peer-reflexive and server-reflexive candidates, lost checks, consent freshness and failure.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/webrtc/we_ice_agent.h"
#include "engine/webrtc/we_stun.h"
#include "ice_sim.h"

namespace {

const NetAddr kHostA = net_addr_v4(10, 0, 0, 1, 1000);
const NetAddr kHostB = net_addr_v4(10, 0, 0, 2, 2000);

IceAgentConfig config_for(bool controlling, uint64_t tie_breaker = 0) {
  IceAgentConfig c;
  c.controlling = controlling;
  c.tie_breaker = tie_breaker;
  return c;
}

bool reached(const SimPeer &p, IceAgentState state) {
  return std::find(p.states.begin(), p.states.end(), state) != p.states.end();
}

IceAgentState last_state(const SimPeer &p) { return p.states.empty() ? IceAgentState::kNew : p.states.back(); }

size_t nominated_pairs(const SimPeer &p) {
  size_t n = 0;
  for (const IcePair &pair : p.agent.checklist.pairs) n += pair.nominated ? 1 : 0;
  return n;
}

// Both completed on one nominated pair that each side sees from its end, and data crosses both ways.
void expect_connected(IceSim &sim, SimPeer *a, SimPeer *b) {
  ASSERT_EQ(last_state(*a), IceAgentState::kCompleted) << a->name;
  ASSERT_EQ(last_state(*b), IceAgentState::kCompleted) << b->name;
  EXPECT_EQ(nominated_pairs(*a), 1u);
  EXPECT_EQ(nominated_pairs(*b), 1u);
  EXPECT_NE(a->agent.checklist.controlling, b->agent.checklist.controlling);
  EXPECT_EQ(sim.send_text(a, "from a"), 6);
  EXPECT_EQ(sim.send_text(b, "from b"), 6);
  sim.run_for(100);
  EXPECT_EQ(b->received, std::vector<std::string>{"from a"});
  EXPECT_EQ(a->received, std::vector<std::string>{"from b"});
}

void exchange_everything(IceSim &sim, SimPeer *a, SimPeer *b) {
  sim.signal_credentials(a, b);
  sim.signal_credentials(b, a);
  sim.signal_candidates(a, b);
  sim.signal_candidates(b, a);
}

TEST(IceAgent, ConnectsWithEitherSideControlling) {
  for (bool a_controls : {true, false}) {
    SCOPED_TRACE(a_controls ? "a controls" : "b controls");
    IceSim sim;
    SimPeer *a = sim.add_peer("a", config_for(a_controls), 1);
    SimPeer *b = sim.add_peer("b", config_for(!a_controls), 2);
    sim.add_base(a, 1, kHostA);
    sim.add_base(b, 1, kHostB);
    exchange_everything(sim, a, b);
    sim.run_for(1000);
    expect_connected(sim, a, b);
    EXPECT_EQ(a->selected_local, "10.0.0.1:1000 udp host");
    EXPECT_EQ(a->selected_remote, "10.0.0.2:2000 udp host");
    EXPECT_EQ(b->selected_remote, "10.0.0.1:1000 udp host");
    EXPECT_EQ(a->states.front(), IceAgentState::kChecking);
    EXPECT_TRUE(reached(*a, IceAgentState::kConnected) || reached(*b, IceAgentState::kConnected));
  }
}

TEST(IceAgent, CredentialsAndCandidateLinesLookRight) {
  IceSim sim;
  SimPeer *a = sim.add_peer("a", config_for(true), 1);
  EXPECT_GE(a->agent.local_ufrag.size(), 4u);
  EXPECT_GE(a->agent.local_pwd.size(), 22u);
  sim.add_base(a, 7, kHostA);
  ASSERT_EQ(a->lines.size(), 1u);
  IceCandidate c;
  ASSERT_EQ(ice_candidate_parse(a->lines[0], &c), IceCandidateParse::kOk);
  EXPECT_EQ(c.address, kHostA);
  EXPECT_EQ(c.priority, ice_candidate_priority(IceCandidateType::kHost, 65535, 1));
  // A second base of the same address id, and a base of a type the integration does not own.
  EXPECT_FALSE(ice_agent_add_local_base(&a->agent, 7, kHostB, IceCandidateType::kHost, NetAddr{}, 0));
  EXPECT_FALSE(ice_agent_add_local_base(&a->agent, 8, kHostB, IceCandidateType::kServerReflexive, NetAddr{}, 0));
  // Without STUN servers gathering ends as soon as the integration says no more bases come.
  EXPECT_FALSE(a->gathering_done);
  ice_agent_local_bases_done(&a->agent, 0);
  EXPECT_TRUE(a->gathering_done);
  // Remote lines: added, skipped, refused.
  EXPECT_EQ(ice_agent_add_remote_candidate(&a->agent, "candidate:1 1 udp 2122260223 10.0.0.2 2000 typ host", 0), 1);
  EXPECT_EQ(ice_agent_add_remote_candidate(&a->agent, "candidate:1 1 udp 2122260223 x.local 2000 typ host", 0), 0);
  EXPECT_EQ(ice_agent_add_remote_candidate(&a->agent, "candidate:4 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active", 0), 0);
  EXPECT_EQ(ice_agent_add_remote_candidate(&a->agent, "candidate:2 2 udp 2122260222 10.0.0.2 2001 typ host", 0), 0);
  EXPECT_EQ(ice_agent_add_remote_candidate(&a->agent, "garbage", 0), -1);
  EXPECT_EQ(a->agent.checklist.pairs.size(), 1u);
  // An ICE restart is not supported: other credentials once set are refused.
  EXPECT_TRUE(ice_agent_set_remote_credentials(&a->agent, "abcd", "0123456789012345678901", 0));
  EXPECT_TRUE(ice_agent_set_remote_credentials(&a->agent, "abcd", "0123456789012345678901", 0));
  EXPECT_FALSE(ice_agent_set_remote_credentials(&a->agent, "efgh", "0123456789012345678901", 0));
  EXPECT_FALSE(ice_agent_set_remote_credentials(&a->agent, "", "", 0));
}

// The orders signalling delivers things in: the answerer's candidates before its answer reaches the
// offerer, candidates long after the checks began, and a base that appears late.
enum class Order { kCandidatesBeforeCredentials, kCandidatesAfterChecksBegan, kLateBaseOnAnswerer };

TEST(IceAgent, TrickleInAnyOrder) {
  for (Order order : {Order::kCandidatesBeforeCredentials, Order::kCandidatesAfterChecksBegan, Order::kLateBaseOnAnswerer}) {
    SCOPED_TRACE((int)order);
    IceSim sim;
    SimPeer *a = sim.add_peer("offerer", config_for(true), 3);
    SimPeer *b = sim.add_peer("answerer", config_for(false), 4);
    sim.add_base(a, 1, kHostA);
    // The offer: credentials and whatever candidates the offerer has so far.
    sim.signal_credentials(a, b);
    sim.signal_candidates(a, b);
    if (order == Order::kLateBaseOnAnswerer) {
      // The answerer's only usable address comes after the answer; its first base is cut off.
      const NetAddr cut_off = net_addr_v4(192, 168, 9, 9, 9);
      sim.drop = [cut_off](const SimPacket &p) { return p.from == cut_off || p.to == cut_off; };
      sim.add_base(b, 1, cut_off);
      sim.signal_credentials(b, a);
      sim.signal_candidates(b, a);
      sim.run_for(2000);
      EXPECT_FALSE(reached(*a, IceAgentState::kConnected));
      sim.add_base(b, 2, kHostB);
      sim.signal_candidates(b, a);
    } else {
      sim.add_base(b, 1, kHostB);
      if (order == Order::kCandidatesBeforeCredentials) {
        sim.signal_candidates(b, a);
        sim.run_for(300);
        // a answers b's checks with what it has (its own password), but cannot check b yet, and
        // it says it is checking only once it can (an application may act on that state).
        EXPECT_EQ(last_state(*a), IceAgentState::kNew);
        EXPECT_TRUE(reached(*b, IceAgentState::kConnected));
        sim.signal_credentials(b, a);
      } else {
        sim.signal_credentials(b, a);
        sim.run_for(500);  // the answerer checks the offerer's candidate meanwhile
        sim.signal_candidates(b, a);
      }
    }
    sim.signal_end_of_candidates(a);
    sim.signal_end_of_candidates(b);
    sim.run_for(3000);
    expect_connected(sim, a, b);
    EXPECT_EQ(b->selected_local, "10.0.0.2:2000 udp host");
    // Where a learnt b from its checks first, the signalled line later tells it what b really is.
    EXPECT_EQ(a->selected_remote, "10.0.0.2:2000 udp host");
  }
}

struct ConflictCase {
  const char *name;
  bool a_controlling, b_controlling;
  uint64_t a_tie, b_tie;
};

TEST(IceAgent, RoleConflictsEndWithTheLargerTieBreakerControlling) {
  const ConflictCase cases[] = {
      {"both controlling, a larger", true, true, 900, 100},
      {"both controlling, b larger", true, true, 100, 900},
      {"both controlled, a larger", false, false, 900, 100},
      {"both controlled, b larger", false, false, 100, 900},
  };
  for (const ConflictCase &c : cases) {
    SCOPED_TRACE(c.name);
    IceSim sim;
    SimPeer *a = sim.add_peer("a", config_for(c.a_controlling, c.a_tie), 5);
    SimPeer *b = sim.add_peer("b", config_for(c.b_controlling, c.b_tie), 6);
    sim.add_base(a, 1, kHostA);
    sim.add_base(b, 1, kHostB);
    exchange_everything(sim, a, b);
    sim.run_for(2000);
    expect_connected(sim, a, b);
    EXPECT_EQ(a->agent.checklist.controlling, c.a_tie > c.b_tie);
  }
}

struct SettleCase {
  const char *name;
  bool preferred_path_answers;
  const char *nominated_local;
};

// The controlling side has two bases; the preferred one's path is slower. The first pair to answer
// is not nominated while the better one may still answer; once the settle time is over the best
// pair that answered is, without waiting for the other to fail.
TEST(IceAgent, NominatesTheBestPairThatAnswersWithinTheSettleTime) {
  const NetAddr preferred = net_addr_v4(10, 0, 0, 1, 1000), second = net_addr_v4(10, 0, 1, 1, 1001);
  const SettleCase cases[] = {
      {"the preferred pair answers 40 ms later", true, "10.0.0.1:1000 udp host"},
      {"the preferred pair never answers", false, "10.0.1.1:1001 udp host"},
  };
  for (const SettleCase &c : cases) {
    SCOPED_TRACE(c.name);
    IceSim sim;
    sim.extra_delay = [&](const SimPacket &p) { return p.from == preferred || p.to == preferred ? 40 : 0; };
    sim.drop = [&](const SimPacket &p) { return !c.preferred_path_answers && p.to == preferred; };
    SimPeer *a = sim.add_peer("a", config_for(true), 27);
    SimPeer *b = sim.add_peer("b", config_for(false), 28);
    sim.add_base(a, 1, preferred);
    sim.add_base(a, 2, second);
    sim.add_base(b, 1, kHostB);
    exchange_everything(sim, a, b);
    sim.run_for(500);
    expect_connected(sim, a, b);
    EXPECT_EQ(a->selected_local, c.nominated_local);
    EXPECT_EQ(b->selected_remote, c.nominated_local);
  }
}

// Pairs are made within an address family only; an IPv6-only peer is reached over IPv6.
TEST(IceAgent, PairsWithinAnAddressFamily) {
  NetAddr a6{}, b6{};
  ASSERT_TRUE(net_addr_from_text("[2001:db8::1]:1000", &a6));
  ASSERT_TRUE(net_addr_from_text("[2001:db8::2]:2000", &b6));
  IceSim sim;
  SimPeer *a = sim.add_peer("a", config_for(true), 29);
  SimPeer *b = sim.add_peer("b", config_for(false), 30);
  sim.add_base(a, 1, kHostA);
  sim.add_base(a, 2, a6);
  sim.add_base(b, 1, b6);
  exchange_everything(sim, a, b);
  ASSERT_EQ(a->agent.checklist.pairs.size(), 1u);
  ASSERT_EQ(b->agent.checklist.pairs.size(), 1u);
  sim.run_for(1000);
  expect_connected(sim, a, b);
  EXPECT_EQ(a->selected_local, "[2001:db8::1]:1000 udp host");
  EXPECT_EQ(b->selected_remote, "[2001:db8::1]:1000 udp host");
}

// One side never learns the other's candidates (they are not signalled, or the signalled one is
// a private address behind a NAT): the checks it receives reveal a peer-reflexive candidate.
TEST(IceAgent, PeerReflexiveCandidatesFromChecks) {
  for (bool behind_nat : {false, true}) {
    SCOPED_TRACE(behind_nat ? "b behind a NAT" : "b's candidates never signalled");
    IceSim sim;
    SimPeer *a = sim.add_peer("a", config_for(true), 7);
    SimPeer *b = sim.add_peer("b", config_for(false), 8);
    sim.add_base(a, 1, kHostA);
    NetAddr b_host = behind_nat ? net_addr_v4(192, 168, 1, 20, 2000) : kHostB;
    if (behind_nat) sim.add_nat(net_addr_v4(192, 168, 1, 20, 0), net_addr_v4(198, 51, 100, 20, 0));
    sim.add_base(b, 1, b_host);
    sim.signal_credentials(a, b);
    sim.signal_credentials(b, a);
    sim.signal_candidates(a, b);
    if (behind_nat) sim.signal_candidates(b, a);
    sim.run_for(2000);
    expect_connected(sim, a, b);
    std::string b_seen = behind_nat ? "198.51.100.20:40000" : "10.0.0.2:2000";
    EXPECT_EQ(a->selected_remote, b_seen + " udp prflx");
    // b learns from a's answers where it is seen.
    EXPECT_EQ(b->selected_local, b_seen + (behind_nat ? " udp prflx" : " udp host"));
  }
}

// The offerer sits behind a NAT and asks a STUN server where it is seen: its server-reflexive
// candidate is the one the peer reaches.
TEST(IceAgent, ServerReflexiveCandidateThroughANat) {
  const NetAddr stun = net_addr_v4(203, 0, 113, 1, 3478);
  IceSim sim;
  sim.add_stun_server(stun);
  sim.add_nat(net_addr_v4(192, 168, 1, 10, 0), net_addr_v4(198, 51, 100, 10, 0));
  IceAgentConfig ca = config_for(true);
  ca.stun_servers = {stun, net_addr_v4(203, 0, 113, 2, 3478) /* never answers */};
  SimPeer *a = sim.add_peer("a", ca, 9);
  SimPeer *b = sim.add_peer("b", config_for(false), 10);
  sim.add_base(a, 1, net_addr_v4(192, 168, 1, 10, 1000));
  ice_agent_local_bases_done(&a->agent, sim.now);
  sim.add_base(b, 1, kHostB);
  sim.run_for(100);
  ASSERT_EQ(a->lines.size(), 2u);
  IceCandidate srflx;
  ASSERT_EQ(ice_candidate_parse(a->lines[1], &srflx), IceCandidateParse::kOk);
  EXPECT_EQ(srflx.type, IceCandidateType::kServerReflexive);
  EXPECT_EQ(net_addr_to_text(srflx.address), "198.51.100.10:40000");
  EXPECT_EQ(net_addr_to_text(srflx.related), "192.168.1.10:1000");
  // Gathering waits for the silent server, and ends when it gave up.
  EXPECT_FALSE(a->gathering_done);
  sim.run_for(5000);
  EXPECT_TRUE(a->gathering_done);
  exchange_everything(sim, a, b);
  sim.run_for(2000);
  expect_connected(sim, a, b);
  EXPECT_EQ(a->selected_local, "198.51.100.10:40000 udp srflx");
  EXPECT_EQ(b->selected_remote, "198.51.100.10:40000 udp srflx");
}

// Through a relay: the host base is firewalled, so the pair on the relay base is the one, and every
// datagram of the application leaves from that base.
TEST(IceAgent, RelayedBaseCarriesTheSession) {
  const NetAddr relayed = net_addr_v4(203, 0, 113, 50, 50000);
  IceSim sim;
  sim.drop = [](const SimPacket &p) {
    return net_addr_same_host(p.from, kHostA) || net_addr_same_host(p.to, kHostA);
  };
  SimPeer *a = sim.add_peer("a", config_for(false), 11);
  SimPeer *b = sim.add_peer("b", config_for(true), 12);
  sim.add_base(a, 1, kHostA);
  sim.add_base(a, 2, relayed, IceCandidateType::kRelayed, net_addr_v4(198, 51, 100, 30, 7000));
  sim.add_base(b, 1, kHostB);
  exchange_everything(sim, a, b);
  sim.run_for(15000);
  expect_connected(sim, a, b);
  EXPECT_EQ(a->selected_local, "203.0.113.50:50000 udp relay");
  ASSERT_FALSE(a->data_sent.empty());
  for (const auto &sent : a->data_sent) EXPECT_EQ(sent.first, 2);
}

TEST(IceAgent, ConnectsWhenTheFirstChecksAreLost) {
  for (unsigned lost : {1u, 3u, 5u}) {
    SCOPED_TRACE(lost);
    IceSim sim;
    unsigned requests_a = 0, requests_b = 0;
    sim.drop = [&](const SimPacket &p) {
      if (!sim_is_stun_request(p)) return false;
      unsigned &count = p.from == kHostA ? requests_a : requests_b;
      return ++count <= lost;
    };
    SimPeer *a = sim.add_peer("a", config_for(true), 13);
    SimPeer *b = sim.add_peer("b", config_for(false), 14);
    sim.add_base(a, 1, kHostA);
    sim.add_base(b, 1, kHostB);
    exchange_everything(sim, a, b);
    sim.run_for(10000);
    expect_connected(sim, a, b);
    EXPECT_GT(requests_a, lost);
    EXPECT_GT(requests_b, lost);
  }
}

// The controlled side hears the nomination while its own check of that pair is still unanswered:
// the pair becomes nominated when that check succeeds.
TEST(IceAgent, NominationBeforeTheControlledSideCheckSucceeded) {
  IceSim sim;
  unsigned nominations = 0;
  sim.drop = [&](const SimPacket &p) {
    if (!sim_is_stun_request(p)) return false;
    if (p.from == kHostA) {
      StunMessage m;
      if (stun_parse(p.bytes.data(), p.bytes.size(), &m) == StunParse::kOk && stun_find(m, kStunAttrUseCandidate))
        nominations++;
      return false;
    }
    return nominations == 0;  // b's checks are lost until a has nominated
  };
  SimPeer *a = sim.add_peer("a", config_for(true), 23);
  SimPeer *b = sim.add_peer("b", config_for(false), 24);
  sim.add_base(a, 1, kHostA);
  sim.add_base(b, 1, kHostB);
  // b's check goes out first and is lost; a's check comes later.
  sim.signal_credentials(a, b);
  sim.signal_candidates(a, b);
  sim.run_for(20);
  sim.signal_credentials(b, a);
  sim.signal_candidates(b, a);
  sim.run_for(2000);
  EXPECT_EQ(nominations, 1u);
  expect_connected(sim, a, b);
}

// Connected peers; from the moment a consent answer reached a, every later answer to a is lost.
// a keeps sending for 29 s, and at 30 s consent is gone: a fails and refuses to send.
TEST(IceAgent, ConsentLastsThirtySecondsWithoutAnswers) {
  IceSim sim;
  bool cut = false;
  uint64_t last_answer_ms = 0;
  sim.drop = [&](const SimPacket &p) {
    if (!sim_is_stun_answer(p) || p.to != kHostA) return false;
    if (cut) return true;
    last_answer_ms = sim.now + sim.latency_ms;
    return false;
  };
  SimPeer *a = sim.add_peer("a", config_for(true), 15);
  SimPeer *b = sim.add_peer("b", config_for(false), 16);
  sim.add_base(a, 1, kHostA);
  sim.add_base(b, 1, kHostB);
  exchange_everything(sim, a, b);
  sim.run_for(1000);
  expect_connected(sim, a, b);
  // A minute of consent checks that are answered keeps the session.
  sim.run_for(60000);
  EXPECT_EQ(last_state(*a), IceAgentState::kCompleted);
  EXPECT_GT(last_answer_ms, sim.now - 6000 - sim.latency_ms);
  cut = true;
  uint64_t from = last_answer_ms;
  for (uint64_t t = from + 1000; t <= from + 29000; t += 1000) {
    sim.run_until(t);
    ASSERT_NE(last_state(*a), IceAgentState::kFailed) << "failed after " << t - from << " ms";
    ASSERT_EQ(sim.send_text(a, "x"), 1);
  }
  EXPECT_TRUE(reached(*a, IceAgentState::kDisconnected));
  sim.run_until(from + 30000);
  EXPECT_EQ(last_state(*a), IceAgentState::kFailed);
  EXPECT_EQ(a->fail_reason, IceFailReason::kConsentLost);
  EXPECT_EQ(a->failed_at_ms, from + 30000);
  EXPECT_EQ(sim.send_text(a, "x"), -1);
  // b still hears a's data up to the end, and its own consent is fine: its answers were not lost.
  EXPECT_EQ(b->received.size(), 1u + 29u);
  EXPECT_NE(last_state(*b), IceAgentState::kFailed);
}

// After the pair is chosen, a checks it every 4 to 6 seconds, at intervals that vary; a quiet
// spell shorter than the expiry shows as "disconnected" and ends when answers return.
TEST(IceAgent, ConsentChecksAreSpacedAndAQuietSpellPasses) {
  IceSim sim;
  bool quiet = false;
  std::vector<uint64_t> checks_from_a;
  sim.drop = [&](const SimPacket &p) {
    if (sim_is_stun_request(p) && p.from == kHostA) checks_from_a.push_back(sim.now);
    return quiet && sim_is_stun_answer(p) && p.to == kHostA;
  };
  SimPeer *a = sim.add_peer("a", config_for(true), 25);
  SimPeer *b = sim.add_peer("b", config_for(false), 26);
  sim.add_base(a, 1, kHostA);
  sim.add_base(b, 1, kHostB);
  exchange_everything(sim, a, b);
  sim.run_for(1000);
  expect_connected(sim, a, b);
  checks_from_a.clear();
  sim.run_for(120000);
  ASSERT_GE(checks_from_a.size(), 20u);
  ASSERT_LE(checks_from_a.size(), 30u);
  uint64_t shortest = UINT64_MAX, longest = 0;
  for (size_t i = 1; i < checks_from_a.size(); i++) {
    uint64_t gap = checks_from_a[i] - checks_from_a[i - 1];
    shortest = std::min(shortest, gap);
    longest = std::max(longest, gap);
  }
  EXPECT_GE(shortest, 4000u);
  EXPECT_LE(longest, 6000u);
  EXPECT_LT(shortest, longest);
  quiet = true;
  sim.run_for(20000);
  EXPECT_EQ(last_state(*a), IceAgentState::kDisconnected);
  EXPECT_EQ(sim.send_text(a, "still"), 5);
  quiet = false;
  sim.run_for(7000);
  EXPECT_EQ(last_state(*a), IceAgentState::kCompleted);
  sim.run_for(60000);
  EXPECT_EQ(last_state(*a), IceAgentState::kCompleted);
}

TEST(IceAgent, AnswersFromTheRightPasswordOnly) {
  IceSim sim;
  SimPeer *a = sim.add_peer("a", config_for(true), 17);
  SimPeer *b = sim.add_peer("b", config_for(false), 18);
  sim.add_base(a, 1, kHostA);
  sim.add_base(b, 1, kHostB);
  // b believes a's password is another: b's checks fail a's integrity check and go unanswered, and
  // a's answers (keyed with a's password) do not pass b's check either.
  ASSERT_TRUE(ice_agent_set_remote_credentials(&b->agent, a->agent.local_ufrag, "wrong-password-0123456789", 0));
  sim.signal_credentials(b, a);
  sim.signal_candidates(a, b);
  sim.signal_candidates(b, a);
  sim.run_for(3000);
  EXPECT_FALSE(reached(*b, IceAgentState::kConnected));
  EXPECT_EQ(checklist_best_valid(b->agent.checklist), kIceNone);
  EXPECT_EQ(sim.send_text(b, "x"), -1);
}

// An answer must come from the address the check went to (RFC 8445 7.2.5.2.1) and carry the
// peer's integrity: a forged or misrouted one never makes the pair valid.
TEST(IceAgent, AnswersMustBeSymmetricAndAuthentic) {
  IceSim sim;
  std::vector<SimPacket> held;
  sim.drop = [&](const SimPacket &p) {
    if (sim_is_stun_request(p) && p.from == kHostA) held.push_back(p);
    return true;  // nothing flows: the test answers by hand
  };
  SimPeer *a = sim.add_peer("a", config_for(true), 33);
  SimPeer *b = sim.add_peer("b", config_for(false), 34);
  sim.add_base(a, 1, kHostA);
  sim.add_base(b, 1, kHostB);
  exchange_everything(sim, a, b);
  sim.run_for(10);
  ASSERT_EQ(held.size(), 1u);
  StunMessage request;
  ASSERT_EQ(stun_parse(held[0].bytes.data(), held[0].bytes.size(), &request), StunParse::kOk);
  auto answer = [&](const std::string &key) {
    std::vector<uint8_t> out(200);
    StunBuilder builder(out.data(), out.size(), StunClass::kSuccess, kStunBinding, request.transaction_id);
    builder.add_xor_address(kStunAttrXorMappedAddress, kHostA);
    builder.add_integrity(key);
    builder.add_fingerprint();
    out.resize(builder.size());
    return out;
  };
  const IcePair &pair = a->agent.checklist.pairs[0];
  std::vector<uint8_t> forged = answer("not-the-password-of-b-00");
  ice_agent_on_datagram(&a->agent, 1, kHostB, forged.data(), forged.size(), sim.now);
  EXPECT_EQ(pair.state, IcePairState::kInProgress);  // ignored
  std::vector<uint8_t> genuine = answer(b->agent.local_pwd);
  ice_agent_on_datagram(&a->agent, 1, net_addr_v4(10, 0, 0, 3, 2000), genuine.data(), genuine.size(), sim.now);
  EXPECT_EQ(pair.state, IcePairState::kFailed);
  EXPECT_FALSE(pair.valid);
  EXPECT_FALSE(reached(*a, IceAgentState::kConnected));
}

struct FailureCase {
  const char *name;
  bool end_of_candidates;
  uint64_t still_checking_at_ms;
  uint64_t failed_by_ms;
};

// Nobody answers: with end-of-candidates from the peer the agent fails once every pair failed;
// without it, only when the checking time runs out (more candidates might still come).
TEST(IceAgent, FailsWhenNoPairCanWork) {
  const FailureCase cases[] = {
      // Seven transmissions, 250 ms doubling up to 3 s, then 3 s for the last answer: 12.75 s.
      {"end of candidates", true, 12700, 12800},
      {"candidates may still come", false, 29000, 30000},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    IceSim sim;
    sim.drop = [](const SimPacket &p) { return p.to == kHostB || p.from == kHostB; };
    SimPeer *a = sim.add_peer("a", config_for(true), 19);
    SimPeer *b = sim.add_peer("b", config_for(false), 20);
    sim.add_base(a, 1, kHostA);
    sim.add_base(b, 1, kHostB);
    ice_agent_local_bases_done(&a->agent, 0);
    exchange_everything(sim, a, b);
    if (c.end_of_candidates) sim.signal_end_of_candidates(a);
    sim.run_until(c.still_checking_at_ms);
    EXPECT_EQ(last_state(*a), IceAgentState::kChecking);
    sim.run_until(c.failed_by_ms);
    ASSERT_EQ(last_state(*a), IceAgentState::kFailed);
    EXPECT_EQ(a->fail_reason, IceFailReason::kNoValidPair);
    EXPECT_EQ(sim.send_text(a, "x"), -1);
    // Nothing more is sent once failed.
    EXPECT_EQ(ice_agent_next_deadline(a->agent, sim.now), UINT64_MAX);
  }
}

// Without random bytes no transaction can start: the agent sends nothing it cannot match, keeps
// its timers moving (the simulation stops on a timer that does not advance) and ends by its clocks.
TEST(IceAgent, AFailingRandomSourceEndsTheSessionByItsClocks) {
  for (bool connected_first : {false, true}) {
    SCOPED_TRACE(connected_first ? "after connecting" : "before any check");
    IceSim sim;
    IceAgentConfig ca = config_for(true);
    ca.stun_servers = {net_addr_v4(203, 0, 113, 1, 3478)};
    SimPeer *a = sim.add_peer("a", ca, 31);
    SimPeer *b = sim.add_peer("b", config_for(false), 32);
    sim.add_base(b, 1, kHostB);
    if (!connected_first) a->random_fails = true;
    sim.add_base(a, 1, kHostA);
    ice_agent_local_bases_done(&a->agent, sim.now);
    exchange_everything(sim, a, b);
    sim.run_for(1000);
    if (connected_first) {
      expect_connected(sim, a, b);
      a->random_fails = true;
    } else {
      EXPECT_TRUE(a->gathering_done);
      EXPECT_FALSE(reached(*a, IceAgentState::kConnected));
    }
    uint64_t from = sim.now;
    sim.run_for(40000);
    ASSERT_EQ(last_state(*a), IceAgentState::kFailed);
    EXPECT_EQ(a->fail_reason, connected_first ? IceFailReason::kConsentLost : IceFailReason::kNoValidPair);
    EXPECT_LE(a->failed_at_ms, from + 30000);
  }
}

// What the integration's socket said about a datagram reaches the sender (a full socket buffer).
TEST(IceAgent, SendReportsWhatTheSocketSaid) {
  IceSim sim;
  SimPeer *a = sim.add_peer("a", config_for(true), 35);
  SimPeer *b = sim.add_peer("b", config_for(false), 36);
  sim.add_base(a, 1, kHostA);
  sim.add_base(b, 1, kHostB);
  exchange_everything(sim, a, b);
  sim.run_for(1000);
  expect_connected(sim, a, b);
  a->send_error = -11;
  EXPECT_EQ(sim.send_text(a, "x"), -11);
  a->send_error = 0;
  EXPECT_EQ(sim.send_text(a, "xy"), 2);
}

TEST(IceAgent, DataFromUnknownAddressesIsDropped) {
  IceSim sim;
  SimPeer *a = sim.add_peer("a", config_for(true), 21);
  SimPeer *b = sim.add_peer("b", config_for(false), 22);
  sim.add_base(a, 1, kHostA);
  sim.add_base(b, 1, kHostB);
  exchange_everything(sim, a, b);
  sim.run_for(1000);
  const uint8_t dtls[] = {22, 254, 253, 0};
  ice_agent_on_datagram(&a->agent, 1, net_addr_v4(10, 9, 9, 9, 9), dtls, sizeof dtls, sim.now);
  EXPECT_TRUE(a->received.empty());
  ice_agent_on_datagram(&a->agent, 1, kHostB, dtls, sizeof dtls, sim.now);
  EXPECT_EQ(a->received.size(), 1u);
}

}  // namespace
