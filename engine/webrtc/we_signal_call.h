// Outgoing calls of the signalling client: one WebSocket per call, the call request as its first
// message, then the service's "accepted", "turn", the device's answer and candidates. A refusal
// or hang-up before the answer ends the session as "timeout" at once. Loop thread only.
#pragma once
#include <stdint.h>

#include "engine/include/webrtc_engine.h"

struct CallParams {
  const char *url = nullptr;
  const char *token = nullptr;  // may be NULL
  const char *app_id = nullptr;
  const char *device_id = nullptr;
  const char *sdp = nullptr;
  uint16_t device_type = 0;
  uint32_t capabilities = 0;
  webrtc_signal_event_cb event_cb = nullptr;
  void *user = nullptr;
  uint32_t timeout_ms = 0;  // 0: the service's default
  uint16_t link_param = 0;
  bool debug = false;
};

// The service's bounds on a call's time-out.
constexpr uint32_t kCallDefaultTimeoutMs = 25000;
constexpr uint32_t kCallMaxTimeoutMs = 60000;

// Validates p and starts the call (connect, then send the request); NULL when an argument is
// not usable. Texts are copied.
webrtc_session *call_start(const CallParams &p);
