/*
 * Runs ICE agents against a network held in memory, on a clock that moves only when run_until
 * moves it. What an agent sends goes through transmit, which applies the NAT mapping, and queue,
 * which sets the delivery time. run_until jumps to the next delivery or agent deadline and passes
 * due packets to deliver, which answers as a STUN server or feeds the receiving agent; replies
 * take the same way back. A peer needs its bases before it can send.
 */
#include "ice_sim.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/webrtc/we_stun.h"

namespace {

// On a datagram that does not parse, *out stays unset, so callers must test the result before they
// read the class.
bool stun_class_of(const SimPacket &p, StunClass *out) {
  StunMessage m;
  if (stun_parse(p.bytes.data(), p.bytes.size(), &m) != StunParse::kOk) return false;
  *out = m.message_class;
  return true;
}

uint64_t next_random(uint64_t *state) {
  // xorshift64*: deterministic per seed, good enough for ids and intervals in a simulation.
  uint64_t x = *state;
  // Each step maps zero to zero, so a state of 0 would never leave it; add_peer keeps that state
  // out.
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 2685821657736338717ull;
}

}  // namespace

bool sim_is_stun_request(const SimPacket &p) {
  StunClass c;
  return stun_class_of(p, &c) && c == StunClass::kRequest;
}

bool sim_is_stun_answer(const SimPacket &p) {
  StunClass c;
  return stun_class_of(p, &c) && (c == StunClass::kSuccess || c == StunClass::kError);
}

SimPeer *IceSim::add_peer(const std::string &name, IceAgentConfig config, uint64_t seed) {
  // Peers are held by pointer because the callbacks below capture the address, which must stay
  // valid when the vector grows.
  peers_.push_back(std::make_unique<SimPeer>());
  SimPeer *peer = peers_.back().get();
  peer->name = name;
  peer->random_state = seed ? seed : 1;
  // Each byte is the top byte of a fresh 64-bit number. In the failing mode the buffer is zeroed
  // and -1 returned.
  config.random = [peer](uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = peer->random_fails ? 0 : (uint8_t)(next_random(&peer->random_state) >> 56);
    return peer->random_fails ? -1 : 0;
  };
  IceAgentEvents events;
  // A refused datagram is neither queued nor noted in data_sent. One that the drop function loses
  // still reports its full length, as a real UDP send would.
  events.send = [this, peer](int base_id, const NetAddr &to, const uint8_t *data, size_t length) {
    if (peer->send_error < 0) return peer->send_error;
    transmit(peer, base_id, to, data, length);
    return (int)length;
  };
  events.on_local_candidate = [peer](const std::string &line) { peer->lines.push_back(line); };
  events.on_gathering_done = [peer] { peer->gathering_done = true; };
  events.on_state = [this, peer](IceAgentState state, IceFailReason reason) {
    peer->states.push_back(state);
    if (state == IceAgentState::kFailed) {
      peer->fail_reason = reason;
      peer->failed_at_ms = now;
    }
  };
  events.on_selected_pair = [peer](const std::string &local, const std::string &remote) {
    peer->selected_local = local;
    peer->selected_remote = remote;
  };
  events.on_data = [peer](const uint8_t *data, size_t length) {
    peer->received.push_back(std::string((const char *)data, length));
  };
  EXPECT_TRUE(ice_agent_init(&peer->agent, config, std::move(events)));
  return peer;
}

void IceSim::add_base(SimPeer *peer, int base_id, const NetAddr &address, IceCandidateType type,
                      const NetAddr &related) {
  // transmit looks the base up here, so it must be known before the agent is told of it and can
  // send.
  peer->bases[base_id] = address;
  EXPECT_TRUE(ice_agent_add_local_base(&peer->agent, base_id, address, type, related, now));
}

void IceSim::add_nat(const NetAddr &inside_host, const NetAddr &outside_host) {
  nats_.push_back({inside_host, outside_host});
}

void IceSim::add_stun_server(const NetAddr &address) { stun_servers_.push_back(address); }

void IceSim::signal_credentials(SimPeer *from, SimPeer *to) {
  EXPECT_TRUE(ice_agent_set_remote_credentials(&to->agent, from->agent.local_ufrag, from->agent.local_pwd, now));
}

void IceSim::signal_candidates(SimPeer *from, SimPeer *to) {
  // The position is kept with the sender, not per receiver, so a line handed to one peer is not
  // given again to another.
  for (; from->lines_signalled < from->lines.size(); from->lines_signalled++)
    EXPECT_EQ(ice_agent_add_remote_candidate(&to->agent, from->lines[from->lines_signalled], now), 1);
}

void IceSim::signal_end_of_candidates(SimPeer *to) { ice_agent_remote_candidates_done(&to->agent, now); }

int IceSim::send_text(SimPeer *peer, const std::string &text) {
  return ice_agent_send(&peer->agent, (const uint8_t *)text.data(), text.size());
}

// The first datagram from an inside address takes the next port, 40000 and then 40001 for a second
// address. Later ones reuse the mapping whatever their destination, which is what makes the NAT
// full cone.
NetAddr IceSim::outbound(const NetAddr &inside) {
  for (const auto &nat : nats_) {
    if (!net_addr_same_host(nat.first, inside)) continue;
    auto known = mappings_.find(inside);
    if (known != mappings_.end()) return known->second;
    NetAddr outside = nat.second;
    outside.port = next_mapped_port_++;
    mappings_[inside] = outside;
    return outside;
  }
  return inside;
}

// Mappings are tried first and without regard to the sender. An address that no NAT covers is
// returned unchanged.
bool IceSim::inbound(const NetAddr &outside, NetAddr *inside) const {
  for (const auto &mapping : mappings_)
    if (mapping.second == outside) {
      *inside = mapping.first;
      return true;
    }
  for (const auto &nat : nats_)
    if (net_addr_same_host(nat.first, outside)) return false;  // a private address: not routed
  *inside = outside;
  return true;
}

void IceSim::transmit(SimPeer *peer, int base_id, const NetAddr &to, const uint8_t *data, size_t length) {
  auto base = peer->bases.find(base_id);
  ASSERT_NE(base, peer->bases.end()) << peer->name << " sent from an unknown base " << base_id;
  // Noted before queue runs, so data_sent includes datagrams that are then lost.
  if (packet_kind(data, length) != PacketKind::kStun) peer->data_sent.push_back({base_id, to});
  queue(outbound(base->second), to, data, length);
}

void IceSim::queue(const NetAddr &from, const NetAddr &to, const uint8_t *data, size_t length) {
  SimPacket p;
  p.deliver_at = now + latency_ms;
  p.from = from;
  p.to = to;
  p.bytes.assign(data, data + length);
  // The drop function sees the source address after NAT. The bytes are already copied, so the
  // caller's buffer may go away.
  if (drop && drop(p)) return;
  if (extra_delay) p.deliver_at += extra_delay(p);
  in_flight_.push_back(std::move(p));
}

void IceSim::deliver(const SimPacket &p) {
  if (std::find(stun_servers_.begin(), stun_servers_.end(), p.to) != stun_servers_.end()) {
    StunMessage request;
    if (stun_parse(p.bytes.data(), p.bytes.size(), &request) != StunParse::kOk ||
        request.message_class != StunClass::kRequest)
      return;
    uint8_t buffer[128];
    StunBuilder b(buffer, sizeof buffer, StunClass::kSuccess, kStunBinding, request.transaction_id);
    // The source is the address after NAT, so a client behind one learns its mapped address. The
    // answer is queued like any packet, which makes the round trip 10 ms at the default latency.
    b.add_xor_address(kStunAttrXorMappedAddress, p.from);
    b.add_fingerprint();
    ASSERT_TRUE(b.ok());
    queue(p.to, p.from, buffer, b.size());
    return;
  }
  NetAddr inside{};
  if (!inbound(p.to, &inside)) return;
  for (auto &peer : peers_)
    for (const auto &base : peer->bases)
      if (base.second == inside) {
        if (sim_is_stun_request(p)) delivered_stun_requests++;
        ice_agent_on_datagram(&peer->agent, base.first, p.from, p.bytes.data(), p.bytes.size(), now);
        return;
      }
}

void IceSim::run_until(uint64_t end) {
  for (unsigned rounds = 0;; rounds++) {
    // Catches an agent whose deadline never moves past the present, which would otherwise loop
    // forever.
    ASSERT_LT(rounds, 1000000u) << "the simulation does not advance at " << now << " ms";
    uint64_t next = UINT64_MAX;
    for (const SimPacket &p : in_flight_) next = std::min(next, p.deliver_at);
    for (auto &peer : peers_) next = std::min(next, ice_agent_next_deadline(peer->agent, now));
    // Events due exactly at end still run. With nothing left before it, the clock is set to end,
    // so the next run starts from there.
    if (next > end) {
      now = end;
      return;
    }
    // A deadline may already have passed; the clock must not go back to it.
    now = std::max(now, next);
    // Due packets are moved out first because delivering one can make an agent send, which appends
    // to in_flight_.
    std::vector<SimPacket> due;
    for (size_t i = 0; i < in_flight_.size();) {
      if (in_flight_[i].deliver_at <= now) {
        due.push_back(std::move(in_flight_[i]));
        in_flight_.erase(in_flight_.begin() + (long)i);
      } else {
        i++;
      }
    }
    // Deliveries come before timers, so an answer arriving in the same millisecond as a deadline
    // is seen before the timer acts.
    for (const SimPacket &p : due) deliver(p);
    for (auto &peer : peers_)
      if (ice_agent_next_deadline(peer->agent, now) <= now) ice_agent_tick(&peer->agent, now);
  }
}
