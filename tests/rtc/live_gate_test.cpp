// The live-video gate on scripted channel readings and on a simulated bottleneck link: the
// bound, pauses that drop whole groups of pictures, the resume rule, the delivery rate and the
// counters.
#include "rtc/luRTC_live_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {
using lurtc::LiveGate;
using Verdict = LiveGate::Verdict;

constexpr int64_t kMs = 1000;

TEST(LiveGateBound, GrowsWithTheRoundTripAboveAFloor) {
  struct Case {
    uint32_t rtt_ms;
    uint32_t bound_ms;
  };
  const Case cases[] = {{0, 1000},   {1, 250},   {20, 250},    {25, 250},
                        {26, 252},   {100, 400}, {1000, 2200}, {4000000000u, 60000}};
  for (const Case &c : cases) EXPECT_EQ(LiveGate::BoundMs(c.rtt_ms), c.bound_ms) << "rtt " << c.rtt_ms;
}

// One send of 10000 bytes at 0 that the peer never acknowledges: its age decides, against the
// bound of the round trip given (1 s while unknown, 250 ms at least).
TEST(LiveGateBound, OldestUnacknowledgedByteOlderThanTheBoundPauses) {
  struct Case {
    uint32_t rtt_ms;
    int64_t at_ms;
    Verdict verdict;
  };
  const Case cases[] = {
      {0, 1000, Verdict::kSend}, {0, 1001, Verdict::kDrop}, {1, 250, Verdict::kSend}, {1, 251, Verdict::kDrop},
      {100, 400, Verdict::kSend},
      {100, 401, Verdict::kDrop}, {300, 800, Verdict::kSend}, {300, 801, Verdict::kDrop},
  };
  for (const Case &c : cases) {
    LiveGate gate;
    ASSERT_EQ(gate.Admit(0, true, 10000, 0, c.rtt_ms), Verdict::kSend);
    gate.Sent(0, 10000);
    EXPECT_EQ(gate.Admit(c.at_ms * kMs, false, 5000, 10000, c.rtt_ms), c.verdict)
        << "rtt " << c.rtt_ms << " at " << c.at_ms;
    EXPECT_EQ(gate.pauses(), c.verdict == Verdict::kDrop ? 1u : 0u);
  }
}

TEST(LiveGateBound, AcknowledgedBytesNoLongerAge) {
  LiveGate gate;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(gate.Admit(i * 100 * kMs, i == 0, 1000, 0, 100), Verdict::kSend);
    gate.Sent(i * 100 * kMs, 1000);
  }
  // The first two sends are acknowledged: the oldest byte left was sent at 200 ms.
  EXPECT_EQ(gate.Admit(400 * kMs, false, 1000, 1000, 100), Verdict::kSend);
  EXPECT_EQ(gate.oldest_age_ms(), 200u);
  EXPECT_EQ(gate.Admit(601 * kMs, false, 1000, 1000, 100), Verdict::kDrop);
}

// The smoothed round trip grows with the sender's own queue: the bound keeps to the least round
// trip reported over the last 5 to 10 seconds. Each case: a round trip of 100 ms reported for a
// second, then 300 ms until at_ms, where a byte sent 401 ms before is judged.
TEST(LiveGateBound, KeepsToTheLeastRoundTripReportedLately) {
  struct Case {
    int64_t at_ms;
    Verdict verdict;
  };
  const Case cases[] = {{3000, Verdict::kDrop}, {9000, Verdict::kDrop}, {12000, Verdict::kSend}};
  for (const Case &c : cases) {
    LiveGate gate;
    int64_t ms = 0;
    for (; ms < c.at_ms - 401; ms += 40) {
      ASSERT_EQ(gate.Admit(ms * kMs, ms == 0, 1000, 0, ms < 1000 ? 100 : 300), Verdict::kSend) << ms;
      gate.Sent(ms * kMs, 1000);
    }
    // Everything before was acknowledged; the last send waits from here on.
    EXPECT_EQ(gate.Admit(c.at_ms * kMs, false, 1000, 1000, 300), c.verdict) << c.at_ms;
  }
}

// More unacknowledged sends than the history holds: the oldest send's time is kept.
TEST(LiveGateBound, FullHistoryKeepsTheOldestSendTime) {
  LiveGate gate;
  const int sends = static_cast<int>(LiveGate::kHistory) * 3;
  for (int i = 0; i < sends; i++) {
    ASSERT_EQ(gate.Admit(i * kMs, i == 0, 100, 100 * i, 1), Verdict::kSend) << i;
    gate.Sent(i * kMs, 100);
  }
  EXPECT_EQ(gate.Admit(sends * kMs, false, 100, 100 * sends, 1), Verdict::kSend);
  EXPECT_EQ(gate.oldest_age_ms(), static_cast<uint32_t>(sends));
  EXPECT_EQ(gate.Admit(251 * kMs, false, 100, 100 * sends, 1), Verdict::kDrop);
}

// Bytes the channel held before the gate saw any send are not taken as acknowledgements.
TEST(LiveGateBound, BytesHeldBeforeTheGateExistedAcknowledgeNothing) {
  LiveGate gate;
  ASSERT_EQ(gate.Admit(0, true, 1000, 50000, 1), Verdict::kSend);
  gate.Sent(0, 1000);
  EXPECT_EQ(gate.Admit(300 * kMs, false, 1000, 40000, 1), Verdict::kDrop);
}

// A pause drops every frame up to a key frame, asks for a key frame once, refuses a key frame
// that the queue cannot take yet and asks for another once the queue could take it. The path
// acknowledges 125 bytes a millisecond (1 Mbit/s) from one round trip (100 ms) after the first
// send on; the bound is 400 ms.
TEST(LiveGatePause, DropsUntilAKeyFrameTheQueueCanTake) {
  LiveGate gate;
  auto held = [](int64_t ms, int64_t sent) { return sent - 125 * (ms - 100); };
  ASSERT_EQ(gate.Admit(0, true, 100000, 0, 100), Verdict::kSend);
  gate.Sent(0, 100000);
  EXPECT_FALSE(gate.TakeKeyFrameRequest());
  EXPECT_EQ(gate.Admit(200 * kMs, false, 10000, held(200, 100000), 100), Verdict::kSend);
  gate.Sent(200 * kMs, 10000);
  EXPECT_EQ(gate.Admit(401 * kMs, false, 10000, held(401, 110000), 100), Verdict::kDrop);
  EXPECT_TRUE(gate.paused());
  EXPECT_TRUE(gate.TakeKeyFrameRequest());
  EXPECT_FALSE(gate.TakeKeyFrameRequest());
  EXPECT_EQ(gate.Admit(440 * kMs, false, 10000, held(440, 110000), 100), Verdict::kDrop);
  EXPECT_EQ(gate.EstimatedRateBps(440 * kMs), 1000000u) << "the first round trip does not count";
  // 62500 + 20000 bytes take 660 ms: longer than the bound.
  EXPECT_EQ(gate.Admit(480 * kMs, true, 20000, held(480, 110000), 100), Verdict::kDrop);
  EXPECT_FALSE(gate.TakeKeyFrameRequest());
  EXPECT_EQ(gate.Admit(520 * kMs, false, 10000, held(520, 110000), 100), Verdict::kDrop);
  EXPECT_EQ(gate.Admit(720 * kMs, false, 10000, held(720, 110000), 100), Verdict::kDrop);
  EXPECT_FALSE(gate.TakeKeyFrameRequest());
  // 27500 + 20000 bytes take 380 ms: another key frame would fit now.
  EXPECT_EQ(gate.Admit(760 * kMs, false, 10000, held(760, 110000), 100), Verdict::kDrop);
  EXPECT_TRUE(gate.TakeKeyFrameRequest());
  EXPECT_EQ(gate.Admit(800 * kMs, false, 10000, held(800, 110000), 100), Verdict::kDrop);
  EXPECT_FALSE(gate.TakeKeyFrameRequest());
  EXPECT_TRUE(gate.paused());
  EXPECT_EQ(gate.Admit(840 * kMs, true, 20000, held(840, 110000), 100), Verdict::kSend);
  EXPECT_FALSE(gate.paused());
  gate.Sent(840 * kMs, 20000);
  EXPECT_EQ(gate.pauses(), 1u);
  EXPECT_EQ(gate.frames_dropped(), 7u);
  // Bytes queued before the resume no longer count by their age: the key frame's own wait does
  // (the frame would be acknowledged 340 ms from now).
  EXPECT_EQ(gate.Admit(880 * kMs, false, 10000, held(880, 130000), 100), Verdict::kSend);
  EXPECT_EQ(gate.oldest_age_ms(), 40u);
  EXPECT_EQ(gate.frames_dropped(), 7u);
}

// Without a measured rate a key frame waits for the queue to empty.
TEST(LiveGatePause, WithoutARateTheKeyFrameWaitsForAnEmptyQueue) {
  struct Case {
    int64_t buffered;
    Verdict verdict;
  };
  const Case cases[] = {{1000, Verdict::kDrop}, {0, Verdict::kSend}};
  for (const Case &c : cases) {
    LiveGate gate;
    ASSERT_EQ(gate.Admit(0, true, 1000, 0, 1), Verdict::kSend);
    gate.Sent(0, 1000);
    ASSERT_EQ(gate.Admit(300 * kMs, false, 1000, 1000, 1), Verdict::kDrop);
    ASSERT_EQ(gate.EstimatedRateBps(300 * kMs), 0u);
    EXPECT_EQ(gate.Admit(340 * kMs, false, 1000, c.buffered, 1), Verdict::kDrop);
    EXPECT_EQ(gate.Admit(380 * kMs, true, 1000, c.buffered, 1), c.verdict) << c.buffered;
  }
}

TEST(LiveGateRate, AcknowledgedBytesOverTimeWithBytesOutstanding) {
  LiveGate gate;
  EXPECT_EQ(gate.EstimatedRateBps(0), 0u);
  ASSERT_EQ(gate.Admit(0, true, 125000, 0, 0), Verdict::kSend);
  gate.Sent(0, 125000);
  // 125000 bytes acknowledged evenly over one second: 1 Mbit/s.
  for (int ms = 40; ms <= 1000; ms += 40) gate.Admit(ms * kMs, false, 0, 125000 - 125 * ms, 0);
  EXPECT_EQ(gate.EstimatedRateBps(1000 * kMs), 1000000u);
  // Ten idle seconds change nothing; then 250000 bytes acknowledged over a second: 2 Mbit/s.
  gate.Admit(11000 * kMs, true, 0, 0, 0);
  EXPECT_EQ(gate.EstimatedRateBps(11000 * kMs), 1000000u);
  gate.Sent(11000 * kMs, 250000);
  for (int ms = 40; ms <= 1000; ms += 40) gate.Admit((11000 + ms) * kMs, false, 0, 250000 - 250 * ms, 0);
  EXPECT_EQ(gate.EstimatedRateBps(12000 * kMs), 2000000u);
}

// A bottleneck of capacity bytes per second in front of a path of rtt: a fluid model in which
// each frame is served after the frames before it and acknowledged one round trip after it
// was served. On a lossy link every loss_every-th frame loses its last packet, which is
// acknowledged only after a retransmission timeout (the tail of a lossy path's queue lingers).
class SimulatedLink {
 public:
  SimulatedLink(double bytes_per_second, int64_t rtt_us, int loss_every = 0)
      : rate_(bytes_per_second), rtt_us_(rtt_us), loss_every_(loss_every) {}

  void Send(int64_t now_us, uint32_t bytes) {
    const double start = std::max<double>(static_cast<double>(now_us), frames_.empty() ? 0.0 : frames_.back().done);
    const bool lost = loss_every_ > 0 && frames_.size() % static_cast<size_t>(loss_every_) == 0;
    frames_.push_back(Frame{now_us, start, start + bytes * 1e6 / rate_, bytes, lost ? std::min(bytes, kPacketBytes) : 0});
  }
  // Bytes sent and not yet acknowledged at now.
  int64_t Buffered(int64_t now_us) const {
    double held = 0;
    for (const Frame &f : frames_) {
      const double acked_from = f.start + rtt_us_, acked_to = f.done + rtt_us_;
      const double part = (now_us - acked_from) / (acked_to - acked_from);
      held += (f.bytes - f.lost_bytes) * (1.0 - std::min(1.0, std::max(0.0, part)));
      if (now_us < acked_to + kRetransmitTimeoutUs) held += f.lost_bytes;
    }
    return static_cast<int64_t>(held + 0.5);
  }
  // Each frame's time from its send to its arrival at the peer (service plus one way), in order.
  std::vector<int64_t> LatenciesUs() const {
    std::vector<int64_t> out;
    for (const Frame &f : frames_) out.push_back(static_cast<int64_t>(f.done + rtt_us_ / 2.0 - f.sent));
    return out;
  }
  uint64_t BytesDeliveredBy(int64_t now_us) const {
    double bytes = 0;
    for (const Frame &f : frames_) {
      const double part = (now_us - f.start) / (f.done - f.start);
      bytes += f.bytes * std::min(1.0, std::max(0.0, part));
    }
    return static_cast<uint64_t>(bytes);
  }

 private:
  static constexpr uint32_t kPacketBytes = 1200;
  static constexpr int64_t kRetransmitTimeoutUs = 1000000;
  struct Frame {
    int64_t sent;
    double start, done;
    uint32_t bytes;
    uint32_t lost_bytes;
  };
  double rate_;
  int64_t rtt_us_;
  int loss_every_;
  std::vector<Frame> frames_;
};

struct StreamRun {
  uint64_t frames_sent = 0;
  uint64_t key_frames_sent = 0;
  uint64_t frames_dropped = 0;
  uint64_t pauses = 0;
  uint64_t key_requests = 0;
  bool broken_group = false;  // a non-key frame sent while its group had lost a frame
  int64_t p99_latency_us = 0;
  int64_t worst_latency_us = 0;
  double delivered_share = 0;  // of what the link could carry of the stream over the run
};

// A 25 fps encoder of stream_bps with a key frame every 25 frames, three times a delta frame's
// size, that answers a key-frame request with its next frame; through the gate onto the link.
StreamRun run_stream(double link_bytes_per_second, uint32_t rtt_ms, double stream_bps, int seconds,
                     int loss_every = 0) {
  SimulatedLink link(link_bytes_per_second, rtt_ms * kMs, loss_every);
  LiveGate gate;
  StreamRun run;
  const uint32_t delta_bytes = static_cast<uint32_t>(stream_bps / 8 / 27);
  bool key_wanted = false, group_broken = false;
  int in_group = 25;
  const int frames = seconds * 25;
  for (int i = 0; i < frames; i++) {
    const int64_t now = i * 40 * kMs;
    const bool key = in_group >= 25 || key_wanted;
    if (key) {
      in_group = 0;
      group_broken = false;
    }
    in_group++;
    key_wanted = false;
    const uint32_t bytes = key ? delta_bytes * 3 : delta_bytes;
    if (gate.Admit(now, key, bytes, link.Buffered(now), rtt_ms) == Verdict::kSend) {
      if (group_broken) run.broken_group = true;
      link.Send(now, bytes);
      gate.Sent(now, bytes);
      run.frames_sent++;
      if (key) run.key_frames_sent++;
    } else {
      group_broken = true;
    }
    if (gate.TakeKeyFrameRequest()) {
      key_wanted = true;
      run.key_requests++;
    }
  }
  run.frames_dropped = gate.frames_dropped();
  run.pauses = gate.pauses();
  std::vector<int64_t> latencies = link.LatenciesUs();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    run.p99_latency_us = latencies[latencies.size() * 99 / 100];
    run.worst_latency_us = latencies.back();
  }
  const int64_t end = static_cast<int64_t>(frames) * 40 * kMs;
  const double carried = std::min(link_bytes_per_second, stream_bps / 8) * end / 1e6;
  run.delivered_share = link.BytesDeliveredBy(end) / carried;
  return run;
}

TEST(LiveGateLink, ACleanPathNeverDrops) {
  struct Case {
    double link_mbps;
    uint32_t rtt_ms;
  };
  const Case cases[] = {{4, 1}, {5, 20}, {6, 100}, {5, 300}, {12, 50}};
  for (const Case &c : cases) {
    const StreamRun run = run_stream(c.link_mbps * 1e6 / 8, c.rtt_ms, 4e6, 60);
    EXPECT_EQ(run.frames_dropped, 0u) << c.link_mbps << " Mbit/s, rtt " << c.rtt_ms;
    EXPECT_EQ(run.pauses, 0u);
    EXPECT_EQ(run.frames_sent, 1500u);
  }
}

// A key frame ten times a delta frame's size on a fast path: the frames behind it wait a little,
// and that is no reason to drop them.
TEST(LiveGateLink, ALargeKeyFrameOnAFastPathIsNoCongestion) {
  LiveGate gate;
  SimulatedLink link(12e6 / 8, 20 * kMs);
  for (int i = 0; i < 1500; i++) {
    const int64_t now = i * 40 * kMs;
    const bool key = i % 25 == 0;
    const uint32_t bytes = key ? 150000 : 15000;
    ASSERT_EQ(gate.Admit(now, key, bytes, link.Buffered(now), 20), Verdict::kSend) << "frame " << i;
    link.Send(now, bytes);
    gate.Sent(now, bytes);
  }
  EXPECT_EQ(gate.pauses(), 0u);
}

// A 4 Mbit/s stream on paths that carry less: frames are dropped a group at a time, 99 % of the
// frames arrive within 2 round trips + 300 ms of their send, and the link stays busy. Where a key
// frame alone takes most of the bound (2 Mbit/s at short round trips), the stream can only resume
// into a nearly empty queue and the link idles between groups: less of it is used there.
TEST(LiveGateLink, ACongestedPathDropsWholeGroupsAndStaysLive) {
  struct Case {
    double link_mbps;
    uint32_t rtt_ms;
    double min_share;
  };
  const Case cases[] = {{3.5, 1, 0.8},  {3.5, 100, 0.8}, {3, 20, 0.8},  {3, 50, 0.8},  {3, 200, 0.8},
                        {2.5, 50, 0.8}, {2.5, 100, 0.8}, {2.5, 200, 0.8}, {2, 50, 0.65}, {2, 100, 0.8}};
  for (const Case &c : cases) {
    const StreamRun run = run_stream(c.link_mbps * 1e6 / 8, c.rtt_ms, 4e6, 60);
    SCOPED_TRACE(testing::Message() << c.link_mbps << " Mbit/s, rtt " << c.rtt_ms << ": sent " << run.frames_sent
                                    << ", dropped " << run.frames_dropped << ", pauses " << run.pauses << ", p99 "
                                    << run.p99_latency_us / 1000 << " ms, worst " << run.worst_latency_us / 1000
                                    << " ms, share " << run.delivered_share);
    EXPECT_GT(run.pauses, 0u);
    EXPECT_EQ(run.frames_sent + run.frames_dropped, 1500u);
    EXPECT_GE(run.key_requests, run.pauses);
    EXPECT_FALSE(run.broken_group);
    EXPECT_LE(run.p99_latency_us, (2 * static_cast<int64_t>(c.rtt_ms) + 300) * kMs);
    EXPECT_GE(run.delivered_share, c.min_share);
  }
}

// A path far slower than the stream, lossless and lossy: a key frame alone takes longer than the
// bound at the rate measured, and a lost tail packet keeps the queue from emptying for a
// retransmission timeout. The stream must go on sending groups as the path allows — a key frame
// and the frames that follow it while they keep up — rather than a lone key frame now and then.
TEST(LiveGateLink, APathMuchSlowerThanTheStreamKeepsSendingGroups) {
  struct Case {
    double link_mbps;
    uint32_t rtt_ms;
    int loss_every;
  };
  const Case cases[] = {{0.7, 100, 0}, {0.7, 100, 2}, {0.7, 50, 3}, {0.5, 100, 0}, {1, 200, 2}};
  for (const Case &c : cases) {
    const StreamRun run = run_stream(c.link_mbps * 1e6 / 8, c.rtt_ms, 4e6, 60, c.loss_every);
    SCOPED_TRACE(testing::Message() << c.link_mbps << " Mbit/s, rtt " << c.rtt_ms << ", loss every "
                                    << c.loss_every << ": sent " << run.frames_sent << " (" << run.key_frames_sent
                                    << " key), dropped " << run.frames_dropped << ", pauses " << run.pauses
                                    << ", p99 " << run.p99_latency_us / 1000 << " ms, share "
                                    << run.delivered_share);
    EXPECT_FALSE(run.broken_group);
    EXPECT_EQ(run.frames_sent + run.frames_dropped, 1500u);
    // A group start at least every two seconds, and more than its key frame sent per group.
    EXPECT_GE(run.key_frames_sent, 30u);
    EXPECT_GE(run.frames_sent, 2 * run.key_frames_sent);
    EXPECT_GE(run.delivered_share, 0.6);
  }
}

}  // namespace
