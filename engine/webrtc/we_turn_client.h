// A TURN client (RFC 8656) for one allocation on one server, without I/O: it is fed the server's
// bytes and the time, and hands the bytes it sends to a callback. Over UDP each send is one
// datagram; over TCP the bytes go into the one stream (the caller writes them in order) and what
// comes back is framed here, STUN messages and padded ChannelData alike.
//
// The allocation uses the long-term credential (401 with REALM and NONCE, then authenticated
// requests; 438 stale nonce retried with the new nonce), asks for UDP relaying and a lifetime, and is
// refreshed before it expires. Data to a peer needs a permission for the peer's address
// (CreatePermission, refreshed every 4 minutes); the first datagrams wait for it in a small queue.
// Each peer then gets a channel (ChannelBind, refreshed every 5 minutes): Send indications carry the
// data until the channel is bound, ChannelData after. Requests over UDP are retransmitted after
// 500 ms, doubling, five sends in all, and fail 8 s after the last (15.5 s); over TCP they are sent
// once and fail after the same 15.5 s.
//
// Callbacks run inside start/receive/tick/send_to_peer/close. on_allocated and on_peer_data may
// call send_to_peer, add_peer and close; no callback may call receive or destroy the client, and
// send must only hand the bytes on (they are valid during the call only).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/webrtc/we_stun.h"
#include "platform/net_udp.h"

enum class TurnTransport { kUdp, kTcp };

struct TurnClientConfig {
  NetAddr server{};
  TurnTransport transport = TurnTransport::kUdp;
  std::string username;
  std::string password;
  uint32_t lifetime_s = 600;  // asked for in Allocate and each Refresh; the server may give less or more
};

struct TurnClientCallbacks {
  // Bytes for the server: one datagram (UDP) or the next bytes of the stream (TCP).
  std::function<void(const uint8_t *data, size_t size)> send;
  // The allocation exists: the relayed address to offer as a candidate, and the address the server
  // saw us from (a server-reflexive candidate).
  std::function<void(const NetAddr &relayed, const NetAddr &mapped)> on_allocated;
  // The allocation failed or was lost (reason in plain words, peer text escaped); called once.
  std::function<void(const std::string &reason)> on_failed;
  // A datagram from a peer through the relay (Data indication or ChannelData).
  std::function<void(const NetAddr &peer, const uint8_t *data, size_t size)> on_peer_data;
};

enum class TurnState { kIdle, kAllocating, kAllocated, kClosing, kClosed, kFailed };

class TurnClient {
 public:
  TurnClient(const TurnClientConfig &config, TurnClientCallbacks callbacks);

  // Sends the first Allocate. Only from kIdle.
  void start(uint64_t now_ms);
  // Bytes from the server: one whole datagram (UDP; the caller passes only datagrams whose source
  // is config.server) or the next piece of the stream (TCP, split anywhere).
  void receive(const uint8_t *data, size_t size, uint64_t now_ms);
  // Retransmissions, refreshes and time-outs due by now_ms.
  void tick(uint64_t now_ms);
  // When tick must next run (UINT64_MAX: nothing pending).
  uint64_t next_deadline() const;

  // Sends one datagram to peer through the relay, creating the permission and the channel on first
  // use (the datagram waits for the permission in a queue of at most 8 per peer address). False
  // when the allocation is not up, the peer's permission was refused, the queue is full or the
  // datagram too large for a Send indication.
  bool send_to_peer(const NetAddr &peer, const uint8_t *data, size_t size, uint64_t now_ms);
  // Creates the permission and channel for peer ahead of any data (a remote candidate learnt).
  void add_peer(const NetAddr &peer, uint64_t now_ms);
  // Deletes the allocation (Refresh with lifetime 0); kClosed once answered or timed out.
  void close(uint64_t now_ms);

  TurnState state() const { return state_; }
  const NetAddr &relayed_address() const { return relayed_; }
  const NetAddr &mapped_address() const { return mapped_; }
  // The allocation's lifetime as last granted by the server, in seconds.
  uint32_t granted_lifetime_s() const { return granted_lifetime_s_; }
  // Counters for the owner's statistics and the tests.
  struct Counters {
    uint32_t refreshes = 0;             // successful Refresh answers (lifetime > 0)
    uint32_t permissions = 0;           // successful CreatePermission answers
    uint32_t channel_binds = 0;         // successful ChannelBind answers
    uint32_t stale_nonces = 0;          // 438 answers retried with a new nonce
    uint32_t retransmissions = 0;       // requests sent again over UDP
    uint32_t send_indications = 0;      // datagrams sent as Send indications
    uint32_t channel_data_sent = 0;     // datagrams sent as ChannelData
  };
  const Counters &counters() const { return counters_; }

 private:
  struct Request {
    uint16_t method = 0;
    NetAddr peer{};        // CreatePermission, ChannelBind
    uint16_t channel = 0;  // ChannelBind
    uint32_t lifetime_s = 0;  // Allocate, Refresh
  };
  struct Transaction {
    StunTransactionId id;
    Request request;
    std::vector<uint8_t> bytes;
    bool authenticated = false;
    uint64_t next_send_ms = 0;
    uint64_t give_up_ms = 0;
    uint32_t rto_ms = 0;
    int sends = 0;
  };
  struct Permission {
    enum class State { kPending, kInstalled, kRefused } state = State::kPending;
    uint64_t refresh_at_ms = 0;
    std::deque<std::pair<NetAddr, std::vector<uint8_t>>> queued;
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool binding = false;
    bool refused = false;  // the server refused it: Send indications only
    uint64_t refresh_at_ms = 0;
  };

  void send_request(const Request &request, uint64_t now_ms);
  void emit(const uint8_t *data, size_t size);
  void fail(const std::string &reason);
  void handle_frame(const uint8_t *data, size_t size, uint64_t now_ms);
  void handle_stun(const StunMessage &message, uint64_t now_ms);
  void handle_response(const StunMessage &message, Transaction transaction, uint64_t now_ms);
  void handle_error(const StunMessage &message, const Transaction &transaction, uint64_t now_ms);
  void handle_success(const StunMessage &message, const Request &request, uint64_t now_ms);
  void on_permission_installed(const NetAddr &host, uint64_t now_ms);
  void request_permission(const NetAddr &host, uint64_t now_ms);
  void request_channel(const NetAddr &peer, uint64_t now_ms);
  void send_data(const NetAddr &peer, const uint8_t *data, size_t size);
  void schedule_refresh(uint32_t lifetime_s, uint64_t now_ms);
  void run_transaction_timers(uint64_t now_ms);
  void on_unanswered(const Request &request);
  void run_refresh_timers(uint64_t now_ms);

  TurnClientConfig config_;
  TurnClientCallbacks callbacks_;
  TurnState state_ = TurnState::kIdle;
  std::string realm_;
  std::string nonce_;
  std::string key_;  // long-term key once REALM is known
  int consecutive_stale_ = 0;
  NetAddr relayed_{};
  NetAddr mapped_{};
  uint32_t granted_lifetime_s_ = 0;
  uint64_t refresh_at_ms_ = 0;  // 0: none scheduled
  uint64_t expires_at_ms_ = 0;
  bool refresh_pending_ = false;
  std::vector<Transaction> transactions_;
  std::map<NetAddr, Permission> permissions_;  // by peer address with port 0
  std::map<NetAddr, Channel> channels_;        // by peer address and port
  uint16_t next_channel_ = kTurnChannelMin;
  std::vector<uint8_t> stream_;        // TCP bytes not yet framed
  std::vector<uint8_t> data_scratch_;  // the Send indication or ChannelData being sent
  Counters counters_;
};
