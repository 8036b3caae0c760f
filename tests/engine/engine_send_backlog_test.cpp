// How the engine shares what SCTP still holds out to the channels that handed it over: the more
// urgent class leaves first, then hand-over order; bytes of no channel take nothing off.
#include <gtest/gtest.h>

#include <vector>

#include "engine/webrtc/we_send_backlog.h"

namespace {

// One backlog_add call; the order within a case is the hand-over order.
struct Hand {
  uint64_t channel;
  SendClass send_class;
  size_t bytes;
};

struct BacklogCase {
  const char *name;
  std::vector<Hand> handed;
  // The bytes handed over minus this is what left SCTP, to be taken off the channels.
  size_t held;                  // what SCTP holds afterwards
  std::vector<size_t> left;     // per channel 1, 2, 3
};

// Third case: 160 bytes handed, 60 held, so 100 left. The urgent 10 go first though handed last,
// then 90 of channel 1's 100, leaving 10, 0 and 50.
const BacklogCase kCases[] = {
    {"nothing acknowledged", {{1, kSendBulk, 100}, {2, kSendUrgent, 10}}, 110, {100, 10, 0}},
    {"urgent leaves before bulk handed earlier", {{1, kSendBulk, 100}, {2, kSendUrgent, 10}}, 100, {100, 0, 0}},
    {"then bulk in hand-over order", {{1, kSendBulk, 100}, {3, kSendBulk, 50}, {2, kSendUrgent, 10}}, 60, {10, 0, 50}},
    {"one class in hand-over order across channels",
     {{1, kSendNormal, 30}, {3, kSendNormal, 30}, {1, kSendNormal, 30}}, 50, {30, 0, 20}},
    {"everything acknowledged", {{1, kSendBulk, 100}, {2, kSendUrgent, 10}, {3, kSendNormal, 7}}, 0, {0, 0, 0}},
    {"bytes of no channel take nothing off", {{1, kSendBulk, 100}}, 130, {100, 0, 0}},
};

TEST(EngineSendBacklog, SharesWhatLeftSctpByClassThenHandOverOrder) {
  for (const BacklogCase &c : kCases) {
    SendBacklog backlog;
    size_t total = 0;
    for (const Hand &h : c.handed) {
      backlog_add(&backlog, h.channel, h.send_class, h.bytes);
      total += h.bytes;
    }
    EXPECT_EQ(backlog.total, total) << c.name;
    // When more is held than was handed over, as in the last case, the shares stay as they are.
    backlog_settle(&backlog, c.held);
    size_t left_total = 0;
    for (uint64_t channel = 1; channel <= 3; channel++) {
      EXPECT_EQ(backlog_of(backlog, channel), c.left[channel - 1]) << c.name << ", channel " << channel;
      left_total += c.left[channel - 1];
    }
    // The total must follow the shares, not the held figure: 100 in the last case, not 130.
    EXPECT_EQ(backlog.total, left_total) << c.name;
  }
}

TEST(EngineSendBacklog, ForgottenChannelLeavesTheOthersAlone) {
  SendBacklog backlog;
  backlog_add(&backlog, 1, kSendBulk, 100);
  backlog_add(&backlog, 2, kSendBulk, 40);
  // A second entry for channel 1, behind channel 2's, so forgetting has to remove entries on both
  // sides of one that stays.
  backlog_add(&backlog, 1, kSendBulk, 100);
  backlog_forget(&backlog, 1);
  EXPECT_EQ(backlog_of(backlog, 1), 0u);
  EXPECT_EQ(backlog_of(backlog, 2), 40u);
  EXPECT_EQ(backlog.total, 40u);
  backlog_settle(&backlog, 10);
  EXPECT_EQ(backlog_of(backlog, 2), 10u);
  // A partly sent entry shrinks in place: 30 of its 40 bytes left, and the forgotten channel's
  // entries are gone from the list too.
  EXPECT_TRUE(backlog.handed.size() == 1 && backlog.handed.front().bytes == 10);
}

}  // namespace
