// A signalling session (one call) of the signalling client, incoming through a listener or
// placed by this side over a socket of its own: its record, the events it delivers, its local
// time-out and its asynchronous close. Loop thread only, like every part of the client.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/include/webrtc_engine.h"
#include "engine/webrtc/we_signal_message.h"
#include "engine/webrtc/we_signal_socket.h"

enum class SessionRole { kIncoming, kOutgoing };

// The data of an "events" event; valid during the call that delivers it.
struct webrtc_signal_events {
  std::vector<webrtc_signal_event_entry> entries;
};

struct webrtc_session final : SignalSocketOwner {
  SessionRole role = SessionRole::kIncoming;
  webrtc_signal *listener = nullptr;  // incoming: the listener carrying it; NULL once that closed
  std::string call_id;                // known from "call" (incoming) or "accepted" (outgoing)
  std::string local_id, remote_id;
  webrtc_signal_event_cb cb = nullptr;
  void *user = nullptr;
  bool completed = false;  // answer sent (incoming) or received (outgoing)
  bool ended = false;      // over at the service or ended as "timeout": no further events
  bool closing = false;    // webrtc_session_close accepted: no further callbacks at all
  uint32_t timeout_source = 0;

  // Outgoing only (we_signal_call.cpp).
  SignalSocket *socket = nullptr;
  uint64_t request_id = 0;
  std::string call_message;                    // sent once the socket opens
  std::vector<std::string> waiting_candidates; // sent once the call id is known
  void on_socket_open() override;
  void on_socket_message(const char *text, size_t length) override;
  void on_socket_closed(bool was_open, int code) override;
};

// A new live session of role (NULL when out of memory).
webrtc_session *session_new(SessionRole role);
// true for a session that exists and is not closing.
bool session_is_live(const webrtc_session *s);
// The live incoming session of listener with call_id; NULL when none.
webrtc_session *session_find(const webrtc_signal *listener, const std::string &call_id);
// Calls the session's callback with event and payload (a zeroed payload when NULL) unless
// it has ended, is closing or has no callback yet.
void session_deliver(webrtc_session *s, const char *event, const webrtc_signal_payload *payload);
// A message of the service about this session (turn, answer, candidate, hangup, timeout,
// events, or an error that names it) turned into its events.
void session_handle_message(webrtc_session *s, const SignalMessage &m);
// Ends the session as "timeout" (once): the event, then no further events; why is logged.
void session_end_as_timeout(webrtc_session *s, const char *why);
// The exchange completed: the local time-out no longer applies.
void session_mark_completed(webrtc_session *s);
// Sends text over the session's carrier; false when it has none open.
bool session_send(webrtc_session *s, const std::string &text);
// Arms (or, with 0, disarms) the local time-out.
int session_set_timeout(webrtc_session *s, uint32_t timeout_ms);
// webrtc_session_close on the loop: 0 and finish(user) from a later idle, or -1 untouched.
int session_close(webrtc_session *s, webrtc_finish_cb finish, void *user);
// The listener is closing: its incoming sessions lose their carrier.
void session_detach_listener(const webrtc_signal *listener);
// Incoming sessions of listener that were not answered end as "timeout" (the service ends them
// when the device's socket closes).
void session_end_unanswered(const webrtc_signal *listener, const char *why);
// Frees every session (the client stops); no callbacks.
void session_drop_all(void);
