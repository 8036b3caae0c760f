/*
 * Runs one TURN allocation from Allocate to deletion and relays datagrams to and from peers, with
 * no socket or timer of its own. The caller hands received bytes to receive and calls tick by
 * next_deadline, on one millisecond clock; output leaves through the send callback. send_request
 * stores each request in transactions_, where handle_stun matches the answer and handle_success or
 * handle_error moves the state on. A peer needs a permission for its host and then a channel;
 * until that channel is bound its data travels in Send indications. fail empties the tables, so
 * references into them do not survive a send_request that fails.
 */
#include "engine/webrtc/we_turn_client.h"

#include <stdint.h>

#include <algorithm>

#include "platform/peer_text.h"
#include "platform/random.h"

namespace {

constexpr uint32_t kInitialRtoMs = 500;
constexpr int kMaxSends = 5;               // at 0, 0.5, 1.5, 3.5 and 7.5 s
constexpr uint64_t kLastWaitMs = 8000;     // after the last send: 15.5 s in all
constexpr uint64_t kTransactionMs = 15500; // over TCP: sent once, the same total wait
// The 60 s margin leaves room for a whole 15.5 s exchange, retransmissions included, before the
// old permission lapses.
constexpr uint64_t kPermissionRefreshMs = 240 * 1000;  // permissions last 300 s
constexpr uint64_t kChannelRefreshMs = 300 * 1000;     // channels last 600 s
constexpr int kMaxStaleNonceRetries = 3;   // in a row: a server that never accepts its own nonce
constexpr size_t kMaxPermissions = 64;
// Datagrams held per host while its CreatePermission is unanswered; further ones are turned down,
// so the oldest are kept in order.
constexpr size_t kMaxQueuedPerPermission = 8;
// The largest STUN or padded ChannelData frame, and what a TCP read may leave after it.
constexpr size_t kMaxStreamBuffered = kStunHeaderSize + 0xFFFF + 4096;
// Room for a request's attributes besides DATA: addresses, credentials (up to 763 bytes each),
// integrity and fingerprint.
constexpr size_t kRequestCapacity = 4096;
// Bytes around a Send indication's payload: STUN header 20, attribute header 4, an IPv6 peer
// address value 20, DATA header 4 and up to 3 of padding, 51 in all.
constexpr size_t kIndicationOverhead = kStunHeaderSize + 4 + 20 + 4 + 3;

bool new_transaction_id(StunTransactionId *out) { return lu_random_bytes(out->bytes, sizeof out->bytes) == 0; }

// Key of permissions_: TURN grants permissions per IP address, so ports 5000 and 6000 of one host
// share an entry, while channels_ is keyed by the full address.
NetAddr host_of(const NetAddr &address) {
  NetAddr host = address;
  host.port = 0;
  return host;
}

std::string method_name(uint16_t method) {
  switch (method) {
    case kTurnAllocate: return "Allocate";
    case kTurnRefresh: return "Refresh";
    case kTurnCreatePermission: return "CreatePermission";
    case kTurnChannelBind: return "ChannelBind";
  }
  return "request";
}

// "401 Unauthorized" from an error response, the server's phrase escaped.
std::string error_text(int code, const std::string &reason) {
  return std::to_string(code) + " " + peer_text_n(reason.data(), reason.size()).text;
}

}  // namespace

TurnClient::TurnClient(const TurnClientConfig &config, TurnClientCallbacks callbacks)
    : config_(config), callbacks_(std::move(callbacks)) {}

// Works once per client, since nothing sets the state back to kIdle. This first Allocate carries
// no credentials: key_ is only derived from the realm in the server's challenge.
void TurnClient::start(uint64_t now_ms) {
  if (state_ != TurnState::kIdle) return;
  state_ = TurnState::kAllocating;
  Request allocate;
  allocate.method = kTurnAllocate;
  allocate.lifetime_s = config_.lifetime_s;
  send_request(allocate, now_ms);
}

void TurnClient::emit(const uint8_t *data, size_t size) {
  if (callbacks_.send) callbacks_.send(data, size);
}

// Ends the client at most once, so on_failed is not repeated. The tables are emptied before the
// callback runs, and callers up the stack must not use iterators or references into them
// afterwards.
void TurnClient::fail(const std::string &reason) {
  if (state_ == TurnState::kFailed || state_ == TurnState::kClosed) return;
  state_ = TurnState::kFailed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  refresh_at_ms_ = 0;
  if (callbacks_.on_failed) callbacks_.on_failed(reason);
}

// Builds the request with the credentials known now (none before the first 401), sends it and
// keeps it for retransmission and for matching its answer.
void TurnClient::send_request(const Request &request, uint64_t now_ms) {
  Transaction transaction;
  if (!new_transaction_id(&transaction.id)) {
    fail("no random transaction id");
    return;
  }
  transaction.request = request;
  // Built at full capacity and cut to the real size once the builder has finished, so what is kept
  // for retransmission is exactly one message.
  transaction.bytes.resize(kRequestCapacity);
  StunBuilder b(transaction.bytes.data(), transaction.bytes.size(), StunClass::kRequest, request.method,
                transaction.id);
  switch (request.method) {
    case kTurnAllocate:
      b.add_requested_transport(kTurnTransportUdp);
      // A lifetime of 0 is left out of an Allocate, but a Refresh carries it as it stands, because
      // there 0 asks the server to delete the allocation.
      if (request.lifetime_s) b.add_u32(kStunAttrLifetime, request.lifetime_s);
      break;
    case kTurnRefresh:
      b.add_u32(kStunAttrLifetime, request.lifetime_s);
      break;
    case kTurnCreatePermission:
      b.add_xor_address(kStunAttrXorPeerAddress, request.peer);
      break;
    case kTurnChannelBind:
      b.add_channel_number(request.channel);
      b.add_xor_address(kStunAttrXorPeerAddress, request.peer);
      break;
  }
  if (!key_.empty()) {
    b.add_text(kStunAttrUsername, config_.username);
    b.add_text(kStunAttrRealm, realm_);
    b.add_text(kStunAttrNonce, nonce_);
    b.add_integrity(key_);
    // Recorded per request, because key_ may be set while an earlier request is still in flight.
    // handle_stun and handle_error must judge an answer by what its own request carried.
    transaction.authenticated = true;
  }
  if (!b.ok()) {
    fail(method_name(request.method) + " does not fit a message (credentials too long?)");
    return;
  }
  transaction.bytes.resize(b.size());
  transaction.sends = 1;
  transaction.rto_ms = kInitialRtoMs;
  // Over UDP the give-up time is only set with the last send, in run_transaction_timers. TCP
  // delivers reliably, so there the request has no next send and its deadline is fixed now.
  if (config_.transport == TurnTransport::kUdp) {
    transaction.next_send_ms = now_ms + kInitialRtoMs;
  } else {
    transaction.next_send_ms = UINT64_MAX;
    transaction.give_up_ms = now_ms + kTransactionMs;
  }
  // The callback gets a copy: if it closes the client, transactions_ is cleared and the stored
  // bytes are freed while still being sent.
  const std::vector<uint8_t> bytes = transaction.bytes;
  transactions_.push_back(std::move(transaction));
  emit(bytes.data(), bytes.size());
}

// Over UDP each call is one whole frame. Over TCP the bytes are collected in stream_ and cut into
// frames, so a call may complete none, one or several. In kClosing input is still taken, because
// the answer to the deleting Refresh has to arrive.
void TurnClient::receive(const uint8_t *data, size_t size, uint64_t now_ms) {
  if (state_ == TurnState::kIdle || state_ == TurnState::kFailed || state_ == TurnState::kClosed) return;
  if (config_.transport == TurnTransport::kUdp) {
    handle_frame(data, size, now_ms);
    return;
  }
  // Checked before the insert, so stream_ stays within 20 + 65535 + 4096 = 69651 bytes whatever
  // the server sends.
  if (stream_.size() + size > kMaxStreamBuffered) {
    fail("TURN stream: more bytes than one message can hold");
    return;
  }
  stream_.insert(stream_.end(), data, data + size);
  size_t consumed = 0;
  size_t frame = 0;
  StreamFrame result;
  // Framed in place: only receive changes stream_, and callbacks do not call it.
  while ((result = turn_stream_frame(stream_.data() + consumed, stream_.size() - consumed, &frame)) ==
         StreamFrame::kComplete) {
    handle_frame(stream_.data() + consumed, frame, now_ms);
    consumed += frame;
    // Bytes left in stream_ here are not read again, as receive returns at once in both states.
    if (state_ == TurnState::kFailed || state_ == TurnState::kClosed) return;
  }
  // Removes all handled frames in one go and keeps the start of an unfinished one. With 30 bytes
  // holding a 20-byte message and 10 more, consumed is 20 and the 10 wait for the next call.
  stream_.erase(stream_.begin(), stream_.begin() + consumed);
  if (result == StreamFrame::kInvalid) fail("TURN stream out of step (neither STUN nor ChannelData)");
}

void TurnClient::handle_frame(const uint8_t *data, size_t size, uint64_t now_ms) {
  const PacketKind kind = packet_kind(data, size);
  if (kind == PacketKind::kChannelData) {
    uint16_t number = 0;
    const uint8_t *payload = nullptr;
    size_t payload_size = 0;
    if (!channel_data_parse(data, size, &number, &payload, &payload_size)) return;
    // The table is keyed by peer, so the number is searched for. bound is not required: data that
    // overtakes the answer to our ChannelBind is still delivered. The payload points into the
    // received bytes, which over TCP are erased after the frames are handled, so a callback that
    // keeps it must copy it.
    for (const auto &entry : channels_) {
      if (entry.second.number != number) continue;
      if (callbacks_.on_peer_data) callbacks_.on_peer_data(entry.first, payload, payload_size);
      return;
    }
    return;
  }
  if (kind != PacketKind::kStun) return;
  StunMessage message;
  if (stun_parse(data, size, &message) != StunParse::kOk) return;
  handle_stun(message, now_ms);
}

// Data indications go straight to the callback; responses must match an open transaction by id and
// method. A late duplicate finds no entry, since the first accepted answer removes it.
void TurnClient::handle_stun(const StunMessage &message, uint64_t now_ms) {
  if (message.message_class == StunClass::kIndication) {
    const uint8_t *payload = nullptr;
    size_t payload_size = 0;
    NetAddr peer{};
    if (message.method == kTurnData && stun_read_xor_address(message, kStunAttrXorPeerAddress, &peer) &&
        stun_read_data(message, &payload, &payload_size) && callbacks_.on_peer_data)
      callbacks_.on_peer_data(peer, payload, payload_size);
    return;
  }
  if (message.message_class == StunClass::kRequest) return;
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction &t) { return t.id == message.transaction_id; });
  if (it == transactions_.end() || it->request.method != message.method) return;
  // A success to an authenticated request must prove the server knows the key; anything else is
  // ignored and the request retransmitted. Error answers are taken as they are (a 401 or 438
  // carries none), which at worst costs a retry: the transaction id is 96 random bits.
  if (message.message_class == StunClass::kSuccess && it->authenticated &&
      stun_check_integrity(message, key_) != StunCheck::kOk)
    return;
  // Taken out of the table before handling, because the handlers may append a new transaction or
  // clear the table, either of which would invalidate the iterator.
  Transaction transaction = std::move(*it);
  transactions_.erase(it);
  handle_response(message, std::move(transaction), now_ms);
}

void TurnClient::handle_response(const StunMessage &message, Transaction transaction, uint64_t now_ms) {
  if (message.message_class == StunClass::kError) {
    handle_error(message, transaction, now_ms);
    return;
  }
  // Only a success ends a run of stale nonces. The counter is shared by all requests, not kept per
  // transaction.
  consecutive_stale_ = 0;
  handle_success(message, transaction.request, now_ms);
}

// Retries with fresh credentials come first, whatever the method, so a deleting Refresh is also
// repeated after a 438. Other errors are settled per method: Allocate and a renewing Refresh end
// the client, while a permission or channel error touches only its own entry.
void TurnClient::handle_error(const StunMessage &message, const Transaction &transaction, uint64_t now_ms) {
  const Request &request = transaction.request;
  int code = 0;
  std::string reason;
  if (!stun_read_error_code(message, &code, &reason)) {
    code = 0;
    reason = "no ERROR-CODE";
  }
  std::string realm, nonce;
  const bool has_challenge = stun_read_text(message, kStunAttrRealm, &realm) &&
                             stun_read_text(message, kStunAttrNonce, &nonce) && !nonce.empty();
  // The first 401 is the challenge: answer it with the credentials. A 401 to an authenticated
  // request means they are wrong.
  if (code == kStunErrorUnauthorized && !transaction.authenticated && has_challenge) {
    realm_ = realm;
    nonce_ = nonce;
    key_ = stun_long_term_key(config_.username, realm_, config_.password);
    if (key_.empty()) {
      fail("no MD5 for the TURN key");
      return;
    }
    // The retry is a new transaction with its own id and timers, now signed since key_ is set. A
    // second 401 therefore finds authenticated true and ends in the switch below.
    send_request(request, now_ms);
    return;
  }
  // Three stale answers in a row are retried; a fourth without a success between them is handled
  // as an ordinary refusal.
  if (code == kStunErrorStaleNonce && has_challenge && consecutive_stale_ < kMaxStaleNonceRetries) {
    ++consecutive_stale_;
    ++counters_.stale_nonces;
    realm_ = realm;
    nonce_ = nonce;
    key_ = stun_long_term_key(config_.username, realm_, config_.password);
    send_request(request, now_ms);
    return;
  }
  const std::string what = method_name(request.method) + " refused: " + error_text(code, reason);
  switch (request.method) {
    case kTurnAllocate:
      fail(code == kStunErrorUnauthorized || code == kStunErrorWrongCredentials
               ? "TURN authentication failed (" + error_text(code, reason) + ")"
               : what);
      return;
    case kTurnRefresh:
      if (request.lifetime_s == 0) {
        state_ = TurnState::kClosed;  // deleted already, or never there: either way gone
        return;
      }
      fail(what);
      return;
    case kTurnCreatePermission: {
      auto it = permissions_.find(host_of(request.peer));
      if (it != permissions_.end()) {
        // Queued datagrams are dropped, and send_to_peer returns false for this host from now on.
        it->second.state = Permission::State::kRefused;
        it->second.queued.clear();
      }
      return;
    }
    case kTurnChannelBind: {
      // Send indications keep working; the channel is not asked for again.
      auto it = channels_.find(request.peer);
      if (it != channels_.end()) {
        it->second.binding = false;
        // Only a refused first bind sets refused, which makes request_channel stop asking. When a
        // renewal is refused, bound is still true and refused stays false.
        it->second.refused = !it->second.bound;
      }
      return;
    }
  }
}

void TurnClient::handle_success(const StunMessage &message, const Request &request, uint64_t now_ms) {
  switch (request.method) {
    case kTurnAllocate: {
      uint32_t lifetime = 0;
      if (!stun_read_xor_address(message, kStunAttrXorRelayedAddress, &relayed_) ||
          !stun_read_u32(message, kStunAttrLifetime, &lifetime)) {
        fail("Allocate answer without a relayed address or lifetime");
        return;
      }
      // The mapped address is optional: without it on_allocated gets an empty NetAddr, whereas a
      // missing relayed address or lifetime is fatal.
      if (!stun_read_xor_address(message, kStunAttrXorMappedAddress, &mapped_)) mapped_ = NetAddr{};
      state_ = TurnState::kAllocated;
      schedule_refresh(lifetime, now_ms);
      if (callbacks_.on_allocated) callbacks_.on_allocated(relayed_, mapped_);
      return;
    }
    case kTurnRefresh: {
      refresh_pending_ = false;
      if (request.lifetime_s == 0) {
        state_ = TurnState::kClosed;
        return;
      }
      uint32_t lifetime = 0;
      // A renewal answered with lifetime 0 means the allocation is gone, so it counts as a failure
      // like a missing lifetime.
      if (!stun_read_u32(message, kStunAttrLifetime, &lifetime) || lifetime == 0) {
        fail("Refresh answer without a lifetime");
        return;
      }
      ++counters_.refreshes;
      schedule_refresh(lifetime, now_ms);
      return;
    }
    case kTurnCreatePermission:
      ++counters_.permissions;
      on_permission_installed(host_of(request.peer), now_ms);
      return;
    case kTurnChannelBind: {
      ++counters_.channel_binds;
      auto it = channels_.find(request.peer);
      if (it == channels_.end()) return;
      it->second.bound = true;
      it->second.binding = false;
      it->second.refresh_at_ms = now_ms + kChannelRefreshMs;
      return;
    }
  }
}

// Refresh a minute before expiry, or at half the lifetime when that is short.
void TurnClient::schedule_refresh(uint32_t lifetime_s, uint64_t now_ms) {
  granted_lifetime_s_ = lifetime_s;
  const uint64_t lifetime_ms = static_cast<uint64_t>(lifetime_s) * 1000;
  // 600 s is refreshed after 540 s and 121 s after 61 s, but 100 s after 50 s, where a one-minute
  // margin would leave too little. The product is computed in 64 bits, so a large 32-bit lifetime
  // does not wrap.
  refresh_at_ms_ = now_ms + (lifetime_s > 120 ? lifetime_ms - 60 * 1000 : lifetime_ms / 2);
  expires_at_ms_ = now_ms + lifetime_ms;
}

// Runs for first grants and renewals alike; only a first grant releases the queued datagrams and
// asks for channels.
void TurnClient::on_permission_installed(const NetAddr &host, uint64_t now_ms) {
  auto it = permissions_.find(host);
  if (it == permissions_.end()) return;
  Permission &permission = it->second;
  const bool first = permission.state != Permission::State::kInstalled;
  permission.state = Permission::State::kInstalled;
  permission.refresh_at_ms = now_ms + kPermissionRefreshMs;
  if (!first) return;
  std::deque<std::pair<NetAddr, std::vector<uint8_t>>> queued;
  // The queue is moved to a local because a failing request_channel clears permissions_, which
  // would destroy the deque under the loop.
  queued.swap(permission.queued);
  // A request may fail the client (no random id), which empties the tables: stop then.
  for (const auto &datagram : queued) {
    // The bind is only requested here, so the datagram after it normally goes as a Send
    // indication. A second datagram to the same peer finds binding set and causes no second
    // request.
    request_channel(datagram.first, now_ms);
    if (state_ != TurnState::kAllocated) return;
    send_data(datagram.first, datagram.second.data(), datagram.second.size());
  }
  // Peers added before any data get their channel now too.
  for (auto &entry : channels_) {
    if (host_of(entry.first) != host || entry.second.bound || entry.second.binding) continue;
    request_channel(entry.first, now_ms);
    if (state_ != TurnState::kAllocated) return;
  }
}

void TurnClient::request_permission(const NetAddr &host, uint64_t now_ms) {
  Request request;
  request.method = kTurnCreatePermission;
  request.peer = host;
  send_request(request, now_ms);
}

// Serves first binds and renewals. A peer keeps the number it was first given, so a renewal names
// the same channel, and numbers are not reused for other peers.
void TurnClient::request_channel(const NetAddr &peer, uint64_t now_ms) {
  Channel &channel = channels_[peer];
  if (channel.number == 0) {
    if (next_channel_ > kTurnChannelMax) return;  // all channels used: Send indications only
    channel.number = next_channel_++;
  }
  if (channel.binding || channel.refused) return;
  // Set before the send, because a failing send_request clears channels_ and leaves this reference
  // dangling.
  channel.binding = true;
  Request request;
  request.method = kTurnChannelBind;
  request.peer = peer;
  request.channel = channel.number;
  send_request(request, now_ms);
}

void TurnClient::add_peer(const NetAddr &peer, uint64_t now_ms) {
  if (state_ != TurnState::kAllocated || peer.family != relayed_.family) return;
  const NetAddr host = host_of(peer);
  auto it = permissions_.find(host);
  if (it == permissions_.end()) {
    if (permissions_.size() >= kMaxPermissions) return;
    permissions_[host];
    // An empty entry that marks the peer as wanting a channel; on_permission_installed finds it
    // and requests the bind.
    channels_[peer];
    request_permission(host, now_ms);
    return;
  }
  if (it->second.state == Permission::State::kInstalled) {
    Channel &channel = channels_[peer];
    if (!channel.bound && !channel.binding) request_channel(peer, now_ms);
  } else {
    channels_[peer];  // bound once the permission is in
  }
}

// True means the datagram was queued or passed on for sending, not that it arrived. The size
// limit, 65535 - 51 = 65484 bytes, is tested before queueing, so a queued datagram still fits an
// indication later.
bool TurnClient::send_to_peer(const NetAddr &peer, const uint8_t *data, size_t size, uint64_t now_ms) {
  if (state_ != TurnState::kAllocated || peer.family != relayed_.family || size > 0xFFFF - kIndicationOverhead)
    return false;
  const NetAddr host = host_of(peer);
  auto it = permissions_.find(host);
  if (it == permissions_.end()) {
    if (permissions_.size() >= kMaxPermissions) return false;
    it = permissions_.emplace(host, Permission()).first;
    it->second.queued.emplace_back(peer, std::vector<uint8_t>(data, data + size));
    request_permission(host, now_ms);
    return true;
  }
  Permission &permission = it->second;
  switch (permission.state) {
    case Permission::State::kRefused:
      return false;
    case Permission::State::kPending:
      if (permission.queued.size() >= kMaxQueuedPerPermission) return false;
      permission.queued.emplace_back(peer, std::vector<uint8_t>(data, data + size));
      return true;
    case Permission::State::kInstalled:
      break;
  }
  const Channel &channel = channels_[peer];
  if (!channel.bound && !channel.binding) request_channel(peer, now_ms);
  send_data(peer, data, size);
  return true;
}

// ChannelData once the channel is bound, a Send indication before.
void TurnClient::send_data(const NetAddr &peer, const uint8_t *data, size_t size) {
  auto it = channels_.find(peer);
  const bool padded = config_.transport == TurnTransport::kTcp;
  if (it != channels_.end() && it->second.bound) {
    // The buffer only grows, which avoids an allocation per datagram. The 3 extra bytes are for
    // TCP padding: 5 bytes of data need 4 + 5 + 3 = 12.
    data_scratch_.resize(std::max(data_scratch_.size(), kChannelDataHeaderSize + size + 3));
    const size_t length =
        channel_data_write(data_scratch_.data(), data_scratch_.size(), it->second.number, data, size, padded);
    if (length == 0) return;
    ++counters_.channel_data_sent;
    emit(data_scratch_.data(), length);
    return;
  }
  StunTransactionId id;
  // Without a random id only this datagram is lost; the client does not fail as it does in
  // send_request.
  if (!new_transaction_id(&id)) return;
  data_scratch_.resize(std::max(data_scratch_.size(), kIndicationOverhead + size + 16));
  StunBuilder b(data_scratch_.data(), data_scratch_.size(), StunClass::kIndication, kTurnSend, id);
  b.add_xor_address(kStunAttrXorPeerAddress, peer);
  b.add(kStunAttrData, data, size);
  if (!b.ok()) return;
  ++counters_.send_indications;
  emit(data_scratch_.data(), b.size());
}

void TurnClient::tick(uint64_t now_ms) {
  if (state_ == TurnState::kIdle || state_ == TurnState::kFailed || state_ == TurnState::kClosed) return;
  // Runs first and in every live state, since Allocate and the closing Refresh need their timers
  // too. Expiry is tested before the renewals, so nothing is renewed on an allocation that has run
  // out.
  run_transaction_timers(now_ms);
  if (state_ != TurnState::kAllocated) return;
  if (now_ms >= expires_at_ms_) {
    fail("TURN allocation expired (no Refresh answer)");
    return;
  }
  run_refresh_timers(now_ms);
}

// Retransmissions and time-outs. Entries are looked up by index again after each send: emit and
// fail may change the table.
void TurnClient::run_transaction_timers(uint64_t now_ms) {
  for (size_t i = 0; i < transactions_.size();) {
    Transaction &t = transactions_[i];
    if (t.sends < kMaxSends && now_ms >= t.next_send_ms) {
      ++t.sends;
      t.rto_ms *= 2;
      // Counted from now, not from the planned time, so a late tick does not cause a burst: a
      // second send made at 2000 ms instead of 500 puts the third at 3000.
      t.next_send_ms = now_ms + t.rto_ms;
      if (t.sends == kMaxSends) {
        t.next_send_ms = UINT64_MAX;
        t.give_up_ms = now_ms + kLastWaitMs;
      }
      ++counters_.retransmissions;
      const std::vector<uint8_t> bytes = t.bytes;
      emit(bytes.data(), bytes.size());
      continue;  // the same entry again: it may also be due to give up
    }
    if (t.give_up_ms && now_ms >= t.give_up_ms) {
      // Copied because the erase destroys the entry, which must go first: on_unanswered may call
      // fail and clear the table. Index i then names the following entry, so it is not advanced.
      const Request request = t.request;
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      on_unanswered(request);
      if (state_ == TurnState::kFailed || state_ == TurnState::kClosed) return;
      continue;
    }
    ++i;
  }
}

void TurnClient::on_unanswered(const Request &request) {
  switch (request.method) {
    case kTurnAllocate:
      fail("TURN server did not answer Allocate");
      return;
    case kTurnRefresh:
      // An unanswered delete still closes the client. Otherwise refresh_at_ms_ is already past, so
      // the same tick sends a new Refresh: for a 600 s lifetime at about 540, 555.5, 571 and 586.5
      // s, until tick fails the client at 600.
      if (request.lifetime_s == 0)
        state_ = TurnState::kClosed;
      else
        refresh_pending_ = false;  // sent again while the allocation lasts
      return;
    case kTurnCreatePermission: {
      auto it = permissions_.find(host_of(request.peer));
      if (it != permissions_.end() && it->second.state == Permission::State::kPending) {
        it->second.state = Permission::State::kRefused;
        it->second.queued.clear();
      }
      return;
    }
    case kTurnChannelBind: {
      auto it = channels_.find(request.peer);
      // Silence is not a refusal: refused stays false, so the next send_to_peer for an unbound
      // peer asks again.
      if (it != channels_.end()) it->second.binding = false;
      return;
    }
  }
}

// The allocation's Refresh and the permissions' and channels' renewals that are due. Each request
// may fail the client (no random id), which empties the tables: stop then.
void TurnClient::run_refresh_timers(uint64_t now_ms) {
  if (!refresh_pending_ && now_ms >= refresh_at_ms_) {
    refresh_pending_ = true;
    Request refresh;
    refresh.method = kTurnRefresh;
    refresh.lifetime_s = config_.lifetime_s;
    send_request(refresh, now_ms);
    if (state_ != TurnState::kAllocated) return;
  }
  for (auto &entry : permissions_) {
    Permission &permission = entry.second;
    if (permission.state != Permission::State::kInstalled || now_ms < permission.refresh_at_ms) continue;
    // Moved forward before the answer comes, or each tick until then would send another
    // CreatePermission.
    permission.refresh_at_ms = now_ms + kPermissionRefreshMs;  // the answer sets it again
    request_permission(entry.first, now_ms);
    if (state_ != TurnState::kAllocated) return;
  }
  for (auto &entry : channels_) {
    Channel &channel = entry.second;
    // Covers renewals only; first binds come from add_peer, send_to_peer and
    // on_permission_installed.
    if (!channel.bound || channel.binding || now_ms < channel.refresh_at_ms) continue;
    channel.refresh_at_ms = now_ms + kChannelRefreshMs;
    request_channel(entry.first, now_ms);
    if (state_ != TurnState::kAllocated) return;
  }
}

// The earliest time at which tick has work, or UINT64_MAX for none. While allocating or closing
// only the transaction timers count.
uint64_t TurnClient::next_deadline() const {
  if (state_ == TurnState::kIdle || state_ == TurnState::kFailed || state_ == TurnState::kClosed) return UINT64_MAX;
  uint64_t next = UINT64_MAX;
  for (const Transaction &t : transactions_) {
    next = std::min(next, t.next_send_ms);
    if (t.give_up_ms) next = std::min(next, t.give_up_ms);
  }
  if (state_ != TurnState::kAllocated) return next;
  next = std::min(next, expires_at_ms_);
  // While a Refresh is in flight refresh_at_ms_ lies in the past; counting it would make the
  // caller wake again and again with nothing to do.
  if (!refresh_pending_) next = std::min(next, refresh_at_ms_);
  for (const auto &entry : permissions_)
    if (entry.second.state == Permission::State::kInstalled) next = std::min(next, entry.second.refresh_at_ms);
  for (const auto &entry : channels_)
    if (entry.second.bound && !entry.second.binding) next = std::min(next, entry.second.refresh_at_ms);
  return next;
}

// An allocated client goes to kClosing and reaches kClosed when the deleting Refresh is answered
// or times out, so receive and tick must go on being called until then.
void TurnClient::close(uint64_t now_ms) {
  if (state_ == TurnState::kIdle) {
    state_ = TurnState::kClosed;
    return;
  }
  if (state_ != TurnState::kAllocated && state_ != TurnState::kAllocating) return;
  const bool allocated = state_ == TurnState::kAllocated;
  // Drops pending requests so that their late answers match nothing and their timers cannot
  // disturb the closing Refresh.
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  state_ = TurnState::kClosing;
  if (!allocated) {
    state_ = TurnState::kClosed;  // nothing to delete on the server (a late allocation expires)
    return;
  }
  Request refresh;
  refresh.method = kTurnRefresh;
  refresh.lifetime_s = 0;
  send_request(refresh, now_ms);
}
