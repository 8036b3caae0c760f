/*
 * Loads the engine library into a table of function pointers and provides two kinds of peer for
 * tests. TestPeer lives in this process: engine callbacks record what happened under its lock and
 * wake the waiting methods, which test those records against a condition and a time limit.
 * ScriptPeer is a child process reached through two pipes, exchanging descriptions as text lines
 * closed by a line holding a single dot.
 */
#include "tests/engine/engine_harness.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>

// The table is filled once per process: after a success, later calls ignore path and return the
// same table. After a failure loaded stays false, so the next call tries again.
const EngineApi *engine_load(const char *path, std::string *error) {
  static EngineApi api;
  static bool loaded = false;
  if (loaded) return &api;
  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    *error = dlerror();
    return nullptr;
  }
// decltype takes each pointer's type from the engine's own declaration, so table and header cannot
// disagree. A missing optional entry is left null; a missing required one fails the load.
#define ENGINE_HARNESS_RESOLVE(name, required)                         \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (required && !api.name) {                                          \
    *error = "missing required entry " #name;                           \
    return nullptr;                                                     \
  }
  WEBRTC_ENGINE_ENTRIES(ENGINE_HARNESS_RESOLVE)
#undef ENGINE_HARNESS_RESOLVE
  loaded = true;
  // LU_ENGINE_TEST_LOG=1 shows the engine's own log while a test runs.
  const char *show = getenv("LU_ENGINE_TEST_LOG");
  if (show && *show == '1')
    api.webrtc_set_log_callback([](const char *text, int severity) { fprintf(stderr, "engine[%d] %s\n", severity, text); },
                                WEBRTC_LOG_VERBOSE);
  return &api;
}

// The engine gets this object's address as the user pointer, so the object must not move while its
// connection exists.
TestPeer::TestPeer(const EngineApi *api, webrtc_pc_factory *factory) : api_(api) {
  webrtc_pc_callbacks callbacks = {};
  callbacks.on_event = on_event;
  callbacks.on_new_channel = on_new_channel;
  callbacks.on_gathering_state = on_gathering;
  callbacks.on_ice_state = on_ice;
  callbacks.on_peer_state = on_peer;
  callbacks.on_new_candidate = on_candidate;
  callbacks.on_timer = on_timer;
  callbacks.user = this;
  pc_ = api_->webrtc_create_peer_connection(factory, &callbacks, nullptr);
}

TestPeer::~TestPeer() {
  webrtc_peer_connection *pc;
  {
    // The lock covers only the copy, because callbacks take it too and could block if it were held
    // during the destroy call. The listeners go last, since message callbacks point at them until
    // the connection is gone.
    std::lock_guard<std::mutex> hold(lock_);
    pc = pc_;
  }
  if (pc) api_->webrtc_destroy_peer_connection(pc);
  for (Listener *l : listeners_) delete l;
}

// The condition runs with lock_ held, so it reads fields directly; calling a locking accessor such
// as events() from it would deadlock. On a time-out the result is the condition's final value.
bool TestPeer::wait(int timeout_ms, const std::function<bool()> &done) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), done);
}

std::string TestPeer::make_description(bool offer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Cleared before the request, so that a result left from an earlier description cannot satisfy
    // the wait below.
    sdp_done_ = false;
  }
  int rc = offer ? api_->webrtc_create_offer(pc_, on_sdp, on_sdp_failure, this)
                 : api_->webrtc_create_answer(pc_, on_sdp, on_sdp_failure, this);
  // A failure callback also sets sdp_done_ but empties sdp_, so a refusal ends this wait early and
  // is caught by the empty check that follows.
  if (rc != 0 || !wait(10000, [&] { return sdp_done_; })) return std::string();
  std::string sdp;
  {
    std::lock_guard<std::mutex> hold(lock_);
    sdp = sdp_;
  }
  if (sdp.empty() || api_->webrtc_set_local_sdp(pc_, sdp.c_str(), offer ? WEBRTC_SDP_OFFER : WEBRTC_SDP_ANSWER) != 0)
    return std::string();
  // Reading the description back after gathering completes puts the candidates in the text itself,
  // so the tests need not pass them separately.
  if (!wait(10000, [&] { return gathering_ == WEBRTC_GATHERING_COMPLETE; })) return std::string();
  std::vector<char> buffer(65536);
  int n = api_->webrtc_get_local_sdp(pc_, buffer.data(), (int)buffer.size());
  return n > 0 ? std::string(buffer.data(), (size_t)n) : std::string();
}

// Searches the whole history, so a state that was passed through briefly, or before this call,
// still counts.
bool TestPeer::wait_peer_state(int state, int timeout_ms) {
  return wait(timeout_ms, [&] { return std::count(peer_states_.begin(), peer_states_.end(), state) > 0; });
}

// A time-out is not reported: the caller gets the channels seen so far and must check how many
// there are.
std::vector<webrtc_data_channel *> TestPeer::wait_channels(size_t count, int timeout_ms) {
  wait(timeout_ms, [&] { return channels_.size() >= count; });
  std::lock_guard<std::mutex> hold(lock_);
  return channels_;
}

std::vector<std::string> TestPeer::wait_messages(webrtc_data_channel *dc, size_t count, int timeout_ms) {
  wait(timeout_ms, [&] { return messages_[dc].size() >= count; });
  std::lock_guard<std::mutex> hold(lock_);
  return messages_[dc];
}

// The message callback receives just one user pointer, so a Listener pairs the peer with the
// channel. It stays in listeners_ until the destructor frees it.
void TestPeer::listen(webrtc_data_channel *dc) {
  auto *l = new Listener{this, dc};
  {
    std::lock_guard<std::mutex> hold(lock_);
    listeners_.push_back(l);
  }
  webrtc_dc_message_registration registration = {on_message, l};
  api_->webrtc_dc_set_message_callback(pc_, dc, &registration);
}

std::vector<int> TestPeer::ice_states() {
  std::lock_guard<std::mutex> hold(lock_);
  return ice_states_;
}

std::vector<int> TestPeer::events() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

int TestPeer::candidates_seen() {
  std::lock_guard<std::mutex> hold(lock_);
  return candidates_;
}

int TestPeer::timer_ticks() {
  std::lock_guard<std::mutex> hold(lock_);
  return timer_ticks_;
}

// For callbacks whose parameter is named user: runs the statement under the peer's lock, then
// wakes the waiters. Not for code that already holds the lock.
#define RECORD(statement)                                  \
  do {                                                     \
    auto *self = static_cast<TestPeer *>(user);            \
    std::lock_guard<std::mutex> hold(self->lock_);         \
    statement;                                             \
    self->changed_.notify_all();                           \
  } while (0)

void TestPeer::on_event(void *user, int event) { RECORD(self->events_.push_back(event)); }
// Registers the message callback inside on_new_channel, as the SDK does, so that no message
// arrives before it.
void TestPeer::on_new_channel(void *user, webrtc_data_channel *dc) {
  auto *self = static_cast<TestPeer *>(user);
  self->listen(dc);
  // Recorded after listen(), so a channel returned by wait_channels() already has its message
  // callback.
  RECORD(self->channels_.push_back(dc));
}
void TestPeer::on_gathering(void *user, int state) { RECORD(self->gathering_ = state); }
void TestPeer::on_ice(void *user, int state) {
  auto *self = static_cast<TestPeer *>(user);
  webrtc_peer_connection *to_destroy = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    self->ice_states_.push_back(state);
    // The swap leaves pc_ null, so neither the destructor nor a later callback destroys the
    // connection again.
    if (state == self->destroy_on_ice_state_) std::swap(to_destroy, self->pc_);
    self->changed_.notify_all();
  }
  if (to_destroy) self->api_->webrtc_destroy_peer_connection(to_destroy);
}

// Acts on states that arrive from now on; one already recorded does not trigger it.
void TestPeer::destroy_on_ice_state(int state) {
  std::lock_guard<std::mutex> hold(lock_);
  destroy_on_ice_state_ = state;
}
void TestPeer::on_peer(void *user, int state) { RECORD(self->peer_states_.push_back(state)); }
void TestPeer::on_candidate(void *user, const char *) { RECORD(self->candidates_++); }
void TestPeer::on_timer(void *user) { RECORD(self->timer_ticks_++); }
void TestPeer::on_sdp(void *user, const char *sdp) { RECORD(self->sdp_ = sdp; self->sdp_done_ = true); }
void TestPeer::on_sdp_failure(void *user, const char *) { RECORD(self->sdp_.clear(); self->sdp_done_ = true); }

void TestPeer::on_message(void *user, const void *data, int32_t length) {
  auto *l = static_cast<Listener *>(user);
  TestPeer *self = l->peer;
  webrtc_peer_connection *to_destroy = nullptr;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    // The explicit length keeps binary messages whole, including zero bytes.
    self->messages_[l->dc].emplace_back((const char *)data, (size_t)length);
    if (self->destroy_on_message_) std::swap(to_destroy, self->pc_);
  }
  // Called without the harness lock, as the engine's own callbacks are.
  if (to_destroy) self->api_->webrtc_destroy_peer_connection(to_destroy);
  std::lock_guard<std::mutex> hold(self->lock_);
  self->changed_.notify_all();
}

void TestPeer::destroy_on_next_message() {
  std::lock_guard<std::mutex> hold(lock_);
  destroy_on_message_ = true;
}

// Turns true as soon as a callback takes the pointer, which can be before the engine's destroy
// call has returned.
bool TestPeer::destroyed() {
  std::lock_guard<std::mutex> hold(lock_);
  return pc_ == nullptr;
}

ScriptPeer::ScriptPeer(const char *script, const char *role)
    : ScriptPeer(std::vector<std::string>{"/usr/bin/python3", script, role}) {}

ScriptPeer::ScriptPeer(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  // execv needs the closing null, and it does not search PATH, so the first argument must be a
  // path to the program.
  args.push_back(nullptr);
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) return;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // If the child kept this write end, it would never see the end of its own input when the
    // parent closes in_.
    close(to_child[1]);
    close(from_child[0]);
    execv(args[0], args.data());
    // _exit avoids running the parent's exit handlers in the child; finish() then returns 127.
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

ScriptPeer::~ScriptPeer() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ <= 0 || waited_) return;
  kill(pid_, SIGTERM);
  // Allows about 5 s (100 tries, 50 ms apart) for the script to end on SIGTERM before it is killed
  // and reaped.
  for (int i = 0; i < 100; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(50 * 1000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// Carriage returns are dropped and the dot line marks the end: "v=0\r\ns=-\r\n" is sent as
// "v=0\ns=-\n.\n".
bool ScriptPeer::write_sdp(const std::string &sdp) {
  std::string text;
  for (char c : sdp)
    if (c != '\r') text += c;
  if (text.empty() || text.back() != '\n') text += '\n';
  text += ".\n";
  return in_ >= 0 && write(in_, text.data(), text.size()) == (ssize_t)text.size();
}

std::string ScriptPeer::read_sdp(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string sdp, line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole description. With nothing left the limit is 0, which still
    // yields lines already buffered but waits for no more.
    if (!read_line(&line, (int)std::max<long long>(left.count(), 0))) return std::string();
    if (line == ".") return sdp;
    sdp += line + "\r\n";
  }
}

bool ScriptPeer::read_line(std::string *line, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      // Bytes after the newline stay for the next call: after reading "a\nb", this returns "a" and
      // keeps "b".
      pending_.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p = {out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    // Zero means the script closed its output; an unfinished last line is then not returned.
    if (n <= 0) return false;
    pending_.append(buffer, (size_t)n);
  }
}

int ScriptPeer::finish(int timeout_ms) {
  if (in_ >= 0) close(in_);
  // Closing the input tells the script that nothing more will come; -1 keeps the destructor from
  // closing the descriptor twice.
  in_ = -1;
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      waited_ = true;
      // -1 stands both for a script ended by a signal and, below, for a time-out. After a time-out
      // waited_ stays false, so the destructor still ends the child.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(50 * 1000);
  }
  return -1;
}

// SIGKILL cannot be caught, so the script gets no chance to close its connection in an orderly
// way. It is reaped before this returns.
void ScriptPeer::vanish() {
  if (pid_ <= 0 || waited_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  waited_ = true;
}
