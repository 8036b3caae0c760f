// Our sans-I/O ICE agent on a real UDP socket on 127.0.0.1 against aioice, an agent we did not
// write, in both roles: its checks, answers, integrity, fingerprints, role attributes and
// nomination have to satisfy an independent implementation. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "engine/webrtc/we_ice_agent.h"
#include "platform/net_udp.h"
#include "tests/engine/engine_harness.h"

namespace {

// The clock is steady, so a wall-clock change during a run cannot move the agent's deadlines.
// Every time handed to the agent must come from here, because its deadlines are compared with this
// clock.
uint64_t now_ms() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Description {
  std::string ufrag, pwd;
  std::vector<std::string> candidates;
};

// Picks lines by prefix and skips the rest. "ufrag abcd" gives "abcd", while a candidate line is
// kept whole because the agent parses it with its "candidate:" prefix. A missing line leaves its
// field empty, which the test asserts against.
Description parse_description(const std::string &text) {
  Description d;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the newline; a carriage return left on the password would become part
    // of the integrity key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 6, "ufrag ") == 0) d.ufrag = line.substr(6);
    else if (line.compare(0, 4, "pwd ") == 0) d.pwd = line.substr(4);
    else if (line.compare(0, 10, "candidate:") == 0) d.candidates.push_back(line);
  }
  return d;
}

// The agent on one socket, driven by a poll loop until done() or the time limit.
class SocketAgent {
 public:
  // Port 0 lets the system pick a free port, so the bound address is read back before it becomes
  // the host candidate. The callbacks capture this, so the object must stay where it was
  // constructed.
  explicit SocketAgent(bool controlling) {
    EXPECT_EQ(net_udp_open(net_addr_v4(127, 0, 0, 1, 0), &sock_), 0);
    EXPECT_EQ(net_udp_local_addr(sock_, &local_), 0);
    IceAgentConfig config;
    config.controlling = controlling;
    IceAgentEvents events;
    events.send = [this](int, const NetAddr &to, const uint8_t *data, size_t length) {
      return net_udp_send_to(sock_, data, length, to);
    };
    events.on_state = [this](IceAgentState state, IceFailReason) { states.push_back(state); };
    events.on_selected_pair = [this](const std::string &l, const std::string &r) { selected = l + " -> " + r; };
    events.on_data = [this](const uint8_t *data, size_t length) { received.emplace_back((const char *)data, length); };
    EXPECT_TRUE(ice_agent_init(&agent, config, std::move(events)));
    EXPECT_TRUE(ice_agent_add_local_base(&agent, 1, local_, IceCandidateType::kHost, NetAddr{}, now_ms()));
    ice_agent_local_bases_done(&agent, now_ms());
  }
  ~SocketAgent() { SA_closesocket(sock_); }

  std::string description() const {
    std::string text = "ufrag " + agent.local_ufrag + "\npwd " + agent.local_pwd + "\n";
    for (const std::string &line : agent.local_lines) text += line + "\n";
    return text;
  }

  // The agent gets datagrams and timer ticks only inside this loop; between calls it answers
  // nothing. done is tested before the time limit, so a condition that already holds succeeds even
  // with a limit of 0.
  bool run_until(const std::function<bool()> &done, int limit_ms) {
    uint64_t end = now_ms() + (uint64_t)limit_ms;
    while (!done()) {
      uint64_t now = now_ms();
      if (now >= end) return false;
      uint64_t deadline = std::min(ice_agent_next_deadline(agent, now), end);
      NetPollEntry entry = {sock_, SA_POLL_READ, 0};
      // Sleeps until the next deadline but at most 50 ms, so that done is asked again on a quiet
      // socket: a deadline 200 ms away polls for 50, one already past for 0. The comparison also
      // keeps the unsigned subtraction from wrapping.
      net_poll(&entry, 1, (int)(deadline > now ? std::min<uint64_t>(deadline - now, 50) : 0));
      uint8_t buffer[2048];
      NetAddr from{};
      int n;
      while ((n = net_udp_recv_from(sock_, buffer, sizeof buffer, &from)) > 0)
        ice_agent_on_datagram(&agent, 1, from, buffer, (size_t)n, now_ms());
      // Timers run after the socket is drained, so an answer that has already arrived counts
      // before a tick can act on its absence.
      if (ice_agent_next_deadline(agent, now_ms()) <= now_ms()) ice_agent_tick(&agent, now_ms());
    }
    return true;
  }

  IceAgent agent;
  std::vector<IceAgentState> states;
  std::string selected;
  std::vector<std::string> received;

 private:
  SA_socket sock_ = SA_INVALID_SOCKET;
  NetAddr local_{};
};

struct Roles {
  const char *name;
  bool we_control, aioice_controls;  // both the same: a role conflict to resolve
};

class IceWithAioice : public ::testing::TestWithParam<Roles> {};

TEST_P(IceWithAioice, ConnectsAndCarriesDatagrams) {
  const bool we_control = GetParam().we_control;
  ScriptPeer peer(LU_ENGINE_TEST_DIR "/ice_aioice_peer.py", GetParam().aioice_controls ? "controlling" : "controlled");
  ASSERT_TRUE(peer.started());
  SocketAgent ours(we_control);
  Description theirs = parse_description(peer.read_sdp(10000));
  ASSERT_FALSE(theirs.ufrag.empty());
  ASSERT_FALSE(theirs.candidates.empty());
  // Checks the peer sends from here on wait in the socket's receive buffer until run_until first
  // reads it.
  ASSERT_TRUE(peer.write_sdp(ours.description()));
  uint64_t now = now_ms();
  ASSERT_TRUE(ice_agent_set_remote_credentials(&ours.agent, theirs.ufrag, theirs.pwd, now));
  // A result of 1 means added; a skipped (0) or refused (-1) line fails the expectation.
  for (const std::string &line : theirs.candidates) EXPECT_EQ(ice_agent_add_remote_candidate(&ours.agent, line, now), 1);
  ice_agent_remote_candidates_done(&ours.agent, now);

  ASSERT_TRUE(ours.run_until([&] { return ours.agent.state == IceAgentState::kCompleted; }, 10000))
      << "state " << (int)ours.agent.state;
  // aioice reports its own success; meanwhile our agent keeps answering its checks.
  std::string line;
  // The 5 ms read time-out is short so that the agent is served between attempts. Each attempt
  // consumes a line, and lines other than "connected" are passed over.
  ASSERT_TRUE(ours.run_until([&] { return peer.read_line(&line, 5) && line == "connected"; }, 10000));
  // Ten characters cover the local address and its colon; the port is left out because the system
  // chose it.
  EXPECT_EQ(ours.selected.substr(0, 10), "127.0.0.1:");
  ASSERT_EQ(ice_agent_send(&ours.agent, (const uint8_t *)"ping", 4), 4);
  ASSERT_TRUE(ours.run_until([&] { return !ours.received.empty(); }, 10000));
  // The prefix shows that the datagram went through the script and back.
  EXPECT_EQ(ours.received.front(), "echo:ping");
  EXPECT_EQ(peer.finish(10000), 0);
}

// The first two cases start with opposite roles; in the last two, one side has to switch before a
// pair can complete. The names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Roles, IceWithAioice,
                         ::testing::Values(Roles{"WeControl", true, false}, Roles{"AioiceControls", false, true},
                                           Roles{"BothControlling", true, true}, Roles{"BothControlled", false, false}),
                         [](const ::testing::TestParamInfo<Roles> &info) { return std::string(info.param.name); });

}  // namespace
