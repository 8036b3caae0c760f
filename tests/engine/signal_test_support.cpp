/*
 * Turns the scripted service's JSON events and the engine's signalling callbacks into things a
 * test can wait for. On the peer side, a child process prints events that are read one block at a
 * time, and commands go back to it as JSON. On the log side, callbacks copy what they are given
 * into records under one mutex and wake the waiting test, which gets copies of those records. A
 * log has to outlive the sessions routed to it, since they carry its address as their user
 * pointer.
 */
#include "tests/engine/signal_test_support.h"

#include <string.h>

#include <chrono>

// Malformed text gives a null Json. The deleter is a plain function pointer, so it must be passed
// even with a null object.
Json json_parse(const std::string &text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::string json_text(const cJSON *object, const char *key) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// A stored -1 can't be told from an absent member.
double json_number(const cJSON *object, const char *key) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

namespace {

// The key is looked at only when a certificate is given, the same test that sets tls_, so the
// scheme in url() matches how the child was started.
std::vector<std::string> peer_command(const char *mode, const std::string &cert, const std::string &key) {
  std::vector<std::string> argv = {"/usr/bin/python3", LU_ENGINE_TEST_DIR "/signal_peer.py", mode};
  if (!cert.empty()) {
    argv.push_back(cert);
    argv.push_back(key);
  }
  return argv;
}

}  // namespace

SignalPeer::SignalPeer(const char *mode, const std::string &cert, const std::string &key)
    : proc_(peer_command(mode, cert, key)), tls_(!cert.empty()) {
  // Blocks until the child reports its port, for up to 10 s. On a time-out port_ stays 0 and
  // started() is false.
  Json ev = next("listening", 10000);
  if (ev) port_ = (int)json_number(ev.get(), "port");
}

std::string SignalPeer::url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/v1/signal";
}

// Events that don't match are consumed and lost, so a test must ask for events in the order they
// arrive. One deadline covers the whole search: with 1000 ms and a skipped event after 300 ms, the
// next read gets about 700 ms.
Json SignalPeer::next(const char *ev, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Json(nullptr, cJSON_Delete);
    std::string block = proc_.read_sdp((int)left.count());
    // An empty block ends the wait at once, even with time left; a block that doesn't parse is
    // merely skipped.
    if (block.empty()) return Json(nullptr, cJSON_Delete);
    Json event = json_parse(block);
    if (event && json_text(event.get(), "ev") == ev) return event;
  }
}

Json SignalPeer::next_message(int timeout_ms) {
  Json event = next("text", timeout_ms);
  if (!event) return event;
  // Detaching moves ownership of the message to the caller, as the event around it is deleted on
  // return. An event without "msg" gives the same NULL as a time-out.
  cJSON *msg = cJSON_DetachItemFromObjectCaseSensitive(event.get(), "msg");
  return Json(msg, cJSON_Delete);
}

Json SignalPeer::next_message_of(const char *type, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Skipped messages can use up the time; at 50 ms allowed and 52 spent, left is -2 and the last
    // look still gets 1 ms.
    Json msg = next_message((int)std::max<long>(1, left.count()));
    if (!msg || json_text(msg.get(), "type") == type) return msg;
  }
}

bool SignalPeer::command(const std::string &json) { return proc_.write_sdp(json); }

bool SignalPeer::send(const std::string &message_json, int conn) {
  // The message is spliced in unquoted, so it must itself be valid JSON.
  return command("{\"cmd\":\"send\",\"conn\":" + std::to_string(conn) + ",\"msg\":" + message_json + "}");
}

// Built through cJSON, so quotes and line breaks in raw are escaped and text that isn't JSON can
// be sent. A zero byte in raw ends the text there.
bool SignalPeer::send_text(const std::string &raw, int conn) {
  Json cmd(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(cmd.get(), "cmd", "send_text");
  cJSON_AddNumberToObject(cmd.get(), "conn", conn);
  cJSON_AddStringToObject(cmd.get(), "text", raw.c_str());
  char *text = cJSON_PrintUnformatted(cmd.get());
  bool ok = command(text);
  cJSON_free(text);
  return ok;
}

namespace {

void collect_entry(void *user, const webrtc_signal_event_entry *entry) {
  auto *record = static_cast<SignalRecord *>(user);
  // The struct copy keeps the engine's pointers; the text to read later is in entry_data at the
  // same index.
  record->entries.push_back(*entry);
  record->entry_data.push_back(entry->data ? entry->data : "(null)");
}

}  // namespace

void SignalLog::on_event(void *user, webrtc_session *session, const char *event, const webrtc_signal_payload *payload) {
  auto *log = static_cast<SignalLog *>(user);
  SignalRecord r;
  r.session = session;
  r.event = event ? event : "";
  if (payload) {
    r.remote = payload->remote_device_id ? payload->remote_device_id : "";
    r.text2 = payload->text2 ? payload->text2 : "";
    r.ext = payload->ext;
    r.has_data = payload->data != nullptr;
    if (r.event == "turn" && payload->data) {
      const auto *list = static_cast<const webrtc_turn_list *>(payload->data);
      r.turn.assign(list->entries, list->entries + list->count);
      r.turn_text = list->text ? list->text : "";
    } else if (r.event == "events" && payload->data) {
      log->api_->webrtc_lurtc_signal_events_list(static_cast<const webrtc_signal_events *>(payload->data),
                                                 collect_entry, &r);
    } else if (payload->data) {
      // Data of any other event is read as a zero-terminated string; has_data tells a null pointer
      // from empty text.
      r.data = static_cast<const char *>(payload->data);
    }
  }
  std::function<void(webrtc_session *)> on_call;
  if (r.event == "call") {
    // As the transport does: the new session's own events come to this log.
    log->api_->webrtc_session_set_callback(session, on_event, log);
    std::lock_guard<std::mutex> hold(log->lock_);
    // Taken out under the lock but run without it, so the handler may call this log's own methods
    // without deadlock. Clearing it makes it serve one call only.
    on_call = std::move(log->on_call_);
    log->on_call_ = nullptr;
  }
  if (on_call) on_call(session);
  std::lock_guard<std::mutex> hold(log->lock_);
  // Recorded after the handler has returned, so a test that sees the "call" event knows the
  // handler is done.
  log->events_.push_back(r);
  log->changed_.notify_all();
}

void SignalLog::on_token_invalid(void *user, webrtc_signal *signal) {
  auto *log = static_cast<SignalLog *>(user);
  std::lock_guard<std::mutex> hold(log->lock_);
  log->token_invalid_++;
  log->token_invalid_handle_ = signal;
  log->changed_.notify_all();
}

void SignalLog::on_finish(void *user) {
  auto *log = static_cast<SignalLog *>(user);
  log->finishes_++;
  // The counter is atomic, but the lock is still needed: without it the notification could fall
  // between a waiter's check and its sleep, and be missed.
  std::lock_guard<std::mutex> hold(log->lock_);
  log->changed_.notify_all();
}

// done runs with lock_ held, so it must read the fields directly; calling events() from it would
// deadlock. A condition that already holds returns true at once.
bool SignalLog::wait(int timeout_ms, const std::function<bool()> &done) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), done);
}

bool SignalLog::wait_events(size_t count, int timeout_ms) {
  return wait(timeout_ms, [&] { return events_.size() >= count; });
}

bool SignalLog::wait_token_invalid(int count, int timeout_ms) {
  return wait(timeout_ms, [&] { return token_invalid_ >= count; });
}

bool SignalLog::wait_finishes(int count, int timeout_ms) {
  return wait(timeout_ms, [&] { return finishes_.load() >= count; });
}

std::vector<SignalRecord> SignalLog::events() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

int SignalLog::token_invalid_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return token_invalid_;
}

webrtc_signal *SignalLog::token_invalid_handle() {
  std::lock_guard<std::mutex> hold(lock_);
  return token_invalid_handle_;
}

void SignalLog::on_next_call(std::function<void(webrtc_session *)> fn) {
  std::lock_guard<std::mutex> hold(lock_);
  on_call_ = std::move(fn);
}
