// The control table of the test engine (testengine_control.h): what a test calls to script the
// engine, read its call log and fire its callbacks.
#include <algorithm>
#include <chrono>

#include "engine/testengine/te_registry.h"

using namespace te;

namespace {

// Lets a test script the engine, inspect it and drive its callbacks through a table of plain
// functions. Setters write the name-keyed maps under E().mu, and record, result and text_for read
// them when the engine is called. Event functions turn an id into an object with as, return -1 if
// that fails, and hand a closure to fire or dispatch. To catch a call midway, use api_block, then
// api_wait_blocked, then api_release.
void api_reset() {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  e.calls.clear();
  // Numbers restart so that each test sees its own objects as pc1, sess1, ...
  e.next_id.clear();
  e.latest.clear();
  e.results.clear();
  e.texts.clear();
  e.blocked.clear();
  e.violations.clear();
  e.async = false;
  // A test's listeners, knobs and pairs are its own.
  e.listeners.clear();
  e.knobs.clear();
  // Existing pairs stay in the container and only the base moves past them: with three pairs
  // present it becomes 3.
  e.pair_base = e.pairs.size();
  // Clearing blocked makes the wait condition in record true, but a parked thread looks at it
  // again only when notified.
  e.cv.notify_all();
}

int api_call_count(const char *name) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  return (int)std::count_if(e.calls.begin(), e.calls.end(), [&](const auto &c) { return c.first == name; });
}

// Searches from the newest call backwards. A logged call without arguments gives 0 and an empty
// string, while a name that was not logged gives -1 and leaves the buffer alone.
int api_last_args(const char *name, char *buffer, int size) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  for (auto it = e.calls.rbegin(); it != e.calls.rend(); ++it)
    if (it->first == name) return write_text(buffer, size, it->second);
  return -1;
}

int api_calls(char *buffer, int size) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  std::string all;
  for (auto &c : e.calls) all += c.first + "(" + c.second + ")\n";
  if (buffer && size > 0) write_text(buffer, size, all);
  // This is the size needed for the whole log with its terminator, even if the copy was cut or the
  // buffer is null. A single call f with arguments 1 becomes "f(1)" and a newline, so the answer
  // is 6, and a caller can ask for the size first.
  return (int)all.size() + 1;
}

void api_set_result(const char *name, int value) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().results[name] = value;
}

void api_set_text(const char *name, const char *text) {
  std::lock_guard<std::mutex> lk(E().mu);
  // A null text is stored as an entry whose flag is false, which text_for reports differently from
  // having no entry at all.
  E().texts[name] = {text != nullptr, text ? text : ""};
}

void api_block(const char *name) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().blocked.insert(name);
}

int api_wait_blocked(const char *name, int timeout_ms) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  // Returns 1 at once if a call is already parked, otherwise sleeps until record raises the count
  // or the time runs out, which gives 0.
  return e.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return e.parked[name] > 0; }) ? 1 : 0;
}

void api_release(const char *name) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().blocked.erase(name);
  E().cv.notify_all();
}

void api_set_async(int on) {
  std::lock_guard<std::mutex> lk(E().mu);
  E().async = on != 0;
}

// Waits without a timeout, so work that cannot finish, such as a job held by a blocked name, must
// be released first.
void api_drain() {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  // Delayed jobs count too: a drained engine has nothing left to do.
  e.cv.wait(lk, [&] { return e.queue.empty() && e.timed.empty() && !e.worker_busy; });
}

void api_advance_time(uint64_t ms) {
  {
    std::lock_guard<std::mutex> lk(E().mu);
    E().clock_ms += ms;
  }
  // Runs after the lock is dropped, so it sees the new time and can take E().mu itself; the mutex
  // is not recursive.
  pairing_clock_moved();
}

// Gives 0 when no object of this kind has been made since the last reset.
int api_last_id(int kind) {
  std::lock_guard<std::mutex> lk(E().mu);
  auto it = E().latest.find(kind);
  return it == E().latest.end() ? 0 : it->second->id;
}

int api_violations(char *buffer, int size) {
  Engine &e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  std::string all;
  for (auto &v : e.violations) all += v + "\n";
  if (buffer && size > 0) write_text(buffer, size, all);
  // The number of violations, not a text length as in api_calls, so a null buffer is enough to
  // check for none.
  return (int)e.violations.size();
}

int api_listen_event(int signal, const char *event, const webrtc_signal_payload *payload) {
  auto *sig = as<webrtc_signal>(TE_SIGNAL, signal);
  if (!sig || !sig->event_cb) return -1;
  webrtc_session *s;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    s = make<webrtc_session>(TE_SESSION);
    s->signal = sig;
  }
  // The name is copied because the closure may run after this function has returned, and has_event
  // keeps a null name apart from an empty one. payload is captured as a bare pointer, so the
  // caller must keep it alive until the callback has run.
  std::string ev = event ? event : "";
  bool has_event = event != nullptr;
  if (fire(sig, [=] { sig->event_cb(sig->event_user, s, has_event ? ev.c_str() : nullptr, payload); }) != 0)
    return -1;
  return s->id;
}

int api_session_event(int session, const char *event, const webrtc_signal_payload *payload) {
  auto *s = as<webrtc_session>(TE_SESSION, session);
  if (!s) return -1;
  std::string ev = event ? event : "";
  bool has_event = event != nullptr;
  return fire(s, [=] {
    webrtc_signal_event_cb cb;
    void *user;
    {
      // The listener is read at delivery, so a change made after the event was fired still counts.
      // The lock ends before cb is called, because a callback that enters the engine would need
      // E().mu again in record.
      std::lock_guard<std::mutex> lk(E().mu);
      cb = s->cb;
      user = s->user;
    }
    if (cb) cb(user, s, has_event ? ev.c_str() : nullptr, payload);
  });
}

int api_token_invalid(int signal, int report_new) {
  auto *sig = as<webrtc_signal>(TE_SIGNAL, signal);
  if (!sig || !sig->ti_cb) return -1;
  webrtc_signal *reported = sig;
  // The new signal takes over the callbacks of the old one, so events fired at its id reach the
  // same listener. The invalid-token callback still goes out on the old signal, with the new one
  // as its argument.
  if (report_new) {
    std::lock_guard<std::mutex> lk(E().mu);
    reported = make<webrtc_signal>(TE_SIGNAL);
    reported->event_cb = sig->event_cb;
    reported->event_user = sig->event_user;
    reported->ti_cb = sig->ti_cb;
    reported->ti_user = sig->ti_user;
  }
  // Done before firing, so the replacement is already in place when the callback runs.
  if (report_new) pairing_replace_listener(sig, reported);
  if (fire(sig, [=] { sig->ti_cb(sig->ti_user, reported); }) != 0) return -1;
  return reported->id;
}

// A non-zero ok picks the success callback and zero the failure one. The text is copied for the
// closure, and a null text arrives as null.
int api_complete_sdp(int pc, int ok, const char *text) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->sdp_ok) return -1;
  std::string t = text ? text : "";
  bool has = text != nullptr;
  return fire(o, [=] {
    if (ok) {
      o->sdp_ok(o->sdp_user, has ? t.c_str() : nullptr);
    } else {
      o->sdp_fail(o->sdp_user, has ? t.c_str() : nullptr);
    }
  });
}

int api_complete_remote_sdp(int pc, int res) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->remote_done) return -1;
  return fire(o, [=] { o->remote_done(o->remote_user, res); });
}

int api_pc_state(int pc, int which, int state) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o) return -1;
  // The return value comes from fire alone: an unset callback or an unknown which is skipped
  // silently and does not turn it into -1.
  return fire(o, [=] {
    const webrtc_pc_callbacks &c = o->cbs;
    switch (which) {
      case TE_STATE_EVENT: if (c.on_event) c.on_event(c.user, state); break;
      case TE_STATE_GATHERING: if (c.on_gathering_state) c.on_gathering_state(c.user, state); break;
      case TE_STATE_ICE: if (c.on_ice_state) c.on_ice_state(c.user, state); break;
      case TE_STATE_PEER: if (c.on_peer_state) c.on_peer_state(c.user, state); break;
      case TE_STATE_SIGNALING: if (c.on_signaling_state) c.on_signaling_state(c.user, state); break;
      default: break;
    }
  });
}

int api_selected_pair(int pc, const char *local, const char *remote) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_selected_pair) return -1;
  // Unlike event names and SDP text, a null here reaches the callback as an empty string.
  std::string l = local ? local : "", r = remote ? remote : "";
  return fire(o, [=] { o->cbs.on_selected_pair(o->cbs.user, l.c_str(), r.c_str()); });
}

int api_new_candidate(int pc, const char *candidate) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_new_candidate) return -1;
  std::string c = candidate ? candidate : "";
  return fire(o, [=] { o->cbs.on_new_candidate(o->cbs.user, c.c_str()); });
}

int api_new_channel(int pc, const char *label) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_new_channel) return -1;
  webrtc_data_channel *dc;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Checked under the same lock that adds the channel, so a connection already marked dead gets
    // no new one.
    if (o->dead) return -1;
    dc = make<webrtc_data_channel>(TE_DC);
    dc->pc = o;
    dc->has_label = label != nullptr;
    dc->label = label ? label : "";
    // The channel is linked to its connection before the callback is fired, so the callback finds
    // it in place.
    o->dcs.push_back(dc);
  }
  if (fire(o, [=] { o->cbs.on_new_channel(o->cbs.user, dc); }) != 0) return -1;
  return dc->id;
}

int api_timer(int pc) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o || !o->cbs.on_timer) return -1;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Tells the caller at once that the timer is stopped. The closure checks again, since a stop
    // can come between this test and the moment the closure runs.
    if (o->timer_stopped) return -1;
  }
  return fire(o, [=] {
    bool stopped;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      stopped = o->timer_stopped;
    }
    if (!stopped) o->cbs.on_timer(o->cbs.user);
  });
}

int api_message(int dc, const void *data, int32_t length) {
  auto *d = as<webrtc_data_channel>(TE_DC, dc);
  if (!d) return -1;
  return fire(d, [=] {
    webrtc_dc_message_registration reg;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      // Callback and user are copied together under the lock, so a registration changed at the
      // same time cannot mix an old callback with a new user. data is not copied and must outlive
      // the delivery.
      reg = d->plain;
    }
    if (reg.callback) reg.callback(reg.user, data, length);
  });
}

int api_message_ex(int dc, uint8_t media, uint8_t stream, int32_t ft, const void *data, int32_t size,
                   const webrtc_recv_info *info) {
  auto *d = as<webrtc_data_channel>(TE_DC, dc);
  if (!d) return -1;
  // Uses the ex registration, which is separate from the plain one in api_message; with no
  // callback set, the message is dropped without an error.
  return fire(d, [=] {
    webrtc_dc_message_ex_cb cb;
    void *user;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      cb = d->ex;
      user = d->ex_user;
    }
    if (cb) cb(user, media, stream, ft, data, size, info);
  });
}

int api_video_send_event(int dc, uint8_t stream_id, const webrtc_video_send_event *event) {
  auto *d = as<webrtc_data_channel>(TE_DC, dc);
  if (!d) return -1;
  return fire(d, [=] {
    std::pair<webrtc_video_send_event_cb, void *> reg{nullptr, nullptr};
    {
      std::lock_guard<std::mutex> lk(E().mu);
      // Registrations are kept per stream: an event for stream 2 is dropped if only stream 1 has a
      // callback.
      auto it = d->video.find(stream_id);
      if (it != d->video.end()) reg = it->second;
    }
    if (reg.first) reg.first(reg.second, event);
  });
}

int api_pressure(int pc, const webrtc_video_stream_pressure *record) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  if (!o) return -1;
  return fire(o, [=] {
    if (o->pressure) o->pressure(o->pressure_user, record);
  });
}

int api_complete_session_close(int session) {
  auto *s = as<webrtc_session>(TE_SESSION, session);
  if (!s || !s->close_finish) return -1;
  dispatch([s] {
    // The finish callback runs only if this call is the one that ends the session. The function
    // returns 0 either way, so 0 means the completion was handed over, not that the callback ran.
    if (!end_object_once(s)) return;
    s->close_finish(s->close_user);
  });
  return 0;
}

int api_complete_signal_close(int signal) {
  auto *sig = as<webrtc_signal>(TE_SIGNAL, signal);
  if (!sig || !sig->close_finish) return -1;
  dispatch([sig] {
    // Same guard as for sessions: without it a repeated completion could report the close twice.
    if (!end_object_once(sig)) return;
    sig->close_finish(sig->close_user);
  });
  return 0;
}

int api_ice_datagram_send(int pc, const void *data, uint32_t length) {
  auto *o = as<webrtc_peer_connection>(TE_PC, pc);
  // enter comes last in the test, so an earlier failure leaves nothing to undo; once it succeeds,
  // leave must follow. The callback runs directly on the calling thread because its result is
  // returned.
  if (!o || !o->dgram || !enter(o)) return -1;
  int rc = o->dgram(o->dgram_user, data, length);
  leave(o);
  return rc;
}

int api_log(const char *text, int severity) {
  webrtc_log_handler handler;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Copied out so that the handler runs without E().mu and may call functions that lock it.
    handler = E().log_handler;
  }
  if (!handler) return -1;
  handler(text, severity);
  return 0;
}

// Filled by position, so the order must match the members of te_api. Swapping two entries of the
// same signature, such as api_block and api_release, would still compile and make tests call the
// wrong one.
const te_api kApi = {
    api_reset,         api_call_count,       api_last_args,      api_calls,
    api_set_result,    api_set_text,         api_block,          api_wait_blocked,
    api_release,       api_set_async,        api_drain,          api_advance_time,
    api_last_id,       api_violations,       api_listen_event,   api_session_event,
    api_token_invalid, api_complete_sdp,     api_complete_remote_sdp, api_pc_state,
    api_selected_pair, api_new_candidate,    api_new_channel,    api_timer,
    api_message,       api_message_ex,       api_video_send_event, api_pressure,
    api_complete_session_close, api_complete_signal_close, api_ice_datagram_send, api_log,
    pair_knob,         last_pair,            pair_pc,            pair_session,
    channel_of,        pair_event,           sent_message,       sent_count,
};

}  // namespace

// The table is constant and static, so callers may keep the pointer and must not free it.
extern "C" WEBRTC_EXPORT const te_api *testengine_api(void) { return &kApi; }
