// The built engine started for one test the way every engine suite starts it: loaded, initialised,
// with a peer-connection factory and, where a test asks, the signalling client.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/engine/engine_harness.h"

// What a test needs beyond the initialised engine (or-ed together).
enum EngineParts { kEnginePeers = 1, kEngineSignalling = 2 };

// Starts and ends the engine around one test. start() reports each failure as a fatal test
// failure (call it inside ASSERT_NO_FATAL_FAILURE); stop() ends only what start() began, in
// reverse order, and expects each end to succeed.
class EngineRun {
 public:
  void start(int parts);
  void stop();

  const EngineApi *api = nullptr;
  webrtc_pc_factory *factory = nullptr;  // with kEnginePeers

 private:
  bool initialised_ = false;
  bool signalling_ = false;
};

// A fixture over the started engine: api, and factory unless parts leaves out kEnginePeers.
class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(int parts = kEnginePeers) : parts_(parts) {}
  void SetUp() override;
  void TearDown() override;

  // Offer and answer between the two, the offerer opening channel "0"; edit_answer may change
  // the answer before the offerer applies it.
  void negotiate(TestPeer *offerer, TestPeer *answerer,
                 const std::function<void(std::string *)> &edit_answer = nullptr);
  // Applies the offer the peer script prints (waiting timeout_ms for it) to ours and gives the
  // script our answer.
  void answer_offer_of(ScriptPeer *script, TestPeer *ours, int timeout_ms);

  const EngineApi *api = nullptr;
  webrtc_pc_factory *factory = nullptr;

 private:
  const int parts_;
  EngineRun engine_;
};
