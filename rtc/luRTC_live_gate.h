// Keeps a live video stream live: a pure decision class fed with what the caller measured (clock,
// frame, the channel's unacknowledged bytes, the path's round trip). No OS calls and no locks:
// the caller serialises every call on one instance.
//
// Bound. A byte may wait max(250 ms, 2 * rtt + 200 ms) from its send until the peer acknowledges
// it. An acknowledgement takes a round trip even on an idle path, so the queue itself may hold
// about a round trip plus 200 ms of sending: enough that the pipe does not run empty while the
// stream follows the path, and a frame arrives within about 1.5 round trips + 200 ms of its send.
// rtt is the least round trip reported over the last 5 to 10 s (the smoothed one grows with our
// own queue). While none was reported the bound is a generous 1 s: too tight a guess would drop
// every group on a long path, and nothing the gate measures itself (acknowledgement times count
// our own queue) may stand in for the round trip without letting the queue widen its own bound.
//
// Pause. The stream pauses when the oldest byte still unacknowledged has waited longer than the
// bound, or — once queueing was seen (a byte older than half the bound, or a pause) and until the
// queue would drain within half the bound — when the frame itself would wait longer than the
// bound at the delivery rate measured lately. The rate is trusted only then: while the encoder
// sends less than the path carries, the acknowledgements measure the encoder, not the path, and a
// large key frame on a fast path would look late. A pause drops the frame and every frame up to
// the next key frame (whole groups of pictures: a frame without its references is useless to the
// peer), and asks for a key frame at once.
//
// Resume. A key frame reopens the stream when the queue can take it: the queue is empty, or the
// queue ahead plus the key frame would be acknowledged within the bound at the measured rate, or
// — for a key frame that alone takes more than three quarters of the bound — the queue ahead
// would drain within a quarter of the bound (on a lossy path a last retransmission can keep the
// queue from emptying for a retransmission timeout, and a path slower than the stream would
// otherwise carry a key frame only now and then). (The oldest byte's age says little here:
// everything queued before the pause waited behind a long queue, and a large key frame sent just
// before can fill it while its oldest byte is young.) A key frame that came too early is
// dropped, and one more is asked for as soon as the queue could take it. Bytes sent before a
// resume no longer count for the next pause by their age: the pause accounted for them, and the
// key frame's own wait is what matters.
//
// Slow path. Where the key frame that resumed takes more than three quarters of the bound at the
// measured rate, the frames after it would find no room and the stream would pause again on the
// key frame's own transmission: until the queue is young again the bound grows by four times
// the excess over three quarters, up to the key frame's transmission plus the bound, so that the
// group goes on as far as the path allows.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace lurtc {

// Decides frame by frame whether to send or drop, so that no video byte waits longer than a
// bound tied to the path's round trip.
class LiveGate {
 public:
  enum class Verdict { kSend, kDrop };

  // The bound: max(kMinBoundMs, kRttFactor * rtt + kRttSlackMs), or kUnknownRttBoundMs while no
  // round trip was reported.
  static constexpr uint32_t kMinBoundMs = 250;
  static constexpr uint32_t kUnknownRttBoundMs = 1000;
  static constexpr uint32_t kRttFactor = 2;
  static constexpr uint32_t kRttSlackMs = 200;
  // Sends remembered for the age of the oldest byte; when full, the two oldest merge (their
  // bytes then count from the older send, which can only pause earlier, never later).
  static constexpr size_t kHistory = 64;
  // The delivery rate is measured over this much time with bytes outstanding.
  static constexpr int64_t kRateWindowUs = 500000;
  // A first rate is given once this much outstanding time was seen.
  static constexpr int64_t kFirstRateUs = 100000;

  // now_us: a monotonic clock in microseconds; key_frame: the frame starts a group of pictures;
  // buffered: bytes the video channel holds accepted and not yet acknowledged by the peer
  // (webrtc_dc_get_buffered_amount); rtt_ms: the path's smoothed round trip, 0 when unknown.
  Verdict Admit(int64_t now_us, bool key_frame, uint32_t bytes, int64_t buffered, uint32_t rtt_ms);
  // The frame Admit let through was accepted by the engine (bytes as handed to it). Where
  // several streams share the channel, every stream's gate is told of every send on it, since
  // they all queue behind each other.
  void Sent(int64_t now_us, uint32_t bytes);
  // True once each time a pause began (the caller then asks the application for a key frame),
  // and once more when the key frame that came during the pause was too early and the queue
  // could now take one.
  bool TakeKeyFrameRequest();
  // Delivery rate the path achieved lately, bits per second (0 while unknown): bytes
  // acknowledged over the time bytes were outstanding (less the first round trip after an idle
  // spell, in which no acknowledgement can come), so an idle sender does not lower it. Measured
  // over windows of kRateWindowUs; before the first, over what was seen once kFirstRateUs was.
  uint64_t EstimatedRateBps(int64_t now_us) const;
  uint64_t frames_dropped() const { return frames_dropped_; }
  uint64_t pauses() const { return pauses_; }

  // The bound in milliseconds for a round trip (0: unknown).
  static uint32_t BoundMs(uint32_t rtt_ms);
  bool paused() const { return paused_; }
  // Age in milliseconds of the oldest unacknowledged byte counted for a pause, at the last Admit.
  uint32_t oldest_age_ms() const { return static_cast<uint32_t>(oldest_age_us_ / 1000); }
  // The bound in milliseconds the last Admit applied.
  uint32_t bound_ms() const { return bound_ms_; }

 private:
  struct SendRecord {
    int64_t at_us;
    uint64_t end;  // bytes sent in all once this send is counted
  };

  void Observe(int64_t now_us, int64_t buffered);
  int64_t OldestAgeUs(int64_t now_us, uint64_t after) const;
  uint32_t PathRttMs(int64_t now_us, uint32_t rtt_ms);
  bool WouldWaitTooLong(int64_t now_us, uint32_t bytes, int64_t buffered, int64_t bound_us) const;
  int64_t TransmitUs(int64_t now_us, uint32_t bytes) const;
  int64_t GroupBoundUs(int64_t now_us, uint32_t key_bytes, int64_t bound_us) const;
  bool QueueCanTake(int64_t now_us, uint32_t bytes, int64_t buffered, int64_t bound_us) const;
  Verdict Drop();

  SendRecord history_[kHistory] = {};
  size_t head_ = 0;  // oldest record whose bytes are not all acknowledged
  size_t count_ = 0;
  uint64_t sent_total_ = 0;
  uint64_t acked_total_ = 0;
  uint64_t resumed_at_ = 0;  // bytes sent before the last resume: no longer counted for a pause

  // Delivery rate: bytes acknowledged and time spent with bytes outstanding, per window.
  int64_t last_observed_us_ = 0;
  bool outstanding_ = false;
  int64_t busy_us_ = 0;
  uint64_t busy_bytes_ = 0;
  uint64_t rate_bps_ = 0;

  // The least non-zero value (milliseconds) of the current and the previous window.
  static constexpr int64_t kRttWindowUs = 5000000;
  struct WindowedMin {
    int64_t window_start_us = -1;
    uint32_t current = 0;
    uint32_t previous = 0;
    void Add(int64_t now_us, uint32_t value);
    uint32_t Get() const;  // 0 when none
  };
  WindowedMin reported_rtt_;  // round trips the caller reported

  bool paused_ = false;
  bool congested_ = false;  // from a pause until the queue is young again (below half the bound)
  int64_t group_bound_us_ = 0;  // the bound of the group resumed last, 0 once the queue is young
  bool key_request_ = false;
  uint32_t refused_key_bytes_ = 0;  // a key frame dropped during the pause, 0 when none
  int64_t oldest_age_us_ = 0;
  uint32_t bound_ms_ = kUnknownRttBoundMs;
  uint32_t rtt_ms_ = 0;  // the round trip the last Admit went by, 0 unknown
  uint64_t frames_dropped_ = 0;
  uint64_t pauses_ = 0;
};

}  // namespace lurtc
