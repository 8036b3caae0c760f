// LuRtcConnect: connection parameters from the service (cached per peer) or from the cache,
// then a transport call whose outcome arrives through the connect callback.
#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"
#include "rtc/svc.h"

namespace lurtc {
namespace {
constexpr uint32_t kCallTimeoutMs = 10000;
constexpr char kCallerAppId[] = "client";

// Same sizes as the cache entry's fields, so a pair that fits here is stored and read back whole;
// smaller buffers could make cache_lookup fail.
struct ConnectParams {
  char signal_addr[512];
  char signal_token[256];
};

int params_from_service(const char *peer_id, const char *access_token, ConnectParams *p) {
  int ttl = 0;
  const int rc = svc_connect(_cfg.service_url, access_token, peer_id, p->signal_addr, sizeof p->signal_addr,
                             p->signal_token, sizeof p->signal_token, &ttl);
  if (rc != 0) return LURTC_E_SERVER_ERROR;  // the detailed code is in the service client's log
  // A ttl of 0 or less is not stored, since cache_lookup needs the current time to be before the
  // expiry.
  if ((_cfg.features & kFeatureConnCache) && ttl > 0) cache_store(peer_id, p->signal_addr, p->signal_token, ttl);
  return LURTC_OK;
}

int params_from_cache(const char *peer_id, ConnectParams *p) {
  if (!(_cfg.features & kFeatureConnCache)) return LURTC_E_CACHE_EXPIRED;
  return cache_lookup(peer_id, p->signal_addr, sizeof p->signal_addr, p->signal_token, sizeof p->signal_token);
}
}  // namespace
}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int LuRtcConnect(const char *peer_id, const char *access_token, LuRtcConnectCb connect_cb,
                                   void *user) {
  if (!peer_id || !connect_cb) return LURTC_E_INVALID_PARAMETER;
  // LuRtcUninit may still begin after this check; conn_create then refuses the record.
  if (!_initialized.load()) return LURTC_E_NOT_INITIALIZED;
  ConnectParams params;
  // A null token selects the cache alone: on a miss the caller gets LURTC_E_CACHE_EXPIRED and must
  // call again with a token to reach the service.
  const int rc = access_token ? params_from_service(peer_id, access_token, &params) : params_from_cache(peer_id, &params);
  if (rc != LURTC_OK) return rc;
  votrp_connection *transport = votrp_connection_new();
  if (!transport) return LURTC_E_LACK_OF_RESOURCE;
  bool refused = false;
  LuRtcConn *conn = conn_create(transport, 1, connect_cb, user, &refused);
  if (!conn) {
    // A refused record has already taken the transport connection down with it, so destroying it
    // here would do so twice. In the other failures no record exists and the connection still
    // belongs to this function.
    if (!refused) votrp_connection_destroy(transport, conn_ignore_stats, nullptr, nullptr, nullptr);
    return refused ? LURTC_E_NOT_INITIALIZED : LURTC_E_LACK_OF_RESOURCE;
  }
  if (_cfg.features & kFeatureRestrictedNetwork) votrp_connection_set_opt(transport, VOTRP_CONN_OPT_DEVICE_TYPE, 1);
  votrp_connection_call(transport, params.signal_addr, params.signal_token, kCallerAppId, peer_id, _conn_flag,
                        kCallTimeoutMs);
  // Means only that the call was started; an error before the channels are ready reaches
  // connect_cb with a null handle.
  return LURTC_OK;
}
