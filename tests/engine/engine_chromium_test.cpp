// Our engine answering headless Chromium (a stack we did not write): the page opens channels
// "0", "1" and "2" and echoes what it receives, so every message must come back byte-exact;
// a message above Chromium's max-message-size is refused rather than cut.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "tests/engine/engine_fixture.h"

namespace {

constexpr int kBrowserMs = 60000;  // Chromium starts slowly on a loaded machine
const size_t kSizes[] = {0, 1, 1200, 65537, 262144};

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char &c : s) c = (char)(gen() & 0xff);
  return s;
}

class EngineWithChromium : public EngineTest {};

TEST_F(EngineWithChromium, BrowserChannelsEchoOurMessagesByteExact) {
  ScriptPeer browser(LU_ENGINE_TEST_DIR "/chromium_peer.py", "offer");
  ASSERT_TRUE(browser.started());
  TestPeer ours(api, factory);
  ASSERT_NO_FATAL_FAILURE(answer_offer_of(&browser, &ours, kBrowserMs));
  ASSERT_TRUE(ours.wait_peer_state(2, kBrowserMs));
  auto channels = ours.wait_channels(3, kBrowserMs);
  ASSERT_EQ(channels.size(), 3u);
  std::set<std::string> labels;
  for (webrtc_data_channel *dc : channels) labels.insert(api->webrtc_dc_get_label(dc));
  EXPECT_EQ(labels, (std::set<std::string>{"0", "1", "2"}));

  std::string too_big = random_bytes(262145, 99);
  EXPECT_LT(api->webrtc_dc_send(channels[0], too_big.data(), (int32_t)too_big.size()), 0);
  unsigned seed = 0;
  for (webrtc_data_channel *dc : channels)
    for (size_t size : kSizes) {
      std::string m = random_bytes(size, seed++);
      EXPECT_EQ(api->webrtc_dc_send(dc, m.data(), (int32_t)m.size()), (int)size);
    }
  seed = 0;
  const size_t count = sizeof kSizes / sizeof kSizes[0];
  for (webrtc_data_channel *dc : channels) {
    auto echoes = ours.wait_messages(dc, count, kBrowserMs);
    ASSERT_EQ(echoes.size(), count) << "channel " << api->webrtc_dc_get_label(dc);
    for (size_t i = 0; i < count; i++)
      EXPECT_TRUE(echoes[i] == random_bytes(kSizes[i], seed++))
          << "channel " << api->webrtc_dc_get_label(dc) << ", message of " << kSizes[i] << " bytes";
  }
}

}  // namespace
