// One WebSocket of the signalling client (we_ws_client), on the engine's loop thread: connects
// to a ws:// or wss:// address, keeps the connection alive with pings (and drops one whose pings
// go unanswered), refuses messages over the protocol's size with close code 1009, and hands each
// text message to its owner. Everything here runs on the loop thread only.
#pragma once
#include <stddef.h>

#include <string>

// Told what happens to a socket; every call comes from the loop thread while the owner holds
// the socket (never after signal_socket_release).
class SignalSocketOwner {
 public:
  virtual void on_socket_open() = 0;
  // One text message (terminated at length; within the size limit).
  virtual void on_socket_message(const char *text, size_t length) = 0;
  // The socket ended: it never opened (was_open false) or it closed (code: the close code
  // received, 0 when none). The socket is gone after this call: forget it.
  virtual void on_socket_closed(bool was_open, int code) = 0;

 protected:
  ~SignalSocketOwner() = default;
};

struct SignalSocket;

// Lets sockets be opened; false when they cannot be. Idempotent.
bool signal_socket_module_start(void);
// Drops every socket (no owner is told).
void signal_socket_module_stop(void);
// Starts connecting to url; NULL (nothing started, no callback) when url is not a usable
// ws:// or wss:// address or the module is not started.
SignalSocket *signal_socket_open(const char *url, SignalSocketOwner *owner);
// Queues one text message; false when the socket is not open.
bool signal_socket_send(SignalSocket *socket, const std::string &text);
bool signal_socket_is_open(const SignalSocket *socket);
// Ends the owner's hold: no further owner call. An open socket is closed with code (its memory
// goes when the close completes), a connecting one is cancelled.
void signal_socket_release(SignalSocket *socket, int code);

// WebSocket close codes the client uses.
constexpr int kSignalCloseNormal = 1000;
constexpr int kSignalCloseTooBig = 1009;
