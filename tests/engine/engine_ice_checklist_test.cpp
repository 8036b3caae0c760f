// The checklist on its own: frozen pairs of one foundation, pacing, retransmission and failure,
// and priorities after a role switch.
#include <gtest/gtest.h>

#include "engine/webrtc/we_ice_checklist.h"

namespace {

// Drives the ICE checklist as a state machine, without sockets or a clock: each test passes the
// time in as a number and reads back which pair indices are due. One helper builds a list with a
// single local base, the other builds remote candidates, and adding a remote pairs it with that
// base. The tests then follow pair states, send times and priorities through the list's own
// fields.
IceCandidate remote(const char *foundation, uint8_t last, uint32_t priority) {
  IceCandidate c;
  c.foundation = foundation;
  c.address = net_addr_v4(10, 0, 0, last, 2000);
  c.priority = priority;
  return c;
}

IceChecklist list_with_one_base(bool controlling) {
  IceChecklist list;
  // Written directly because no pairs exist yet. Once there are pairs, the role has to change
  // through checklist_set_controlling, which also recomputes their priorities.
  list.controlling = controlling;
  unsigned counter = 0;
  // The counter is captured by value and lives inside the callable, so it stays valid after this
  // function returns. The first byte counts 1, 2, 3, making the IDs predictable and distinct for
  // the few checks sent here.
  list.new_transaction_id = [counter](StunTransactionId *id) mutable {
    id->bytes[0] = (uint8_t)++counter;
    return true;
  };
  IceLocalCandidate base;
  base.is_base = true;
  base.base_id = 1;
  base.candidate.foundation = "L";
  base.candidate.address = net_addr_v4(10, 0, 0, 1, 1000);
  base.candidate.priority = ice_candidate_priority(IceCandidateType::kHost, 65535, 1);
  checklist_add_local(&list, base);
  return list;
}

TEST(IceChecklist, PairsOfOneFoundationWaitForTheFirstToSucceed) {
  IceChecklist list = list_with_one_base(true);
  checklist_add_remote(&list, remote("R", 2, 2000));
  checklist_add_remote(&list, remote("R", 3, 1000));
  checklist_add_remote(&list, remote("S", 4, 500));
  // The base's priority is far above every remote's, so the remote's value is the minimum that
  // dominates the pair priority. Adding them as 2000, 1000, 500 makes insertion order and priority
  // order agree.
  ASSERT_EQ(list.pairs.size(), 3u);
  EXPECT_EQ(list.pairs[0].state, IcePairState::kWaiting);
  EXPECT_EQ(list.pairs[1].state, IcePairState::kFrozen);
  EXPECT_EQ(list.pairs[2].state, IcePairState::kWaiting);
  // One new check per Ta, best waiting pair first.
  EXPECT_EQ(checklist_due(&list, 0, true), std::vector<size_t>{0});
  // The previous check went out at 0 and the pace is 50, so 49 is one too early and the next
  // deadline is 50. At 50 pair 2 goes first, although pair 1 ranks higher, because pair 1 is still
  // frozen.
  EXPECT_EQ(checklist_due(&list, 49, true), std::vector<size_t>{});
  EXPECT_EQ(checklist_next_deadline(list, 49, true), 50u);
  EXPECT_EQ(checklist_due(&list, 50, true), std::vector<size_t>{2});
  // Nothing waits any more: the frozen pair is taken rather than left idle.
  EXPECT_EQ(checklist_due(&list, 100, true), std::vector<size_t>{1});
}

TEST(IceChecklist, ASuccessUnfreezesItsFoundation) {
  IceChecklist list = list_with_one_base(true);
  checklist_add_remote(&list, remote("R", 2, 2000));
  checklist_add_remote(&list, remote("R", 3, 1000));
  ASSERT_EQ(checklist_due(&list, 0, true), std::vector<size_t>{0});
  // Sending pair 0's check is not enough to release pair 1; only the success reported next does
  // that.
  EXPECT_EQ(list.pairs[1].state, IcePairState::kFrozen);
  checklist_on_success(&list, 0, 0, 10);
  EXPECT_EQ(list.pairs[1].state, IcePairState::kWaiting);
  EXPECT_EQ(checklist_selected(list), 0u);
}

TEST(IceChecklist, RetransmitsWithBackOffThenFails) {
  IceChecklist list = list_with_one_base(false);
  checklist_add_remote(&list, remote("R", 2, 2000));
  ASSERT_EQ(checklist_due(&list, 0, true).size(), 1u);
  StunTransactionId first = list.pairs[0].transaction;
  std::vector<uint64_t> sent_at;
  // Steps by 1 so that each send is recorded at its exact time; 20000 only bounds the loop if the
  // pair never fails.
  for (uint64_t t = 1; t <= 20000 && list.pairs[0].state != IcePairState::kFailed; t++)
    if (!checklist_due(&list, t, true).empty()) sent_at.push_back(t);
  // After the first send at 0 the gaps are 250, 500, 1000, 2000, 3000, 3000: doubling, then held
  // at 3000. That makes seven sends in all before the pair fails.
  EXPECT_EQ(sent_at, (std::vector<uint64_t>{250, 750, 1750, 3750, 6750, 9750}));
  EXPECT_EQ(list.pairs[0].state, IcePairState::kFailed);
  EXPECT_TRUE(checklist_all_failed(list));
  EXPECT_EQ(checklist_find_transaction(list, first), kIceNone);  // a late answer matches nothing
}

TEST(IceChecklist, ARoleSwitchRecomputesPriorities) {
  IceChecklist list = list_with_one_base(true);
  checklist_add_remote(&list, remote("R", 2, 1000));
  uint32_t ours = list.locals[0].candidate.priority;
  EXPECT_EQ(list.pairs[0].priority, ice_pair_priority(ours, 1000));
  checklist_set_controlling(&list, false);
  EXPECT_EQ(list.pairs[0].priority, ice_pair_priority(1000, ours));
  // Guards the two checks above: the priorities differ only by the final 1 for G > D, and if they
  // were equal, a switch that recomputed nothing would pass.
  EXPECT_NE(ice_pair_priority(ours, 1000), ice_pair_priority(1000, ours));
}

TEST(IceChecklist, BoundsWhatAPeerCanAdd) {
  IceChecklist list = list_with_one_base(true);
  for (unsigned i = 0; i < kIceMaxRemoteCandidates + 10; i++) {
    IceCandidate c = remote("R", 2, 1000);
    // A different port makes each candidate a new address, so refusals come from the limit and not
    // from repetition.
    c.address.port = (uint16_t)(3000 + i);
    size_t index = checklist_add_remote(&list, c);
    EXPECT_EQ(index == kIceNone, i >= kIceMaxRemoteCandidates);
  }
  EXPECT_EQ(list.remotes.size(), kIceMaxRemoteCandidates);
  EXPECT_LE(list.pairs.size(), kIceMaxPairs);
  // Learning an address from a check is held to the same limit as signalled candidates, so a full
  // list refuses this one too.
  EXPECT_EQ(checklist_learn_remote(&list, 0, net_addr_v4(10, 9, 9, 9, 9), 1), kIceNone);
}

}  // namespace
