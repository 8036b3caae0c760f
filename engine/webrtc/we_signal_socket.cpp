#include "engine/webrtc/we_signal_socket.h"

#include <set>
#include <vector>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_signal_log.h"
#include "engine/webrtc/we_signal_message.h"
#include "engine/webrtc/we_ws_client.h"

namespace {

// Pings keep NAT bindings and proxies from cutting an idle socket; the service closes one
// silent for 60 s. Two pings in a row without any frame back mean the connection is dead.
constexpr uint32_t kKeepaliveIntervalMs = 20000;
constexpr uint32_t kUnansweredPingsLimit = 2;

bool g_started = false;  // loop thread only

}  // namespace

struct SignalSocket final : WsClientOwner {
  SignalSocketOwner *owner = nullptr;  // NULL once released
  std::string url_for_log;
  WsClient *client = nullptr;  // NULL once it ended

  void on_ws_open() override;
  void on_ws_message(const std::string &payload, bool is_text) override;
  void on_ws_closed(bool was_open, int code, const std::string &why) override;
};

namespace {

std::set<SignalSocket *> g_sockets;  // loop thread only: every socket not yet freed

void free_socket(SignalSocket *s) {
  g_sockets.erase(s);
  delete s;
}

}  // namespace

void SignalSocket::on_ws_open() {
  we_log(WEBRTC_LOG_INFO, "signal: socket to %s open", peer_text(url_for_log).text);
  if (owner) owner->on_socket_open();
}

void SignalSocket::on_ws_message(const std::string &payload, bool is_text) {
  if (!is_text) {
    we_log(WEBRTC_LOG_WARNING, "signal: binary message of %zu bytes from %s ignored", payload.size(),
           peer_text(url_for_log).text);
    return;
  }
  if (owner) owner->on_socket_message(payload.c_str(), payload.size());
}

void SignalSocket::on_ws_closed(bool was_open, int code, const std::string &why) {
  client = nullptr;
  SignalSocketOwner *told = owner;
  if (was_open) {
    we_log(WEBRTC_LOG_INFO, "signal: socket to %s closed (code %d): %s", peer_text(url_for_log).text, code,
           peer_text(why).text);
  } else {
    we_log(WEBRTC_LOG_WARNING, "signal: connecting to %s failed: %s", peer_text(url_for_log).text,
           peer_text(why).text);
  }
  free_socket(this);
  if (told) told->on_socket_closed(was_open, code);
}

bool signal_socket_module_start(void) {
  g_started = true;
  return true;
}

void signal_socket_module_stop(void) {
  g_started = false;
  ws_client_drop_all();
  std::vector<SignalSocket *> sockets(g_sockets.begin(), g_sockets.end());
  g_sockets.clear();
  for (SignalSocket *s : sockets) delete s;
}

SignalSocket *signal_socket_open(const char *url, SignalSocketOwner *owner) {
  if (!g_started || !owner) return nullptr;
  auto *s = new SignalSocket();
  s->owner = owner;
  s->url_for_log = signal_url_for_log(url);
  WsClientConfig config;
  config.ping_interval_ms = kKeepaliveIntervalMs;
  config.unanswered_pings_limit = kUnansweredPingsLimit;
  config.max_message_bytes = kSignalMaxMessageBytes;
  s->client = ws_client_open(url, config, s);
  if (!s->client) {
    delete s;
    return nullptr;
  }
  g_sockets.insert(s);
  return s;
}

bool signal_socket_is_open(const SignalSocket *s) { return s && ws_client_is_open(s->client); }

bool signal_socket_send(SignalSocket *s, const std::string &text) {
  return signal_socket_is_open(s) && ws_client_send_text(s->client, text);
}

void signal_socket_release(SignalSocket *s, int code) {
  if (!s) return;
  // The client finishes its close handshake on its own; nobody is told of its end.
  if (s->client) ws_client_release(s->client, code);
  free_socket(s);
}
