// Our engine against aiortc (a stack we did not write), each side as offerer and as answerer.
// The SDP goes through a small script's stdin and stdout; messages must arrive byte-exact both
// ways, and a message above aiortc's max-message-size is refused rather than cut.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/engine/engine_fixture.h"

namespace {

constexpr int kConnectMs = 20000;
constexpr int kMessageMs = 20000;
const size_t kAiortcOwnSizes[] = {0, 1, 1200, 65536};  // as aiortc_peer.py sends them
const size_t kOurSizes[] = {0, 1, 1200, 30000, 65536};

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = (char)((i * 7 + size) & 255);
  return s;
}

class EngineWithAiortc : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    ours = std::make_unique<TestPeer>(api, factory);
  }

  void TearDown() override {
    ours.reset();
    EngineTest::TearDown();
  }

  // Both directions once channel "0" is up: aiortc's own messages, then our messages echoed.
  void exchange_messages() {
    ASSERT_TRUE(ours->wait_peer_state(2, kConnectMs));
    auto channels = ours->wait_channels(1, kConnectMs);
    ASSERT_EQ(channels.size(), 1u);
    webrtc_data_channel *dc = channels[0];
    EXPECT_STREQ(api->webrtc_dc_get_label(dc), "0");
    std::string too_big = pattern(65537);
    EXPECT_LT(api->webrtc_dc_send(dc, too_big.data(), (int32_t)too_big.size()), 0);
    for (size_t size : kOurSizes) {
      std::string m = pattern(size);
      EXPECT_EQ(api->webrtc_dc_send(dc, m.data(), (int32_t)m.size()), (int)size);
    }
    const size_t own = sizeof kAiortcOwnSizes / sizeof kAiortcOwnSizes[0];
    const size_t echoes = sizeof kOurSizes / sizeof kOurSizes[0];
    auto got = ours->wait_messages(dc, own + echoes, kMessageMs);
    ASSERT_EQ(got.size(), own + echoes);
    for (size_t i = 0; i < own; i++) EXPECT_TRUE(got[i] == pattern(kAiortcOwnSizes[i])) << "aiortc message " << i;
    for (size_t i = 0; i < echoes; i++)
      EXPECT_TRUE(got[own + i] == pattern(kOurSizes[i])) << "echo of our message of " << kOurSizes[i] << " bytes";
  }

  std::unique_ptr<TestPeer> ours;
};

TEST_F(EngineWithAiortc, OurOfferAiortcAnswer) {
  ScriptPeer peer(LU_ENGINE_TEST_DIR "/aiortc_peer.py", "answer");
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(api->webrtc_create_data_channel(ours->pc(), "0"), 0);
  std::string offer = ours->make_description(true);
  ASSERT_FALSE(offer.empty());
  ASSERT_TRUE(peer.write_sdp(offer));
  std::string answer = peer.read_sdp(kConnectMs);
  ASSERT_FALSE(answer.empty()) << "aiortc gave no answer";
  ASSERT_EQ(api->webrtc_set_remote_sdp(ours->pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0) << answer;
  exchange_messages();
  ours.reset();
  EXPECT_EQ(peer.finish(10000), 0);
}

TEST_F(EngineWithAiortc, AiortcOfferOurAnswer) {
  ScriptPeer peer(LU_ENGINE_TEST_DIR "/aiortc_peer.py", "offer");
  ASSERT_TRUE(peer.started());
  ASSERT_NO_FATAL_FAILURE(answer_offer_of(&peer, ours.get(), kConnectMs));
  exchange_messages();
  ours.reset();
  EXPECT_EQ(peer.finish(10000), 0);
}

TEST_F(EngineWithAiortc, VanishedPeerIsReportedWithinConsentTime) {
  ScriptPeer peer(LU_ENGINE_TEST_DIR "/aiortc_peer.py", "offer");
  ASSERT_TRUE(peer.started());
  ASSERT_NO_FATAL_FAILURE(answer_offer_of(&peer, ours.get(), kConnectMs));
  ASSERT_TRUE(ours->wait_peer_state(2, kConnectMs));
  peer.vanish();  // no SCTP abort, no DTLS close: only the missing consent can tell
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ours->wait_peer_state(WEBRTC_PEER_FAILED, 45000));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(seconds, 35);  // consent lapses after 30 s; the margin is for a loaded machine
}

}  // namespace
