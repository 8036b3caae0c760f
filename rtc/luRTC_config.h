// Process-wide configuration of the real-time API: what LuRtcSetOption stores and what the
// service client, LuRtcStart, LuRtcInit and LuRtcConnect read. The application sets options
// before it starts sessions and leaves them alone while sessions run, so the fields are plain.
#pragma once
#include <stdint.h>

#include "varIrUZU.h"

namespace lurtc {

constexpr char kLogTag[] = "luRTC";
constexpr char kVersion[] = "v2.6.3";
constexpr char kTransportVersion[] = "v1.5.30";

constexpr int kServiceUrlSize = 128;
constexpr int kIccidSize = 24;
constexpr int kLocalIdSize = 24;
constexpr int kSecretKeySize = 64;
constexpr uint32_t kDefaultMaxSendBuffer = 0x80000;

// Feature bits of LuRtcConfig::features.
constexpr uint8_t kFeatureWakeup = 0x01;
constexpr uint8_t kFeatureRestrictedNetwork = 0x02;
constexpr uint8_t kFeatureConnCache = 0x04;

struct LuRtcConfig {
  char service_url[kServiceUrlSize];
  int32_t network_type;     // 0 Wi-Fi, 1 cellular (then an ICCID is required)
  char iccid[kIccidSize];
  int32_t max_connections;  // simultaneous incoming connections
  int32_t max_send_buffer;  // bytes; 0 means kDefaultMaxSendBuffer
  uint8_t features;
  char *app_id;             // owned, NULL when unset
  char *client_id;          // owned, NULL when unset
};

struct LuRtcIdentity {
  char local_id[kLocalIdSize];
  char secret_key[kSecretKeySize];  // never logged
};

extern LuRtcConfig _cfg;
extern LuRtcIdentity _uk;
extern uint32_t _conn_flag;
// The application's callback table given to LuRtcStart; NULL until then.
extern const LuRtcCallbacks *_cbs;

// The send-buffer ceiling LuRtcInit derives from the option: 0 selects the default.
uint32_t effective_max_send_buffer();

}  // namespace lurtc
