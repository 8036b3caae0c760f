/*
 * Sends a synthetic video stream and a bulk load over data channels and works out how well they
 * arrived. send_video_stream stamps each frame it sends with its time and number; LinkReceiver
 * reads the stamps in the channel callbacks and collects results under a lock. These can be turned
 * into text and back, and stream_figures joins them with the sender's report by frame index.
 * Latency is the receiver's clock minus the sender's stamp, so both ends must read the same
 * monotonic clock.
 */
#include "tests/engine/live_stream.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>

#include "rtc/luRTC_live_gate.h"
#include "tests/support/sdp_relay_candidate.h"

namespace {

// What every frame starts with: its send time, its number, its group and whether it is a key frame.
struct FrameStamp {
  int64_t sent_us;
  uint32_t index;
  uint32_t group;
  uint8_t key;
};
// The fields are 8 + 4 + 4 + 1 bytes without padding. They are copied one by one because the
// struct itself may be larger.
constexpr size_t kStampBytes = 17;
// The round trip is read from the engine's statistics this often, not for every frame.
constexpr int64_t kRttSampleUs = 100000;
// A refused bulk send is retried after this pause (the engine's buffer is full).
constexpr auto kBulkRetry = std::chrono::microseconds(500);

// The frame must already hold kStampBytes, which the lower bound in stream_frame_bytes ensures.
// Numbers are in the machine's own byte order, so reader and writer must agree on it.
void write_stamp(std::string *frame, const FrameStamp &s) {
  char *p = &(*frame)[0];
  memcpy(p, &s.sent_us, 8);
  memcpy(p + 8, &s.index, 4);
  memcpy(p + 12, &s.group, 4);
  memcpy(p + 16, &s.key, 1);
}

FrameStamp read_stamp(const void *data) {
  FrameStamp s;
  const char *p = static_cast<const char *>(data);
  memcpy(&s.sent_us, p, 8);
  memcpy(&s.index, p + 8, 4);
  memcpy(&s.group, p + 12, 4);
  memcpy(&s.key, p + 16, 1);
  return s;
}

// The q-quantile of sorted values (nearest rank); 0 when there are none.
double quantile(const std::vector<double> &sorted, double q) {
  if (sorted.empty()) return 0;
  // For ten values, q = 0.5 gives rank 5 and index 4, while q = 0.99 gives rank 10, the largest.
  // The clamps below keep q = 0 and rounding inside the array.
  size_t rank = (size_t)std::ceil(q * (double)sorted.size());
  return sorted[std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0)];
}

// Taken by value, so sorting leaves the caller's frame order alone.
double quantile_of(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return quantile(values, q);
}

}  // namespace

int64_t monotonic_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t stream_frame_bytes(const VideoStreamShape &shape, bool key_frame) {
  // A group holds one key frame (3 units) and gop_frames - 1 delta frames (1 unit each).
  double group_bytes = shape.mbps * 1e6 / 8 * shape.gop_frames / shape.fps;
  // The key frame counts as 3 units and the others as gop_frames - 1, hence gop_frames + 2. At 8
  // Mbit/s, 30 frames per second and groups of 30, a group is 1,000,000 bytes, a delta frame
  // 31,250 and a key frame 93,750.
  double unit = group_bytes / (shape.gop_frames + 2);
  return (uint32_t)std::max<double>(kStampBytes, key_frame ? 3 * unit : unit);
}

// Returns 0 when the statistics fail or lack the field, so 0 also stands for a round trip not
// known yet.
uint32_t engine_sctp_rtt_ms(const EngineApi *api, webrtc_peer_connection *pc) {
  char text[2048];
  if (api->webrtc_get_stats(pc, text, (int)sizeof text) <= 0) return 0;
  const char *field = strstr(text, "\"sctp_rtt_ms\":");
  unsigned rtt = 0;
  return field && sscanf(field + strlen("\"sctp_rtt_ms\":"), "%u", &rtt) == 1 ? rtt : 0;
}

const char *stream_mode_name(StreamMode mode) {
  switch (mode) {
    case StreamMode::kPlain: return "plain";
    case StreamMode::kGated: return "gated";
    case StreamMode::kFollowing: return "follow";
  }
  return "?";
}

namespace {

// The encoder of an application that follows on_expected_bitrate: at each pause its bitrate goes
// to a share of the rate the path delivered, and while no pause comes it creeps back up towards
// the stream's own rate, as encoders probe for bandwidth.
class FollowingEncoder {
 public:
  explicit FollowingEncoder(double mbps) : ceiling_mbps_(mbps), mbps_(mbps) {}
  void on_pause(int64_t now_us, uint64_t path_bps) {
    // A path rate of 0 leaves the bitrate as it is. Otherwise 2,000,000 bit/s gives 1.9 Mbit/s,
    // held between the floor and the stream's own rate.
    if (path_bps > 0) mbps_ = std::max(kFloorMbps, std::min(ceiling_mbps_, kShareOfPath * (double)path_bps / 1e6));
    // Restarting the timer even without a rate delays the next step up by a full interval after
    // each pause.
    last_change_us_ = now_us;
  }
  double mbps(int64_t now_us) {
    if (last_change_us_ == 0) last_change_us_ = now_us;
    // At most one step is taken per call, however long the gap: 1.9 becomes 2.09 Mbit/s after half
    // a second without a pause. The first call only starts the timer.
    if (now_us - last_change_us_ >= kStepUs) {
      mbps_ = std::min(ceiling_mbps_, mbps_ * kStepUp);
      last_change_us_ = now_us;
    }
    return mbps_;
  }

 private:
  static constexpr double kShareOfPath = 0.95;  // room for retransmissions and the rate's own noise
  static constexpr double kFloorMbps = 0.1;
  static constexpr double kStepUp = 1.1;
  static constexpr int64_t kStepUs = 500000;
  double ceiling_mbps_;
  double mbps_;
  int64_t last_change_us_ = 0;
};

}  // namespace

// Each turn fixes the frame's kind before its size, and its size before the gate is asked, because
// the gate judges both. Every frame is reported, sent or not, so the report holds one entry per
// frame produced.
StreamSendReport send_video_stream(const EngineApi *api, webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                   const VideoStreamShape &shape, StreamMode mode) {
  StreamSendReport report;
  lurtc::LiveGate gate;
  FollowingEncoder encoder(shape.mbps);
  const bool gated = mode != StreamMode::kPlain;
  const auto period = std::chrono::microseconds((int64_t)(1e6 / shape.fps));
  const int total = (int)(shape.seconds * shape.fps);
  const auto start = std::chrono::steady_clock::now();
  uint32_t group = 0, rtt_ms = 0;
  int in_group = shape.gop_frames;  // the first frame is a key frame
  bool key_requested = false;
  bool group_broken = false;  // a frame of this group was refused: the rest cannot be decoded
  int64_t next_rtt_sample_us = 0;
  std::string frame;
  VideoStreamShape now_shape = shape;
  for (int i = 0; i < total; i++) {
    // Waiting for a time counted from the start keeps the schedule when a send is slow; late
    // frames go out at once instead of moving all the later ones.
    std::this_thread::sleep_until(start + i * period);
    const int64_t now_us = monotonic_now_us();
    if (now_us >= next_rtt_sample_us) {
      rtt_ms = engine_sctp_rtt_ms(api, pc);
      next_rtt_sample_us = now_us + kRttSampleUs;
    }
    SentFrame f;
    f.index = (uint32_t)i;
    f.at_us = now_us;
    // A request from the gate starts a new group early. It is noted after the gate has judged a
    // frame, so it takes effect on the next one.
    f.key = in_group >= shape.gop_frames || key_requested;
    if (f.key) {
      group++;
      in_group = 0;
      key_requested = false;
      group_broken = false;
    }
    in_group++;
    f.group = group;
    if (mode == StreamMode::kFollowing) now_shape.mbps = encoder.mbps(now_us);
    const uint32_t bytes = stream_frame_bytes(now_shape, f.key);
    bool admitted = true;
    if (gated) {
      const bool was_paused = gate.paused();
      // In a broken group the gate is not asked at all, so these frames are missing from its own
      // count of drops but still appear unsent in the report.
      admitted = !group_broken &&
                 gate.Admit(now_us, f.key, bytes, api->webrtc_dc_get_buffered_amount(dc), rtt_ms) ==
                     lurtc::LiveGate::Verdict::kSend;
      if (gate.TakeKeyFrameRequest()) key_requested = true;
      // The encoder is told only when a pause begins, not for each frame during it. The gated mode
      // makes this call too, but only the following mode reads the encoder's rate.
      if (!was_paused && gate.paused()) encoder.on_pause(now_us, gate.EstimatedRateBps(now_us));
    }
    if (admitted) {
      frame.assign(bytes, 'v');
      write_stamp(&frame, FrameStamp{now_us, f.index, f.group, (uint8_t)(f.key ? 1 : 0)});
      f.sent = api->webrtc_dc_send(dc, frame.data(), (int32_t)frame.size()) == (int)bytes;
      // The gate is told only of bytes the engine accepted, since refused ones never enter the
      // buffer.
      if (f.sent && gated) gate.Sent(now_us, bytes);
      if (!f.sent) {
        f.refused = true;
        report.refused++;
        // Gated modes skip the rest of the group until the next key frame. The plain mode carries
        // on sending, so the receiver may get delta frames it cannot decode.
        group_broken = gated;
      }
    }
    report.frames.push_back(f);
  }
  report.encoder_mbps = now_shape.mbps;
  report.gate_dropped = gate.frames_dropped();
  report.pauses = gate.pauses();
  report.last_rtt_ms = engine_sctp_rtt_ms(api, pc);
  return report;
}

// Messages are at least 8 bytes because each begins with its 64-bit number. The thread starts in
// the constructor body, after the members set in the initializer list.
BulkSender::BulkSender(const EngineApi *api, webrtc_data_channel *dc, size_t message_size)
    : api_(api), dc_(dc), message_size_(std::max<size_t>(message_size, 8)) {
  thread_ = std::thread([this] {
    std::string message(message_size_, 'b');
    uint64_t number = 0;
    while (!stop_) {
      memcpy(&message[0], &number, sizeof number);
      if (api_->webrtc_dc_send(dc_, message.data(), (int32_t)message.size()) == (int)message.size()) {
        // The number advances only after an accepted send. A refused message is tried again under
        // the same number, so refusals leave no gap for the receiver to count.
        sent_ = ++number;
      } else {
        std::this_thread::sleep_for(kBulkRetry);
      }
    }
  });
}

BulkSender::~BulkSender() { stop(); }

// Can be called more than once, as the destructor does after an explicit stop. It waits for a send
// or pause in progress to end, after which the thread no longer uses the channel.
void BulkSender::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LinkReceiver::attach_video(const EngineApi *api, webrtc_peer_connection *pc, webrtc_data_channel *dc) {
  // The receiver's address is handed to the engine, so the object must outlive the callbacks on
  // this channel; the same holds for attach_bulk.
  api->webrtc_dc_set_message_callback_ex(pc, dc, on_video, this);
}

void LinkReceiver::attach_bulk(const EngineApi *api, webrtc_peer_connection *pc, webrtc_data_channel *dc) {
  api->webrtc_dc_set_message_callback_ex(pc, dc, on_bulk, this);
}

void LinkReceiver::on_video(void *user, uint8_t, uint8_t, int32_t, const void *data, int32_t size,
                            const webrtc_recv_info *) {
  if (size < (int32_t)kStampBytes) return;
  // The clock is read before the lock is taken, so waiting for another callback or a reader does
  // not count as latency.
  const int64_t now_us = monotonic_now_us();
  FrameStamp s = read_stamp(data);
  auto *self = static_cast<LinkReceiver *>(user);
  std::lock_guard<std::mutex> hold(self->lock_);
  self->frames_.push_back(ReceivedFrame{s.index, s.group, s.key != 0, (uint32_t)size, now_us - s.sent_us});
}

void LinkReceiver::on_bulk(void *user, uint8_t, uint8_t, int32_t, const void *data, int32_t size,
                           const webrtc_recv_info *) {
  if (size < 8) return;
  uint64_t number;
  memcpy(&number, data, sizeof number);
  const int64_t now_us = monotonic_now_us();
  auto *self = static_cast<LinkReceiver *>(user);
  std::lock_guard<std::mutex> hold(self->lock_);
  BulkTally &b = self->bulk_;
  if (b.first_us == 0) b.first_us = now_us;
  // The number is compared with the count of messages so far, not with the previous number. After
  // one loss every later message counts as well: 0, 1, 3, 4 gives two out of sequence.
  if (number != b.messages) b.out_of_sequence++;
  b.messages++;
  b.bytes += (uint64_t)size;
}

std::vector<ReceivedFrame> LinkReceiver::frames() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

BulkTally LinkReceiver::bulk() {
  std::lock_guard<std::mutex> hold(lock_);
  BulkTally b = bulk_;
  // The time of the copy gives the caller an end for the bulk rate, as bytes keep arriving while
  // the tally is read.
  b.taken_us = monotonic_now_us();
  return b;
}

// bulk() and frames() each take the lock, so it must not be held here. The two copies are made one
// after the other, and a frame may arrive in between.
std::string LinkReceiver::to_text() {
  BulkTally b = bulk();
  std::ostringstream out;
  for (const ReceivedFrame &f : frames())
    out << "F " << f.index << ' ' << f.group << ' ' << (f.key ? 1 : 0) << ' ' << f.bytes << ' ' << f.latency_us << '\n';
  out << "B " << b.messages << ' ' << b.bytes << ' ' << b.out_of_sequence << ' ' << b.first_us << ' ' << b.taken_us
      << '\n';
  return out.str();
}

// Appends to *frames and skips lines of other kinds. "F 7 2 1 4000 35000" is frame 7 of group 2, a
// key frame of 4000 bytes that took 35 ms. A malformed line returns false with earlier frames
// already added; text without a "B" line also fails, which catches output cut off before its end.
bool LinkReceiver::from_text(const std::string &text, std::vector<ReceivedFrame> *frames, BulkTally *bulk) {
  std::istringstream in(text);
  bool have_bulk = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "F") {
      ReceivedFrame f;
      int key = 0;
      if (!(fields >> f.index >> f.group >> key >> f.bytes >> f.latency_us)) return false;
      f.key = key != 0;
      frames->push_back(f);
    } else if (kind == "B") {
      if (!(fields >> bulk->messages >> bulk->bytes >> bulk->out_of_sequence >> bulk->first_us >> bulk->taken_us))
        return false;
      have_bulk = true;
    }
  }
  return have_bulk;
}

// A positive cutoff_us is a time on the sender's clock up to which missing frames are aged; 0
// leaves them out of the latencies.
StreamFigures stream_figures(const StreamSendReport &sent, const std::vector<ReceivedFrame> &received,
                             const VideoStreamShape &shape, int64_t cutoff_us) {
  StreamFigures r;
  r.produced = sent.frames.size();
  r.delivered = received.size();
  size_t sent_count = 0;
  for (const SentFrame &f : sent.frames) sent_count += f.sent ? 1 : 0;
  // The counts are unsigned, so the comparison prevents a wrap when more frames were received than
  // the report marks as sent.
  r.undelivered = sent_count > received.size() ? sent_count - received.size() : 0;
  r.dropped = r.produced - sent_count;
  r.pauses = sent.pauses;

  std::vector<ReceivedFrame> in_order = received;
  std::sort(in_order.begin(), in_order.end(),
            [](const ReceivedFrame &a, const ReceivedFrame &b) { return a.index < b.index; });
  uint64_t bytes = 0;
  std::map<uint32_t, double> latency_by_index;  // ms
  for (const ReceivedFrame &f : in_order) {
    latency_by_index[f.index] = (double)f.latency_us / 1000.0;
    bytes += f.bytes;
  }
  // A frame that was sent but never arrived enters with its age at the cutoff. Without this, a
  // link that stalls for good would look fast, because only the early frames would be measured.
  if (cutoff_us > 0)
    for (const SentFrame &f : sent.frames)
      if (f.sent && !latency_by_index.count(f.index)) latency_by_index[f.index] = (double)(cutoff_us - f.at_us) / 1000.0;
  std::vector<double> latencies_ms;  // in frame order
  for (const auto &entry : latency_by_index) latencies_ms.push_back(entry.second);
  // With 95 latencies a tenth is 9. At least one is taken, so with a single latency the first and
  // last groups are the same frame. Comparing them shows whether delay grew during the stream.
  const size_t tenth = std::max<size_t>(1, latencies_ms.size() / 10);
  if (!latencies_ms.empty()) {
    std::vector<double> first(latencies_ms.begin(), latencies_ms.begin() + (long)tenth);
    std::vector<double> last(latencies_ms.end() - (long)tenth, latencies_ms.end());
    r.first_p50_ms = quantile_of(first, 0.5);
    r.last_p50_ms = quantile_of(last, 0.5);
    r.first_p99_ms = quantile_of(first, 0.99);
    r.last_p99_ms = quantile_of(last, 0.99);
  }
  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  r.p50_ms = quantile(sorted, 0.5);
  r.p99_ms = quantile(sorted, 0.99);
  r.max_ms = sorted.empty() ? 0 : sorted.back();
  // Rates over the time the stream took to arrive: from the first frame made to the last frame
  // received (frames arriving long after the stream ended must not raise them).
  std::map<uint32_t, int64_t> made_at;
  for (const SentFrame &f : sent.frames) made_at[f.index] = f.at_us;
  int64_t first_us = sent.frames.empty() ? 0 : sent.frames.front().at_us, last_us = first_us;
  for (const ReceivedFrame &f : in_order) {
    auto made = made_at.find(f.index);
    // Send time plus latency gives the arrival time. The latest one is taken, since the highest
    // index need not arrive last.
    if (made != made_at.end()) last_us = std::max(last_us, made->second + f.latency_us);
  }
  // The span is never shorter than the planned length, so a stream cut short does not show a
  // raised rate. A 10 s stream whose last frame lands at 12 s is divided by 12.
  const double span_s = std::max(shape.seconds, (double)(last_us - first_us) / 1e6);
  r.fps = (double)r.delivered / span_s;
  r.media_mbps = (double)bytes * 8 / span_s / 1e6;

  // A delta frame decodes when the frame before it, of the same group, did.
  struct Decoded {
    uint32_t group;
    bool ok;
  };
  std::map<uint32_t, Decoded> decoded;  // by frame index
  for (const ReceivedFrame &f : in_order) {
    bool ok = f.key;
    // The frame just before must have arrived and decoded. If frame 2 is missing after key frame
    // 0, then 3 fails for want of it and 4 because 3 failed, until the next key frame. The group
    // check stops a delta frame from leaning on a frame of another group.
    if (!ok && f.index > 0) {
      auto previous = decoded.find(f.index - 1);
      ok = previous != decoded.end() && previous->second.ok && previous->second.group == f.group;
    }
    decoded[f.index] = Decoded{f.group, ok};
    if (!ok) r.undecodable++;
  }
  return r;
}

// Rewrites one side's description so that its peer sends to the relay, and stores the address it
// named in *real for the relay to forward to. A description from A gets port_a, the port that
// stands for A. An empty result means that no candidate could be replaced or its address could not
// be read.
std::string relay_description(const ImpairRelay &relay, const std::string &sdp, bool from_a, sockaddr_in *real) {
  std::string address;
  uint16_t port = 0;
  std::string out = sdp_point_at_relay(sdp, relay.address(), relay.address(), from_a ? relay.port_a() : relay.port_b(),
                                       &address, &port);
  if (out.empty() || !impair_address(address, port, real)) return std::string();
  return out;
}
