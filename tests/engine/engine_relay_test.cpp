// Relay-only sessions through a local coturn: each side hands the other nothing but its relay
// candidates, so the session can only run through the TURN server (over UDP, then over TCP).
// The server relays from 127.0.0.2 while the peers' own sockets are on 127.0.0.1: a datagram
// sent straight to a relayed address, instead of through the allocation, comes from an address
// no permission names and is dropped, as it would be between hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "tests/engine/engine_fixture.h"

namespace {

constexpr int kConnectMs = 20000;
constexpr int kTurnPort = 3478;

// coturn listening on 127.0.0.1 and relaying from 127.0.0.2, with long-term credentials u:p.
class TurnServer {
 public:
  TurnServer() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = "--listening-port=" + std::to_string(kTurnPort);
      execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.2", "--lt-cred-mech",
             "--user=u:p", "--realm=r", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
             "--no-stdout-log", "--log-file=/dev/null", "--pidfile=/tmp/engine-relay-test-turnserver.pid",
             port.c_str(), (char *)nullptr);
      _exit(127);
    }
  }
  ~TurnServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // true once it accepts TCP connections.
  bool wait_ready(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a;
      memset(&a, 0, sizeof a);
      a.sin_family = AF_INET;
      a.sin_port = htons(kTurnPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(s, (struct sockaddr *)&a, sizeof a) == 0;
      close(s);
      if (up) return true;
      usleep(100 * 1000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// The description with every candidate but the relay ones removed.
std::string relay_only(const std::string &sdp) {
  std::istringstream in(sdp);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("a=candidate:", 0) == 0 && line.find(" typ relay") == std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

struct RelayCase {
  const char *name;
  const char *host;  // as the server list names it: a name is looked up when gathering starts
  const char *transport;
};

void use_turn(const EngineApi *api, webrtc_peer_connection *pc, const RelayCase &c) {
  webrtc_rtc_config *config = api->webrtc_get_configuration(pc);
  ASSERT_NE(config, nullptr);
  std::string url = std::string("turn:") + c.host + ":" + std::to_string(kTurnPort) + "?transport=" + c.transport;
  ASSERT_EQ(api->webrtc_config_add_ice_server(config, url.c_str(), "u", "p"), 0);
  ASSERT_EQ(api->webrtc_set_configuration(pc, config), 0);
}

class EngineRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(EngineRelay, SessionRunsThroughTheTurnServer) {
  TurnServer turn;
  ASSERT_TRUE(turn.wait_ready(10000)) << "turnserver did not start";
  EngineRun engine;
  ASSERT_NO_FATAL_FAILURE(engine.start(kEnginePeers));
  const EngineApi *api = engine.api;
  {
    TestPeer offerer(api, engine.factory), answerer(api, engine.factory);
    use_turn(api, offerer.pc(), GetParam());
    use_turn(api, answerer.pc(), GetParam());
    ASSERT_EQ(api->webrtc_create_data_channel(offerer.pc(), "0"), 0);
    std::string offer = offerer.make_description(true);
    ASSERT_NE(offer.find(" typ relay"), std::string::npos) << offer;
    ASSERT_EQ(api->webrtc_set_remote_sdp(answerer.pc(), relay_only(offer).c_str(), WEBRTC_SDP_OFFER), 0);
    std::string answer = answerer.make_description(false);
    ASSERT_NE(answer.find(" typ relay"), std::string::npos) << answer;
    ASSERT_EQ(api->webrtc_set_remote_sdp(offerer.pc(), relay_only(answer).c_str(), WEBRTC_SDP_REMOTE_ANSWER), 0);
    ASSERT_TRUE(offerer.wait_peer_state(2, kConnectMs));
    auto local = offerer.wait_channels(1, kConnectMs);
    auto remote = answerer.wait_channels(1, kConnectMs);
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(remote.size(), 1u);
    char info[WEBRTC_CONNECTION_INFO_SIZE];
    ASSERT_EQ(api->webrtc_get_connection_info(offerer.pc(), info), 0);
    EXPECT_STREQ(info, "relay");
    EXPECT_STREQ(info + 384, "relay");
    std::string big(100000, 'r');
    EXPECT_EQ(api->webrtc_dc_send(local[0], big.data(), (int32_t)big.size()), (int)big.size());
    auto got = answerer.wait_messages(remote[0], 1, kConnectMs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == big);
  }
  engine.stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, EngineRelay,
                         ::testing::Values(RelayCase{"udp", "127.0.0.1", "udp"}, RelayCase{"tcp", "127.0.0.1", "tcp"},
                                           RelayCase{"udp_by_name", "localhost", "udp"}),
                         [](const ::testing::TestParamInfo<RelayCase> &info) { return std::string(info.param.name); });

}  // namespace
