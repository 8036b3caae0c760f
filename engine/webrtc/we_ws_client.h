// A WebSocket client connection (RFC 6455) on the engine's loop: ws:// and wss:// addresses, a
// non-blocking TCP connect and TLS, the opening handshake, text messages both ways, pings at an
// interval with a bound on unanswered ones, the close handshake, and a cap on received messages.
// Everything here runs on the loop thread only.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

struct WsClientConfig {
  uint32_t open_timeout_ms = 10000;   // connect, TLS and upgrade together
  uint32_t ping_interval_ms = 20000;  // while open
  // Pings sent in a row without any frame from the server before the connection counts as dead.
  uint32_t unanswered_pings_limit = 2;
  uint32_t close_timeout_ms = 2000;   // wait for the server's side of the close handshake
  size_t max_message_bytes = 65536;   // larger received messages close with 1009
};

// Told what happens to a client; every call comes from the loop thread while the owner holds it
// (never after ws_client_release).
class WsClientOwner {
 public:
  virtual void on_ws_open() = 0;
  // One whole message from the server (text is UTF-8 checked).
  virtual void on_ws_message(const std::string &payload, bool is_text) = 0;
  // The connection ended: it never opened (was_open false) or it closed (code: the close code
  // received, or the one the client failed with; 0 when the connection just dropped). The
  // client is gone after this call: forget it. why says what happened (may hold peer text).
  virtual void on_ws_closed(bool was_open, int code, const std::string &why) = 0;

 protected:
  ~WsClientOwner() = default;
};

struct WsClient;

// Starts connecting to url (a host name is looked up off the loop thread); NULL (nothing
// started, no callback) when url is not a usable ws:// or wss:// address or nothing could be
// started.
WsClient *ws_client_open(const char *url, const WsClientConfig &config, WsClientOwner *owner);
// Queues one text message; false when the client is not open.
bool ws_client_send_text(WsClient *client, const std::string &text);
bool ws_client_is_open(const WsClient *client);
// Ends the owner's hold: no further owner call. An open client closes with code (its memory goes
// when the close handshake ends or times out); any other is dropped at once.
void ws_client_release(WsClient *client, int code);
// Frees every client still alive (owners are not told) and waits for host-name lookups under way;
// for the engine's stop.
void ws_client_drop_all(void);
