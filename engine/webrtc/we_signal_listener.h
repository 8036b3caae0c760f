// A listening device of the signalling client: registers its device id with its token over one
// WebSocket, reports incoming calls, refreshes its token, tells of a refused token, and
// reconnects with backoff when the socket drops, registering again with its current token.
// When the host's addresses change it checks that its socket still reaches the service (a
// refresh that must be answered in time) and connects again when it does not.
// Loop thread only, except the refresh wait (RefreshWait), which the caller's thread does.
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/include/webrtc_engine.h"
#include "engine/webrtc/we_signal_backoff.h"
#include "engine/webrtc/we_signal_message.h"
#include "engine/webrtc/we_signal_socket.h"

// A token refresh waiting for the service's reply on another thread.
struct RefreshWait {
  std::mutex lock;  // leaf: done, result
  std::condition_variable changed;
  bool done = false;
  int result = -1;
};

struct ListenerParams {
  const char *url = nullptr;
  const char *token = nullptr;
  const char *device_id = nullptr;
  uint16_t device_type = 0;
  uint32_t capabilities = 0;
  webrtc_signal_event_cb event_cb = nullptr;
  void *event_user = nullptr;
  webrtc_token_invalid_cb token_invalid_cb = nullptr;
  void *token_invalid_user = nullptr;
  void *owner = nullptr;  // for log lines only
};

// kLivenessCheck: a refresh with the current token, sent after an address change; its reply (any
// reply) proves the socket still works both ways.
enum class RequestKind { kRegister, kRefresh, kSetDeviceType, kLivenessCheck };

// How long a liveness check may wait for its reply before the socket counts as dead.
constexpr uint32_t kSignalLivenessReplyMs = 5000;

struct PendingRequest {
  RequestKind kind;
  std::shared_ptr<RefreshWait> wait;  // refresh only; NULL when nobody waits
};

struct webrtc_signal final : SignalSocketOwner {
  std::string url, token, device_id;
  uint16_t device_type = 0;
  uint32_t capabilities = 0;
  webrtc_signal_event_cb event_cb = nullptr;
  void *event_user = nullptr;
  webrtc_token_invalid_cb token_invalid_cb = nullptr;
  void *token_invalid_user = nullptr;
  void *owner = nullptr;
  SignalSocket *socket = nullptr;
  bool registered = false;
  bool replaced = false;  // another registration of the device took over: no reconnect
  bool closed = false;
  std::map<uint64_t, PendingRequest> pending;
  // Refreshes made while the socket was down: the next registration carries their token.
  std::vector<std::shared_ptr<RefreshWait>> waiting_for_register;
  SignalBackoff backoff;
  uint32_t reconnect_source = 0;
  uint32_t liveness_source = 0;  // a liveness check waits for its reply

  void on_socket_open() override;
  void on_socket_message(const char *text, size_t length) override;
  void on_socket_closed(bool was_open, int code) override;
};

// Validates p and starts listening (connect, then register); NULL when an argument is not
// usable. Texts are copied.
webrtc_signal *listener_start(const ListenerParams &p);
// true for a listener that exists and is not closed.
bool listener_is_live(const webrtc_signal *l);
// Sends text over the listener's socket; false when it is not open.
bool listener_send(webrtc_signal *l, const std::string &text);
// Replaces the token and sends a refresh when connected. Returns 0 when done, 1 when wait
// will be completed with the service's reply, -1 on failure. wait may be NULL (nobody waits).
int listener_refresh(webrtc_signal *l, const char *token, const std::shared_ptr<RefreshWait> &wait);
int listener_set_device_type(webrtc_signal *l, uint16_t device_type);
// Closes the listener: no callback after this; finish(user) (when given) from a later idle.
int listener_close(webrtc_signal *l, webrtc_finish_cb finish, void *user);
// Frees every listener (the client stops); no callbacks.
void listener_drop_all(void);
// Completes a refresh wait with result.
void refresh_wait_complete(const std::shared_ptr<RefreshWait> &wait, int result);
