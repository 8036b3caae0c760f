// LuRtcWhipConnect and LuRtcWhipAccept: connections whose session descriptions travel over WHIP
// (an HTTP offer/answer exchange) instead of the vendor's signalling.
#include <string.h>

#include <new>

#include "platform/alloc.h"
#include "platform/deadline.h"
#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"
#include "rtc/svc.h"

namespace lurtc {
namespace {
constexpr int kOfferCapacity = 8192;
constexpr int kOfferWaitMs = 9999;
constexpr uint32_t kOfferPollMs = 50;
// Transport event reported when an answer could not be produced.
constexpr int kAnswerFailedEvent = -20006;

// Written by the transport's callbacks on an engine thread while the caller polls it: the text
// is complete before `ready` is published (release), and read only after `ready` is seen
// (acquire).
struct OfferContext {
  std::atomic<int> ready{0};
  std::atomic<int> error{0};
  char offer[kOfferCapacity];
  int offer_length = 0;
};

void free_offer_context(void *user) { delete static_cast<OfferContext *>(user); }

void on_offer_ready(votrp_connection *transport, void *user, const char *sdp, int length) {
  (void)transport;
  auto *ctx = static_cast<OfferContext *>(user);
  if (!sdp || length < 1 || length >= kOfferCapacity) {
    ctx->error.store(LURTC_E_LACK_OF_RESOURCE, std::memory_order_release);
    return;
  }
  memcpy(ctx->offer, sdp, static_cast<size_t>(length));
  ctx->offer[length] = '\0';
  ctx->offer_length = length;
  ctx->ready.store(1, std::memory_order_release);
}

void on_gather_error(votrp_connection *transport, void *user, int event) {
  (void)transport;
  static_cast<OfferContext *>(user)->error.store(event != 0 ? event : -1, std::memory_order_release);
}

uint32_t ms_since(uint32_t tick) { return SA_GetTickCount() - tick; }

// Waits for the offer; 0 when it is ready.
int wait_for_offer(const OfferContext *ctx) {
  const Deadline deadline = deadline_start(kOfferWaitMs);
  while (!ctx->ready.load(std::memory_order_acquire) && ctx->error.load(std::memory_order_acquire) == 0) {
    if (deadline_expired(&deadline)) return LURTC_E_INTERNAL_ERROR;
    SA_Sleep(kOfferPollMs);
  }
  if (ctx->error.load(std::memory_order_acquire) != 0) return LURTC_E_INTERNAL_ERROR;
  return ctx->ready.load(std::memory_order_acquire) ? LURTC_OK : LURTC_E_INTERNAL_ERROR;
}

// Texts the HTTP exchanges return; each is the caller's to free.
struct WhipAnswer {
  char *sdp = nullptr;
  int length = 0;
  char *end_addr = nullptr;
  char *token = nullptr;
  ~WhipAnswer() {
    My_free(sdp);
    My_free(end_addr);
    My_free(token);
  }
};

bool service_lacks_path(int rc) { return rc == 404 || rc == 405 || rc == 501; }

// The answer through the service, or through the WHIP endpoint it names.
int exchange_offer(const char *peer_id, const char *access_token, const OfferContext *ctx, WhipAnswer *a) {
  int rc = svc_connect_whip_offer(_cfg.service_url, access_token, peer_id, ctx->offer, ctx->offer_length, &a->sdp,
                                  &a->length, &a->end_addr, &a->token);
  if (service_lacks_path(rc)) rc = svc_connect_whip(_cfg.service_url, access_token, peer_id, &a->end_addr, &a->token);
  if (rc != 0) return LURTC_E_SERVER_ERROR;
  if (!a->sdp && a->end_addr && a->end_addr[0] != '\0') {
    if (svc_whip_post_offer(a->end_addr, a->token, ctx->offer, ctx->offer_length, &a->sdp, &a->length) != 0)
      return LURTC_E_SERVER_ERROR;
  }
  return a->sdp && a->length > 0 ? LURTC_OK : LURTC_E_SERVER_ERROR;
}

// Offer, exchange and answer on a new offering record; 0 once the answer is applied.
int negotiate(LuRtcConn *conn, OfferContext *ctx, const char *peer_id, const char *access_token) {
  votrp_connection_set_on_error(conn->transport, on_gather_error, ctx);
  const uint32_t offer_tick = SA_GetTickCount();
  if (votrp_connection_whip_create_offer_sdp(conn->transport, on_offer_ready, ctx) < 0) return LURTC_E_INTERNAL_ERROR;
  int rc = wait_for_offer(ctx);
  if (rc != LURTC_OK) return rc;
  conn->ice_gather_ms.store(ms_since(offer_tick));
  const uint32_t http_tick = SA_GetTickCount();
  WhipAnswer answer;
  rc = exchange_offer(peer_id, access_token, ctx, &answer);
  conn->http_ms.store(ms_since(http_tick));
  if (rc != LURTC_OK) return rc;
  if (ctx->error.load(std::memory_order_acquire) != 0) return LURTC_E_INTERNAL_ERROR;  // failed meanwhile
  const uint32_t answer_tick = SA_GetTickCount();
  conn->whip_ice_connect_tick.store(answer_tick);
  if (votrp_connection_whip_set_remote_sdp(conn->transport, answer.sdp, answer.length) < 0) return LURTC_E_INTERNAL_ERROR;
  conn->set_answer_ms.store(ms_since(answer_tick));
  return LURTC_OK;
}

// Failure after the offer context exists: the context is freed when the destroy completes,
// since the offer callback may still be writing it until then.
void discard_offering(LuRtcConn *conn, OfferContext *ctx) {
  conn->detached.store(true);
  if (!conn_claim_destroy(conn, kDestroyFailed)) return;  // LuRtcUninit took it down
  votrp_connection_destroy(conn->transport, conn_ignore_stats, nullptr, free_offer_context, ctx);
  conn_free_record(conn);
}

void on_answer_ready(votrp_connection *transport, void *user, const char *sdp, int length) {
  auto *conn = static_cast<LuRtcConn *>(user);
  if (!sdp || length <= 0) {
    conn_on_error(transport, conn, kAnswerFailedEvent);  // reported through the connect callback
    return;
  }
  if (!conn->detached.load()) conn->answer_cb(sdp, length, conn->connect_user);
  votrp_connection_whip_start_connect(transport);
}

int apply_offer(votrp_connection *transport, const char *offer_sdp, int offer_length, const char *candidate_ip,
                LuRtcConn *conn) {
  if (votrp_connection_whip_set_remote_sdp(transport, offer_sdp, offer_length) != 0) return -1;
  if (candidate_ip) votrp_connection_whip_set_candidate_ip(transport, candidate_ip);
  return votrp_connection_whip_create_answer_sdp(transport, on_answer_ready, conn) == 0 ? 0 : -1;
}
}  // namespace
}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int LuRtcWhipConnect(const char *peer_id, const char *access_token, LuRtcConnectCb connect_cb,
                                       void *user) {
  if (!peer_id || !access_token || !connect_cb) return LURTC_E_INVALID_PARAMETER;
  if (!_initialized.load()) return LURTC_E_NOT_INITIALIZED;
  uint32_t start_tick = SA_GetTickCount();
  if (start_tick == 0) start_tick = 1;  // 0 marks connections that are not WHIP offers
  votrp_connection *transport = votrp_connection_whip_new(0);
  if (!transport) return LURTC_E_LACK_OF_RESOURCE;
  bool refused = false;
  LuRtcConn *conn = conn_create(transport, 1, connect_cb, user, &refused);
  if (!conn) {
    if (!refused) votrp_connection_destroy(transport, conn_ignore_stats, nullptr, nullptr, nullptr);
    return refused ? LURTC_E_NOT_INITIALIZED : LURTC_E_LACK_OF_RESOURCE;
  }
  conn->whip_start_tick.store(start_tick);
  conn->local_init_ms.store(ms_since(start_tick));
  auto *ctx = new (std::nothrow) OfferContext();
  if (!ctx) {
    conn->detached.store(true);
    if (conn_claim_destroy(conn, kDestroyFailed)) conn_use_end(conn);
    return LURTC_E_LACK_OF_RESOURCE;
  }
  const int rc = negotiate(conn, ctx, peer_id, access_token);
  if (rc != LURTC_OK) {
    discard_offering(conn, ctx);
    return rc;
  }
  votrp_connection_set_on_error(transport, conn_on_error, conn);
  const int gather_error = ctx->error.load(std::memory_order_acquire);
  delete ctx;
  if (gather_error != 0) conn_on_error(transport, conn, gather_error);  // arrived before the switch
  votrp_connection_whip_start_connect(transport);
  return LURTC_OK;
}

extern "C" LU_API int LuRtcWhipAccept(const char *offer_sdp, int offer_length, const char *candidate_ip,
                                      LuRtcWhipAnswerCb answer_cb, LuRtcConnectCb connect_cb, void *user) {
  if (!connect_cb || !offer_sdp || !answer_cb || offer_length <= 0) return LURTC_E_INVALID_PARAMETER;
  if (!_initialized.load()) return LURTC_E_NOT_INITIALIZED;
  // An accepted offer is an incoming connection like a call: it counts against the same limit.
  int busy = 0;
  votrp_connection *transport = votrp_connection_whip_accept_new(static_cast<uint32_t>(_cfg.max_connections), &busy);
  if (!transport) {
    if (!busy) return LURTC_E_LACK_OF_RESOURCE;
    Logf(2, kLogTag, "%s refused: %d incoming connections in use\n", "LuRtcWhipAccept", _cfg.max_connections);
    return LURTC_E_BUSY;
  }
  bool refused = false;
  LuRtcConn *conn = conn_create(transport, 0, connect_cb, user, &refused);
  if (!conn) {
    if (!refused) votrp_connection_destroy(transport, conn_ignore_stats, nullptr, nullptr, nullptr);
    return refused ? LURTC_E_NOT_INITIALIZED : LURTC_E_LACK_OF_RESOURCE;
  }
  conn->answer_cb = answer_cb;
  if (apply_offer(transport, offer_sdp, offer_length, candidate_ip, conn) != 0) {
    conn->detached.store(true);
    if (conn_claim_destroy(conn, kDestroyFailed)) {
      votrp_connection_destroy(transport, conn_ignore_stats, nullptr, nullptr, nullptr);
      conn_free_record(conn);
    }
    return -1;
  }
  return LURTC_OK;
}
