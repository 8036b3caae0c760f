// ICE for one peer connection: the agent (we_ice_agent) on sockets of the platform layer. One UDP
// socket per local interface address is a host base; each TURN server gets an allocation (over
// UDP or TCP) whose relayed address is a relay base; STUN servers give server-reflexive
// candidates. Everything runs on the loop thread; events arrive through the callbacks given to
// ice_open.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/webrtc/we_udp_batch.h"

struct IceServer {
  bool is_turn;
  bool tcp;
  std::string host;  // as configured; resolved when gathering starts
  uint16_t port;
  std::string username;
  std::string credential;
};

struct IceConfig {
  std::vector<IceServer> servers;
  // Accepted for the interface's sake: TCP host candidates (RFC 6544) are not gathered. Relayed
  // candidates through TURN over TCP cover the networks that block UDP.
  bool tcp_candidates = false;
  std::vector<std::string> relay_addresses;  // numeric TURN addresses, for hosts that do not resolve
};

// What the peer connection is told; the states are the agent's (IceAgentState), as ints.
enum class IceState { kChecking, kConnected, kCompleted, kDisconnected, kFailedNoPair, kFailedConsentLost };

struct IceEvents {
  std::function<void(const std::string &line)> on_local_candidate;  // "candidate:..." (no "a=")
  std::function<void()> on_gathering_done;
  std::function<void(IceState state)> on_state;
  std::function<void(const std::string &local, const std::string &remote)> on_selected_pair;
  std::function<void(const uint8_t *data, size_t length)> on_data;
};

struct IceRuntime;  // the agent, its sockets and allocations (we_ice.cpp)

struct IceTransport {
  IceRuntime *runtime = nullptr;  // owned; nullptr before ice_open and after ice_close
  IceEvents events;
  std::string local_ufrag;
  std::string local_pwd;
  bool gathering = false;
  bool gathering_done = false;
  std::string selected_local;   // "address:port transport type"
  std::string selected_remote;
  UdpBatch direct;            // the selected pair's socket when the local side is a host socket
  bool consent = false;       // the pair is connected: sending is allowed
};

// Makes the agent (controlling on the offerer's side) with local credentials; false when it
// cannot (logged). Sockets are opened when gathering starts.
bool ice_open(IceTransport *ice, bool controlling, const IceConfig &config, IceEvents events);
// Ends the agent; no event follows. TURN allocations are told to go (one request, not waited
// for) and every socket is closed. Safe on a transport never opened.
void ice_close(IceTransport *ice);
// Opens the host sockets, asks the STUN servers and allocates on the TURN servers, once; false
// when no socket could be opened.
bool ice_gather(IceTransport *ice);
// Replaces the servers of an open agent that has not gathered yet (a caller learns its TURN
// servers only after its offer is made). False once gathering began.
bool ice_update_config(IceTransport *ice, const IceConfig &config);
// The local candidates gathered so far as "candidate:..." lines.
std::vector<std::string> ice_local_candidates(IceTransport *ice);
bool ice_set_controlling(IceTransport *ice, bool controlling);
bool ice_set_remote_credentials(IceTransport *ice, const std::string &ufrag, const std::string &pwd);
// Adds one remote candidate line (with or without "a="): 1 added, 0 skipped (mDNS, TCP), -1 refused.
int ice_add_remote_candidate(IceTransport *ice, const std::string &line);
// The peer will send no more candidates: once every pair has failed, ICE fails at once.
void ice_remote_candidates_done(IceTransport *ice);
// Sends one datagram on the selected pair; the bytes sent (or queued to leave before the loop
// sleeps) or -1.
int ice_send(IceTransport *ice, const void *data, size_t length);
