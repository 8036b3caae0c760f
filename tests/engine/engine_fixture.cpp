/*
 * Brings the engine up for a test, takes it down again and carries offers and answers between two
 * peers. start() records each stage as it succeeds and stop() undoes just the recorded ones, so a
 * start that broke off half way is still ended properly. The fixture's SetUp copies the resulting
 * pointers for the test body.
 */
#include "tests/engine/engine_fixture.h"

namespace {
// Each data channel's send queue, in bytes: room for the largest messages the suites send.
constexpr size_t kMaxSendBuffer = 512 * 1024;
}  // namespace

void EngineRun::start(int parts) {
  std::string error;
  api = engine_load(LU_WEBRTC_ENGINE_PATH, &error);
  ASSERT_NE(api, nullptr) << error;
  ASSERT_EQ(api->webrtc_init(kMaxSendBuffer), 0);
  initialised_ = true;
  if (parts & kEngineSignalling) {
    ASSERT_EQ(api->webrtc_signal_init(0), 0);
    signalling_ = true;
  }
  if (parts & kEnginePeers) {
    factory = api->webrtc_create_pc_factory();
    ASSERT_NE(factory, nullptr);
  }
}

void EngineRun::stop() {
  if (factory) api->webrtc_destroy_pc_factory(factory);
  factory = nullptr;
  if (signalling_) {
    EXPECT_EQ(api->webrtc_signal_uninit(), 0);
  }
  signalling_ = false;
  if (initialised_) {
    EXPECT_EQ(api->webrtc_uninit(), 0);
  }
  initialised_ = false;
}

void EngineTest::SetUp() {
  // A fatal assertion only returns from start(); this wrapper makes SetUp return too, and gtest
  // then skips the test body but still runs TearDown.
  ASSERT_NO_FATAL_FAILURE(engine_.start(parts_));
  api = engine_.api;
  factory = engine_.factory;
}

void EngineTest::TearDown() { engine_.stop(); }

void EngineTest::negotiate(TestPeer *offerer, TestPeer *answerer,
                           const std::function<void(std::string *)> &edit_answer) {
  // The channel must exist before the offer is made, or the offer would have no data section to
  // negotiate.
  ASSERT_EQ(api->webrtc_create_data_channel(offerer->pc(), "0"), 0);
  std::string offer = offerer->make_description(true);
  ASSERT_FALSE(offer.empty());
  ASSERT_EQ(api->webrtc_set_remote_sdp(answerer->pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0);
  std::string answer = answerer->make_description(false);
  ASSERT_FALSE(answer.empty());
  // The answerer has already applied its own unedited answer, so an edit changes only what the
  // offerer sees.
  if (edit_answer) edit_answer(&answer);
  ASSERT_EQ(api->webrtc_set_remote_sdp(offerer->pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);
}

void EngineTest::answer_offer_of(ScriptPeer *script, TestPeer *ours, int timeout_ms) {
  std::string offer = script->read_sdp(timeout_ms);
  ASSERT_FALSE(offer.empty()) << "the peer script sent no offer";
  ASSERT_EQ(api->webrtc_set_remote_sdp(ours->pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0) << offer;
  std::string answer = ours->make_description(false);
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(script->write_sdp(answer));
}
