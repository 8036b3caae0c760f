// A live 4 Mbit/s stream through the SDK's live-video gate over our engine on impaired links
// (the impairment relay on 127.0.0.1): a lossy one, and a capped one with a bulk transfer on a
// second channel beside the stream. Behaviour, with generous margins: the stream's latency does
// not grow, frames are dropped at the sender only in whole groups of pictures (every delivered
// group decodes), and no message of the other channel is lost.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/live_stream.h"

namespace {

constexpr uint64_t kSeed = 11;
constexpr int kConnectMs = 20000;
constexpr int kStreamSeconds = 10;
// Whatever is still queued when the stream ends must arrive within this.
constexpr int kDrainMs = 20000;
// The last tenth of the frames may arrive this much later than the first tenth (medians: over
// ten seconds a tenth is 25 frames, whose p99 is one retransmission on a lossy link).
constexpr double kGrowthMarginMs = 500;
// The round trip the engine measures may exceed the configured one by this much (processing,
// scheduling of three busy threads under a sanitizer).
constexpr uint32_t kRttSlackMs = 60;
constexpr size_t kBulkMessage = 16384;

struct LiveLinkCase {
  const char *name;
  uint32_t rtt_ms;
  double loss;
  uint64_t rate_bps;
  bool bulk_beside;
};

void PrintTo(const LiveLinkCase &c, std::ostream *os) { *os << c.name; }

const LiveLinkCase kCases[] = {
    {"lossy_50ms_1pct", 50, 0.01, 0, false},
    {"capped_50ms_10mbit_bulk_beside", 50, 0, 10000000, true},
};

class LiveLinkTest : public EngineTest, public ::testing::WithParamInterface<LiveLinkCase> {};

// Waits up to timeout_ms for done.
bool wait_for(int timeout_ms, const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

webrtc_data_channel *channel_labelled(const EngineApi *api, const std::vector<webrtc_data_channel *> &channels,
                                      const char *label) {
  for (webrtc_data_channel *dc : channels) {
    const char *l = api->webrtc_dc_get_label(dc);
    if (l && strcmp(l, label) == 0) return dc;
  }
  return nullptr;
}

TEST_P(LiveLinkTest, StreamStaysLiveAndDropsWholeGroups) {
  const LiveLinkCase &c = GetParam();
  LinkImpairment way;
  way.delay_ms = c.rtt_ms / 2;
  way.loss = c.loss;
  way.rate_bps = c.rate_bps;
  ImpairRelay relay("127.0.0.1", way, way, kSeed);
  ASSERT_TRUE(relay.ok());

  TestPeer sender(api, factory), receiver(api, factory);
  ASSERT_EQ(api->webrtc_create_data_channel(sender.pc(), "video"), 0);
  if (c.bulk_beside) {
    ASSERT_EQ(api->webrtc_create_data_channel(sender.pc(), "bulk"), 0);
  }
  sockaddr_in sender_real, receiver_real;
  std::string offer = relay_description(relay, sender.make_description(true), true, &sender_real);
  ASSERT_FALSE(offer.empty());
  ASSERT_EQ(api->webrtc_set_remote_sdp(receiver.pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0);
  std::string answer = relay_description(relay, receiver.make_description(false), false, &receiver_real);
  ASSERT_FALSE(answer.empty());
  relay.set_endpoints(sender_real, receiver_real);
  ASSERT_EQ(api->webrtc_set_remote_sdp(sender.pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);
  const size_t channel_count = c.bulk_beside ? 2 : 1;
  auto out = sender.wait_channels(channel_count, kConnectMs);
  auto in = receiver.wait_channels(channel_count, kConnectMs);
  ASSERT_EQ(out.size(), channel_count);
  ASSERT_EQ(in.size(), channel_count);
  LinkReceiver record;
  record.attach_video(api, receiver.pc(), channel_labelled(api, in, "video"));
  if (c.bulk_beside) record.attach_bulk(api, receiver.pc(), channel_labelled(api, in, "bulk"));
  webrtc_data_channel *video = channel_labelled(api, out, "video");
  ASSERT_NE(video, nullptr);

  // The relay gives the link its round trip: the engine's smoothed RTT shows it once a few
  // small messages went back and forth.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(api->webrtc_dc_send(video, "warm-up", 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  uint32_t rtt = engine_sctp_rtt_ms(api, sender.pc());
  EXPECT_GE(rtt, c.rtt_ms * 9 / 10);
  EXPECT_LE(rtt, c.rtt_ms + kRttSlackMs);

  std::unique_ptr<BulkSender> bulk;
  if (c.bulk_beside) bulk.reset(new BulkSender(api, channel_labelled(api, out, "bulk"), kBulkMessage));
  VideoStreamShape shape;
  shape.seconds = kStreamSeconds;
  StreamSendReport sent = send_video_stream(api, sender.pc(), video, shape, StreamMode::kGated);
  uint64_t bulk_sent = 0;
  if (bulk) {
    bulk->stop();
    bulk_sent = bulk->messages_sent();
  }
  size_t frames_sent = 0;
  for (const SentFrame &f : sent.frames) frames_sent += f.sent ? 1 : 0;
  EXPECT_TRUE(wait_for(kDrainMs, [&] { return record.frames().size() >= frames_sent; }));
  EXPECT_TRUE(wait_for(kDrainMs, [&] { return record.bulk().messages >= bulk_sent; }));

  StreamFigures f = stream_figures(sent, record.frames(), shape);
  std::string figures = "SCTP RTT " + std::to_string(rtt) + " ms; " + ::testing::PrintToString(f.delivered) + " of " + ::testing::PrintToString(f.produced) +
                        " frames, " + std::to_string(f.dropped) + " dropped in " + std::to_string(f.pauses) +
                        " pauses; latency p50 " + std::to_string(f.p50_ms) + " ms, p99 " + std::to_string(f.p99_ms) +
                        " ms; first / last 10 %: p50 " + std::to_string(f.first_p50_ms) + " / " +
                        std::to_string(f.last_p50_ms) + " ms, p99 " + std::to_string(f.first_p99_ms) + " / " +
                        std::to_string(f.last_p99_ms) + " ms";
  printf("%s: %s\n", c.name, figures.c_str());  // the figures of a passing run, for the log
  SCOPED_TRACE(figures);
  EXPECT_GT(f.delivered, f.produced / 8) << "the stream must not be starved";
  EXPECT_LE(f.last_p50_ms, f.first_p50_ms + kGrowthMarginMs) << "latency grew";
  EXPECT_EQ(f.undecodable, 0u) << "a frame was delivered without the earlier frames of its group";
  EXPECT_EQ(f.undelivered, 0u);
  EXPECT_EQ(sent.refused, 0u) << "the gate let the engine's buffer fill";
  if (c.bulk_beside) {
    BulkTally b = record.bulk();
    EXPECT_GT(bulk_sent, 0u);
    EXPECT_EQ(b.messages, bulk_sent);
    EXPECT_EQ(b.out_of_sequence, 0u);
  }
  ImpairCounters ab = relay.counters(ImpairRelay::kAToB);
  EXPECT_GT(ab.forwarded, 0u);
  if (c.loss > 0) {
    EXPECT_GT(ab.lost, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LiveLinkTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LiveLinkCase> &info) { return std::string(info.param.name); });

}  // namespace
