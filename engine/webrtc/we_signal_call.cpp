/*
 * Runs an outgoing call over a WebSocket of its own. call_start builds the request, starts the
 * time-out and opens the socket; on_socket_open then sends the stored request, and the service's
 * "accepted" supplies the call id that later messages are matched against. Messages that concern
 * the call go on to session_handle_message. Losing the socket ends the session as a time-out until
 * it is completed; after that it is only logged.
 */
#include "engine/webrtc/we_signal_call.h"

#include <string.h>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_signal_client.h"
#include "engine/webrtc/we_signal_log.h"
#include "engine/webrtc/we_signal_session.h"

namespace {

// Candidates trickled before the service named the call go out once it has.
void flush_waiting_candidates(webrtc_session *s) {
  if (s->waiting_candidates.empty()) return;
  std::vector<const char *> texts;
  // These pointers refer into waiting_candidates, so the list may be cleared only once the message
  // is built.
  for (const std::string &c : s->waiting_candidates) texts.push_back(c.c_str());
  std::string text;
  int skipped = 0;
  if (signal_build_candidates(s->call_id.c_str(), texts.data(), (int)texts.size(), &text, &skipped))
    session_send(s, text);
  s->waiting_candidates.clear();
}

void on_accepted(webrtc_session *s, const SignalMessage &m) {
  // Taken once, and only for our own request: a second "accepted" would change the call id under a
  // running call.
  if (m.id != s->request_id || !s->call_id.empty()) {
    we_log(WEBRTC_LOG_WARNING, "signal: unexpected accepted ignored");
    return;
  }
  // Set before the flush, which writes the call id into the candidates message.
  s->call_id = m.call_id;
  we_log(WEBRTC_LOG_INFO, "signal: call to %s accepted as %s", peer_text(s->remote_id).text,
         peer_text(s->call_id).text);
  flush_waiting_candidates(s);
}

// Whether m concerns this call: its call id, or (for a refusal) the request's id.
bool is_about_this_call(const webrtc_session *s, const SignalMessage &m) {
  // Until the call is accepted call_id is empty, so a message that names a call does not match. An
  // error with neither call id nor request id is taken as ours, because this socket carries a
  // single call.
  if (!m.call_id.empty()) return m.call_id == s->call_id;
  return m.kind == SignalKind::kError && (!m.has_id || m.id == s->request_id);
}

}  // namespace

void webrtc_session::on_socket_open() {
  if (!signal_socket_send(socket, call_message)) {
    session_end_as_timeout(this, "the call request could not be sent");
    return;
  }
  call_message.clear();
}

void webrtc_session::on_socket_message(const char *text, size_t length) {
  SignalMessage m;
  std::string why;
  if (!signal_message_parse(text, length, &m, &why)) {
    we_log(WEBRTC_LOG_WARNING, "signal: call to %s: malformed message ignored: %s", peer_text(remote_id).text,
           peer_text(why).text);
    return;
  }
  if (m.kind == SignalKind::kAccepted) {
    on_accepted(this, m);
    return;
  }
  // The first three kinds answer or address a listener and have no meaning on a call's socket.
  if (m.kind == SignalKind::kCall || m.kind == SignalKind::kRegistered || m.kind == SignalKind::kOk ||
      m.kind == SignalKind::kUnknown || !is_about_this_call(this, m)) {
    we_log(WEBRTC_LOG_WARNING, "signal: call to %s: message %s not for this call, ignored", peer_text(remote_id).text,
           peer_text(m.type).text);
    return;
  }
  session_handle_message(this, m);
}

void webrtc_session::on_socket_closed(bool was_open, int code) {
  socket = nullptr;
  if (!completed) {
    session_end_as_timeout(this, was_open ? "the call's socket closed before the answer"
                                          : "the call's socket did not open");
    return;
  }
  // Answered: the peers go on without the service.
  we_log(WEBRTC_LOG_INFO, "signal: call %s: socket closed after the answer (code %d)", peer_text(call_id).text, code);
}

webrtc_session *call_start(const CallParams &p) {
  if (!p.url || !signal_id_is_valid(p.app_id) || !signal_id_is_valid(p.device_id) || !p.sdp ||
      strlen(p.sdp) > kSignalMaxSdpBytes)
    return nullptr;
  uint32_t timeout_ms = p.timeout_ms;
  // 90000 ms becomes 60000. A 0 passes through unchanged, so the request leaves the choice to the
  // service while our own timer below uses kCallDefaultTimeoutMs.
  if (timeout_ms > kCallMaxTimeoutMs) {
    we_log(WEBRTC_LOG_WARNING, "signal: call time-out %u ms above the service's bound, %u ms asked", timeout_ms,
           kCallMaxTimeoutMs);
    timeout_ms = kCallMaxTimeoutMs;
  }
  webrtc_session *s = session_new(SessionRole::kOutgoing);
  if (!s) return nullptr;
  s->local_id = p.app_id;
  s->remote_id = p.device_id;
  s->cb = p.event_cb;
  s->user = p.user;
  s->request_id = signal_next_request_id();
  SignalCallRequest request;
  request.id = s->request_id;
  request.app_id = p.app_id;
  request.token = p.token;
  request.device_id = p.device_id;
  request.sdp = p.sdp;
  request.link_param = p.link_param;
  request.device_type = p.device_type;
  request.capabilities = p.capabilities;
  request.timeout_ms = timeout_ms;
  request.debug = p.debug;
  // The socket is opened last, when call_message and the time-out are ready for its callbacks. A
  // failure at any of the three steps closes the session without a finish callback.
  if (!signal_build_call(request, &s->call_message) ||
      session_set_timeout(s, timeout_ms ? timeout_ms : kCallDefaultTimeoutMs) != 0 ||
      !(s->socket = signal_socket_open(p.url, s))) {
    session_close(s, nullptr, nullptr);
    return nullptr;
  }
  we_log(WEBRTC_LOG_INFO, "signal: %s calls %s at %s (token %s)", peer_text(p.app_id).text, peer_text(p.device_id).text,
         peer_text(signal_url_for_log(p.url)).text, peer_text(signal_token_for_log(p.token)).text);
  return s;
}
