// Pairing: a caller and a listener of the same process meet through the engine alone. The
// listener registry matches a call by signalling address and device id; the offer carries a tag
// that links the callee's peer connection when it applies the offer, as ICE credentials in
// the SDP link real peers. Everything a peer would cause runs as jobs on the worker thread.
#include <string.h>

#include <algorithm>

#include "engine/testengine/te_registry.h"

namespace te {

namespace {

// Written by description() and parsed back by sdp_tag(); the digits must follow it directly.
const char kPairTag[] = "a=x-te-pair:";
// Indexed by a side to give the opposite one, which holds only while the caller is 0 and the
// callee 1, the same order the pc and session arrays use.
constexpr int kOtherSide[2] = {TE_SIDE_CALLEE, TE_SIDE_CALLER};
constexpr int kPeerConnected = 2;  // peer states: new, connecting, connected, ...

// Both SDPs of a pair carry the same tag and differ only in setup: "actpass" for the offer,
// "active" for the answer. The tag also stands in the o= line, but only the last line is read
// back.
std::string description(int tag, const char *setup) {
  return "v=0\r\no=- " + std::to_string(tag) +
         " 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
         "a=setup:" + setup + "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n" + kPairTag +
         std::to_string(tag) + "\r\n";
}

// The tag of an SDP this engine made; 0 for any other text.
int sdp_tag(const char *sdp) {
  const char *at = sdp ? strstr(sdp, kPairTag) : nullptr;
  if (!at) return 0;
  at += sizeof kPairTag - 1;
  int tag = 0;
  // Nine digits at most keep tag within an int (999999999 fits). For "12\r\n" the steps give 1,
  // then 1 * 10 + 2 = 12, and "\r" ends the loop. No digits at all gives 0, the same as no tag.
  for (int digits = 0; digits < 9 && *at >= '0' && *at <= '9'; digits++) tag = tag * 10 + (*at++ - '0');
  return tag;
}

// The port differs by pair and side: pair 1 gives 40002 for the caller and 40003 for the callee,
// pair 2 gives 40004 and 40005.
std::string candidate_json(const Pair *pair, int side) {
  return "{\"candidate\":\"candidate:1 1 udp 2130706431 127.0.0.1 " +
         std::to_string(40000 + 2 * pair->id + side) +
         " typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}";
}

// The caller holds E().mu.
webrtc_signal *find_listener_locked(const std::string &config, const std::string &device_id) {
  auto &ls = E().listeners;
  // Searched from the newest entry back, so a later listener with the same address and device
  // hides an earlier one until it is dead or removed.
  for (auto it = ls.rbegin(); it != ls.rend(); ++it)
    if (!(*it)->dead && (*it)->config == config && (*it)->device_id == device_id) return *it;
  return nullptr;
}

webrtc_peer_connection *find_offering_pc_locked(int tag) {
  // 0 is what sdp_tag() returns for foreign text, so it must not match any object.
  if (tag == 0) return nullptr;
  for (auto &o : E().objects) {
    if (o->kind != TE_PC) continue;
    auto *pc = static_cast<webrtc_peer_connection *>(o.get());
    // A peer connection that already has a pair is passed over, so one offer can start only one
    // pair.
    if (pc->offer_tag == tag && !pc->pair && !pc->dead) return pc;
  }
  return nullptr;
}

Pair *pair_by_number_locked(int number) {
  Engine &e = E();
  // Numbers start at 1 after pair_base: with pair_base 3, number 2 is index 4. Pairs below
  // pair_base stay in the vector but cannot be reached by number. For number 0 or less the
  // unsigned sum may wrap, so the next line tests number first.
  size_t index = e.pair_base + (size_t)number - 1;
  if (number < 1 || index >= e.pairs.size()) return nullptr;
  return e.pairs[index].get();
}

// Runs fn as a callback of o on this (the worker) thread, unless o has ended.
void run_on(Obj *o, const std::function<void()> &fn) {
  if (!enter(o)) return;
  fn();
  leave(o);
}

// A session event as the signalling service would send it; payload built by the job.
void post_session_event(webrtc_session *s, const std::string &event,
                        std::function<void(webrtc_signal_payload *)> fill) {
  // The callback is read when the job runs, not when it is posted, so one set in between still
  // gets the event. It is called after the lock is released, because a callback that comes back
  // into the pairing functions would lock the same std::mutex again.
  post_on(s, [s, event, fill] {
    webrtc_signal_event_cb cb;
    void *user;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      cb = s->cb;
      user = s->user;
    }
    webrtc_signal_payload payload;
    // Fields that fill leaves alone reach the callback as zero. The payload lives on this job's
    // stack, so it is valid only during the callback.
    memset(&payload, 0, sizeof payload);
    fill(&payload);
    if (cb) cb(user, s, event.c_str(), &payload);
  });
}

void post_turn(webrtc_session *s) {
  post_session_event(s, "turn", [](webrtc_signal_payload *p) {
    // Static, so the pointer in the payload does not depend on the life of the job.
    static const webrtc_turn_list kNoServers = {0, {0}, nullptr, "[]"};
    p->data = &kNoServers;
  });
}

void post_text_event(webrtc_session *s, const char *event, const std::string &text) {
  // The lambda owns a copy of text, and the job owns the lambda; data therefore points at live
  // characters for the length of the callback, but no longer.
  post_session_event(s, event, [text](webrtc_signal_payload *p) { p->data = text.c_str(); });
}

// Hands sdp to pc's description callback as a job on the worker thread, as a real engine
// reports a finished offer or answer.
void post_description(webrtc_peer_connection *pc, const std::string &sdp) {
  // Like a session event, this takes the callback under the lock at run time and calls it
  // unlocked.
  post_on(pc, [pc, sdp] {
    webrtc_sdp_success_cb ok;
    void *user;
    {
      std::lock_guard<std::mutex> lk(E().mu);
      ok = pc->sdp_ok;
      user = pc->sdp_user;
    }
    if (ok) ok(user, sdp.c_str());
  });
}

// Calls straight through instead of posting, so it must already be on the worker thread;
// pair_event() posts a job for that reason.
void fire_event(webrtc_peer_connection *pc, int event) {
  run_on(pc, [pc, event] {
    if (pc->cbs.on_event) pc->cbs.on_event(pc->cbs.user, event);
  });
}

// The caller holds E().mu: the other side is to hear once that this side went away. Returns
// the peer connection to tell (posted by the caller after unlocking), or NULL.
webrtc_peer_connection *peer_to_notify_locked(Pair *pair, int side) {
  int other = kOtherSide[side];
  webrtc_peer_connection *peer = pair->pc[other];
  // The flag belongs to the side being told. If the caller closes its session, closed_notified[1]
  // is set, and destroying the caller's peer connection later finds it set and stays silent. With
  // no live peer the flag is left unset.
  if (!peer || peer->dead || pair->closed_notified[other]) return nullptr;
  pair->closed_notified[other] = true;
  return peer;
}

void post_remote_close(webrtc_peer_connection *peer) {
  // NULL is accepted so that the result of peer_to_notify_locked() can be passed on unchecked.
  if (!peer) return;
  post_on(peer, [peer] {
    if (peer->cbs.on_event) peer->cbs.on_event(peer->cbs.user, TE_EVENT_REMOTE_CLOSE);
  });
}

// Opens one channel labelled label on both sides (both ends exist before either is reported,
// so a send from inside the first report already has somewhere to go).
void open_channel(Pair *pair, const std::string &label) {
  webrtc_data_channel *dc[2];
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Both sides are checked before anything is made, so a channel gets two ends or none. This
    // matters for delayed jobs, since a side may have ended while they waited.
    for (int side = 0; side < 2; side++)
      if (!pair->pc[side] || pair->pc[side]->dead) return;
    for (int side = 0; side < 2; side++) {
      dc[side] = make<webrtc_data_channel>(TE_DC);
      dc[side]->pc = pair->pc[side];
      dc[side]->has_label = true;
      dc[side]->label = label;
      pair->pc[side]->dcs.push_back(dc[side]);
    }
    dc[0]->peer = dc[1];
    dc[1]->peer = dc[0];
  }
  // The lock is released by now, so a callback may call the engine. The caller's side hears first.
  for (int side = 0; side < 2; side++) {
    webrtc_peer_connection *pc = dc[side]->pc;
    webrtc_data_channel *d = dc[side];
    run_on(pc, [pc, d] {
      if (pc->cbs.on_new_channel) pc->cbs.on_new_channel(pc->cbs.user, d);
    });
  }
}

// Must run on the worker thread, as it calls fire_event(). For TE_SIDE_BOTH the caller's side
// hears first.
void fire_error_knob(Pair *pair, int side, int event) {
  webrtc_peer_connection *pcs[2];
  {
    std::lock_guard<std::mutex> lk(E().mu);
    pcs[0] = pair->pc[0];
    pcs[1] = pair->pc[1];
  }
  for (int s = 0; s < 2; s++)
    if (side == s || side == TE_SIDE_BOTH) fire_event(pcs[s], event);
}

// Both peer connections report the link as a real engine would once ICE and DTLS are done.
void report_link_up(webrtc_peer_connection *pc, int side) {
  // The callbacks follow the order of a real connection: gathering, ICE, peer state, then the
  // selected pair. The two sides report the same addresses with local and remote swapped.
  run_on(pc, [pc, side] {
    const webrtc_pc_callbacks &c = pc->cbs;
    if (c.on_gathering_state) c.on_gathering_state(c.user, WEBRTC_GATHERING_GATHERING);
    if (c.on_gathering_state) c.on_gathering_state(c.user, WEBRTC_GATHERING_COMPLETE);
    if (c.on_ice_state) c.on_ice_state(c.user, WEBRTC_ICE_CHECKING);
    if (c.on_ice_state) c.on_ice_state(c.user, WEBRTC_ICE_CONNECTED);
    if (c.on_peer_state) c.on_peer_state(c.user, kPeerConnected);
    const char *local = side == TE_SIDE_CALLER ? "127.0.0.1:40001" : "127.0.0.1:40002";
    const char *remote = side == TE_SIDE_CALLER ? "127.0.0.1:40002" : "127.0.0.1:40001";
    if (c.on_selected_pair) c.on_selected_pair(c.user, local, remote);
  });
}

// The caller's answer is applied: the link comes up and the channels asked for open.
void connect_pair(Pair *pair) {
  std::vector<std::string> labels;
  Knobs knobs;
  webrtc_peer_connection *pcs[2];
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // An answer may be applied twice, or before the callee has applied the offer. The first case
    // must not open the channels again; the second leaves connected false, so a later answer can
    // still connect.
    if (pair->connected || !pair->pc[0] || !pair->pc[1]) return;
    // Set under the same lock that collects the requested labels. pairing_request_channel() tests
    // it under that lock too, so a label is either in the list taken here or opened by its own
    // job, never lost or opened twice.
    pair->connected = true;
    for (int side = 0; side < 2; side++)
      labels.insert(labels.end(), pair->pc[side]->requested.begin(), pair->pc[side]->requested.end());
    knobs = pair->knobs;
    pcs[0] = pair->pc[0];
    pcs[1] = pair->pc[1];
  }
  for (int side = 0; side < 2; side++) report_link_up(pcs[side], side);
  // A negative side means the knob is not set. This error comes after the link is up but before
  // any channel opens.
  if (knobs.error_before_side >= 0) fire_error_knob(pair, knobs.error_before_side, knobs.error_before_event);
  // Extra labels join the list before the loop, so the drop and delay knobs apply to them as well.
  // A label that occurs twice opens two channels.
  labels.insert(labels.end(), knobs.extra.begin(), knobs.extra.end());
  int last_delay = 0;
  for (const std::string &label : labels) {
    if (knobs.dropped.count(label)) continue;
    auto delay = knobs.delay_ms.find(label);
    if (delay != knobs.delay_ms.end() && delay->second > 0) {
      // Keeps the longest delay among the channels not dropped. With delays of 50 and 200 the
      // error below is posted with 200, behind the job of the slowest channel; with no delays it
      // is posted with 0.
      last_delay = std::max(last_delay, delay->second);
      post([pair, label] { open_channel(pair, label); }, delay->second);
    } else {
      open_channel(pair, label);
    }
  }
  if (knobs.error_after_side >= 0) {
    int side = knobs.error_after_side, event = knobs.error_after_event;
    post([pair, side, event] { fire_error_knob(pair, side, event); }, last_delay);
  }
}

}  // namespace

void pairing_listen(webrtc_signal *sig, const char *config, const char *device_id) {
  std::lock_guard<std::mutex> lk(E().mu);
  // NULL is stored as an empty string, as pairing_call() does with its own arguments, so a NULL on
  // both ends matches.
  sig->config = config ? config : "";
  sig->device_id = device_id ? device_id : "";
  E().listeners.push_back(sig);
}

void pairing_replace_listener(webrtc_signal *old_sig, webrtc_signal *new_sig) {
  std::lock_guard<std::mutex> lk(E().mu);
  auto &ls = E().listeners;
  auto it = std::find(ls.begin(), ls.end(), old_sig);
  if (it == ls.end()) return;
  new_sig->config = old_sig->config;
  new_sig->device_id = old_sig->device_id;
  // Carried over because pairing_close_listener() handles only a listener with this flag. The new
  // listener also takes the old one's place in the list, which keeps its rank in the search. If
  // the old one is not listed, nothing is copied.
  new_sig->took_pairing = old_sig->took_pairing;
  *it = new_sig;
}

void pairing_unlisten(webrtc_signal *sig) {
  std::lock_guard<std::mutex> lk(E().mu);
  auto &ls = E().listeners;
  ls.erase(std::remove(ls.begin(), ls.end(), sig), ls.end());
}

// Returns false, without ever calling finish, for a listener that no call has matched. Otherwise
// the end of the object and finish come later, in a job.
bool pairing_close_listener(webrtc_signal *sig, webrtc_finish_cb finish, void *user) {
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (!sig->took_pairing) return false;
  }
  post([sig, finish, user] {
    // finish runs only in the job whose end_object_once() succeeds, so closing again does not
    // report again.
    if (!end_object_once(sig)) return;
    if (finish) finish(user);
  });
  return true;
}

bool pairing_create_offer(webrtc_peer_connection *pc) {
  std::string sdp;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // False means nothing was posted and no description will be reported from here: nobody is
    // listening, or this peer connection is already paired.
    if (E().listeners.empty() || pc->pair) return false;
    // A further offer overwrites the tag, so the earlier SDP no longer finds this peer connection
    // in a call.
    pc->offer_tag = ++E().next_offer_tag;
    sdp = description(pc->offer_tag, "actpass");
  }
  post_description(pc, sdp);
  return true;
}

bool pairing_create_answer(webrtc_peer_connection *pc) {
  std::string sdp;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // pair and side are set when pairing_set_remote() applies the offer, so that must come first.
    // The answer repeats the offer's tag, which the caller's side checks.
    if (!pc->pair || pc->side != TE_SIDE_CALLEE) return false;
    sdp = description(pc->pair->offer_tag, "active");
  }
  post_description(pc, sdp);
  return true;
}

// There are three outcomes: NULL with matched false when no listener or offer fits, NULL with
// matched true when the call is refused at once, and otherwise the caller's session.
webrtc_session *pairing_call(const char *config, const char *appid, const char *remote, const char *sdp,
                             webrtc_signal_event_cb cb, void *user, bool *matched) {
  Engine &e = E();
  std::unique_lock<std::mutex> lk(e.mu);
  *matched = false;
  const std::string address = config ? config : "", device = remote ? remote : "";
  webrtc_signal *listener = find_listener_locked(address, device);
  // An offer the engine did not make (a test's own text) cannot be answered by a peer.
  webrtc_peer_connection *caller_pc = listener ? find_offering_pc_locked(sdp_tag(sdp)) : nullptr;
  if (!caller_pc) return nullptr;
  *matched = true;
  listener->took_pairing = true;  // even a refused call makes it a paired listener
  auto knob = e.knobs.find({address, device});
  // The knobs are copied into the pair, so pair_knob() affects only calls made after it.
  Knobs knobs = knob == e.knobs.end() ? Knobs() : knob->second;
  // Returns before a Pair is made, so last_pair() does not move and the caller's peer connection
  // stays free for another call.
  if (knobs.refuse == TE_REFUSE_AT_CALL) return nullptr;
  auto owned = std::make_unique<Pair>();
  Pair *pair = owned.get();
  e.pairs.push_back(std::move(owned));
  // Taken after the push, so ids start at 1: with pair_base 3 and a new size of 4 the id is 1, the
  // number pair_by_number_locked() expects.
  pair->id = (int)(e.pairs.size() - e.pair_base);
  pair->offer_tag = caller_pc->offer_tag;
  pair->knobs = knobs;
  pair->pc[TE_SIDE_CALLER] = caller_pc;
  caller_pc->pair = pair;
  caller_pc->side = TE_SIDE_CALLER;
  webrtc_session *caller = make<webrtc_session>(TE_SESSION);
  caller->cb = cb;
  caller->user = user;
  caller->pair = pair;
  caller->side = TE_SIDE_CALLER;
  caller->local_id = appid ? appid : "";
  caller->remote_id = device;
  pair->session[TE_SIDE_CALLER] = caller;
  // The pair exists with a caller session only. The listener hears nothing, and
  // pairing_set_remote() skips the pair because it has no callee session.
  if (knobs.refuse == TE_REFUSE_BY_TIMEOUT) {
    lk.unlock();
    post_session_event(caller, "timeout", [](webrtc_signal_payload *) {});
    return caller;
  }
  webrtc_session *callee = make<webrtc_session>(TE_SESSION);
  callee->signal = listener;
  callee->pair = pair;
  callee->side = TE_SIDE_CALLEE;
  callee->local_id = device;
  callee->remote_id = caller->local_id;
  pair->session[TE_SIDE_CALLEE] = callee;
  // Copies for the job, which may run after this function has returned. sdp cannot be NULL here,
  // since that gives tag 0 and has returned above.
  const std::string offer = sdp, from = caller->local_id, call_text = "te-call-" + std::to_string(pair->id);
  lk.unlock();
  post_turn(caller);
  post_on(listener, [listener, callee, offer, from, call_text] {
    webrtc_signal_payload payload;
    memset(&payload, 0, sizeof payload);
    payload.remote_device_id = from.c_str();
    payload.text2 = call_text.c_str();
    payload.data = offer.c_str();
    if (listener->event_cb) listener->event_cb(listener->event_user, callee, "call", &payload);
  });
  // Posted after the "call" job, which is where the listener first receives the callee session and
  // can give it a callback to hear this event.
  post_turn(callee);
  return caller;
}

bool pairing_set_remote(webrtc_peer_connection *pc, const char *sdp, int type, webrtc_completion_cb done,
                        void *user) {
  Pair *connect = nullptr;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    const int tag = sdp_tag(sdp);
    if (tag == 0) return false;
    if (type == WEBRTC_SDP_OFFER && !pc->pair) {
      Pair *found = nullptr;
      // There is no break, so the newest fitting pair wins. It needs a callee session and a free
      // callee place, so a second peer connection cannot take over a pair.
      for (auto &p : E().pairs)
        if (p->offer_tag == tag && p->session[TE_SIDE_CALLEE] && !p->pc[TE_SIDE_CALLEE]) found = p.get();
      if (!found) return false;
      found->pc[TE_SIDE_CALLEE] = pc;
      pc->pair = found;
      pc->side = TE_SIDE_CALLEE;
    } else if (type != WEBRTC_SDP_OFFER && pc->pair && pc->side == TE_SIDE_CALLER && pc->pair->offer_tag == tag) {
      connect = pc->pair;
    } else {
      return false;
    }
  }
  // Posted ahead of the connect job, so the completion is queued before the link events it leads
  // to.
  if (done) post_on(pc, [done, user] { done(user, 0); });
  if (connect) post([connect] { connect_pair(connect); });
  return true;
}

void pairing_set_local(webrtc_peer_connection *pc) {
  std::string candidate;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // The caller gets its pair in pairing_call() and the callee in pairing_set_remote(); before
    // that no candidate is reported.
    if (!pc->pair) return;
    candidate = candidate_json(pc->pair, pc->side);
  }
  post_on(pc, [pc, candidate] {
    if (pc->cbs.on_new_candidate) pc->cbs.on_new_candidate(pc->cbs.user, candidate.c_str());
  });
}

bool pairing_send_answer(webrtc_session *s, const char *sdp) {
  webrtc_session *peer;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (!s->pair || s->side != TE_SIDE_CALLEE) return false;
    // Not NULL for a callee: pairing_call() stores the caller's session before it makes the
    // callee's.
    peer = s->pair->session[TE_SIDE_CALLER];
  }
  post_text_event(peer, "answer", sdp ? sdp : "");
  return true;
}

bool pairing_send_candidates(webrtc_session *s, const char *const *candidates, int count) {
  webrtc_session *peer;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (!s->pair) return false;
    peer = s->pair->session[kOtherSide[s->side]];
  }
  // A call refused by timeout has no callee session. Its candidates are dropped, but the result is
  // still true because the session is paired.
  if (!peer) return true;
  for (int i = 0; candidates && i < count; i++)
    if (candidates[i]) post_text_event(peer, "candidate", candidates[i]);
  return true;
}

bool pairing_close_session(webrtc_session *s, webrtc_finish_cb finish, void *user) {
  webrtc_peer_connection *peer;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (!s->pair) return false;
    // The other side's peer connection is told, not its session, and it shares the once-only flag
    // with pairing_pc_destroyed().
    peer = peer_to_notify_locked(s->pair, s->side);
  }
  post_remote_close(peer);
  post([s, finish, user] {
    if (!end_object_once(s)) return;
    if (finish) finish(user);
  });
  return true;
}

void pairing_request_channel(webrtc_peer_connection *pc, const char *label) {
  if (!label) return;
  Pair *open_now = nullptr;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (pc->pair && pc->pair->connected) {
      open_now = pc->pair;
    } else {
      // Kept until connect_pair() collects it. Once the pair is connected nobody reads this list
      // again, hence the direct job below.
      pc->requested.push_back(label);
    }
  }
  if (!open_now) return;
  // The job needs its own copy, as label belongs to the caller.
  const std::string text = label;
  post([open_now, text] { open_channel(open_now, text); });
}

void pairing_pc_destroyed(webrtc_peer_connection *pc) {
  webrtc_peer_connection *peer = nullptr;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    if (pc->pair) peer = peer_to_notify_locked(pc->pair, pc->side);
  }
  post_remote_close(peer);
}

void pairing_dc_closed(webrtc_data_channel *dc) {
  std::lock_guard<std::mutex> lk(E().mu);
  dc->closed = true;
}

void pairing_clock_moved() {
  std::vector<webrtc_peer_connection *> ticking;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Starts at pair_base, so older pairs no longer tick.
    for (size_t i = E().pair_base; i < E().pairs.size(); i++)
      for (webrtc_peer_connection *pc : E().pairs[i]->pc)
        if (pc && !pc->dead && !pc->timer_stopped && pc->cbs.on_timer) ticking.push_back(pc);
  }
  for (webrtc_peer_connection *pc : ticking) {
    post_on(pc, [pc] {
      bool stopped;
      {
        std::lock_guard<std::mutex> lk(E().mu);
        // Read again because the timer may have been stopped between collecting the list and
        // running this job.
        stopped = pc->timer_stopped;
      }
      if (!stopped) pc->cbs.on_timer(pc->cbs.user);
    });
  }
}

bool pairing_session_ids(webrtc_session *s, std::string *local, std::string *remote) {
  std::lock_guard<std::mutex> lk(E().mu);
  if (!s || !s->pair) return false;
  *local = s->local_id;
  *remote = s->remote_id;
  return true;
}

// ---- control table entries ----

int pair_knob(const char *config, const char *device_id, int knob, int side, const char *label, int value) {
  // Returns 0 when the knob is stored and -1 when an argument is rejected.
  if (!config || !device_id) return -1;
  const bool channel_knob = knob == TE_KNOB_DROP_CHANNEL || knob == TE_KNOB_DELAY_CHANNEL || knob == TE_KNOB_EXTRA_CHANNEL;
  if (channel_knob && !label) return -1;
  const bool error_knob = knob == TE_KNOB_ERROR_BEFORE_READY || knob == TE_KNOB_ERROR_AFTER_READY;
  if (error_knob && (side < TE_SIDE_CALLER || side > TE_SIDE_BOTH || value >= 0)) return -1;
  std::lock_guard<std::mutex> lk(E().mu);
  // This makes the entry if there is none, even when the value is then rejected. pairing_call()
  // treats a default entry like a missing one.
  Knobs &k = E().knobs[{config, device_id}];
  switch (knob) {
    case TE_KNOB_REFUSE_CALL:
      if (value < 0 || value > TE_REFUSE_BY_TIMEOUT) return -1;
      k.refuse = value;
      return 0;
    case TE_KNOB_DROP_CHANNEL:
      if (value) {
        k.dropped.insert(label);
      } else {
        k.dropped.erase(label);
      }
      return 0;
    case TE_KNOB_DELAY_CHANNEL:
      if (value < 0) return -1;
      // A delay of 0 cancels an earlier one, since connect_pair() only postpones for values above
      // 0.
      k.delay_ms[label] = value;
      return 0;
    case TE_KNOB_ERROR_BEFORE_READY:
      k.error_before_side = side;
      k.error_before_event = value;
      return 0;
    case TE_KNOB_ERROR_AFTER_READY:
      k.error_after_side = side;
      k.error_after_event = value;
      return 0;
    case TE_KNOB_EXTRA_CHANNEL:
      k.extra.push_back(label);
      return 0;
    default:
      return -1;
  }
}

int last_pair() {
  std::lock_guard<std::mutex> lk(E().mu);
  // Equals the id of the newest pair, or 0 if there is none since pair_base.
  return (int)(E().pairs.size() - E().pair_base);
}

int pair_pc(int pair, int side) {
  std::lock_guard<std::mutex> lk(E().mu);
  Pair *p = pair_by_number_locked(pair);
  // TE_SIDE_BOTH is refused here, as the result is the id of a single object; 0 means none.
  if (!p || side < TE_SIDE_CALLER || side > TE_SIDE_CALLEE || !p->pc[side]) return 0;
  return p->pc[side]->id;
}

int pair_session(int pair, int side) {
  std::lock_guard<std::mutex> lk(E().mu);
  Pair *p = pair_by_number_locked(pair);
  if (!p || side < TE_SIDE_CALLER || side > TE_SIDE_CALLEE || !p->session[side]) return 0;
  return p->session[side]->id;
}

int channel_of(int pc, const char *label, int nth) {
  std::lock_guard<std::mutex> lk(E().mu);
  auto *o = static_cast<webrtc_peer_connection *>(find(TE_PC, pc));
  if (!o || !label) return 0;
  // nth counts from 0 and drops only on a matching label. For labels a, b, a and nth 1, the first
  // a lowers it to 0, b leaves it alone, and the second a is returned.
  for (webrtc_data_channel *dc : o->dcs)
    if (dc->has_label && dc->label == label && nth-- == 0) return dc->id;
  return 0;
}

int pair_event(int pair, int side, int event) {
  Pair *p;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    p = pair_by_number_locked(pair);
    if (!p || side < TE_SIDE_CALLER || side > TE_SIDE_BOTH) return -1;
  }
  // 0 therefore means the event was posted, not that it has been delivered.
  post([p, side, event] { fire_error_knob(p, side, event); });
  return 0;
}

}  // namespace te
