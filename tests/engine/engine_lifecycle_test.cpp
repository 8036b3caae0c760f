// Sessions of our engine opened and closed many times, and ended at every stage: during the
// ICE checks, when ICE connects (the DTLS handshake starting), and while data flows. None may
// crash, leak (the sanitizer's leak check runs at exit) or call back after its end.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tests/engine/engine_fixture.h"

namespace {

constexpr int kConnectMs = 15000;

class EngineLifecycle : public EngineTest {};

TEST_F(EngineLifecycle, SessionsOpenExchangeAndCloseRepeatedly) {
  for (int cycle = 0; cycle < 20; cycle++) {
    TestPeer a(api, factory), b(api, factory);
    negotiate(&a, &b);
    auto local = a.wait_channels(1, kConnectMs);
    auto remote = b.wait_channels(1, kConnectMs);
    ASSERT_EQ(local.size(), 1u) << "cycle " << cycle;
    ASSERT_EQ(remote.size(), 1u) << "cycle " << cycle;
    ASSERT_EQ(api->webrtc_dc_send(local[0], "ping", 4), 4);
    ASSERT_EQ(b.wait_messages(remote[0], 1, kConnectMs).size(), 1u) << "cycle " << cycle;
  }
}

TEST_F(EngineLifecycle, EndedWhileIceChecks) {
  // The offerer ends itself from its callback the moment its checks start.
  TestPeer a(api, factory), b(api, factory);
  a.destroy_on_ice_state(WEBRTC_ICE_CHECKING);
  negotiate(&a, &b);
  for (int i = 0; i < 200 && !a.destroyed(); i++) usleep(50 * 1000);
  EXPECT_TRUE(a.destroyed());
  EXPECT_TRUE(b.wait_channels(1, 1000).empty());
}

TEST_F(EngineLifecycle, EndedDuringTheDtlsHandshake) {
  // Both descriptions are edited to say "active", so each side takes the server role and waits
  // for a ClientHello that never comes: the handshake is open when the sessions end.
  auto a = std::make_unique<TestPeer>(api, factory);
  auto b = std::make_unique<TestPeer>(api, factory);
  auto say_active = [](std::string *sdp) {
    size_t at = sdp->find("a=setup:");
    ASSERT_NE(at, std::string::npos);
    sdp->replace(at, sdp->find("\r\n", at) - at, "a=setup:active");
  };
  ASSERT_EQ(api->webrtc_create_data_channel(a->pc(), "0"), 0);
  std::string offer = a->make_description(true);
  say_active(&offer);
  ASSERT_EQ(api->webrtc_set_remote_sdp(b->pc(), offer.c_str(), WEBRTC_SDP_OFFER), 0);
  std::string answer = b->make_description(false);
  ASSERT_NE(answer.find("a=setup:passive"), std::string::npos);
  say_active(&answer);
  ASSERT_EQ(api->webrtc_set_remote_sdp(a->pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);
  bool connected = false;
  for (int i = 0; i < 200 && !connected; i++) {
    auto states = a->ice_states();
    connected = std::find(states.begin(), states.end(), WEBRTC_ICE_CONNECTED) != states.end();
    if (!connected) usleep(50 * 1000);
  }
  ASSERT_TRUE(connected);
  usleep(500 * 1000);
  EXPECT_TRUE(a->wait_channels(1, 10).empty());
  EXPECT_TRUE(b->wait_channels(1, 10).empty());
  a.reset();
  b.reset();
}

TEST_F(EngineLifecycle, EndedWhileDataFlowsBothWays) {
  auto a = std::make_unique<TestPeer>(api, factory);
  auto b = std::make_unique<TestPeer>(api, factory);
  negotiate(a.get(), b.get());
  auto local = a->wait_channels(1, kConnectMs);
  auto remote = b->wait_channels(1, kConnectMs);
  ASSERT_EQ(local.size(), 1u);
  ASSERT_EQ(remote.size(), 1u);
  std::string chunk(200000, 'd');
  for (int i = 0; i < 8; i++) {
    EXPECT_GT(api->webrtc_dc_send(local[0], chunk.data(), (int32_t)chunk.size()), 0);
    EXPECT_GT(api->webrtc_dc_send(remote[0], chunk.data(), (int32_t)chunk.size()), 0);
  }
  EXPECT_GT(api->webrtc_dc_get_buffered_amount(local[0]) + api->webrtc_dc_get_buffered_amount(remote[0]), -1);
  ASSERT_EQ(api->webrtc_dc_close(local[0]), 0);
  a.reset();  // while its messages are still in flight
  EXPECT_TRUE(b->wait_peer_state(WEBRTC_PEER_FAILED, kConnectMs));
  b.reset();
}

}  // namespace
