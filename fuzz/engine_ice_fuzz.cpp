// What a peer sends the ICE agent: candidate lines through signalling, and datagrams on a base.
// Whatever the bytes, the parser stays inside them and a line it accepts reads back the same once
// we write it; the agent takes any datagram without reading past it.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "engine/webrtc/we_ice_agent.h"
#include "engine/webrtc/we_ice_candidate.h"

namespace {

void check_line(const std::string &text) {
  IceCandidate c;
  if (ice_candidate_parse(text, &c) != IceCandidateParse::kOk) return;
  IceCandidate back;
  if (ice_candidate_parse(ice_candidate_format(c), &back) != IceCandidateParse::kOk || back.address != c.address ||
      back.type != c.type || back.priority != c.priority || back.foundation != c.foundation ||
      back.protocol != c.protocol || back.component != c.component)
    abort();
}

// An agent that knows its peer, so that checks, answers and data all have somewhere to go.
void feed_agent(const uint8_t *data, size_t size) {
  IceAgentConfig config;
  config.random = [](uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = (uint8_t)(i * 37 + 11);
    return 0;
  };
  IceAgent agent;
  if (!ice_agent_init(&agent, config, IceAgentEvents{})) abort();
  const NetAddr peer = net_addr_v4(127, 0, 0, 2, 2000);
  ice_agent_add_local_base(&agent, 1, net_addr_v4(127, 0, 0, 1, 1000), IceCandidateType::kHost, NetAddr{}, 0);
  ice_agent_set_remote_credentials(&agent, "peer", "peerpassword0123456789", 0);
  ice_agent_add_remote_candidate(&agent, "candidate:1 1 udp 2130706431 127.0.0.2 2000 typ host", 0);
  ice_agent_tick(&agent, 0);
  ice_agent_on_datagram(&agent, 1, peer, data, size, 1);
  ice_agent_tick(&agent, 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_line(std::string((const char *)data, size));
  feed_agent(data, size);
  return 0;
}
