/*
 * Keeps the set of signalling sessions on the loop thread and turns parsed service messages into
 * named events for the session's callback. session_handle_message chooses a handler by message
 * kind, and what is delivered goes through session_deliver, which drops events once the session
 * has ended or is closing. Three flags steer this: completed rules out the local time-out, ended
 * stops events, and closing also hides the session from lookups. Callbacks may call back into this
 * code, so session_close leaves the free to a later idle callback and a session closed from its
 * own callback stays allocated until that has returned.
 */
#include "engine/webrtc/we_signal_session.h"

#include <string.h>

#include <set>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_signal_listener.h"

namespace {

// A closing session stays in the set until its idle callback frees it, so lookups test closing as
// well as membership.
std::set<webrtc_session *> g_sessions;  // loop thread only: live sessions (not closing)

void cancel_timeout(webrtc_session *s) {
  loop_remove(s->timeout_source);
  s->timeout_source = 0;
}

// The payload only borrows: entries and text point into m, so they hold no longer than the
// callback that receives them.
void deliver_turn(webrtc_session *s, const SignalMessage &m) {
  webrtc_turn_list list = {};
  list.count = (uint8_t)m.servers.size();  // at most kSignalMaxServers
  list.entries = m.servers.empty() ? nullptr : m.servers.data();
  list.text = m.servers_text.c_str();
  webrtc_signal_payload payload = {};
  payload.data = &list;
  payload.ext = m.ext;
  session_deliver(s, "turn", &payload);
}

void deliver_text(webrtc_session *s, const char *event, const std::string &text) {
  webrtc_signal_payload payload = {};
  payload.data = text.c_str();
  session_deliver(s, event, &payload);
}

void deliver_events(webrtc_session *s, const SignalMessage &m) {
  webrtc_signal_events list;
  for (const SignalEventEntry &e : m.events) {
    webrtc_signal_event_entry entry = {};
    entry.type = e.type;
    entry.timestamp = e.timestamp;
    // NULL tells an entry without data from one whose data is an empty string.
    entry.data = e.has_data ? e.data.c_str() : nullptr;
    list.entries.push_back(entry);
  }
  webrtc_signal_payload payload = {};
  payload.data = &list;
  session_deliver(s, "events", &payload);
}

void on_answer(webrtc_session *s, const SignalMessage &m) {
  if (s->role != SessionRole::kOutgoing || s->completed) {
    we_log(WEBRTC_LOG_WARNING, "signal: unexpected answer for call %s ignored", peer_text(s->call_id).text);
    return;
  }
  // Marked before the event goes out, so the timer is already gone and a callback that closes the
  // session hangs up as "closed".
  session_mark_completed(s);
  deliver_text(s, "answer", m.sdp);
}

// A hang-up, time-out or refusal from the service: before the answer it ends the session.
void on_session_over(webrtc_session *s, const char *what, const std::string &detail) {
  if (!s->completed) {
    std::string why = std::string(what) + (detail.empty() ? "" : " (" + detail + ")");
    session_end_as_timeout(s, why.c_str());
    return;
  }
  we_log(WEBRTC_LOG_INFO, "signal: call %s: %s%s%s after the answer", peer_text(s->call_id).text, what,
         detail.empty() ? "" : " ", peer_text(detail).text);
  // After the answer no event is delivered for any of these. A hang-up or time-out silences the
  // session and spares session_close its hang-up message, while an error leaves the session in
  // use.
  if (strcmp(what, "error") != 0) s->ended = true;  // the service has forgotten the session
}

// The timer goes first because its callback holds a bare pointer to s.
void free_session(webrtc_session *s) {
  cancel_timeout(s);
  if (s->socket) signal_socket_release(s->socket, kSignalCloseNormal);
  s->socket = nullptr;
  g_sessions.erase(s);
  delete s;
}

}  // namespace

webrtc_session *session_new(SessionRole role) {
  auto *s = new (std::nothrow) webrtc_session();
  if (!s) return nullptr;
  s->role = role;
  g_sessions.insert(s);
  return s;
}

// Membership is tested before s is read, so a pointer to a session already freed is not
// dereferenced.
bool session_is_live(const webrtc_session *s) {
  return s && g_sessions.count(const_cast<webrtc_session *>(s)) && !s->closing;
}

webrtc_session *session_find(const webrtc_signal *listener, const std::string &call_id) {
  for (webrtc_session *s : g_sessions)
    if (!s->closing && s->role == SessionRole::kIncoming && s->listener == listener && s->call_id == call_id)
      return s;
  return nullptr;
}

void session_deliver(webrtc_session *s, const char *event, const webrtc_signal_payload *payload) {
  if (s->ended || s->closing) return;
  if (!s->cb) {
    we_log(WEBRTC_LOG_WARNING, "signal: call %s: event %s before the session has a callback, dropped",
           peer_text(s->call_id).text, event);
    return;
  }
  webrtc_signal_payload empty = {};
  s->cb(s->user, s, event, payload ? payload : &empty);
}

void session_handle_message(webrtc_session *s, const SignalMessage &m) {
  switch (m.kind) {
    case SignalKind::kTurn:
      deliver_turn(s, m);
      break;
    case SignalKind::kAnswer:
      on_answer(s, m);
      break;
    case SignalKind::kCandidate:
      for (const std::string &c : m.candidates) {
        // Tested again for each candidate; s itself is still allocated here because session_close
        // frees it from a later idle.
        if (s->ended || s->closing) break;  // a callback may have closed it
        deliver_text(s, "candidate", c);
      }
      break;
    case SignalKind::kEvents:
      deliver_events(s, m);
      break;
    case SignalKind::kTimeout:
      on_session_over(s, "timeout", "");
      break;
    case SignalKind::kHangup:
      on_session_over(s, "hangup", m.reason);
      break;
    case SignalKind::kError:
      on_session_over(s, "error", m.code);
      break;
    default:
      we_log(WEBRTC_LOG_WARNING, "signal: message %s not for a session, ignored", peer_text(m.type).text);
      break;
  }
}

void session_end_as_timeout(webrtc_session *s, const char *why) {
  if (s->ended || s->closing) return;
  we_log(WEBRTC_LOG_INFO, "signal: call %s ends as timeout: %s",
         s->call_id.empty() ? "(no id)" : peer_text(s->call_id).text, peer_text(why).text);
  cancel_timeout(s);
  // Delivered before ended is set, since session_deliver drops events of an ended session.
  session_deliver(s, "timeout", nullptr);
  s->ended = true;
  // The callback above may have closed the session, in which case the socket is already NULL.
  if (s->socket) {
    signal_socket_release(s->socket, kSignalCloseNormal);
    s->socket = nullptr;
  }
}

void session_mark_completed(webrtc_session *s) {
  s->completed = true;
  cancel_timeout(s);
}

bool session_send(webrtc_session *s, const std::string &text) {
  // An outgoing session owns its socket, and signal_socket_send answers false when that is NULL;
  // an incoming one shares its listener's connection.
  if (s->role == SessionRole::kOutgoing) return signal_socket_send(s->socket, text);
  return s->listener && listener_send(s->listener, text);
}

// Replaces an earlier timer rather than adding a second one. Asking for a time-out on a completed
// or ended session counts as success and arms nothing.
int session_set_timeout(webrtc_session *s, uint32_t timeout_ms) {
  cancel_timeout(s);
  if (timeout_ms == 0 || s->completed || s->ended) return 0;
  s->timeout_source = loop_add_timer(timeout_ms, [s] {
    s->timeout_source = 0;  // this source ends with the false below
    session_end_as_timeout(s, "no answer within the session's time-out");
    return false;
  });
  return s->timeout_source ? 0 : -1;
}

int session_close(webrtc_session *s, webrtc_finish_cb finish, void *user) {
  // Also refuses a second close while the first one's idle is pending, so the free and the finish
  // are queued once.
  if (!session_is_live(s)) return -1;
  // A session closed before the service forgot it is hung up there; a device that closes an
  // unanswered call refuses it.
  if (!s->ended && !s->call_id.empty()) {
    // An incoming call closed before its answer sends "busy"; an outgoing call, or one already
    // answered, sends "closed". This has to go out before the socket is released below.
    const char *reason = s->role == SessionRole::kIncoming && !s->completed ? "busy" : "closed";
    std::string text;
    if (signal_build_hangup(s->call_id.c_str(), reason, &text) && !session_send(s, text))
      we_log(WEBRTC_LOG_INFO, "signal: call %s closed without a carrier for its hang-up", peer_text(s->call_id).text);
  }
  s->closing = true;
  cancel_timeout(s);
  if (s->socket) {
    signal_socket_release(s->socket, kSignalCloseNormal);
    s->socket = nullptr;
  }
  // The finish runs after this call has returned, and after any callback of s on the stack.
  uint32_t idle = loop_add_idle([s, finish, user] {
    free_session(s);
    if (finish) finish(user);
  });
  if (idle == 0) {
    s->closing = false;
    return -1;
  }
  return 0;
}

// Afterwards session_send returns false for these sessions and session_find no longer matches them
// to the listener.
void session_detach_listener(const webrtc_signal *listener) {
  for (webrtc_session *s : g_sessions)
    if (s->listener == listener) s->listener = nullptr;
}

void session_end_unanswered(const webrtc_signal *listener, const char *why) {
  // Collected first because the time-out callbacks may change g_sessions during the walk. Each
  // session is then checked again, as an earlier callback may have closed it.
  std::vector<webrtc_session *> unanswered;
  for (webrtc_session *s : g_sessions)
    if (s->listener == listener && !s->completed && !s->ended && !s->closing) unanswered.push_back(s);
  for (webrtc_session *s : unanswered)
    if (session_is_live(s)) session_end_as_timeout(s, why);
}

void session_drop_all(void) {
  // Iterates over a copy because free_session erases from g_sessions.
  std::set<webrtc_session *> sessions = g_sessions;
  for (webrtc_session *s : sessions)
    if (!s->closing) free_session(s);  // a closing one goes with its pending finish
}
