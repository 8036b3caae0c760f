/*
 * Runs the sockets, TURN allocations, server lookups and timer of one ICE transport, while an
 * IceAgent decides what is sent over them. ice_open makes the runtime, ice_gather opens host
 * sockets and looks up servers, and the end of the last lookup hands the bases to the agent and
 * starts the TURN clients. Incoming datagrams reach the agent with the id of the base they came in
 * on, and the agent names a base the same way to send. All of this shares IceRuntime without a
 * lock, so calls and callbacks must not overlap.
 */
#include "engine/webrtc/we_ice.h"

#include <algorithm>
#include <memory>

#include "engine/webrtc/we_ice_agent.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_resolve.h"
#include "engine/webrtc/we_turn_client.h"
#include "platform/net_udp.h"

namespace {

// A burst of SCTP packets outruns the default UDP receive buffer of about 200 KiB; every
// packet dropped there halves SCTP's congestion window. The system caps the request at its limit.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams taken from a socket per system call, and the room for each: the largest a peer or a
// TURN server sends stays well inside (1200-byte records plus TURN's framing).
constexpr size_t kReceiveBatch = 16;
// Slot i of a batch starts at i * 4096, so slot 3 lies at 12288, and the whole room is 16 * 4096 =
// 65536 bytes. A longer datagram is marked truncated and dropped.
constexpr size_t kDatagramRoom = 4096;
// Ids the agent knows our sockets and allocations by.
constexpr int kFirstHostBase = 1;
// Host ids count up from 1 and relay ids from 1000, so a single int tells them apart as long as
// there are fewer than 1000 host sockets.
constexpr int kFirstRelayBase = 1000;
// Stream bytes for a TURN server over TCP that may wait for the socket; beyond it, TURN over TCP
// loses datagrams as UDP would.
constexpr size_t kTcpBacklogMax = 1024 * 1024;

uint64_t now_ms() { return (uint64_t)(loop_now_us() / 1000); }

struct HostSocket {
  int base_id = 0;
  SA_socket sock = SA_INVALID_SOCKET;
  NetAddr local{};
  uint32_t watch = 0;
};

// One TURN allocation: its own socket to the server (a UDP socket, or a TCP connection).
struct RelayAllocation {
  int base_id = 0;
  NetAddr server{};
  bool tcp = false;
  SA_socket sock = SA_INVALID_SOCKET;
  uint32_t watch = 0;
  bool connected = false;  // TCP: the connection is up
  std::vector<uint8_t> backlog;  // TCP: bytes the socket has not taken yet
  std::unique_ptr<TurnClient> client;
  bool settled = false;  // allocated or failed: gathering no longer waits for it
};

}  // namespace

struct IceRuntime {
  IceTransport *owner = nullptr;
  IceAgent agent;
  IceConfig config;
  std::vector<HostSocket> hosts;
  // Held by pointer because the TURN callbacks and the socket watch keep a raw RelayAllocation
  // pointer, which must stay good while the vector grows. hosts are plain values, so their watch
  // keeps an index instead.
  std::vector<std::unique_ptr<RelayAllocation>> relays;
  bool bases_done = false;
  uint32_t timer = 0;
  // UINT64_MAX means that no deadline is set; schedule then leaves timer at 0.
  uint64_t timer_due_ms = UINT64_MAX;
  std::vector<uint8_t> receive_room;
  // Server addresses, one per configured server once its lookup ended (family 0: not resolved).
  std::vector<NetAddr> server_addresses;
  std::vector<uint32_t> lookups;  // under way
  size_t lookups_left = 0;
};

namespace {

void schedule(IceRuntime *rt);

void close_socket(SA_socket *sock, uint32_t *watch) {
  // The watch goes before the socket is closed: the system may give the same handle to the next
  // socket, and a watch left behind would then report on the wrong one.
  loop_remove(*watch);
  *watch = 0;
  SA_closesocket(*sock);
  *sock = SA_INVALID_SOCKET;
}

// ---- sending ----

void relay_write(RelayAllocation *relay) {
  // Sends until the backlog is empty or the socket takes no more. A partial send is normal on TCP:
  // with 3000 bytes waiting and 1200 taken, the remaining 1800 move to the front and are tried
  // again.
  while (!relay->backlog.empty()) {
    int sent = SA_send(relay->sock, relay->backlog.data(), relay->backlog.size());
    if (sent <= 0) break;
    relay->backlog.erase(relay->backlog.begin(), relay->backlog.begin() + sent);
  }
  // Write readiness is asked for only while bytes wait, since a socket with room is writable at
  // once and would keep waking the loop for nothing.
  loop_watch_set(relay->watch, SA_POLL_READ | (relay->backlog.empty() ? 0 : SA_POLL_WRITE));
}

void relay_send_to_server(RelayAllocation *relay, const uint8_t *data, size_t size) {
  if (relay->sock == SA_INVALID_SOCKET) return;
  if (!relay->tcp) {
    net_udp_send_to(relay->sock, data, size, relay->server);
    return;
  }
  // A message is queued whole or dropped whole, because part of one would break the framing of the
  // stream after it. With 1048000 bytes waiting and 1200 more, the sum 1049200 exceeds 1048576 and
  // the new bytes are dropped.
  if (relay->backlog.size() + size > kTcpBacklogMax) return;
  relay->backlog.insert(relay->backlog.end(), data, data + size);
  if (relay->connected) relay_write(relay);
}

RelayAllocation *relay_by_base(IceRuntime *rt, int base_id) {
  for (auto &relay : rt->relays)
    if (relay->base_id == base_id) return relay.get();
  return nullptr;
}

HostSocket *host_by_base(IceRuntime *rt, int base_id) {
  for (HostSocket &host : rt->hosts)
    if (host.base_id == base_id) return &host;
  return nullptr;
}

int agent_send(IceRuntime *rt, int base_id, const NetAddr &to, const uint8_t *data, size_t length) {
  if (HostSocket *host = host_by_base(rt, base_id)) return net_udp_send_to(host->sock, data, length, to) < 0 ? -1 : (int)length;
  RelayAllocation *relay = relay_by_base(rt, base_id);
  // A relay can carry peer traffic only with a finished allocation; in any other state the agent
  // gets -1, as for an unknown base id.
  if (!relay || !relay->client || relay->client->state() != TurnState::kAllocated) return -1;
  return relay->client->send_to_peer(to, data, length, now_ms()) ? (int)length : -1;
}

// ---- the selected pair ----

// A pair whose local side is one of our host sockets carries our datagrams as they are: they go
// straight on that socket, in batches. A relayed pair goes through its TURN client.
void choose_send_path(IceRuntime *rt) {
  IceTransport *ice = rt->owner;
  // Detaching comes first: if the new pair is relayed or nothing is selected, the early returns
  // below leave no old direct path behind, and ice_send goes through the agent.
  udp_batch_detach(&ice->direct);
  const IceAgent &agent = rt->agent;
  if (agent.selected == kIceNone) return;
  const IcePair &pair = agent.checklist.pairs[agent.selected];
  const HostSocket *host = host_by_base(rt, agent.checklist.locals[pair.local].base_id);
  if (!host) return;
  SA_socket sock = host->sock;
  // The predicate tells whether sock still belongs to one of our hosts. It captures rt, so the
  // batch has to be detached before the runtime is deleted, as ice_close does.
  udp_batch_attach(&ice->direct, sock, agent.checklist.remotes[pair.remote].address,
                   [rt, sock] {
                     for (const HostSocket &h : rt->hosts)
                       if (h.sock == sock) return true;
                     return false;
                   });
}

void on_agent_state(IceRuntime *rt, IceAgentState state, IceFailReason reason) {
  IceTransport *ice = rt->owner;
  // Disconnected still counts as consent, so the direct path stays attached through that state and
  // is dropped in the others, kFailed among them.
  ice->consent = state == IceAgentState::kConnected || state == IceAgentState::kCompleted ||
                 state == IceAgentState::kDisconnected;
  if (!ice->consent) udp_batch_detach(&ice->direct);
  if (!ice->events.on_state) return;
  switch (state) {
    case IceAgentState::kNew: break;
    case IceAgentState::kChecking: ice->events.on_state(IceState::kChecking); break;
    case IceAgentState::kConnected: ice->events.on_state(IceState::kConnected); break;
    case IceAgentState::kCompleted: ice->events.on_state(IceState::kCompleted); break;
    case IceAgentState::kDisconnected: ice->events.on_state(IceState::kDisconnected); break;
    case IceAgentState::kFailed:
      ice->events.on_state(reason == IceFailReason::kConsentLost ? IceState::kFailedConsentLost
                                                                 : IceState::kFailedNoPair);
      break;
  }
}

IceAgentEvents agent_events(IceRuntime *rt) {
  IceAgentEvents events;
  events.send = [rt](int base_id, const NetAddr &to, const uint8_t *data, size_t length) {
    return agent_send(rt, base_id, to, data, length);
  };
  events.on_local_candidate = [rt](const std::string &line) {
    if (rt->owner->events.on_local_candidate) rt->owner->events.on_local_candidate(line);
  };
  events.on_gathering_done = [rt] {
    rt->owner->gathering_done = true;
    if (rt->owner->events.on_gathering_done) rt->owner->events.on_gathering_done();
  };
  events.on_state = [rt](IceAgentState state, IceFailReason reason) { on_agent_state(rt, state, reason); };
  events.on_selected_pair = [rt](const std::string &local, const std::string &remote) {
    IceTransport *ice = rt->owner;
    ice->selected_local = local;
    ice->selected_remote = remote;
    // The path is switched before the owner hears of the pair, so whatever it sends from inside
    // its callback already takes the new one.
    choose_send_path(rt);
    if (ice->events.on_selected_pair) ice->events.on_selected_pair(local, remote);
  };
  events.on_data = [rt](const uint8_t *data, size_t length) {
    if (rt->owner->events.on_data) rt->owner->events.on_data(data, length);
  };
  return events;
}

// ---- time ----

// One timer at the earliest deadline of the agent and the TURN clients, moved when that changes.
void schedule(IceRuntime *rt) {
  const uint64_t now = now_ms();
  uint64_t due = ice_agent_next_deadline(rt->agent, now);
  for (auto &relay : rt->relays)
    if (relay->client) due = std::min(due, relay->client->next_deadline());
  // schedule runs after every wake-up that read datagrams, so an unchanged deadline leaves the
  // running timer alone.
  if (due == rt->timer_due_ms && rt->timer) return;
  loop_remove(rt->timer);
  rt->timer = 0;
  rt->timer_due_ms = due;
  if (due == UINT64_MAX) return;
  // A past deadline gives 0 instead of wrapping round in the unsigned subtraction. Long waits are
  // cut to 60000 ms and the timer sets itself again: a deadline 150000 ms away is reached in steps
  // of 60000, 60000 and 30000.
  uint32_t delay = due > now ? (uint32_t)std::min<uint64_t>(due - now, 60000) : 0;
  rt->timer = loop_add_timer(delay, [rt] {
    // Cleared before the work because this timer is spent: returning false ends it, and schedule
    // must not take it for one that is still running.
    rt->timer = 0;
    rt->timer_due_ms = UINT64_MAX;
    const uint64_t now = now_ms();
    for (size_t i = 0; i < rt->relays.size(); i++)
      if (rt->relays[i]->client) rt->relays[i]->client->tick(now);
    ice_agent_tick(&rt->agent, now);
    schedule(rt);
    return false;
  });
}

// ---- gathering ----

void maybe_bases_done(IceRuntime *rt) {
  // Called when a relay settles and once after the relays were started; with no relays the loop
  // finds nothing to wait for and the agent is told at once. The flag keeps it from being told
  // twice.
  if (rt->bases_done) return;
  for (auto &relay : rt->relays)
    if (!relay->settled) return;
  rt->bases_done = true;
  ice_agent_local_bases_done(&rt->agent, now_ms());
}

void host_readable(IceRuntime *rt, size_t index) {
  NetRecvSlot slots[kReceiveBatch];
  // At most 8 rounds of 16, so 128 datagrams per wake-up, keep one busy socket from holding up the
  // rest of the loop. A round that is not full means the socket is drained and saves another
  // system call.
  for (int rounds = 0; rounds < 8; rounds++) {
    if (rt->hosts[index].sock == SA_INVALID_SOCKET) break;
    for (size_t i = 0; i < kReceiveBatch; i++) slots[i] = NetRecvSlot{rt->receive_room.data() + i * kDatagramRoom, kDatagramRoom, 0, NetAddr{}, false};
    int got = net_udp_recv_batch(rt->hosts[index].sock, slots, kReceiveBatch);
    if (got <= 0) break;
    const int base_id = rt->hosts[index].base_id;
    const uint64_t now = now_ms();
    for (int i = 0; i < got; i++) {
      if (slots[i].truncated) continue;
      ice_agent_on_datagram(&rt->agent, base_id, slots[i].from, slots[i].buf, slots[i].len, now);
    }
    if ((size_t)got < kReceiveBatch) break;
  }
  schedule(rt);
}

bool open_host(IceRuntime *rt, const NetAddr &address) {
  HostSocket host;
  NetAddr bind_to = address;
  bind_to.port = 0;
  if (net_udp_open(bind_to, &host.sock) != 0) return false;
  net_udp_set_buffers(host.sock, kSocketBufferBytes, kSocketBufferBytes);
  if (net_udp_local_addr(host.sock, &host.local) != 0) {
    SA_closesocket(host.sock);
    return false;
  }
  host.base_id = kFirstHostBase + (int)rt->hosts.size();
  // Taken before push_back, so it names the entry about to be added. An address whose socket could
  // not be opened uses up neither an index nor an id.
  const size_t index = rt->hosts.size();
  host.watch = loop_watch(host.sock, SA_POLL_READ, [rt, index](int) { host_readable(rt, index); });
  rt->hosts.push_back(host);
  return true;
}

// Every address of an interface that is up; loopback only when it is all there is (a test's
// own network namespace), since peers elsewhere cannot reach it.
void open_hosts(IceRuntime *rt) {
  std::vector<NetInterfaceAddr> addresses = net_local_addresses();
  for (const NetInterfaceAddr &a : addresses)
    if (!a.loopback && !net_addr_is_link_local(a.addr)) open_host(rt, a.addr);
  // The loopback fallback is also reached when no socket for an ordinary address could be opened,
  // not just when there is no such address.
  if (!rt->hosts.empty()) return;
  open_host(rt, net_addr_v4(127, 0, 0, 1, 0));
}

void relay_readable(IceRuntime *rt, RelayAllocation *relay, int ready) {
  const uint64_t now = now_ms();
  if (relay->tcp && !relay->connected) {
    // A non-blocking connect reports its end as writable or as an exception, and the pending error
    // then tells success (0) from failure. A failed relay is marked settled, or gathering would go
    // on waiting for it.
    if (ready & (SA_POLL_WRITE | SA_POLL_EXCEPT)) {
      if (SA_socket_pending_error(relay->sock) != 0) {
        we_log(WEBRTC_LOG_WARNING, "ice: TURN server %s not reached over TCP", net_addr_to_text(relay->server).c_str());
        close_socket(&relay->sock, &relay->watch);
        relay->settled = true;
        maybe_bases_done(rt);
        return;
      }
      // Set before start, so that the client's first request is written at once and not just
      // queued. relay_write then runs even with an empty backlog, because it switches the watch
      // from writing to reading.
      relay->connected = true;
      relay->client->start(now);
      relay_write(relay);
    }
    return;
  }
  if (ready & SA_POLL_WRITE) relay_write(relay);
  if (!(ready & (SA_POLL_READ | SA_POLL_EXCEPT))) return;
  for (int rounds = 0; rounds < 64 && relay->sock != SA_INVALID_SOCKET; rounds++) {
    int got;
    NetAddr from{};
    if (relay->tcp) {
      // TCP is a stream: one read may hold several messages or part of one, so the bytes go to the
      // client as they come. A result of 0 means that the server closed the connection.
      got = SA_recv(relay->sock, rt->receive_room.data(), rt->receive_room.size());
      if (got == 0) {
        we_log(WEBRTC_LOG_WARNING, "ice: TURN server %s closed the connection", net_addr_to_text(relay->server).c_str());
        close_socket(&relay->sock, &relay->watch);
        return;
      }
    } else {
      got = net_udp_recv_from(relay->sock, rt->receive_room.data(), kDatagramRoom, &from);
      // This UDP socket is not tied to the server, so datagrams from other addresses can arrive;
      // they are skipped but still use up one of the 64 rounds.
      if (got > 0 && from != relay->server) continue;
    }
    if (got <= 0) break;
    relay->client->receive(rt->receive_room.data(), (size_t)got, now_ms());
  }
  schedule(rt);
}

void start_relay(IceRuntime *rt, const IceServer &server, const NetAddr &address) {
  auto relay = std::make_unique<RelayAllocation>();
  RelayAllocation *r = relay.get();
  // The id follows from the number of relays already kept: 1000, then 1001. A relay that gets no
  // socket is not kept, so its id goes to the next one and gathering does not wait for it.
  r->base_id = kFirstRelayBase + (int)rt->relays.size();
  r->server = address;
  r->tcp = server.tcp;
  TurnClientConfig config;
  config.server = address;
  config.transport = server.tcp ? TurnTransport::kTcp : TurnTransport::kUdp;
  config.username = server.username;
  config.password = server.credential;
  TurnClientCallbacks callbacks;
  callbacks.send = [r](const uint8_t *data, size_t size) { relay_send_to_server(r, data, size); };
  callbacks.on_allocated = [rt, r](const NetAddr &relayed, const NetAddr &mapped) {
    we_log(WEBRTC_LOG_INFO, "ice: relayed address %s on %s", net_addr_to_text(relayed).c_str(),
           net_addr_to_text(r->server).c_str());
    r->settled = true;
    // The agent must know the relayed base before maybe_bases_done may tell it that no more will
    // come, so this call stands between the two steps.
    ice_agent_add_local_base(&rt->agent, r->base_id, relayed, IceCandidateType::kRelayed, mapped, now_ms());
    maybe_bases_done(rt);
  };
  callbacks.on_failed = [rt, r](const std::string &reason) {
    we_log(WEBRTC_LOG_WARNING, "ice: TURN server %s: %s", net_addr_to_text(r->server).c_str(), reason.c_str());
    r->settled = true;
    maybe_bases_done(rt);
  };
  callbacks.on_peer_data = [rt, r](const NetAddr &peer, const uint8_t *data, size_t size) {
    ice_agent_on_datagram(&rt->agent, r->base_id, peer, data, size, now_ms());
  };
  r->client = std::make_unique<TurnClient>(config, std::move(callbacks));
  int rc;
  if (server.tcp) {
    rc = net_tcp_connect_start(address, &r->sock);
    r->connected = rc == 0;
    if (rc == SA_EINPROGRESS) rc = 0;
  } else {
    rc = net_udp_open(net_addr_any(address.family, 0), &r->sock);
  }
  if (rc != 0) {
    we_log(WEBRTC_LOG_WARNING, "ice: no socket for TURN server %s", net_addr_to_text(address).c_str());
    return;
  }
  const int flags = server.tcp && !r->connected ? SA_POLL_WRITE : SA_POLL_READ;
  r->watch = loop_watch(r->sock, flags, [rt, r](int ready) { relay_readable(rt, r, ready); });
  // Comes before start, so that callbacks find the relay in the list. r stays good, since the move
  // hands over ownership and leaves the object where it is.
  rt->relays.push_back(std::move(relay));
  if (!server.tcp || r->connected) {
    r->client->start(now_ms());
    if (server.tcp) relay_write(r);
  }
}

// The address a server is reached at: IPv4 first; a TURN host that does not resolve may be
// reached at an address the application gave for it.
NetAddr pick_server_address(const IceRuntime *rt, const IceServer &server, const std::vector<NetAddr> &found) {
  for (const NetAddr &a : found)
    if (a.family == 4) return a;
  if (!found.empty()) return found.front();
  // relay_addresses are not tied to one server: a TURN host that does not resolve gets the first
  // of them that parses, with its own configured port. An unresolved STUN server gets family 0,
  // which finish_gathering leaves out.
  if (server.is_turn) {
    for (const std::string &text : rt->config.relay_addresses) {
      NetAddr a{};
      if (net_addr_from_text(text.c_str(), &a)) {
        a.port = server.port;
        return a;
      }
    }
  }
  return NetAddr{};
}

// Every server's lookup has ended: the STUN servers go to the agent before the host bases, so
// that each base asks them, and each TURN server gets its allocation.
void finish_gathering(IceRuntime *rt) {
  for (size_t i = 0; i < rt->config.servers.size(); i++) {
    const IceServer &server = rt->config.servers[i];
    if (rt->server_addresses[i].family == 0)
      we_log(WEBRTC_LOG_WARNING, "ice: server %s not resolved, left out", peer_text(server.host).text);
    else if (!server.is_turn)
      rt->agent.config.stun_servers.push_back(rt->server_addresses[i]);
  }
  const uint64_t now = now_ms();
  for (const HostSocket &host : rt->hosts)
    ice_agent_add_local_base(&rt->agent, host.base_id, host.local, IceCandidateType::kHost, NetAddr{}, now);
  for (size_t i = 0; i < rt->config.servers.size(); i++)
    if (rt->config.servers[i].is_turn && rt->server_addresses[i].family != 0)
      start_relay(rt, rt->config.servers[i], rt->server_addresses[i]);
  maybe_bases_done(rt);
  schedule(rt);
}

// Numeric addresses at once; names on the resolver's threads, never on the loop.
void look_up_servers(IceRuntime *rt) {
  const size_t n = rt->config.servers.size();
  rt->server_addresses.assign(n, NetAddr{});
  // The full count is set before the first lookup starts, so it cannot reach 0 while servers are
  // still to be looked at. With one numeric address and two names it goes from 3 to 2 here, and
  // the second callback brings it to 0 and runs finish_gathering.
  rt->lookups_left = n;
  for (size_t i = 0; i < n; i++) {
    const IceServer &server = rt->config.servers[i];
    NetAddr numeric{};
    if (net_addr_from_text(server.host.c_str(), &numeric)) {
      numeric.port = server.port;
      rt->server_addresses[i] = numeric;
      rt->lookups_left--;
      continue;
    }
    uint32_t id = resolve_start(server.host, server.port, [rt, i](std::vector<NetAddr> found) {
      rt->server_addresses[i] = pick_server_address(rt, rt->config.servers[i], found);
      if (--rt->lookups_left == 0) finish_gathering(rt);
    });
    if (id) {
      rt->lookups.push_back(id);
    } else {
      // A lookup that did not start is settled here with an empty result, which still lets a TURN
      // server use an address from the configuration.
      rt->server_addresses[i] = pick_server_address(rt, server, {});
      rt->lookups_left--;
    }
  }
  if (rt->lookups_left == 0) finish_gathering(rt);
}

}  // namespace

bool ice_open(IceTransport *ice, bool controlling, const IceConfig &config, IceEvents events) {
  ice->events = std::move(events);
  auto rt = std::make_unique<IceRuntime>();
  rt->owner = ice;
  rt->config = config;
  rt->receive_room.resize(kReceiveBatch * kDatagramRoom);
  IceAgentConfig agent_config;
  agent_config.controlling = controlling;
  // The callbacks keep the runtime's address, so it has to be on the heap already. release below
  // leaves that address unchanged while ownership passes to ice, until ice_close deletes it.
  if (!ice_agent_init(&rt->agent, agent_config, agent_events(rt.get()))) {
    we_log(WEBRTC_LOG_ERROR, "ice: agent not made (no random bytes)");
    return false;
  }
  ice->local_ufrag = rt->agent.local_ufrag;
  ice->local_pwd = rt->agent.local_pwd;
  ice->runtime = rt.release();
  return true;
}

void ice_close(IceTransport *ice) {
  udp_batch_detach(&ice->direct);
  ice->consent = false;
  IceRuntime *rt = ice->runtime;
  if (!rt) return;
  // From here on the other ice_ functions find no runtime and give their failure or empty result,
  // so a call made during the close does not reach it.
  ice->runtime = nullptr;
  rt->owner = nullptr;
  loop_remove(rt->timer);
  // Lookup callbacks capture rt and must not run after the delete. The list still holds the ids of
  // lookups that have ended, so those are passed along too.
  for (uint32_t id : rt->lookups) resolve_cancel(id);
  const uint64_t now = now_ms();
  // The server is told to free the allocation now; its answer is not waited for.
  for (auto &relay : rt->relays) {
    if (relay->client && relay->client->state() == TurnState::kAllocated) relay->client->close(now);
    // One last try for bytes still waiting, which may include what close has just queued; whatever
    // the socket does not take now is lost.
    if (relay->tcp && relay->connected && !relay->backlog.empty())
      SA_send(relay->sock, relay->backlog.data(), relay->backlog.size());
    close_socket(&relay->sock, &relay->watch);
  }
  for (HostSocket &host : rt->hosts) close_socket(&host.sock, &host.watch);
  delete rt;
}

bool ice_update_config(IceTransport *ice, const IceConfig &config) {
  // Once gathering has begun, the lookup callbacks use an index into config.servers, and a new
  // list could leave it pointing at another server or past the end.
  if (!ice->runtime || ice->gathering) return false;
  ice->runtime->config = config;
  return true;
}

bool ice_gather(IceTransport *ice) {
  IceRuntime *rt = ice->runtime;
  if (!rt) return false;
  if (ice->gathering) return true;
  ice->gathering = true;
  open_hosts(rt);
  if (rt->hosts.empty()) {
    we_log(WEBRTC_LOG_ERROR, "ice: no local socket could be opened");
    return false;
  }
  look_up_servers(rt);
  return true;
}

std::vector<std::string> ice_local_candidates(IceTransport *ice) {
  return ice->runtime ? ice->runtime->agent.local_lines : std::vector<std::string>();
}

bool ice_set_controlling(IceTransport *ice, bool controlling) {
  if (!ice->runtime) return false;
  ice_agent_set_controlling(&ice->runtime->agent, controlling);
  // A change of role, credentials or remote candidates can move the agent's next deadline, so each
  // of these functions calls schedule afterwards; without it the agent would wait for the old
  // timer.
  schedule(ice->runtime);
  return true;
}

bool ice_set_remote_credentials(IceTransport *ice, const std::string &ufrag, const std::string &pwd) {
  if (!ice->runtime) return false;
  bool ok = ice_agent_set_remote_credentials(&ice->runtime->agent, ufrag, pwd, now_ms());
  schedule(ice->runtime);
  return ok;
}

int ice_add_remote_candidate(IceTransport *ice, const std::string &line) {
  if (!ice->runtime) return -1;
  int added = ice_agent_add_remote_candidate(&ice->runtime->agent, line, now_ms());
  schedule(ice->runtime);
  return added;
}

void ice_remote_candidates_done(IceTransport *ice) {
  if (!ice->runtime) return;
  ice_agent_remote_candidates_done(&ice->runtime->agent, now_ms());
  schedule(ice->runtime);
}

int ice_send(IceTransport *ice, const void *data, size_t length) {
  if (!ice->runtime) return -1;
  // The direct path goes past the agent and queues on the host socket's batch; it needs both
  // consent and an attached batch. A relayed pair has no batch, so its data goes to the agent,
  // which sends through agent_send and the TURN client.
  if (ice->consent && udp_batch_attached(&ice->direct)) return udp_batch_queue(&ice->direct, data, length);
  return ice_agent_send(&ice->runtime->agent, (const uint8_t *)data, length);
}
