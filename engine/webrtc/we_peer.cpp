/*
 * Carries a peer connection up through its layers: ICE connecting starts DTLS, DTLS connecting
 * starts SCTP, and SCTP coming up opens the channels asked for so far. Incoming datagrams pass
 * from ICE through DTLS to SCTP and on to a channel, and outgoing packets take the same path back
 * down. The application callbacks made here are queued with pc_note and run later from an idle
 * source, so they may call back in without re-entering protocol code. The state is shared without
 * locks, which holds only on the loop thread.
 */
#include "engine/webrtc/we_peer.h"


#include <set>

#include "engine/webrtc/we_dcep.h"
#include "engine/webrtc/we_identity.h"
#include "engine/webrtc/we_ice_candidate.h"
#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "platform/random.h"

namespace {

// Goes both into sctp_start and into our SDP, so the peer is told the port that is really used.
constexpr uint16_t kLocalSctpPort = 5000;
constexpr unsigned kTickMs = 50;
constexpr unsigned kAppTimerMs = 1000;
// The send buffer's floor while the congestion window is small (it grows with the window): at
// 2 Mbit/s half a second, so that little waits where the channel's queue cannot reorder it.
constexpr size_t kMinSendBuffer = 128 * 1024;

// Peer states of the interface.
constexpr int kPeerConnecting = 1;
// Reported when the SCTP association is up, not when ICE connects, so channels can be opened from
// this state on.
constexpr int kPeerConnected = 2;
constexpr int kPeerDisconnected = 3;
constexpr int kPeerFailed = WEBRTC_PEER_FAILED;
constexpr int kEventClosedByPeer = -8;  // the SDK reads it as a remote close
constexpr int kIceDisconnected = 5;

// On the loop thread only.
std::set<webrtc_peer_connection *> g_live_pcs;
std::vector<webrtc_peer_connection *> g_teardown;  // closed, freed once their callback returned
uint64_t g_next_log_id = 1;

uint64_t now_ms(void) { return (uint64_t)(loop_now_us() / 1000); }

// Returns 62 random bits, used as the SDP session id.
uint64_t random_u64(void) {
  uint64_t v = 0;
  // Without a generator the SDP's session id need only differ from the previous one's.
  if (lu_random_bytes((uint8_t *)&v, sizeof v) != 0) v = now_ms();
  // Clearing the top two bits keeps the id below 2^62, so it stays positive when read as a signed
  // 64-bit number.
  return v & 0x3fffffffffffffffULL;
}

// Drains the queue that pc_note fills, oldest first, including notes added by the callbacks it
// runs. The idle source runs once, so its id is cleared first; otherwise pc_note would think a
// delivery was still pending and schedule no more.
void deliver_notes(webrtc_peer_connection *pc) {
  pc->delivery_source = 0;
  // Checked again before each note because the callback may have destroyed pc. That is why a
  // destroy from a callback must be deferred: the memory has to outlive this loop.
  while (!pc->closing && !pc->notes.empty()) {
    // Taken out of the queue before the call, since pc_destroy clears the queue and would
    // otherwise destroy the function while it runs.
    std::function<void()> note = std::move(pc->notes.front());
    pc->notes.pop_front();
    note();
  }
}

// Makes text fit inside a JSON string: quotes and backslashes get a backslash, and control bytes
// are dropped rather than escaped. For example a"b becomes a\"b, and a tab between two letters
// disappears.
std::string json_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and UTF-8
    // text would lose them.
    if ((unsigned char)c < 0x20) continue;
    out += c;
  }
  return out;
}

// The mid that candidates are labelled with: the data section's own one from the remote
// description, or "0" while there is none or it is empty.
std::string data_mid(webrtc_peer_connection *pc) {
  if (pc->have_remote && pc->remote.data_index >= 0) {
    const std::string &mid = pc->remote.sections[(size_t)pc->remote.data_index].mid;
    if (!mid.empty()) return mid;
  }
  return "0";
}

int data_mline_index(webrtc_peer_connection *pc) {
  return pc->have_remote && pc->remote.data_index >= 0 ? pc->remote.data_index : 0;
}

// Repeats are swallowed, and the note captures the state by value, so the application hears the
// changes in order even if the state has moved on by delivery.
void set_ice_state(webrtc_peer_connection *pc, int state) {
  if (pc->ice_state == state) return;
  pc->ice_state = state;
  we_log(WEBRTC_LOG_INFO, "pc %llu: ICE state %d", (unsigned long long)pc->log_id, state);
  pc_note(pc, [pc, state] { if (pc->callbacks.on_ice_state) pc->callbacks.on_ice_state(pc->callbacks.user, state); });
}

void set_peer_state(webrtc_peer_connection *pc, int state) {
  // Failed is final: once it is set, no later event of a lower layer can bring the connection back
  // to another state.
  if (pc->peer_state == state || pc->peer_state == kPeerFailed) return;
  pc->peer_state = state;
  we_log(WEBRTC_LOG_INFO, "pc %llu: peer state %d", (unsigned long long)pc->log_id, state);
  pc_note(pc, [pc, state] { if (pc->callbacks.on_peer_state) pc->callbacks.on_peer_state(pc->callbacks.user, state); });
}

void set_gathering_state(webrtc_peer_connection *pc, int state) {
  if (pc->gathering_state == state) return;
  pc->gathering_state = state;
  pc_note(pc, [pc, state] {
    if (pc->callbacks.on_gathering_state) pc->callbacks.on_gathering_state(pc->callbacks.user, state);
  });
}

// The connection is gone for good: the SDK hears "failed" and stops using it.
void fail_connection(webrtc_peer_connection *pc, const std::string &why) {
  we_log(WEBRTC_LOG_ERROR, "pc %llu: %s", (unsigned long long)pc->log_id, peer_text(why).text);
  set_peer_state(pc, kPeerFailed);
}

// The peer ended the connection itself: the SDK hears event -8 first, so that it can tell a
// close from a failure (a vanished peer ends through ICE instead), then "failed" as for any end.
void end_by_peer(webrtc_peer_connection *pc, const char *why) {
  // SCTP and DTLS can both report the same end. The first report sets failed, and this test keeps
  // event -8 from being sent twice or after a failure.
  if (pc->peer_state == kPeerFailed) return;
  we_log(WEBRTC_LOG_INFO, "pc %llu: %s", (unsigned long long)pc->log_id, why);
  pc_note(pc, [pc] { if (pc->callbacks.on_event) pc->callbacks.on_event(pc->callbacks.user, kEventClosedByPeer); });
  set_peer_state(pc, kPeerFailed);
}

// ---- SCTP and channels ----

void open_channel(webrtc_peer_connection *pc, const std::string &label) {
  // Ids advance by two to keep the parity chosen in start_sctp, for example 1, 3, 5 for a DTLS
  // server. An id is used up even if the send below fails.
  uint16_t stream = pc->next_stream;
  pc->next_stream = (uint16_t)(pc->next_stream + 2);
  std::string open = dcep_encode_open(label, "");
  if (sctp_send(&pc->sctp, stream, kPpidDcep, open.data(), open.size()) != 0) {
    we_log(WEBRTC_LOG_ERROR, "pc %llu: channel \"%s\" not opened", (unsigned long long)pc->log_id,
           peer_text(label).text);
    return;
  }
  // The channel is made only once SCTP has accepted the OPEN, so a failed send leaves no half-open
  // channel behind.
  webrtc_data_channel *dc = dc_add(pc, label, stream);
  // The note finds the channel by serial among those still listed when it runs. A captured pointer
  // could be dangling by then.
  uint64_t serial = dc->serial;
  pc_note(pc, [pc, serial] {
    for (webrtc_data_channel *c : pc->channels)
      if (c->serial == serial && pc->callbacks.on_new_channel) pc->callbacks.on_new_channel(pc->callbacks.user, c);
  });
}

// Answers a channel the peer opens: the ACK is sent first, then the channel is added and
// announced. Malformed messages and a second OPEN on a stream in use are dropped, leaving the
// existing channel as it was.
void on_dcep(webrtc_peer_connection *pc, uint16_t stream, const std::string &message) {
  DcepMessage m;
  if (!dcep_parse((const uint8_t *)message.data(), message.size(), &m)) {
    we_log(WEBRTC_LOG_WARNING, "pc %llu: malformed channel message on stream %u dropped",
           (unsigned long long)pc->log_id, (unsigned)stream);
    return;
  }
  if (m.type == kDcepAck) return;  // we send before the ACK: SCTP keeps the OPEN first
  if (dc_find_stream(pc, stream)) {
    we_log(WEBRTC_LOG_WARNING, "pc %llu: OPEN for stream %u in use ignored", (unsigned long long)pc->log_id,
           (unsigned)stream);
    return;
  }
  std::string ack = dcep_encode_ack();
  // If SCTP does not take the ACK, no channel is made, so the application does not hear of one
  // that the peer was not told about.
  if (sctp_send(&pc->sctp, stream, kPpidDcep, ack.data(), ack.size()) != 0) return;
  if (m.channel_type != kDcepReliable)
    we_log(WEBRTC_LOG_WARNING, "pc %llu: channel \"%s\" asked for type %u; it runs ordered and reliable",
           (unsigned long long)pc->log_id, peer_text(m.label).text, (unsigned)m.channel_type);
  webrtc_data_channel *dc = dc_add(pc, m.label, stream);
  uint64_t serial = dc->serial;
  pc_note(pc, [pc, serial] {
    for (webrtc_data_channel *c : pc->channels)
      if (c->serial == serial && pc->callbacks.on_new_channel) pc->callbacks.on_new_channel(pc->callbacks.user, c);
  });
}

void on_sctp_message(webrtc_peer_connection *pc, uint16_t stream, uint32_t ppid, std::string &&message) {
  if (ppid == kPpidDcep) {
    on_dcep(pc, stream, message);
    return;
  }
  // User data needs a channel that already exists on the stream, either opened by us or created by
  // an earlier OPEN in on_dcep.
  webrtc_data_channel *dc = dc_find_stream(pc, stream);
  if (!dc) {
    we_log(WEBRTC_LOG_WARNING, "pc %llu: message on stream %u without a channel dropped",
           (unsigned long long)pc->log_id, (unsigned)stream);
    return;
  }
  dc_receive(dc, ppid, std::move(message));
}

// Reached through the SCTP events. Labels that pc_request_channel stored before this point are
// opened now in the order they were requested; later requests go straight to open_channel.
void on_sctp_up(webrtc_peer_connection *pc) {
  pc->connected_ms = now_ms();
  we_log(WEBRTC_LOG_INFO, "pc %llu: SCTP association up", (unsigned long long)pc->log_id);
  set_peer_state(pc, kPeerConnected);
  std::vector<std::string> labels;
  labels.swap(pc->requested_labels);
  for (const std::string &label : labels) open_channel(pc, label);
}

// A data channel is closed by resetting its stream in both directions, so the peer's reset is
// answered with one of ours. The flag is set first, and a repeated reset then does nothing.
void on_incoming_reset(webrtc_peer_connection *pc, uint16_t stream) {
  webrtc_data_channel *dc = dc_find_stream(pc, stream);
  if (!dc || dc->remote_closed) return;
  dc->remote_closed = true;
  we_log(WEBRTC_LOG_INFO, "pc %llu: peer closed channel \"%s\"", (unsigned long long)pc->log_id,
         peer_text(dc->label).text);
  sctp_reset_stream(&pc->sctp, stream);
}

// Runs when DTLS has connected. SCTP packets leave through dtls_write, and the remote port comes
// from the remote description, which start_dtls has already made sure is there.
void start_sctp(webrtc_peer_connection *pc) {
  SctpEvents events;
  events.send = [pc](const uint8_t *packet, size_t length) { return dtls_write(&pc->dtls, packet, length); };
  events.on_up = [pc] { on_sctp_up(pc); };
  events.on_down = [pc](bool by_peer) {
    if (by_peer) end_by_peer(pc, "peer ended the SCTP association");
    else fail_connection(pc, "SCTP association not established");
  };
  events.on_message = [pc](uint16_t stream, uint32_t ppid, std::string &&m) { on_sctp_message(pc, stream, ppid, std::move(m)); };
  events.on_incoming_reset = [pc](uint16_t stream) { on_incoming_reset(pc, stream); };
  events.on_writable = [pc] { dc_flush_all(pc); };
  // DTLS clients take even stream ids, servers odd ones (RFC 8832).
  pc->next_stream = pc->dtls.client ? 0 : 1;
  if (!sctp_start(&pc->sctp, kLocalSctpPort, pc->remote.sctp_port, kMinSendBuffer, kMaxMessageSize,
                  std::move(events)))
    fail_connection(pc, "SCTP not started");
}

// ---- DTLS ----

bool we_are_dtls_client(webrtc_peer_connection *pc) {
  // An answerer follows the setup it chose itself. An offerer offers "actpass", so the answer
  // decides: "passive" makes us the client, while "active" makes us the server.
  if (pc->role == PcRole::kAnswerer) return pc->local_setup == "active";
  return pc->remote.setup == "passive";
}

// The peer's ICE may connect first and send its ClientHello before our checks have come back;
// a few such datagrams wait for our DTLS to start instead of costing a retransmission time-out.
constexpr size_t kEarlyDtlsDatagrams = 8;

void on_ice_data(webrtc_peer_connection *pc, const uint8_t *data, size_t length) {
  // Whatever does not look like a DTLS record is dropped here, before it can take one of the few
  // places in the early queue.
  if (!dtls_is_record(data, length)) return;
  if (pc->dtls_started) {
    dtls_input(&pc->dtls, data, length);
  } else if (pc->early_dtls.size() < kEarlyDtlsDatagrams) {
    pc->early_dtls.emplace_back(reinterpret_cast<const char *>(data), length);
  }
}

// Needs both a connected ICE pair and the remote description, which supplies the fingerprint and
// the setup role. Either may come last, so on_ice_state and pc_set_remote_description both call
// this, and the flag lets it start once.
void start_dtls(webrtc_peer_connection *pc) {
  if (pc->dtls_started || !pc->have_remote) return;
  pc->dtls_started = true;
  DtlsEvents events;
  events.send = [pc](const uint8_t *data, size_t length) { return ice_send(&pc->ice, data, length); };
  events.on_connected = [pc] { start_sctp(pc); };
  events.on_data = [pc](const uint8_t *data, size_t length) {
    // Incoming packets can carry acknowledgements that free send space, so queued channel data is
    // tried again right away instead of waiting for the next tick.
    sctp_input(&pc->sctp, data, length);
    dc_flush_all(pc);
  };
  events.on_failed = [pc](const std::string &why) {
    // Event -1 is queued before the failed state, so the application learns the kind of failure
    // first.
    pc_note(pc, [pc] { if (pc->callbacks.on_event) pc->callbacks.on_event(pc->callbacks.user, -1); });
    fail_connection(pc, "DTLS: " + why);
  };
  events.on_closed = [pc] { end_by_peer(pc, "peer closed DTLS"); };
  if (!dtls_start(&pc->dtls, we_are_dtls_client(pc), pc->remote.fingerprint, std::move(events))) {
    fail_connection(pc, "DTLS not started");
    return;
  }
  // The datagrams held back by on_ice_data are replayed in arrival order now that DTLS can take
  // them.
  std::vector<std::string> early;
  early.swap(pc->early_dtls);
  for (const std::string &datagram : early) {
    if (!pc->dtls_started) break;
    dtls_input(&pc->dtls, reinterpret_cast<const uint8_t *>(datagram.data()), datagram.size());
  }
}

// ---- ICE ----

void on_ice_state(webrtc_peer_connection *pc, IceState state) {
  switch (state) {
    case IceState::kChecking:
      set_ice_state(pc, WEBRTC_ICE_CHECKING);
      set_peer_state(pc, kPeerConnecting);
      break;
    case IceState::kConnected:
    case IceState::kCompleted:
      // Connected is reported on the way up or after a disconnection, but not as a step back from
      // completed. If completed is followed by a disconnection and then completed again, the
      // application hears 5, connected, completed.
      if (pc->ice_state < WEBRTC_ICE_CONNECTED || pc->ice_state == kIceDisconnected)
        set_ice_state(pc, WEBRTC_ICE_CONNECTED);
      if (state == IceState::kCompleted) set_ice_state(pc, WEBRTC_ICE_COMPLETED);
      start_dtls(pc);
      break;
    case IceState::kFailedNoPair:
      set_ice_state(pc, WEBRTC_ICE_FAILED);
      fail_connection(pc, "ICE failed: no candidate pair answered");
      break;
    case IceState::kFailedConsentLost:
      // The selected pair's consent expired (RFC 7675): the peer stopped answering, typically
      // because an address changed.
      set_ice_state(pc, WEBRTC_ICE_FAILED);
      fail_connection(pc, "ICE failed: consent lost, the peer no longer answers on the selected pair");
      break;
    case IceState::kDisconnected:
      // A disconnection means something only after a connection, so one reported while still
      // checking is ignored.
      if (pc->ice_state >= WEBRTC_ICE_CONNECTED) {
        set_ice_state(pc, kIceDisconnected);
        set_peer_state(pc, kPeerDisconnected);
      }
      break;
  }
}

// Builds the JSON form of a candidate, with the keys candidate, sdpMid and sdpMLineIndex, at the
// moment it is found. The note owns the string, so the pointer given to the callback is good only
// during the call.
void on_local_candidate(webrtc_peer_connection *pc, const std::string &line) {
  std::string json = "{\"candidate\":\"" + json_escape(line) + "\",\"sdpMid\":\"" + json_escape(data_mid(pc)) +
                     "\",\"sdpMLineIndex\":" + std::to_string(data_mline_index(pc)) + "}";
  pc_note(pc, [pc, json] {
    if (pc->callbacks.on_new_candidate) pc->callbacks.on_new_candidate(pc->callbacks.user, json.c_str());
  });
}

bool open_ice(webrtc_peer_connection *pc, bool controlling) {
  // May be called again: the agent and its credentials are kept, and only the controlling role is
  // updated. Offers pass true, answers and remote offers false.
  if (pc->ice_opened) return ice_set_controlling(&pc->ice, controlling);
  IceEvents events;
  events.on_local_candidate = [pc](const std::string &line) { on_local_candidate(pc, line); };
  events.on_gathering_done = [pc] { set_gathering_state(pc, WEBRTC_GATHERING_COMPLETE); };
  events.on_state = [pc](IceState state) { on_ice_state(pc, state); };
  events.on_selected_pair = [pc](const std::string &local, const std::string &remote) {
    we_log(WEBRTC_LOG_INFO, "pc %llu: selected pair %s <-> %s", (unsigned long long)pc->log_id, peer_text(local).text,
           peer_text(remote).text);
    pc_note(pc, [pc, local, remote] {
      if (pc->callbacks.on_selected_pair) pc->callbacks.on_selected_pair(pc->callbacks.user, local.c_str(), remote.c_str());
    });
  };
  events.on_data = [pc](const uint8_t *data, size_t length) { on_ice_data(pc, data, length); };
  // A copy, so that the relay addresses are added for the agent without changing the stored
  // configuration.
  IceConfig config = pc->config.ice;
  config.relay_addresses = pc->turn_ips;
  pc->ice_opened = ice_open(&pc->ice, controlling, config, std::move(events));
  return pc->ice_opened;
}

bool gather(webrtc_peer_connection *pc) {
  // Gathering starts once; further calls succeed and do nothing. An answerer relies on this, since
  // it gathers when the answer is made and comes here again when that answer is set.
  if (pc->ice.gathering) return true;
  // Queued before the agent starts, so the application hears "gathering" ahead of the first
  // candidate and of completion.
  set_gathering_state(pc, WEBRTC_GATHERING_GATHERING);
  return ice_gather(&pc->ice);
}

void add_remote_candidates(webrtc_peer_connection *pc, const std::vector<std::string> &lines) {
  // A refused candidate is logged and skipped, so one bad line does not cost the others.
  for (const std::string &line : lines)
    if (ice_add_remote_candidate(&pc->ice, line) < 0)
      we_log(WEBRTC_LOG_WARNING, "pc %llu: remote candidate refused: %s", (unsigned long long)pc->log_id,
             peer_text(line).text);
}

// ---- Timers and teardown ----

bool tick(webrtc_peer_connection *pc) {
  // Runs every kTickMs from creation until free_pc removes the timer, so it also runs before DTLS
  // has started.
  dtls_tick(&pc->dtls);
  dc_flush_all(pc);
  return true;
}

// Ends a connection that pc_destroy has already marked closing. The loop sources go first, because
// their functions hold pc as a raw pointer.
void free_pc(webrtc_peer_connection *pc) {
  loop_remove(pc->delivery_source);
  loop_remove(pc->tick_source);
  loop_remove(pc->timer_source);
  // Channels first: their stream resets ride the association that closes next.
  std::vector<webrtc_data_channel *> channels = pc->channels;
  for (webrtc_data_channel *dc : channels) dc_close(dc);
  // Closed from the top down: SCTP sends through DTLS and DTLS through ICE, so each layer can
  // still send while it closes.
  sctp_close(&pc->sctp);
  dtls_close(&pc->dtls);
  ice_close(&pc->ice);
  delete pc;
}

// Frees everything waiting at once. When several destroys have each queued an idle call, the first
// empties the list and the rest find nothing.
void run_deferred_teardowns(void) {
  std::vector<webrtc_peer_connection *> pcs;
  pcs.swap(g_teardown);
  for (webrtc_peer_connection *pc : pcs) free_pc(pc);
}

}  // namespace

// Queues a callback for deliver_notes. One idle source serves the whole queue, so it is added only
// when none is pending. Once pc is closing, notes are dropped, and the application hears nothing
// more through this queue.
void pc_note(webrtc_peer_connection *pc, std::function<void()> note) {
  if (pc->closing) return;
  pc->notes.push_back(std::move(note));
  if (!pc->delivery_source) pc->delivery_source = loop_add_idle([pc] { deliver_notes(pc); });
}

// Must run on the loop thread, where timers can be added. Both timers keep the raw pointer, and
// free_pc removes them before the object goes.
webrtc_peer_connection *pc_create(const webrtc_pc_callbacks *callbacks) {
  auto *pc = new webrtc_peer_connection();
  pc->log_id = g_next_log_id++;
  pc->callbacks = *callbacks;
  pc->session_id = random_u64();
  pc->created_ms = now_ms();
  pc->tick_source = loop_add_timer(kTickMs, [pc] { return tick(pc); });
  pc->timer_source = loop_add_timer(kAppTimerMs, [pc] {
    // The flag is tested both when the note is queued and when it runs, because pc_stop_timer may
    // be called in between.
    if (!pc->timer_stopped) pc_note(pc, [pc] {
        if (!pc->timer_stopped && pc->callbacks.on_timer) pc->callbacks.on_timer(pc->callbacks.user);
      });
    return true;
  });
  g_live_pcs.insert(pc);
  we_log(WEBRTC_LOG_INFO, "pc %llu: created", (unsigned long long)pc->log_id);
  return pc;
}

// Looks the pointer up without reading through it, so a handle that has already been freed can be
// passed.
bool pc_is_live(webrtc_peer_connection *pc) { return pc && g_live_pcs.count(pc) != 0; }

// Erasing pc from the live set first makes a second destroy of the same handle a no-op. Pass
// deferred when a callback of this connection may be running, since deliver_notes still uses pc
// after the callback returns.
void pc_destroy(webrtc_peer_connection *pc, bool deferred) {
  if (!pc_is_live(pc)) return;
  g_live_pcs.erase(pc);
  pc->closing = true;
  pc->notes.clear();
  we_log(WEBRTC_LOG_INFO, "pc %llu: destroyed", (unsigned long long)pc->log_id);
  if (!deferred) {
    free_pc(pc);
    return;
  }
  g_teardown.push_back(pc);
  loop_add_idle([] { run_deferred_teardowns(); });
}

void pc_teardown_all(void) {
  // Closed connections still waiting for their idle call are freed here, without relying on the
  // loop becoming idle again.
  run_deferred_teardowns();
  // A copy, because pc_destroy erases from g_live_pcs during the loop.
  std::set<webrtc_peer_connection *> left = g_live_pcs;
  for (webrtc_peer_connection *pc : left) {
    we_log(WEBRTC_LOG_WARNING, "pc %llu: still open when the engine stopped; closed", (unsigned long long)pc->log_id);
    pc_destroy(pc, false);
  }
}

// Makes an offer or an answer and reports through ok or failed, both queued. The return value is 0
// even on failure, so callers must go by the callbacks. The checks run in order and the first
// error found is the one reported.
int pc_create_description(webrtc_peer_connection *pc, bool offer, webrtc_sdp_success_cb ok,
                          webrtc_sdp_failure_cb failed, void *user) {
  std::string error;
  if (!offer && (!pc->have_remote || pc->role != PcRole::kAnswerer)) error = "no remote offer to answer";
  else if (offer && pc->role == PcRole::kAnswerer) error = "the peer made the offer";
  const DtlsIdentity *id = dtls_identity();
  if (error.empty() && !id) error = "no DTLS certificate";
  // An offerer gathers once its offer is set as the local description: servers that arrive
  // between the two (a call's TURN list) are then still used, as in JSEP.
  if (error.empty() && (!open_ice(pc, offer) || (!offer && !gather(pc)))) error = "ICE not started";
  if (!error.empty()) {
    we_log(WEBRTC_LOG_ERROR, "pc %llu: %s not made: %s", (unsigned long long)pc->log_id, offer ? "offer" : "answer",
           peer_text(error).text);
    pc_note(pc, [failed, user, error] { if (failed) failed(user, error.c_str()); });
    return 0;
  }
  // A non-empty local_setup also marks that a description was made: pc_set_local_description and
  // pc_local_description both test it. It must therefore be set before the SDP is built below.
  if (offer) {
    pc->role = PcRole::kOfferer;
    pc->local_setup = "actpass";
  } else {
    // We take the client role unless the offerer insists on it.
    pc->local_setup = pc->remote.setup == "active" ? "passive" : "active";
  }
  std::string sdp = pc_local_description(pc);
  pc_note(pc, [ok, user, sdp] { if (ok) ok(user, sdp.c_str()); });
  return 0;
}

// Checks the text but keeps nothing from it; later descriptions are built from the connection's
// own state. Edits to the ICE credentials are refused because the agent would go on using the old
// ones. On success, gathering is under way.
int pc_set_local_description(webrtc_peer_connection *pc, const char *sdp, int type) {
  SdpDescription parsed;
  std::string error;
  if (pc->local_setup.empty()) error = "no description was made";
  else if ((type == WEBRTC_SDP_OFFER) != (pc->role == PcRole::kOfferer)) error = "type does not match the role";
  else if (!sdp_parse(sdp, &parsed, &error)) error = "unreadable: " + error;
  else if (parsed.ice_ufrag != pc->ice.local_ufrag || parsed.ice_pwd != pc->ice.local_pwd) error = "credentials changed";
  else if (!gather(pc)) error = "gathering refused";
  if (error.empty()) return 0;
  we_log(WEBRTC_LOG_ERROR, "pc %llu: local description refused: %s", (unsigned long long)pc->log_id,
         peer_text(error).text);
  return -1;
}

int pc_apply_configuration(webrtc_peer_connection *pc) {
  if (!pc->ice_opened) return 0;  // the agent takes the configuration when it is made
  // Builds the same configuration as open_ice, so the relay addresses are not lost when the agent
  // is updated.
  IceConfig config = pc->config.ice;
  config.relay_addresses = pc->turn_ips;
  if (ice_update_config(&pc->ice, config)) return 0;
  we_log(WEBRTC_LOG_WARNING, "pc %llu: ICE servers set after gathering started are not used",
         (unsigned long long)pc->log_id);
  return -1;
}

// Accepts one remote description per connection. Role and remote data are stored only after every
// check has passed, so a refused description can be followed by another attempt.
int pc_set_remote_description(webrtc_peer_connection *pc, const char *sdp, int type) {
  bool is_offer = type == WEBRTC_SDP_OFFER;
  SdpDescription parsed;
  std::string error;
  if (pc->have_remote) error = "a remote description is already set";
  else if (is_offer && pc->role == PcRole::kOfferer) error = "an offer while ours is pending";
  else if (!is_offer && pc->role != PcRole::kOfferer) error = "an answer without our offer";
  else if (!sdp_parse(sdp, &parsed, &error)) error = "unreadable: " + error;
  // An offerer opened its agent when it made the offer; an answerer gets one here, in the
  // controlled role.
  if (error.empty() && is_offer && !open_ice(pc, false)) error = "ICE not started";
  if (error.empty() && !ice_set_remote_credentials(&pc->ice, parsed.ice_ufrag, parsed.ice_pwd))
    error = "remote credentials refused";
  if (!error.empty()) {
    we_log(WEBRTC_LOG_ERROR, "pc %llu: remote description refused: %s", (unsigned long long)pc->log_id,
           peer_text(error).text);
    return -1;
  }
  if (is_offer) pc->role = PcRole::kAnswerer;
  pc->remote = std::move(parsed);
  pc->have_remote = true;
  pc->peer_max_message = pc->remote.max_message_size;
  // Candidates follow the credentials, which were set above. Those that arrived ahead of the
  // description come after the ones it contains.
  add_remote_candidates(pc, pc->remote.candidates);
  add_remote_candidates(pc, pc->early_candidates);
  pc->early_candidates.clear();
  // Comes after both lists have been added, so the agent is not told that the candidates are
  // complete while some are still held here.
  if (pc->remote.end_of_candidates) ice_remote_candidates_done(&pc->ice);
  // If ICE was reported connected before have_remote was set, start_dtls returned without doing
  // anything, so it is called again.
  if (pc->ice_state >= WEBRTC_ICE_CONNECTED) start_dtls(pc);
  return 0;
}

// Built afresh on each call, so it includes the candidates gathered so far. The result is empty
// before an offer or answer was made, or without a certificate. The remote description is passed
// along only for an answer.
std::string pc_local_description(webrtc_peer_connection *pc) {
  const DtlsIdentity *id = dtls_identity();
  if (pc->local_setup.empty() || !id) return std::string();
  SdpLocalParams local;
  local.session_id = pc->session_id;
  local.ice_ufrag = pc->ice.local_ufrag;
  local.ice_pwd = pc->ice.local_pwd;
  local.fingerprint = id->fingerprint;
  local.setup = pc->local_setup;
  local.sctp_port = kLocalSctpPort;
  local.max_message_size = kMaxMessageSize;
  local.candidates = ice_local_candidates(&pc->ice);
  local.gathering_complete = pc->ice.gathering_done;
  return sdp_build(local, pc->role == PcRole::kAnswerer ? &pc->remote : nullptr);
}

// The parsed form serves only to sort the line; the agent is given the text itself. A skipped mDNS
// candidate counts as success, so the caller does not take it for an error.
int pc_add_remote_candidate(webrtc_peer_connection *pc, const char *candidate) {
  IceCandidate parsed;
  IceCandidateParse kind = ice_candidate_parse(candidate, &parsed);
  if (kind == IceCandidateParse::kInvalid) {
    we_log(WEBRTC_LOG_WARNING, "pc %llu: not a candidate line: %s", (unsigned long long)pc->log_id,
           peer_text(candidate).text);
    return -1;
  }
  if (kind == IceCandidateParse::kSkipped) {
    we_log(WEBRTC_LOG_VERBOSE, "pc %llu: mDNS candidate skipped", (unsigned long long)pc->log_id);
    return 0;
  }
  // Without the remote description the agent has no credentials for the peer, so the line waits
  // for pc_set_remote_description.
  if (!pc->have_remote) {
    pc->early_candidates.push_back(candidate);
    return 0;
  }
  return ice_add_remote_candidate(&pc->ice, candidate) < 0 ? -1 : 0;
}

int pc_request_channel(webrtc_peer_connection *pc, const char *label) {
  std::string text = label ? label : "";
  // The length field for the label in a DCEP OPEN has 16 bits, so 65535 bytes is the longest label
  // that can be sent.
  if (text.size() > UINT16_MAX) return -1;
  // A return of 0 means the request was taken, not that a channel exists; success is reported
  // through on_new_channel.
  if (pc->sctp.up) open_channel(pc, text);
  else pc->requested_labels.push_back(text);
  return 0;
}

void pc_stop_timer(webrtc_peer_connection *pc) {
  // Removing the source stops new notes, and the flag silences one that is already queued.
  pc->timer_stopped = true;
  loop_remove(pc->timer_source);
  pc->timer_source = 0;
}

// Builds one JSON object. Traffic totals are summed over the channels listed at the moment, and
// connect_ms is the time from creation to SCTP coming up: created at 1000 and up at 1450 gives
// 450, and 0 means not up yet.
std::string pc_stats_text(webrtc_peer_connection *pc) {
  uint64_t sent = 0, received = 0, messages_sent = 0, messages_received = 0;
  size_t unsent = 0;
  for (webrtc_data_channel *dc : pc->channels) {
    sent += dc->bytes_sent;
    received += dc->bytes_received;
    messages_sent += dc->messages_sent;
    messages_received += dc->messages_received;
    unsent += dc->unsent_bytes;
  }
  std::string text = "{\"ice_state\":" + std::to_string(pc->ice_state) + ",\"peer_state\":" +
                     std::to_string(pc->peer_state) + ",\"selected_local\":\"" + json_escape(pc->ice.selected_local) +
                     "\",\"selected_remote\":\"" + json_escape(pc->ice.selected_remote) + "\",\"dtls\":\"" +
                     json_escape(dtls_describe(&pc->dtls)) + "\",\"sctp_rtt_ms\":" + std::to_string(sctp_rtt_ms(&pc->sctp)) +
                     ",\"channels\":" + std::to_string(pc->channels.size()) + ",\"bytes_sent\":" + std::to_string(sent) +
                     ",\"bytes_received\":" + std::to_string(received) + ",\"messages_sent\":" +
                     std::to_string(messages_sent) + ",\"messages_received\":" + std::to_string(messages_received) +
                     ",\"bytes_unsent\":" + std::to_string(unsent) + ",\"peer_max_message_size\":" +
                     std::to_string(pc->peer_max_message) + ",\"connect_ms\":" +
                     std::to_string(pc->connected_ms ? pc->connected_ms - pc->created_ms : 0) + "}";
  return text;
}

std::string pc_transport_text(webrtc_peer_connection *pc) {
  // The selected pair decides: until ICE has chosen one there is no transport to describe.
  if (pc->ice.selected_local.empty()) return "transport=none";
  return "transport=ice local=" + pc->ice.selected_local + " remote=" + pc->ice.selected_remote +
         " dtls=" + dtls_describe(&pc->dtls) + " sctp_rtt_ms=" + std::to_string(sctp_rtt_ms(&pc->sctp));
}

std::vector<std::string> pc_connection_fields(webrtc_peer_connection *pc) {
  // selected_* read "address:port transport type".
  auto word = [](const std::string &text, size_t index) {
    // Skips index spaces and returns the word found there. In "h:9 udp relay", index 2 moves start
    // from 0 to 4 to 8 and gives "relay". For the last word find returns npos, and the huge count
    // makes substr run to the end.
    size_t start = 0;
    for (size_t i = 0; i < index && start != std::string::npos; i++) {
      start = text.find(' ', start);
      if (start != std::string::npos) start++;
    }
    if (start == std::string::npos || start >= text.size()) return std::string("unknown");
    return text.substr(start, text.find(' ', start) - start);
  };
  const std::string &l = pc->ice.selected_local, &r = pc->ice.selected_remote;
  // Five fields in either case, so callers can index them without checking: local type, local
  // address, remote address, transport, remote type.
  if (l.empty()) return {"unknown", "", "", "", ""};
  return {word(l, 2), word(l, 0), word(r, 0), word(l, 1), word(r, 2)};
}
