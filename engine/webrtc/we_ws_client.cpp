#include "engine/webrtc/we_ws_client.h"

#include <map>
#include <vector>

#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_resolve.h"
#include "engine/webrtc/we_ws_frame.h"
#include "engine/webrtc/we_ws_handshake.h"
#include "engine/webrtc/we_ws_tls.h"
#include "engine/webrtc/we_ws_url.h"
#include "platform/net_udp.h"
#include "platform/random.h"

namespace {

// Bytes read from the socket at a time, and the most queued for sending: a server that stops
// reading is found dead by the pings long before a signalling client queues this much.
constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxQueuedBytes = 1024 * 1024;
// One TLS record's worth per write, so a write refused for now is retried with the same bytes.
constexpr size_t kWriteChunk = 16384;

enum class State { kConnecting, kTlsHandshake, kUpgrading, kOpen, kClosing, kDone };

enum class Io { kOk, kWantRead, kWantWrite, kClosed, kFailed };

}  // namespace

struct WsClient {
  WsClient(const WsClientConfig &c, WsClientOwner *o) : config(c), owner(o), reader(c.max_message_bytes) {}

  uint64_t id = 0;
  WsClientConfig config;
  WsClientOwner *owner;  // NULL once released or told of the end
  WsUrl url;
  std::vector<NetAddr> addresses;
  size_t next_address = 0;
  uint32_t lookup = 0;  // a host-name lookup under way
  State state = State::kConnecting;
  SA_socket sock = SA_INVALID_SOCKET;
  uint32_t watch = 0;
  WsTls *tls = nullptr;
  std::string expected_accept;
  std::string head;  // the response head read so far
  WsReader reader;
  std::string out;   // bytes to send, in order
  size_t write_in_flight = 0;  // the length a refused write must be retried with
  bool write_blocked = false;
  bool close_sent = false;
  uint32_t open_timer = 0, ping_timer = 0, close_timer = 0;
  uint32_t unanswered_pings = 0;
};

namespace {

uint64_t g_next_id = 1;
std::map<uint64_t, WsClient *> g_clients;  // loop thread only: every client not yet freed

void step(WsClient *c, int ready);

void stop_timer(uint32_t *timer) {
  loop_remove(*timer);
  *timer = 0;
}

// Closes the connection's resources; its memory goes from a later idle, so callers up the stack
// may still look at it (or with ws_client_drop_all when the loop takes no more idles).
void finish(WsClient *c) {
  if (c->state == State::kDone) return;
  c->state = State::kDone;
  stop_timer(&c->open_timer);
  stop_timer(&c->ping_timer);
  stop_timer(&c->close_timer);
  resolve_cancel(c->lookup);
  c->lookup = 0;
  loop_remove(c->watch);
  c->watch = 0;
  ws_tls_free(c->tls);
  c->tls = nullptr;
  SA_closesocket(c->sock);
  c->sock = SA_INVALID_SOCKET;
  const uint64_t id = c->id;
  auto free_client = [id] {
    auto it = g_clients.find(id);
    if (it == g_clients.end()) return;
    delete it->second;
    g_clients.erase(it);
  };
  loop_add_idle(free_client);
}

void tell_closed(WsClient *c, bool was_open, int code, const std::string &why) {
  WsClientOwner *owner = c->owner;
  c->owner = nullptr;
  if (owner) owner->on_ws_closed(was_open, code, why);
}

// The connection ends without (more of) a close handshake.
void drop(WsClient *c, int code, const std::string &why) {
  const bool was_open = c->state == State::kOpen || c->state == State::kClosing;
  finish(c);
  tell_closed(c, was_open, code, why);
}

Io plain_io(int n, bool reading) {
  if (n > 0) return Io::kOk;
  if (n == 0 && reading) return Io::kClosed;
  int err = SA_socket_errno();
  if (err == SA_EAGAIN || err == SA_EWOULDBLOCK || err == SA_EINTR) return reading ? Io::kWantRead : Io::kWantWrite;
  return Io::kFailed;
}

Io from_tls(WsTlsStatus s) {
  switch (s) {
    case WsTlsStatus::kOk: return Io::kOk;
    case WsTlsStatus::kWantRead: return Io::kWantRead;
    case WsTlsStatus::kWantWrite: return Io::kWantWrite;
    case WsTlsStatus::kClosed: return Io::kClosed;
    case WsTlsStatus::kFailed: return Io::kFailed;
  }
  return Io::kFailed;
}

Io read_bytes(WsClient *c, uint8_t *buf, size_t cap, size_t *moved, std::string *why) {
  if (c->tls) return from_tls(ws_tls_read(c->tls, buf, cap, moved, why));
  int n = SA_recv(c->sock, buf, cap);
  *moved = n > 0 ? static_cast<size_t>(n) : 0;
  return plain_io(n, true);
}

Io write_bytes(WsClient *c, const uint8_t *data, size_t length, size_t *moved, std::string *why) {
  if (c->tls) return from_tls(ws_tls_write(c->tls, data, length, moved, why));
  int n = SA_send(c->sock, data, length);
  *moved = n > 0 ? static_cast<size_t>(n) : 0;
  return plain_io(n, false);
}

void watch_for(WsClient *c, int flags) {
  if (c->watch) {
    loop_watch_set(c->watch, flags);
    return;
  }
  c->watch = loop_watch(c->sock, flags, [c](int ready) { step(c, ready); });
}

// Once the TCP connection is up: read always, write while anything waits.
void update_watch(WsClient *c) {
  if (c->state == State::kDone) return;
  watch_for(c, SA_POLL_READ | (c->write_blocked ? SA_POLL_WRITE : 0));
}

// Sends what is queued as far as the socket takes it; false when the connection failed (and
// was dropped).
bool flush(WsClient *c) {
  c->write_blocked = false;
  while (!c->out.empty()) {
    if (c->write_in_flight == 0) c->write_in_flight = c->out.size() < kWriteChunk ? c->out.size() : kWriteChunk;
    size_t moved = 0;
    std::string why;
    Io io = write_bytes(c, reinterpret_cast<const uint8_t *>(c->out.data()), c->write_in_flight, &moved, &why);
    if (io == Io::kOk) {
      c->out.erase(0, moved);
      c->write_in_flight = 0;
      continue;
    }
    if (io == Io::kWantWrite || io == Io::kWantRead) {
      c->write_blocked = io == Io::kWantWrite;
      break;
    }
    drop(c, 0, why.empty() ? "sending failed" : why);
    return false;
  }
  update_watch(c);
  return true;
}

// false (nothing queued) when no random mask could be drawn: a predictable one is never sent.
bool queue_frame(WsClient *c, uint8_t opcode, const std::string &payload) {
  uint8_t mask[4];
  if (lu_random_bytes(mask, sizeof mask) != 0) return false;
  ws_frame_encode(opcode, true, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), mask, &c->out);
  return true;
}

// Sends a close frame once and waits a bounded time for the server's end of it.
void start_closing(WsClient *c, int code, const char *reason) {
  if (!c->close_sent) {
    c->close_sent = true;
    queue_frame(c, kWsClose,
                code == kWsCloseNoStatus ? std::string() : ws_close_payload(static_cast<uint16_t>(code), reason));
  }
  c->state = State::kClosing;
  stop_timer(&c->ping_timer);
  if (!c->close_timer)
    c->close_timer = loop_add_timer(c->config.close_timeout_ms, [c] {
      c->close_timer = 0;
      drop(c, 0, "close handshake timed out");
      return false;
    });
  flush(c);
}

void on_ping_timer(WsClient *c) {
  if (c->unanswered_pings >= c->config.unanswered_pings_limit) {
    // The TCP connection may be dead without either side seeing it (an address that went away).
    drop(c, 0, "no answer to pings");
    return;
  }
  c->unanswered_pings++;
  queue_frame(c, kWsPing, std::string());
  flush(c);
}

void become_open(WsClient *c) {
  c->state = State::kOpen;
  stop_timer(&c->open_timer);
  c->ping_timer = loop_add_timer(c->config.ping_interval_ms, [c] {
    on_ping_timer(c);
    return c->state == State::kOpen;
  });
  if (c->owner) c->owner->on_ws_open();
}

// Handles what the reader found; false once the connection ended or is closing.
bool take_events(WsClient *c) {
  for (WsEvent e = c->reader.next(); e.kind != WsEventKind::kNone; e = c->reader.next()) {
    c->unanswered_pings = 0;  // any frame shows the server is there
    switch (e.kind) {
      case WsEventKind::kText:
      case WsEventKind::kBinary:
        if (c->state == State::kOpen && c->owner) c->owner->on_ws_message(e.payload, e.kind == WsEventKind::kText);
        break;
      case WsEventKind::kPing:
        if (c->state == State::kOpen) queue_frame(c, kWsPong, e.payload);
        break;
      case WsEventKind::kPong:
      case WsEventKind::kNone:
        break;
      case WsEventKind::kClose:
        if (c->state == State::kOpen) {
          start_closing(c, e.code, nullptr);  // echo the server's code
          tell_closed(c, true, e.code, "closed by the server");
        }
        return false;
      case WsEventKind::kFailed:
        if (c->state == State::kOpen) {
          start_closing(c, e.code, e.payload.c_str());
          tell_closed(c, true, e.code, e.payload);
        }
        return false;
    }
    if (c->state != State::kOpen) return false;
  }
  return true;
}

void take_frames(WsClient *c, const uint8_t *data, size_t length) {
  c->reader.feed(data, length);
  if (take_events(c) && c->state == State::kOpen) flush(c);
}

void take_head(WsClient *c, const uint8_t *data, size_t length) {
  c->head.append(reinterpret_cast<const char *>(data), length);
  size_t head_length = 0;
  std::string why;
  switch (ws_handshake_check(c->head.data(), c->head.size(), c->expected_accept, &head_length, &why)) {
    case WsHandshakeResult::kNeedMore:
      return;
    case WsHandshakeResult::kRefused:
      drop(c, 0, "upgrade refused: " + why);
      return;
    case WsHandshakeResult::kAccepted:
      break;
  }
  std::string rest = c->head.substr(head_length);
  c->head.clear();
  become_open(c);
  if (c->state == State::kOpen && !rest.empty())
    take_frames(c, reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
}

void read_available(WsClient *c) {
  uint8_t buf[kReadChunk];
  // Until the socket has nothing more: TLS may hold decrypted bytes that no readiness announces.
  while (c->state == State::kUpgrading || c->state == State::kOpen || c->state == State::kClosing) {
    size_t moved = 0;
    std::string why;
    Io io = read_bytes(c, buf, sizeof buf, &moved, &why);
    if (io == Io::kWantRead || io == Io::kWantWrite) return;
    if (io == Io::kClosed || io == Io::kFailed) {
      // After a close handshake the server's end of the stream is the normal finish.
      const bool clean = c->state == State::kClosing && c->close_sent;
      drop(c, 0, clean ? "closed" : why.empty() ? "connection ended" : why);
      return;
    }
    if (c->state == State::kUpgrading) {
      take_head(c, buf, moved);
    } else if (c->state == State::kOpen) {
      take_frames(c, buf, moved);
    } else {
      c->reader.feed(buf, moved);  // closing: only the server's close frame matters now
      take_events(c);
    }
  }
}

void start_upgrade(WsClient *c) {
  uint8_t key[kWsKeyBytes];
  std::string request;
  if (lu_random_bytes(key, sizeof key) != 0 || !ws_handshake_request(c->url, key, &request, &c->expected_accept)) {
    drop(c, 0, "no random key for the handshake");
    return;
  }
  c->state = State::kUpgrading;
  c->out += request;
  flush(c);
}

void step_tls(WsClient *c) {
  std::string why;
  switch (ws_tls_handshake(c->tls, &why)) {
    case WsTlsStatus::kOk:
      start_upgrade(c);
      return;
    case WsTlsStatus::kWantRead:
      watch_for(c, SA_POLL_READ);
      return;
    case WsTlsStatus::kWantWrite:
      watch_for(c, SA_POLL_WRITE);
      return;
    case WsTlsStatus::kClosed:
    case WsTlsStatus::kFailed:
      drop(c, 0, why.empty() ? "TLS handshake ended" : why);
      return;
  }
}

void connect_next(WsClient *c);

void on_connected(WsClient *c) {
  if (!c->url.tls) {
    start_upgrade(c);
    return;
  }
  std::string why;
  NetAddr numeric{};
  c->tls = ws_tls_new(c->sock, c->url.host, net_addr_from_text(c->url.host.c_str(), &numeric), &why);
  if (!c->tls) {
    drop(c, 0, why);
    return;
  }
  c->state = State::kTlsHandshake;
  step_tls(c);
}

void step(WsClient *c, int ready) {
  switch (c->state) {
    case State::kConnecting: {
      int err = SA_socket_pending_error(c->sock);
      if (err == 0 && !(ready & SA_POLL_EXCEPT)) {
        on_connected(c);
        return;
      }
      connect_next(c);
      return;
    }
    case State::kTlsHandshake:
      step_tls(c);
      return;
    case State::kUpgrading:
    case State::kOpen:
    case State::kClosing:
      if (ready & SA_POLL_WRITE) {
        if (!flush(c)) return;
      }
      if (ready & (SA_POLL_READ | SA_POLL_EXCEPT)) read_available(c);
      return;
    case State::kDone:
      return;
  }
}

// Tries the next address of the host; the connection fails when none is left.
void connect_next(WsClient *c) {
  loop_remove(c->watch);
  c->watch = 0;
  SA_closesocket(c->sock);
  c->sock = SA_INVALID_SOCKET;
  while (c->next_address < c->addresses.size()) {
    int rc = net_tcp_connect_start(c->addresses[c->next_address++], &c->sock);
    if (rc == 0 || rc == SA_EINPROGRESS || rc == SA_EWOULDBLOCK) {
      watch_for(c, SA_POLL_WRITE);
      if (c->watch) return;
      break;
    }
  }
  drop(c, 0, "cannot connect");
}

// Starts the connection: at once for a numeric address, after the lookup for a host name. A
// failure is told from the loop, never from inside ws_client_open.
bool start_connecting(WsClient *c) {
  NetAddr numeric{};
  if (net_addr_from_text(c->url.host.c_str(), &numeric)) {
    numeric.port = c->url.port;
    c->addresses.push_back(numeric);
    const uint64_t id = c->id;
    return loop_add_urgent([id] {
             auto it = g_clients.find(id);
             if (it != g_clients.end() && it->second->state == State::kConnecting) connect_next(it->second);
           }) != 0;
  }
  c->lookup = resolve_start(c->url.host, c->url.port, [c](std::vector<NetAddr> found) {
    c->lookup = 0;
    c->addresses = std::move(found);
    connect_next(c);
  });
  return c->lookup != 0;
}

}  // namespace

WsClient *ws_client_open(const char *url, const WsClientConfig &config, WsClientOwner *owner) {
  WsUrl parsed;
  if (!owner || !ws_url_parse(url, &parsed)) return nullptr;
  auto *c = new WsClient(config, owner);
  c->id = g_next_id++;
  c->url = parsed;
  g_clients[c->id] = c;
  c->open_timer = loop_add_timer(config.open_timeout_ms, [c] {
    c->open_timer = 0;
    drop(c, 0, "timed out opening");
    return false;
  });
  if (c->open_timer == 0 || !start_connecting(c)) {
    finish(c);
    return nullptr;
  }
  return c;
}

bool ws_client_is_open(const WsClient *c) { return c && c->state == State::kOpen; }

bool ws_client_send_text(WsClient *c, const std::string &text) {
  if (!ws_client_is_open(c) || c->out.size() + text.size() > kMaxQueuedBytes) return false;
  if (!queue_frame(c, kWsText, text)) return false;
  flush(c);
  return true;
}

void ws_client_release(WsClient *c, int code) {
  if (!c) return;
  c->owner = nullptr;
  if (c->state == State::kOpen) {
    start_closing(c, code, nullptr);
    return;
  }
  if (c->state != State::kClosing) finish(c);
}

void ws_client_drop_all(void) {
  resolve_stop_all();
  // Taken out of the table first: finishing a client may look it up.
  std::vector<WsClient *> clients;
  for (auto &entry : g_clients) clients.push_back(entry.second);
  g_clients.clear();
  for (WsClient *c : clients) {
    c->owner = nullptr;
    finish(c);
    delete c;
  }
}
