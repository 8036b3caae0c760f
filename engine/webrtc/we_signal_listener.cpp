/*
 * Keeps a device registered with the service over one WebSocket and hands incoming calls to the
 * application. Each opened socket sends a registration; replies are matched by request id in
 * pending, and messages about a call go to its session. A lost socket moves waiting token
 * refreshes to waiting_for_register, ends unanswered calls and starts a backoff timer that
 * connects again. A network change tests an open socket with a refresh or cuts a backoff short.
 * Apart from refresh_wait_complete, which takes a lock, the state belongs to the loop thread.
 */
#include "engine/webrtc/we_signal_listener.h"

#include <set>

#include "engine/webrtc/we_log.h"
#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_netwatch.h"
#include "engine/webrtc/we_signal_log.h"
#include "engine/webrtc/we_signal_client.h"
#include "engine/webrtc/we_signal_session.h"
#include "platform/random.h"

namespace {

// A listener enters after its first socket was opened and leaves when it is closed or freed;
// membership is what listener_is_live tests.
std::set<webrtc_signal *> g_listeners;  // loop thread only: live listeners (not closed)
NetWatch g_netwatch;                    // loop thread only: runs while g_listeners has any

// Declared early because connect and schedule_reconnect refer to each other.
void connect(webrtc_signal *l);

// Uniform in [0, 1) from the process's generator; the middle when it failed.
double unit_random(void) {
  uint8_t bytes[4];
  if (lu_random_bytes(bytes, sizeof bytes) != 0) return 0.5;
  // Four bytes make a 32-bit value divided by 2^32: 80 00 00 00 (hex) gives 0.5, and the largest
  // value stays just below 1, as signal_backoff_next requires.
  uint32_t value = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
  return value / 4294967296.0;
}

void schedule_reconnect(webrtc_signal *l) {
  // One reconnect timer at a time; a closed or replaced listener gets none.
  if (l->closed || l->replaced || l->reconnect_source) return;
  // The base goes 1000, 2000, 4000, 8000, 16000, then 30000 ms. With the jitter the first delay
  // lies between 800 and 1200 ms, and a late one can reach almost 36 s.
  uint32_t delay = signal_backoff_next(&l->backoff, unit_random());
  we_log(WEBRTC_LOG_INFO, "signal: device %s reconnects in %u ms", peer_text(l->device_id).text, delay);
  // The timer holds a bare pointer to l, so listener_close and free_listener must remove it before
  // l is deleted.
  l->reconnect_source = loop_add_timer(delay, [l] {
    l->reconnect_source = 0;  // this source ends with the false below
    connect(l);
    return false;
  });
}

// Callers clear reconnect_source first; were it still set, schedule_reconnect would return at once
// and a failed open would never be retried.
void connect(webrtc_signal *l) {
  l->socket = signal_socket_open(l->url.c_str(), l);
  if (!l->socket) {
    we_log(WEBRTC_LOG_ERROR, "signal: device %s cannot open a socket to %s", peer_text(l->device_id).text,
           peer_text(signal_url_for_log(l->url.c_str())).text);
    schedule_reconnect(l);
  }
}

// Wakes everyone who waits for a refresh, whether the request was sent or still waits for a
// registration. Without this a caller could go on waiting for a listener that is gone.
void fail_waiters(webrtc_signal *l) {
  for (auto &entry : l->pending)
    if (entry.second.wait) refresh_wait_complete(entry.second.wait, -1);
  l->pending.clear();
  for (auto &wait : l->waiting_for_register) refresh_wait_complete(wait, -1);
  l->waiting_for_register.clear();
}

// Sends a request and records it under its id so that the reply can be matched. An unsent request
// is not recorded; its waiter, if any, is settled by the next registration instead.
void send_request(webrtc_signal *l, RequestKind kind, const std::string &text, uint64_t id,
                  const std::shared_ptr<RefreshWait> &wait) {
  if (!listener_send(l, text)) {
    if (wait) l->waiting_for_register.push_back(wait);  // the next registration carries the token
    return;
  }
  l->pending[id] = PendingRequest{kind, wait};
}

void cancel_liveness_check(webrtc_signal *l) {
  loop_remove(l->liveness_source);
  l->liveness_source = 0;
}

// The socket's TCP connection may be bound to an address the host no longer has: nothing fails,
// it just never delivers again, and the service forgets the device only after its idle time-out.
void on_liveness_timeout(webrtc_signal *l) {
  we_log(WEBRTC_LOG_WARNING, "signal: device %s: no reply from the service within %u ms after the network changed; "
         "connecting again", peer_text(l->device_id).text, (unsigned)kSignalLivenessReplyMs);
  // The dead socket is given up first, then the usual drop path is run by hand: pending refreshes
  // are kept for the next registration, unanswered calls end and a reconnect is scheduled.
  signal_socket_release(l->socket, kSignalCloseNormal);
  l->on_socket_closed(true, 0);
}

// An open socket is tested with a request; a listener in backoff connects at once. A socket that
// is still opening has no reconnect timer and is left alone.
void check_liveness(webrtc_signal *l) {
  if (l->closed || l->replaced) return;
  if (!signal_socket_is_open(l->socket)) {
    // Waiting out a backoff: the network that failed the last attempt may be back now.
    if (!l->reconnect_source) return;
    // The timer has to go before connecting, or it would fire later and open a second socket. The
    // backoff base is not reset, so a further failure waits longer.
    loop_remove(l->reconnect_source);
    l->reconnect_source = 0;
    we_log(WEBRTC_LOG_INFO, "signal: device %s reconnects now: the network changed", peer_text(l->device_id).text);
    connect(l);
    return;
  }
  if (l->liveness_source) return;  // a check is already waiting for its reply
  std::string text;
  uint64_t id = signal_next_request_id();
  // The probe is a refresh with the current token, so it changes nothing for the application. Any
  // reply to it, even an error, shows that the socket still delivers.
  if (!signal_build_refresh(id, l->token.c_str(), &text)) return;
  we_log(WEBRTC_LOG_INFO, "signal: device %s checks its socket after a network change", peer_text(l->device_id).text);
  // Nobody waits for the result; the timer below is what acts when no reply comes.
  send_request(l, RequestKind::kLivenessCheck, text, id, nullptr);
  l->liveness_source = loop_add_timer(kSignalLivenessReplyMs, [l] {
    l->liveness_source = 0;  // this source ends with the false below
    on_liveness_timeout(l);
    return false;
  });
}

void on_network_change(void) {
  // Walks a copy and looks each listener up again, so one that is closed along the way neither
  // breaks the iteration nor gets used.
  std::set<webrtc_signal *> listeners = g_listeners;
  for (webrtc_signal *l : listeners)
    if (listener_is_live(l)) check_liveness(l);
}

void watch_network_while_listening(void) {
  // Call this after each change to g_listeners: the first listener starts the watch and the last
  // one to go stops it. A watch that failed to start is tried again at the next change.
  if (g_listeners.empty()) {
    netwatch_stop(&g_netwatch);
  } else if (!g_netwatch.timer_source && !netwatch_start(&g_netwatch, on_network_change)) {
    we_log(WEBRTC_LOG_WARNING, "signal: address changes are not watched");
  }
}

void token_refused(webrtc_signal *l, const char *when) {
  l->registered = false;
  we_log(WEBRTC_LOG_WARNING, "signal: device %s token %s refused %s", peer_text(l->device_id).text,
         signal_token_for_log(l->token.c_str()).c_str(), when);
  // The callback may close l or refresh its token, so it comes last and l is not touched after it.
  if (l->token_invalid_cb) l->token_invalid_cb(l->token_invalid_user, l);
}

void on_registered(webrtc_signal *l, const SignalMessage &m) {
  auto it = l->pending.find(m.id);
  // "registered" answers a registration, a refresh or a liveness check, but not a device type
  // change.
  if (it == l->pending.end() || it->second.kind == RequestKind::kSetDeviceType) {
    we_log(WEBRTC_LOG_WARNING, "signal: device %s: registered for an unknown request %llu ignored",
           peer_text(l->device_id).text, (unsigned long long)m.id);
    return;
  }
  if (it->second.wait) refresh_wait_complete(it->second.wait, 0);
  l->pending.erase(it);
  l->registered = true;
  // Reset here and not when the socket opens: a service that accepts connections but drops them
  // before registering the device still meets growing delays.
  signal_backoff_reset(&l->backoff);
  // These waiters' tokens were stored in l->token before they were queued, so the registration
  // that has just succeeded covers them.
  for (auto &wait : l->waiting_for_register) refresh_wait_complete(wait, 0);
  l->waiting_for_register.clear();
  we_log(WEBRTC_LOG_INFO, "signal: device %s registered (token valid %llu ms more)", peer_text(l->device_id).text,
         (unsigned long long)m.expires_in_ms);
}

void on_ok(webrtc_signal *l, const SignalMessage &m) {
  auto it = l->pending.find(m.id);
  if (it == l->pending.end()) {
    we_log(WEBRTC_LOG_WARNING, "signal: device %s: ok for an unknown request ignored", peer_text(l->device_id).text);
    return;
  }
  if (it->second.wait) refresh_wait_complete(it->second.wait, 0);
  l->pending.erase(it);
}

// An error that answers one of the listener's requests.
void on_request_error(webrtc_signal *l, const SignalMessage &m, const PendingRequest &request) {
  we_log(WEBRTC_LOG_WARNING, "signal: device %s: request %llu refused: %s %s", peer_text(l->device_id).text,
         (unsigned long long)m.id, peer_text(m.code).text, peer_text(m.text).text);
  // A refused refresh concerns only its caller: the registered state stays and the token callback
  // is not called.
  if (request.kind == RequestKind::kRefresh) {
    if (request.wait) refresh_wait_complete(request.wait, -1);
    return;
  }
  // Waiters that relied on this registration fail with it, whatever the code, but only
  // token_invalid is reported to the application. A refused liveness check or device type change
  // is just logged.
  if (request.kind == RequestKind::kRegister) {
    for (auto &wait : l->waiting_for_register) refresh_wait_complete(wait, -1);
    l->waiting_for_register.clear();
    if (m.code == "token_invalid") token_refused(l, "at registration");
  }
}

void on_error(webrtc_signal *l, const SignalMessage &m) {
  // The request id decides first, then the call id; only an error with neither a known request nor
  // a call id is about the listener itself.
  auto it = m.has_id ? l->pending.find(m.id) : l->pending.end();
  if (it != l->pending.end()) {
    // Copied because the erase destroys the entry; the copy also keeps the waiter alive.
    PendingRequest request = it->second;
    l->pending.erase(it);
    on_request_error(l, m, request);
    return;
  }
  if (!m.call_id.empty()) {
    webrtc_session *s = session_find(l, m.call_id);
    if (s) session_handle_message(s, m);
    if (!s) we_log(WEBRTC_LOG_WARNING, "signal: error %s for unknown call ignored", peer_text(m.code).text);
    return;
  }
  if (m.code == "token_invalid") {
    token_refused(l, "by the service");
  } else if (m.code == "replaced") {
    // From here on schedule_reconnect and check_liveness do nothing, so two devices with one id do
    // not keep taking the registration from each other.
    l->replaced = true;
    we_log(WEBRTC_LOG_ERROR, "signal: device %s registered elsewhere; this listener stops reconnecting",
           peer_text(l->device_id).text);
  } else {
    we_log(WEBRTC_LOG_WARNING, "signal: device %s: error %s %s", peer_text(l->device_id).text, peer_text(m.code).text,
           peer_text(m.text).text);
  }
}

void on_call(webrtc_signal *l, const SignalMessage &m) {
  // A second session under the same call id would make later messages ambiguous, so the first is
  // kept.
  if (session_find(l, m.call_id)) {
    we_log(WEBRTC_LOG_WARNING, "signal: repeated call %s ignored", peer_text(m.call_id).text);
    return;
  }
  if (!l->event_cb) {
    // Nobody would ever hear of the session: refuse the call rather than keep it.
    std::string text;
    if (signal_build_hangup(m.call_id.c_str(), "busy", &text)) listener_send(l, text);
    we_log(WEBRTC_LOG_WARNING, "signal: device %s has no event callback: call %s refused", peer_text(l->device_id).text,
           peer_text(m.call_id).text);
    return;
  }
  webrtc_session *s = session_new(SessionRole::kIncoming);
  if (!s) return;
  // The listener and the call id are how session_find matches the messages that follow, so both
  // are set before the application hears of the call.
  s->listener = l;
  s->call_id = m.call_id;
  s->local_id = l->device_id;
  s->remote_id = m.from;
  we_log(WEBRTC_LOG_INFO, "signal: device %s: call %s from %s", peer_text(l->device_id).text, peer_text(m.call_id).text,
         peer_text(m.from).text);
  // The payload only points into s and m, and m lives until on_socket_message returns: the
  // callback must copy what it wants to keep.
  webrtc_signal_payload payload = {};
  payload.remote_device_id = s->remote_id.c_str();
  payload.text2 = m.call_text.c_str();
  payload.data = m.sdp.c_str();
  // Last, because the application may close the listener from within the callback.
  l->event_cb(l->event_user, s, "call", &payload);
}

void route(webrtc_signal *l, const SignalMessage &m) {
  switch (m.kind) {
    case SignalKind::kRegistered:
      on_registered(l, m);
      return;
    case SignalKind::kOk:
      on_ok(l, m);
      return;
    case SignalKind::kError:
      on_error(l, m);
      return;
    case SignalKind::kCall:
      on_call(l, m);
      return;
    case SignalKind::kTurn:
    case SignalKind::kAnswer:
    case SignalKind::kCandidate:
    case SignalKind::kHangup:
    case SignalKind::kTimeout:
    case SignalKind::kEvents: {
      // The application may already have ended the call while messages were on their way, so an
      // unknown call id is logged and nothing more.
      webrtc_session *s = session_find(l, m.call_id);
      if (s) {
        session_handle_message(s, m);
      } else {
        we_log(WEBRTC_LOG_WARNING, "signal: %s for unknown call ignored", peer_text(m.type).text);
      }
      return;
    }
    default:
      we_log(WEBRTC_LOG_WARNING, "signal: device %s: message of type %s ignored", peer_text(l->device_id).text,
             peer_text(m.type).text);
      return;
  }
}

// Frees l at once, so it must not run inside one of l's own callbacks; listener_close is the way
// out there. Timers and socket go first because they point to l, then the waiters are woken and
// the sessions detached.
void free_listener(webrtc_signal *l) {
  loop_remove(l->reconnect_source);
  l->reconnect_source = 0;
  cancel_liveness_check(l);
  if (l->socket) signal_socket_release(l->socket, kSignalCloseNormal);
  l->socket = nullptr;
  fail_waiters(l);
  session_detach_listener(l);
  g_listeners.erase(l);
  watch_network_while_listening();
  delete l;
}

}  // namespace

void refresh_wait_complete(const std::shared_ptr<RefreshWait> &wait, int result) {
  std::lock_guard<std::mutex> hold(wait->lock);
  // The first result stands: a waiter that has been completed keeps its result if a later event
  // tries to complete it again.
  if (wait->done) return;
  wait->done = true;
  wait->result = result;
  wait->changed.notify_all();
}

void webrtc_signal::on_socket_open() {
  std::string text;
  uint64_t id = signal_next_request_id();
  // Each new connection registers afresh from the current fields, so a token or device type
  // changed while disconnected is announced here.
  if (!signal_build_register(id, device_id.c_str(), token.c_str(), device_type, capabilities, &text)) {
    we_log(WEBRTC_LOG_ERROR, "signal: device %s: register message could not be built", peer_text(device_id).text);
    return;
  }
  we_log(WEBRTC_LOG_INFO, "signal: device %s registers (token %s)", peer_text(device_id).text,
         signal_token_for_log(token.c_str()).c_str());
  send_request(this, RequestKind::kRegister, text, id, nullptr);
}

void webrtc_signal::on_socket_message(const char *text, size_t length) {
  SignalMessage m;
  std::string why;
  if (!signal_message_parse(text, length, &m, &why)) {
    we_log(WEBRTC_LOG_WARNING, "signal: device %s: malformed message ignored: %s", peer_text(device_id).text,
           peer_text(why).text);
    return;
  }
  // Looked up before routing, because the handlers erase the entry. The timer is cancelled
  // whatever kind of reply it is; otherwise it would drop a working socket.
  auto request = m.has_id ? pending.find(m.id) : pending.end();
  if (request != pending.end() && request->second.kind == RequestKind::kLivenessCheck) cancel_liveness_check(this);
  route(this, m);
}

// Also called directly by on_liveness_timeout, with the socket already released.
void webrtc_signal::on_socket_closed(bool was_open, int code) {
  socket = nullptr;
  registered = false;
  cancel_liveness_check(this);
  we_log(WEBRTC_LOG_WARNING, "signal: device %s lost its socket (%s, code %d)", peer_text(device_id).text,
         was_open ? "closed" : "never opened", code);
  // Refreshes waiting for a reply go with the next registration, which carries their token.
  for (auto &entry : pending)
    if (entry.second.wait) waiting_for_register.push_back(entry.second.wait);
  // Replies to these ids cannot arrive on a new connection, which sends requests with new ids.
  pending.clear();
  session_end_unanswered(this, "the listener's socket closed before the answer");
  // Comes after the sessions have ended; if l was closed in the meantime, schedule_reconnect sees
  // the flag and starts nothing.
  schedule_reconnect(this);
}

webrtc_signal *listener_start(const ListenerParams &p) {
  if (!p.url || !p.token || !signal_id_is_valid(p.device_id)) return nullptr;
  auto *l = new (std::nothrow) webrtc_signal();
  if (!l) return nullptr;
  l->url = p.url;
  l->token = p.token;
  l->device_id = p.device_id;
  l->device_type = p.device_type;
  l->capabilities = p.capabilities;
  l->event_cb = p.event_cb;
  l->event_user = p.event_user;
  l->token_invalid_cb = p.token_invalid_cb;
  l->token_invalid_user = p.token_invalid_user;
  l->owner = p.owner;
  l->socket = signal_socket_open(p.url, l);
  // A failure of the very first open is returned to the caller, whereas connect retries later
  // ones.
  if (!l->socket) {
    delete l;
    return nullptr;
  }
  g_listeners.insert(l);
  watch_network_while_listening();
  we_log(WEBRTC_LOG_INFO, "signal: device %s listens at %s (owner %p)", peer_text(l->device_id).text,
         peer_text(signal_url_for_log(p.url)).text, p.owner);
  return l;
}

// Only compares the pointer and does not read *l, so it can be asked about a listener that has
// already been freed.
bool listener_is_live(const webrtc_signal *l) { return l && g_listeners.count(const_cast<webrtc_signal *>(l)); }

bool listener_send(webrtc_signal *l, const std::string &text) { return signal_socket_send(l->socket, text); }

// Returns -1 when nothing was started, 0 when there is no waiter and 1 when wait will be completed
// later, by a reply, a registration or the end of the listener.
int listener_refresh(webrtc_signal *l, const char *token, const std::shared_ptr<RefreshWait> &wait) {
  if (!token || !*token) return -1;
  // Stored before sending, so that a registration after a lost connection uses the new token too.
  l->token = token;
  we_log(WEBRTC_LOG_INFO, "signal: device %s refreshes its token (%s)", peer_text(l->device_id).text,
         peer_text(signal_token_for_log(token)).text);
  if (!signal_socket_is_open(l->socket)) {
    // Not connected: the next registration carries the new token.
    if (!wait) return 0;
    l->waiting_for_register.push_back(wait);
    return 1;
  }
  std::string text;
  uint64_t id = signal_next_request_id();
  if (!signal_build_refresh(id, token, &text)) return -1;
  // If the send fails, send_request queues wait for the next registration, so returning 1 still
  // holds.
  send_request(l, RequestKind::kRefresh, text, id, wait);
  return wait ? 1 : 0;
}

int listener_set_device_type(webrtc_signal *l, uint16_t device_type) {
  // Stored first, so that later registrations carry the new type even if this request is not sent
  // or gets lost.
  l->device_type = device_type;
  if (!l->registered) return 0;  // the next registration announces it
  std::string text;
  uint64_t id = signal_next_request_id();
  if (!signal_build_set_device_type(id, device_type, &text)) return -1;
  send_request(l, RequestKind::kSetDeviceType, text, id, nullptr);
  return 0;
}

int listener_close(webrtc_signal *l, webrtc_finish_cb finish, void *user) {
  if (!listener_is_live(l)) return -1;
  // The object outlives this call for a while; the flag keeps a late event from reconnecting it.
  l->closed = true;
  // Taken out first: a second close then returns -1 without calling finish, and listener_drop_all
  // will not free l a second time.
  g_listeners.erase(l);
  watch_network_while_listening();
  loop_remove(l->reconnect_source);
  l->reconnect_source = 0;
  cancel_liveness_check(l);
  if (l->socket) signal_socket_release(l->socket, kSignalCloseNormal);
  l->socket = nullptr;
  // Callers blocked on a refresh are released with -1 now, without waiting for the deferred
  // delete.
  fail_waiters(l);
  session_detach_listener(l);
  we_log(WEBRTC_LOG_INFO, "signal: device %s stops listening", peer_text(l->device_id).text);
  // Freed after this call and any callback of l on the stack have returned.
  uint32_t idle = loop_add_idle([l, finish, user] {
    delete l;
    if (finish) finish(user);
  });
  // Without an idle source the delete and finish happen inside this call, in the same order.
  if (idle == 0) {
    delete l;
    if (finish) finish(user);
  }
  return 0;
}

void listener_drop_all(void) {
  // free_listener erases from g_listeners, so the loop runs over a copy.
  std::set<webrtc_signal *> listeners = g_listeners;
  for (webrtc_signal *l : listeners) free_listener(l);
}
