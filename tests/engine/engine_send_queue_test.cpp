// What a sender sees while our engine's channels are backed up: two peer connections of the
// engine in one process (a network namespace with only loopback). A burst far above what SCTP
// takes at once is accepted whole, arrives byte for byte, and the buffered amount counts it until
// the peer has it; audio sent behind a video backlog overtakes it.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace {

constexpr int kConnectMs = 15000;
constexpr int kArrivalMs = 60000;
// The engine queue's bound from the fixture's webrtc_init: a sender that keeps the buffered
// amount under it is never refused.
constexpr size_t kQueueBound = 512 * 1024;

// Every message the receiving side got, on any of its channels, in arrival order.
class Arrivals {
 public:
  struct Arrival {
    std::string label;
    std::string bytes;
  };

  void listen(const EngineApi *api, webrtc_peer_connection *pc, webrtc_data_channel *dc, const std::string &label) {
    channels_.push_back(std::make_unique<Channel>(Channel{this, label}));
    ASSERT_EQ(api->webrtc_dc_set_message_callback_ex(pc, dc, &Arrivals::on_message, channels_.back().get()), 0);
  }
  // Waits until label has received bytes in all; false on time-out.
  bool wait_bytes(const std::string &label, size_t bytes, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return received_[label] >= bytes; });
  }
  std::vector<Arrival> take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(arrivals_);
  }
  // Called on the engine's thread after the first message on label arrived (set before any).
  void on_first(const std::string &label, std::function<void()> action) {
    first_label_ = label;
    first_action_ = std::move(action);
  }

 private:
  struct Channel {
    Arrivals *arrivals;
    std::string label;
  };

  static void on_message(void *user, uint8_t, uint8_t, int32_t, const void *data, int32_t size, const webrtc_recv_info *) {
    auto *channel = static_cast<Channel *>(user);
    Arrivals *self = channel->arrivals;
    bool first = false;
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      self->arrivals_.push_back({channel->label, std::string((const char *)data, (size_t)size)});
      first = !self->first_done_ && channel->label == self->first_label_;
      self->first_done_ = self->first_done_ || first;
      self->received_[channel->label] += (size_t)size;
      self->changed_.notify_all();
    }
    // Outside the lock: the action calls into the engine.
    if (first && self->first_action_) self->first_action_();
  }

  // Written before the first message only.
  std::vector<std::unique_ptr<Channel>> channels_;
  std::string first_label_;
  std::function<void()> first_action_;
  std::mutex lock_;  // leaf: every field below
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  std::map<std::string, size_t> received_;
  bool first_done_ = false;
};

class EngineSendQueue : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    sender = std::make_unique<TestPeer>(api, factory);
    receiver = std::make_unique<TestPeer>(api, factory);
  }

  void TearDown() override {
    sender.reset();
    receiver.reset();
    EngineTest::TearDown();
  }

  // Connects with channels "0" (commands), "1" (audio) and "2" (video), as the SDK opens them,
  // and records what arrives on the receiver's side.
  void connect() {
    ASSERT_EQ(api->webrtc_create_data_channel(sender->pc(), "1"), 0);
    ASSERT_EQ(api->webrtc_create_data_channel(sender->pc(), "2"), 0);
    ASSERT_NO_FATAL_FAILURE(negotiate(sender.get(), receiver.get()));
    auto ours = sender->wait_channels(3, kConnectMs);
    auto theirs = receiver->wait_channels(3, kConnectMs);
    ASSERT_EQ(ours.size(), 3u);
    ASSERT_EQ(theirs.size(), 3u);
    for (webrtc_data_channel *dc : ours) sending[api->webrtc_dc_get_label(dc)] = dc;
    for (webrtc_data_channel *dc : theirs) {
      const std::string label = api->webrtc_dc_get_label(dc);
      ASSERT_NO_FATAL_FAILURE(arrivals.listen(api, receiver->pc(), dc, label));
    }
  }

  // Waits until dc's buffered amount leaves room for size more bytes (or is 0: an empty queue
  // takes one message of any size); the amount, negative on failure or when it stays too high.
  int64_t wait_for_room(webrtc_data_channel *dc, size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
    for (;;) {
      const int64_t amount = api->webrtc_dc_get_buffered_amount(dc);
      if (amount <= 0 || (size_t)amount + size <= kQueueBound) return amount;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // Waits until dc's buffered amount is 0; false when it stays above for timeout_ms.
  bool wait_drained(webrtc_data_channel *dc, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (api->webrtc_dc_get_buffered_amount(dc) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<TestPeer> sender, receiver;
  std::map<std::string, webrtc_data_channel *> sending;
  Arrivals arrivals;
};

std::string random_bytes(size_t size, std::mt19937 *gen) {
  std::string s(size, '\0');
  for (char &c : s) c = (char)((*gen)() & 0xff);
  return s;
}

// The burst opens with 4 MiB and the messages behind it up to the engine queue's bound, all
// sent from the engine's own thread (a message callback), so that SCTP acknowledges nothing in
// between: SCTP takes the 4 MiB whole, has no room for the rest, and the rest must be queued.
// The test thread sends the remaining messages as fast as the buffered amount lets it.
TEST_F(EngineSendQueue, BurstAboveWhatSctpTakesIsAcceptedArrivesInOrderAndIsCountedUntilAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(connect());
  webrtc_data_channel *dc = sending["0"];
  const size_t kFirst = 4u << 20, kTotal = 8u << 20;
  const size_t kSizes[] = {65536, 1, 300 * 1024, 1200, 16384, 0, 100000, 7, 250000};
  std::mt19937 gen(20261218);
  std::string burst = random_bytes(kFirst, &gen);
  std::vector<size_t> sizes = {kFirst};
  for (size_t i = 0; burst.size() < kTotal; i++) {
    const size_t size = kSizes[i % (sizeof kSizes / sizeof kSizes[0])];
    burst += random_bytes(size, &gen);
    sizes.push_back(size);
  }

  // Written on the engine's thread until `opened`, then on the test thread.
  size_t sent = 0, offset = 0, refused = 0, queued_bytes = 0;
  int64_t after_first = -1, peak = 0;
  auto send_next = [&] {
    const int rc = api->webrtc_dc_send(dc, burst.data() + offset, (int32_t)sizes[sent]);
    if (rc != (int)sizes[sent]) refused++;
    offset += sizes[sent++];
    const int64_t amount = api->webrtc_dc_get_buffered_amount(dc);
    peak = std::max(peak, amount);
    return amount;
  };
  std::atomic<bool> opened{false};
  arrivals.on_first("2", [&] {
    after_first = send_next();
    while (sent < sizes.size() && queued_bytes + sizes[sent] <= kQueueBound) {
      queued_bytes += sizes[sent];
      send_next();
    }
    opened = true;
  });
  const std::string go = "go";
  ASSERT_EQ(api->webrtc_dc_send(sending["2"], go.data(), (int32_t)go.size()), (int)go.size());
  ASSERT_TRUE(arrivals.wait_bytes("2", go.size(), kArrivalMs));
  while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // SCTP held everything from the 4 MiB on: the amount counts it all, the queue included (give
  // or take the headers of chunks made and not yet sent, under 2 %).
  EXPECT_GE(after_first, (int64_t)kFirst) << "what SCTP holds is not counted";
  EXPECT_LE(after_first, (int64_t)(kFirst + kFirst / 50));
  EXPECT_GE(peak, (int64_t)(kFirst + queued_bytes));
  EXPECT_LE(peak, (int64_t)(kFirst + queued_bytes + kFirst / 50));
  while (sent < sizes.size()) {
    ASSERT_GE(wait_for_room(dc, sizes[sent]), 0);
    send_next();
  }
  ASSERT_EQ(refused, 0u) << "of " << sizes.size() << " sends";

  ASSERT_TRUE(arrivals.wait_bytes("0", burst.size(), kArrivalMs));
  std::string joined;
  size_t messages = 0;
  for (const Arrivals::Arrival &a : arrivals.take()) {
    if (a.label != "0") continue;
    EXPECT_EQ(a.bytes.size(), messages < sizes.size() ? sizes[messages] : 0) << "message " << messages;
    joined += a.bytes;
    messages++;
  }
  EXPECT_EQ(messages, sizes.size());
  EXPECT_TRUE(joined == burst) << "bytes changed or out of order";
  EXPECT_TRUE(wait_drained(dc, 5000)) << "still buffered: " << api->webrtc_dc_get_buffered_amount(dc);
}

// Video frames back up the connection until the engine's queue is full (SCTP's buffer full
// before it), then audio frames follow on their own channel. Both are sent from the engine's own
// thread (a message callback), so that nothing goes out in between and the backlog is the same
// in every run. The audio goes out ahead of every video frame still waiting in the engine's
// queue, and arrives in one run. Frames below and above SCTP's buffer floor (128 KiB, what a new
// association takes before its congestion window grows) back up differently.
class AudioBehindVideo : public EngineSendQueue, public ::testing::WithParamInterface<size_t> {};

TEST_P(AudioBehindVideo, AudioOvertakesTheQueuedVideo) {
  ASSERT_NO_FATAL_FAILURE(connect());
  webrtc_data_channel *video = sending["2"], *audio = sending["1"];
  const size_t kVideoFrame = GetParam(), kAudioFrame = 960, kSctpBufferFloor = 128 * 1024;
  const int kMostVideoFrames = 256, kAudioFrames = 20;
  std::mt19937 gen(7);
  const std::string frame = random_bytes(kVideoFrame, &gen), voice = random_bytes(kAudioFrame, &gen);
  webrtc_iovec video_iov = {frame.data(), (int32_t)frame.size(), 0};
  webrtc_iovec audio_iov = {voice.data(), (int32_t)voice.size(), 0};
  ASSERT_NE(api->webrtc_dc_video_sndv, nullptr);
  ASSERT_NE(api->webrtc_dc_audio_sndv, nullptr);

  int video_frames = 0, audio_refused = 0;  // written on the engine's thread before "go" arrives
  arrivals.on_first("0", [&] {
    while (video_frames < kMostVideoFrames && api->webrtc_dc_video_sndv(video, 0, 1, &video_iov, 1) == (int)kVideoFrame)
      video_frames++;
    for (int i = 0; i < kAudioFrames; i++)
      if (api->webrtc_dc_audio_sndv(audio, 0, &audio_iov, 1) != (int)kAudioFrame) audio_refused++;
  });
  const std::string go = "go";
  ASSERT_EQ(api->webrtc_dc_send(sending["0"], go.data(), (int32_t)go.size()), (int)go.size());
  ASSERT_TRUE(arrivals.wait_bytes("1", kAudioFrame * kAudioFrames, kArrivalMs));
  ASSERT_EQ(audio_refused, 0);
  ASSERT_LT(video_frames, kMostVideoFrames) << "the video never backed up";
  ASSERT_TRUE(arrivals.wait_bytes("2", kVideoFrame * video_frames, kArrivalMs));

  std::vector<Arrivals::Arrival> got = arrivals.take();
  int first_audio = -1, last_audio = -1, video_between = 0, video_after = 0;
  for (int i = 0; i < (int)got.size(); i++) {
    if (got[i].label != "1") continue;
    if (first_audio < 0) first_audio = i;
    last_audio = i;
  }
  for (int i = first_audio; i < (int)got.size(); i++)
    if (got[i].label == "2") (i < last_audio ? video_between : video_after)++;
  // A video frame SCTP has begun to send is finished first (messages are not interleaved), so
  // one may fall between two audio frames; a round robin between the channels puts a video frame
  // between every two audio frames.
  EXPECT_LE(video_between, 1) << "audio waited behind video (" << video_frames << " video frames)";
  // What SCTP took before the engine's queue began is on its way; every frame behind it waits.
  const int taken_by_sctp = (int)((kSctpBufferFloor + kVideoFrame - 1) / kVideoFrame);
  EXPECT_GE(video_after, video_frames - taken_by_sctp)
      << "queued video went out before the audio (" << video_frames << " video frames)";
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, AudioBehindVideo, ::testing::Values(64 * 1024, 256 * 1024));

}  // namespace
