// A simulated network and clock for ICE agents: peers with bases at addresses, a one-way latency,
// a drop function, full-cone NATs and STUN servers, all in memory. Signalling is explicit: a test
// hands credentials and candidate lines from one peer to the other when it wants to.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/webrtc/we_ice_agent.h"

struct SimPacket {
  uint64_t deliver_at = 0;
  NetAddr from{};  // after NAT
  NetAddr to{};
  std::vector<uint8_t> bytes;
};

// What a datagram is, for drop functions and counters.
bool sim_is_stun_request(const SimPacket &p);
bool sim_is_stun_answer(const SimPacket &p);

struct SimPeer {
  std::string name;
  IceAgent agent;
  std::map<int, NetAddr> bases;  // base id -> the address datagrams leave from (before NAT)
  std::vector<std::string> lines;  // local candidate lines as emitted
  size_t lines_signalled = 0;
  std::vector<IceAgentState> states;
  IceFailReason fail_reason = IceFailReason::kNone;
  uint64_t failed_at_ms = 0;
  std::string selected_local, selected_remote;
  std::vector<std::string> received;  // application data, as text
  bool gathering_done = false;
  uint64_t random_state = 0;
  bool random_fails = false;  // the agent's random source reports failure from now on
  int send_error = 0;         // when < 0, every datagram the agent sends is refused with it
  std::vector<std::pair<int, NetAddr>> data_sent;  // (base, destination) of each non-STUN datagram
};

class IceSim {
 public:
  uint64_t now = 0;
  uint64_t latency_ms = 5;
  std::function<bool(const SimPacket &)> drop;  // true: the datagram is lost
  std::function<uint64_t(const SimPacket &)> extra_delay;  // added to the latency of a datagram

  // A peer whose agent is made at once with config (its random source seeded from seed).
  SimPeer *add_peer(const std::string &name, IceAgentConfig config, uint64_t seed);
  // A base of peer at address (its datagrams leave from there, through a NAT if one covers it).
  void add_base(SimPeer *peer, int base_id, const NetAddr &address,
                IceCandidateType type = IceCandidateType::kHost, const NetAddr &related = NetAddr{});
  // Datagrams from inside_host (any port) leave from outside_host at a mapped port; datagrams to a
  // mapping come back in whoever sends them (full cone). inside_host is unreachable otherwise.
  void add_nat(const NetAddr &inside_host, const NetAddr &outside_host);
  // Answers binding requests with the source address it saw.
  void add_stun_server(const NetAddr &address);

  // Signalling from one peer to the other.
  void signal_credentials(SimPeer *from, SimPeer *to);
  void signal_candidates(SimPeer *from, SimPeer *to);  // the lines not given yet
  void signal_end_of_candidates(SimPeer *to);

  // Runs deliveries and agent timers up to and including end.
  void run_until(uint64_t end);
  void run_for(uint64_t ms) { run_until(now + ms); }
  // Application data from peer on its selected pair: the agent's result.
  int send_text(SimPeer *peer, const std::string &text);

  size_t delivered_stun_requests = 0;

 private:
  void transmit(SimPeer *peer, int base_id, const NetAddr &to, const uint8_t *data, size_t length);
  void queue(const NetAddr &from, const NetAddr &to, const uint8_t *data, size_t length);
  void deliver(const SimPacket &p);
  NetAddr outbound(const NetAddr &inside);
  bool inbound(const NetAddr &outside, NetAddr *inside) const;

  std::vector<std::unique_ptr<SimPeer>> peers_;
  std::vector<SimPacket> in_flight_;
  std::vector<std::pair<NetAddr, NetAddr>> nats_;  // inside host, outside host
  std::map<NetAddr, NetAddr> mappings_;            // inside address -> outside address
  std::vector<NetAddr> stun_servers_;
  uint16_t next_mapped_port_ = 40000;
};
