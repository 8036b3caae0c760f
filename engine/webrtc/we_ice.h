// ICE over libnice: one stream with one component, non-reliable mode, on the loop's context.
// Events arrive on the loop thread through the callbacks given to ice_open.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/webrtc/we_udp_batch.h"

struct _NiceAgent;

struct IceServer {
  bool is_turn;
  bool tcp;
  std::string host;  // as configured; resolved when the agent is made
  uint16_t port;
  std::string username;
  std::string credential;
};

struct IceConfig {
  std::vector<IceServer> servers;
  bool tcp_candidates = false;
  std::vector<std::string> relay_addresses;  // numeric TURN addresses, for hosts that do not resolve
};

struct IceEvents {
  std::function<void(const std::string &line)> on_local_candidate;  // "candidate:..." (no "a=")
  std::function<void()> on_gathering_done;
  std::function<void(int nice_state)> on_state;  // NiceComponentState
  std::function<void(const std::string &local, const std::string &remote)> on_selected_pair;
  std::function<void(const uint8_t *data, size_t length)> on_data;
};

struct IceTransport {
  _NiceAgent *agent = nullptr;
  unsigned stream_id = 0;
  IceEvents events;
  std::string local_ufrag;
  std::string local_pwd;
  bool gathering = false;
  bool gathering_done = false;
  std::string selected_local;   // "address port transport type"
  std::string selected_remote;
  UdpBatch direct;            // the selected pair's socket, when libnice adds nothing to a datagram
  bool consent = false;       // the pair is connected: sending is allowed
};

// Makes the agent and its stream (controlling on the offerer's side) with local credentials;
// false when libnice refuses (logged).
bool ice_open(IceTransport *ice, bool controlling, const IceConfig &config, IceEvents events);
// Ends the agent; no event follows. Its TURN allocations are released asynchronously, after
// which the agent is freed. Safe on a transport never opened.
void ice_close(IceTransport *ice);
// Agents whose asynchronous close has not finished yet.
unsigned ice_agents_closing(void);
// Starts gathering once; false when libnice refuses.
bool ice_gather(IceTransport *ice);
// Replaces the servers and the TCP-candidate choice of an open agent that has not gathered yet
// (a caller learns its TURN servers only after its offer is made). False once gathering began.
bool ice_update_config(IceTransport *ice, const IceConfig &config);
// The local candidates gathered so far as "candidate:..." lines.
std::vector<std::string> ice_local_candidates(IceTransport *ice);
bool ice_set_controlling(IceTransport *ice, bool controlling);
bool ice_set_remote_credentials(IceTransport *ice, const std::string &ufrag, const std::string &pwd);
// Adds one remote candidate line (with or without "a="): 1 added, 0 skipped (mDNS), -1 refused.
int ice_add_remote_candidate(IceTransport *ice, const std::string &line);
// Sends one datagram on the selected pair; the bytes sent (or queued to leave before the loop
// sleeps) or -1.
int ice_send(IceTransport *ice, const void *data, size_t length);
