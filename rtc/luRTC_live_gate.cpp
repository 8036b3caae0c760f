// The live-video gate's decisions (see luRTC_live_gate.h for the rules and why).
#include "rtc/luRTC_live_gate.h"

namespace lurtc {
namespace {
constexpr uint64_t kUsPerSecond = 1000000;
// A round trip this long is a broken measurement, not a path; the bound stops growing there.
constexpr uint64_t kMaxBoundMs = 60000;

uint64_t bits_per_second(uint64_t bytes, int64_t span_us) {
  return span_us > 0 ? bytes * 8 * kUsPerSecond / static_cast<uint64_t>(span_us) : 0;
}
}  // namespace

uint32_t LiveGate::BoundMs(uint32_t rtt_ms) {
  if (rtt_ms == 0) return kUnknownRttBoundMs;
  const uint64_t scaled = static_cast<uint64_t>(kRttFactor) * rtt_ms + kRttSlackMs;
  const uint64_t bound = scaled < kMinBoundMs ? kMinBoundMs : scaled;
  return static_cast<uint32_t>(bound < kMaxBoundMs ? bound : kMaxBoundMs);
}

// Takes what the engine still holds: every byte sent beyond it was acknowledged. The engine may
// hold bytes this gate never saw (sent before it existed); those only mean nothing more was
// acknowledged, never that less was.
void LiveGate::Observe(int64_t now_us, int64_t buffered) {
  if (outstanding_ && now_us > last_observed_us_) busy_us_ += now_us - last_observed_us_;
  const uint64_t held = buffered > 0 ? static_cast<uint64_t>(buffered) : 0;
  if (held <= sent_total_ && sent_total_ - held > acked_total_) {
    const uint64_t acked = sent_total_ - held;
    if (outstanding_) busy_bytes_ += acked - acked_total_;
    acked_total_ = acked;
  }
  while (count_ > 0 && history_[head_].end <= acked_total_) {
    head_ = (head_ + 1) % kHistory;
    count_--;
  }
  if (busy_us_ >= kRateWindowUs) {
    rate_bps_ = bits_per_second(busy_bytes_, busy_us_);
    busy_us_ = 0;
    busy_bytes_ = 0;
  }
  outstanding_ = sent_total_ > acked_total_;
  if (now_us > last_observed_us_) last_observed_us_ = now_us;
}

// Age of the oldest unacknowledged byte among those sent after the first `after` bytes.
int64_t LiveGate::OldestAgeUs(int64_t now_us, uint64_t after) const {
  for (size_t i = 0; i < count_; i++) {
    const SendRecord &record = history_[(head_ + i) % kHistory];
    if (record.end <= after) continue;
    const int64_t age = now_us - record.at_us;
    return age > 0 ? age : 0;
  }
  return 0;
}

// Whether bytes sent now would wait longer than the bound at the rate measured lately (false
// while no rate is known).
bool LiveGate::WouldWaitTooLong(int64_t now_us, uint32_t bytes, int64_t buffered, int64_t bound_us) const {
  const uint64_t rate = EstimatedRateBps(now_us);
  if (rate == 0) return false;
  const uint64_t bits = (static_cast<uint64_t>(buffered > 0 ? buffered : 0) + bytes) * 8;
  return bits * kUsPerSecond / rate > static_cast<uint64_t>(bound_us);
}

// Time bytes take to be delivered at the rate measured lately (0 while no rate is known).
int64_t LiveGate::TransmitUs(int64_t now_us, uint32_t bytes) const {
  const uint64_t rate = EstimatedRateBps(now_us);
  if (rate == 0) return 0;
  const uint64_t us = static_cast<uint64_t>(bytes) * 8 * kUsPerSecond / rate;
  const uint64_t max_us = kMaxBoundMs * 1000;
  return static_cast<int64_t>(us < max_us ? us : max_us);
}

// The wait the frames of a group starting with a key frame of bytes may take. A key frame that
// takes most of the bound to transmit would leave no room for the frames after it, and the path
// would carry lone key frames: from three quarters of the bound on, the bound stretches (four
// times as fast as the key frame grows), so that the key frame's own transmission no longer
// counts against it once it takes the whole bound.
int64_t LiveGate::GroupBoundUs(int64_t now_us, uint32_t key_bytes, int64_t bound_us) const {
  const int64_t key_us = TransmitUs(now_us, key_bytes);
  const int64_t stretched = key_us < bound_us ? 4 * key_us - 2 * bound_us : key_us + bound_us;
  return stretched > bound_us ? stretched : bound_us;
}

// Whether a key frame of bytes sent now could start a group: always into an empty queue,
// otherwise only with a measured rate by which the queue ahead plus the key frame are
// acknowledged within the bound, or, for a key frame longer than that, by which the queue ahead
// drains within a quarter of it (on a lossy path the last retransmission can keep the queue from
// emptying for a long while). (A young oldest byte proves nothing here: a large key frame sent
// just before can fill the queue.)
bool LiveGate::QueueCanTake(int64_t now_us, uint32_t bytes, int64_t buffered, int64_t bound_us) const {
  if (buffered <= 0) return true;
  if (EstimatedRateBps(now_us) == 0) return false;
  const int64_t key_us = TransmitUs(now_us, bytes) + bound_us / 4;
  return !WouldWaitTooLong(now_us, bytes, buffered, key_us > bound_us ? key_us : bound_us);
}

LiveGate::Verdict LiveGate::Drop() {
  frames_dropped_++;
  return Verdict::kDrop;
}

void LiveGate::WindowedMin::Add(int64_t now_us, uint32_t value) {
  if (window_start_us < 0 || now_us - window_start_us >= kRttWindowUs) {
    previous = current;
    current = 0;
    window_start_us = now_us;
  }
  if (value != 0 && (current == 0 || value < current)) current = value;
}

uint32_t LiveGate::WindowedMin::Get() const {
  if (previous == 0 || (current != 0 && current < previous)) return current;
  return previous;
}

// The least round trip reported lately: the smoothed round trip also counts the time our own
// video waits in queues along the path, which must not widen the bound.
uint32_t LiveGate::PathRttMs(int64_t now_us, uint32_t rtt_ms) {
  reported_rtt_.Add(now_us, rtt_ms);
  return reported_rtt_.Get();
}

LiveGate::Verdict LiveGate::Admit(int64_t now_us, bool key_frame, uint32_t bytes, int64_t buffered,
                                  uint32_t rtt_ms) {
  Observe(now_us, buffered);
  rtt_ms_ = PathRttMs(now_us, rtt_ms);
  const uint32_t path_bound_ms = BoundMs(rtt_ms_);
  const int64_t bound_us = static_cast<int64_t>(path_bound_ms) * 1000;
  oldest_age_us_ = OldestAgeUs(now_us, resumed_at_);
  bound_ms_ = path_bound_ms;
  if (!paused_) {
    if (OldestAgeUs(now_us, 0) > bound_us / 2) congested_ = true;
    else if (!WouldWaitTooLong(now_us, 0, buffered, bound_us / 2)) congested_ = false;
    if (!congested_) group_bound_us_ = 0;
    const int64_t applied_us = group_bound_us_ > bound_us ? group_bound_us_ : bound_us;
    bound_ms_ = static_cast<uint32_t>(applied_us / 1000);
    const bool late =
        oldest_age_us_ > applied_us || (congested_ && WouldWaitTooLong(now_us, bytes, buffered, applied_us));
    if (!late) return Verdict::kSend;
    paused_ = true;
    congested_ = true;
    pauses_++;
    key_request_ = true;
    refused_key_bytes_ = 0;
    return Drop();
  }
  if (key_frame) {
    if (QueueCanTake(now_us, bytes, buffered, bound_us)) {
      paused_ = false;
      refused_key_bytes_ = 0;
      resumed_at_ = sent_total_;
      group_bound_us_ = GroupBoundUs(now_us, bytes, bound_us);
      return Verdict::kSend;
    }
    refused_key_bytes_ = bytes > 0 ? bytes : 1;
    return Drop();
  }
  if (refused_key_bytes_ != 0 && QueueCanTake(now_us, refused_key_bytes_, buffered, bound_us)) {
    key_request_ = true;
    refused_key_bytes_ = 0;
  }
  return Drop();
}

void LiveGate::Sent(int64_t now_us, uint32_t bytes) {
  if (bytes == 0) return;
  if (!outstanding_) {
    // Neither the idle time before this send nor the first round trip after it, in which no
    // acknowledgement can come, counts towards the delivery rate.
    outstanding_ = true;
    last_observed_us_ = now_us + static_cast<int64_t>(rtt_ms_) * 1000;
  }
  sent_total_ += bytes;
  if (count_ == kHistory) {
    const size_t second = (head_ + 1) % kHistory;
    history_[second].at_us = history_[head_].at_us;
    head_ = second;
    count_--;
  }
  history_[(head_ + count_) % kHistory] = SendRecord{now_us, sent_total_};
  count_++;
}

bool LiveGate::TakeKeyFrameRequest() {
  const bool requested = key_request_;
  key_request_ = false;
  return requested;
}

uint64_t LiveGate::EstimatedRateBps(int64_t now_us) const {
  if (rate_bps_ != 0) return rate_bps_;
  int64_t busy = busy_us_;
  if (outstanding_ && now_us > last_observed_us_) busy += now_us - last_observed_us_;
  return busy >= kFirstRateUs ? bits_per_second(busy_bytes_, busy) : 0;
}

}  // namespace lurtc
