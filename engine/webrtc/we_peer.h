// Peer connections and their data channels: the engine objects behind the opaque handles, and
// the glue from ICE to DTLS to SCTP to channels. Everything here runs on the loop thread.
// Application callbacks are queued as notes and delivered from the loop when no library call is
// on the stack, so a callback may call back into the engine, ending its own object included.
#pragma once
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/include/webrtc_engine.h"
#include "engine/webrtc/we_dtls.h"
#include "engine/webrtc/we_ice.h"
#include "engine/webrtc/we_sctp.h"
#include "engine/webrtc/we_sdp.h"
#include "engine/webrtc/we_send_backlog.h"

// The largest message we take from a peer, as our SDP announces (camera key frames can pass
// 256 KiB; 16 MiB leaves room for any of them).
constexpr uint64_t kMaxMessageSize = 16u * 1024 * 1024;

struct webrtc_rtc_config {
  IceConfig ice;
};

struct webrtc_data_channel {
  webrtc_peer_connection *pc = nullptr;
  uint64_t serial = 0;           // names the channel in queued notes; never reused
  std::string label;
  uint16_t stream = 0;
  bool remote_closed = false;    // the peer reset its stream
  webrtc_dc_message_registration plain{nullptr, nullptr};
  webrtc_dc_message_ex_cb extended = nullptr;
  void *extended_user = nullptr;
  std::deque<std::string> unsent;  // whole messages waiting for room in SCTP
  size_t unsent_bytes = 0;
  SendClass send_class = kSendNormal;  // the most urgent kind of message it has carried
  uint64_t bytes_sent = 0, bytes_received = 0, messages_sent = 0, messages_received = 0;
};

enum class PcRole { kNone, kOfferer, kAnswerer };

struct webrtc_peer_connection {
  uint64_t log_id = 0;
  webrtc_pc_callbacks callbacks{};
  webrtc_rtc_config config;
  PcRole role = PcRole::kNone;
  bool closing = false;
  bool timer_stopped = false;

  IceTransport ice;
  DtlsTransport dtls;
  SctpTransport sctp;
  SendBacklog sctp_backlog;  // what SCTP holds of each channel's messages
  bool ice_opened = false;
  bool dtls_started = false;
  std::string local_setup;       // what our SDP says
  SdpDescription remote;
  bool have_remote = false;
  std::vector<std::string> early_candidates;  // remote candidates before the remote SDP
  std::vector<std::string> early_dtls;  // the peer's first DTLS datagrams, before our side connected
  uint64_t session_id = 0;
  uint64_t peer_max_message = kSdpDefaultMaxMessageSize;

  std::vector<webrtc_data_channel *> channels;
  std::vector<std::string> requested_labels;  // opened once SCTP is up
  uint64_t next_channel_serial = 1;
  uint16_t next_stream = 0;

  std::deque<std::function<void()>> notes;  // application callbacks not yet delivered
  unsigned delivery_source = 0;
  unsigned tick_source = 0;
  unsigned timer_source = 0;

  int ice_state = 0, peer_state = 0, gathering_state = 0;
  webrtc_server_ext_data ext_local{}, ext_signal{};
  std::vector<std::string> turn_ips;
  uint64_t created_ms = 0, connected_ms = 0;
};

// All of these run on the loop thread.
webrtc_peer_connection *pc_create(const webrtc_pc_callbacks *callbacks);
bool pc_is_live(webrtc_peer_connection *pc);
// Ends pc: no callback after this returns. deferred: the caller is one of pc's callbacks, so the
// objects are freed once it has returned.
void pc_destroy(webrtc_peer_connection *pc, bool deferred);
// Frees every pc whose teardown was deferred, and any still live (logged): the engine stops.
void pc_teardown_all(void);

int pc_create_description(webrtc_peer_connection *pc, bool offer, webrtc_sdp_success_cb ok,
                          webrtc_sdp_failure_cb failed, void *user);
int pc_set_local_description(webrtc_peer_connection *pc, const char *sdp, int type);
// Hands the configuration's ICE servers to the agent; -1 once gathering has begun.
int pc_apply_configuration(webrtc_peer_connection *pc);
int pc_set_remote_description(webrtc_peer_connection *pc, const char *sdp, int type);
// The current local SDP with its candidates; empty when there is none yet.
std::string pc_local_description(webrtc_peer_connection *pc);
int pc_add_remote_candidate(webrtc_peer_connection *pc, const char *candidate);
int pc_request_channel(webrtc_peer_connection *pc, const char *label);
void pc_stop_timer(webrtc_peer_connection *pc);
// Queues an application callback of pc (dropped once pc closes).
void pc_note(webrtc_peer_connection *pc, std::function<void()> note);
std::string pc_stats_text(webrtc_peer_connection *pc);
std::string pc_transport_text(webrtc_peer_connection *pc);
// The five texts of the connection info: local type, local address, remote address,
// transport protocol, remote type.
std::vector<std::string> pc_connection_fields(webrtc_peer_connection *pc);

// Channels (we_channel.cpp).
bool dc_is_live(webrtc_data_channel *dc);
webrtc_data_channel *dc_add(webrtc_peer_connection *pc, const std::string &label, uint16_t stream);
webrtc_data_channel *dc_find_stream(webrtc_peer_connection *pc, uint16_t stream);
// Closes dc (resets its stream) and frees it.
void dc_close(webrtc_data_channel *dc);
// Sends size bytes at data as one binary message of the given class (from the entry point: audio
// and commands urgent, video bulk); the bytes accepted or -1. A channel keeps the most urgent
// class it has carried. The bytes are copied when they must wait for room in SCTP.
int dc_send(webrtc_data_channel *dc, const void *data, size_t size, SendClass send_class);
// Bytes accepted on dc and not yet acknowledged by the peer: the engine's queue plus dc's share
// of what SCTP holds.
size_t dc_buffered_amount(webrtc_data_channel *dc);
// Hands one received message to dc's callback (as a note).
void dc_receive(webrtc_data_channel *dc, uint32_t ppid, std::string &&message);
// Moves queued messages into SCTP while it has room.
void dc_flush_all(webrtc_peer_connection *pc);
// The bound on one channel's unsent bytes (from webrtc_init).
void dc_set_send_bound(size_t bytes);
