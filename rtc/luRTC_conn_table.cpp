// Connection records and their table: creation, channel binding, the ready and failed reports,
// exactly-once destruction, LuRtcDisconnect, user data and time statistics.
#include <new>

#include "platform/logfile.h"
#include "platform/peer_text.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"

namespace lurtc {
namespace {
LuRtcConn *_conns = nullptr;     // _conn_lock: newest first
bool _refuse_new = false;        // _conn_lock: LuRtcUninit is running

constexpr char kChannelLabels[kChannelCount][2] = {"0", "1", "2"};

// Whether conn is a record of the table; the caller holds _conn_lock. A handle the application
// keeps after its record was freed is then refused instead of being used.
bool is_listed_locked(const LuRtcConn *conn) {
  for (const LuRtcConn *c = _conns; c; c = c->next)
    if (c == conn) return true;
  return false;
}

bool use_begin_unchecked(LuRtcConn *conn) {
  uint32_t life = conn->life.load();
  do {
    if (life & kLifeClaimed) return false;
  } while (!conn->life.compare_exchange_weak(life, life + 1));
  return true;
}

void unlink_record(LuRtcConn *conn) {
  SA_MutexLock(_conn_lock);
  for (LuRtcConn **link = &_conns; *link; link = &(*link)->next) {
    if (*link == conn) {
      *link = conn->next;
      break;
    }
  }
  SA_MutexUnlock(_conn_lock);
}

// Destroy completion of every claimed record; the transport calls nothing on it afterwards.
void on_destroy_finished(void *user) {
  auto *conn = static_cast<LuRtcConn *>(user);
  if (conn->destroy_kind == kDestroyDisconnect) {
    const LuRtcCallbacks *cbs = app_callbacks(conn);
    if (cbs && cbs->on_disconnected) cbs->on_disconnected(conn);
  }
  conn_free_record(conn);
}

// The channel index a label names, or -1: it must start with a decimal digit and its leading
// digits must name 0..2. Reading stops as soon as the value is out of range.
int channel_index(const char *label) {
  if (!label || label[0] < '0' || label[0] > '9') return -1;
  int value = 0;
  for (const char *p = label; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value >= kChannelCount) return -1;
  }
  return value;
}

void log_whip_timing(const LuRtcConn *conn) {
  const uint32_t now = SA_GetTickCount();
  Logf(4, kLogTag, "%s WHIP_TIMING local_init_ms=%u ice_gather_ms=%u http_ms=%u set_answer_ms=%u ice_connect_ms=%u total_ms=%u\n",
       "_on_channel", conn->local_init_ms.load(), conn->ice_gather_ms.load(), conn->http_ms.load(),
       conn->set_answer_ms.load(), now - conn->whip_ice_connect_tick.load(), now - conn->whip_start_tick.load());
}

void report_ready(LuRtcConn *conn) {
  if (conn->whip_start_tick.load() != 0) log_whip_timing(conn);
  if (conn->detached.load()) return;
  if (conn->connect_cb) {
    conn->connect_cb(LURTC_OK, conn, conn->connect_user);
    return;
  }
  const LuRtcCallbacks *cbs = app_callbacks(conn);
  if (cbs && cbs->on_connected) cbs->on_connected(conn);
}

void on_channel(votrp_connection *transport, votrp_channel *channel, void *user) {
  (void)transport;
  auto *conn = static_cast<LuRtcConn *>(user);
  const char *label = votrp_channel_get_label(channel);
  const int index = channel_index(label);
  if (index < 0) return;  // not one of ours
  if (conn->outcome.load() == kOutcomeFailed || conn->detached.load()) return;
  votrp_channel *empty = nullptr;
  if (!conn->channels[index].compare_exchange_strong(empty, channel)) {
    Logf(2, kLogTag, "%s duplicate channel label \"%s\" ignored\n", "_on_channel", peer_text(label).text);
    return;
  }
  votrp_channel_set_on_data_ex(conn->transport, channel, index == kChannelCommand ? recv_on_command : recv_on_media,
                               conn);
  const uint32_t before = conn->ready_mask.fetch_or(1u << index);
  if ((before | (1u << index)) != kAllChannels) return;
  int pending = kOutcomePending;
  if (conn->outcome.compare_exchange_strong(pending, kOutcomeReady)) report_ready(conn);
}
}  // namespace

void conn_table_refuse_new(bool refuse) {
  SA_MutexLock(_conn_lock);
  _refuse_new = refuse;
  SA_MutexUnlock(_conn_lock);
}

int conn_error_code(int event) {
  switch (event) {
    case -8: case -10: case -6: case -9001: return LURTC_E_CONN_REMOTECLOSE;
    case -11: case -40800: return LURTC_E_CONN_TIMEOUTCLOSE;
    case -5: case -10005: case -20005: case -30005: case -40005: return LURTC_E_TIMEOUTED;
    case -7: case -9006: return LURTC_E_LACK_OF_RESOURCE;
    default: return LURTC_E_CONN_OTHER_ERROR;
  }
}

void conn_ignore_stats(votrp_connection *transport, void *user, const char *text, int length) {
  (void)transport, (void)user, (void)text, (void)length;
}

void conn_on_error(votrp_connection *transport, void *user, int event) {
  (void)transport;
  auto *conn = static_cast<LuRtcConn *>(user);
  Logf(event == -8 ? 6 : 1, kLogTag, " _on_error hconn=p%p ev=%d\n", static_cast<void *>(conn), event);
  const int code = conn_error_code(event);
  conn->error.store(code);
  if (conn->detached.load()) return;
  const LuRtcConnectCb connect_cb = conn->connect_cb;
  void *connect_user = conn->connect_user;
  int pending = kOutcomePending;
  if (conn->outcome.compare_exchange_strong(pending, kOutcomeFailed)) {
    // Failed before ready: the handle never reaches the application, so the record goes now.
    // An incoming connection has nobody to tell; its caller learns it from the peer.
    conn->detached.store(true);
    if (conn_claim_destroy(conn, kDestroyFailed)) conn_use_end(conn);
    if (connect_cb) connect_cb(code, nullptr, connect_user);
    return;
  }
  const LuRtcCallbacks *cbs = app_callbacks(conn);
  if (cbs && cbs->on_conn_error) cbs->on_conn_error(conn, code);
}

LuRtcConn *conn_create(votrp_connection *transport, int caller, LuRtcConnectCb cb, void *user, bool *refused) {
  *refused = false;
  if (!transport) return nullptr;
  auto *conn = new (std::nothrow) LuRtcConn();
  if (!conn) return nullptr;
  conn->send_lock = SA_MutexCreate();
  if (!conn->send_lock) {
    delete conn;
    return nullptr;
  }
  conn->transport = transport;
  conn->paused_mask = 0xFFFF;  // every video stream starts with a key frame
  conn->connect_cb = cb;
  conn->connect_user = user;
  votrp_connection_set_on_channel(transport, on_channel, conn);
  votrp_connection_set_on_error(transport, conn_on_error, conn);
  SA_MutexLock(_conn_lock);
  *refused = _refuse_new;
  if (!*refused) {
    conn->next = _conns;
    _conns = conn;
  }
  SA_MutexUnlock(_conn_lock);
  if (*refused) {
    // LuRtcUninit runs: the record takes the transport connection down with it.
    conn->detached.store(true);
    if (conn_claim_destroy(conn, kDestroyUninit)) conn_use_end(conn);
    return nullptr;
  }
  if (caller)
    for (const char *label : kChannelLabels) votrp_channel_new(transport, label);
  return conn;
}

bool conn_use_begin(LuRtcConn *conn) {
  // Listed and unclaimed under the lock: the record cannot be freed before this use ends, since
  // its destroy starts only once no use is left and it is unlinked before it is freed.
  SA_MutexLock(_conn_lock);
  const bool ok = is_listed_locked(conn) && use_begin_unchecked(conn);
  SA_MutexUnlock(_conn_lock);
  return ok;
}

void conn_use_end(LuRtcConn *conn) {
  if (conn->life.fetch_sub(1) - 1 != kLifeClaimed) return;
  // The last use after a claim: nobody holds the transport connection any more.
  votrp_connection_destroy(conn->transport, conn_ignore_stats, conn, on_destroy_finished, conn);
}

bool conn_claim_destroy(LuRtcConn *conn, DestroyKind kind) {
  uint32_t life = conn->life.load();
  do {
    if (life & kLifeClaimed) return false;
  } while (!conn->life.compare_exchange_weak(life, (life + 1) | kLifeClaimed));
  conn->destroy_kind = kind;
  return true;
}

void conn_free_record(LuRtcConn *conn) {
  unlink_record(conn);
  SA_MutexDestroy(conn->send_lock);
  delete conn;
}

void conns_destroy_all(void) {
  SA_MutexLock(_conn_lock);
  // Every record is detached before the first destroy: destroying one side of a connection
  // within this process reaches the other side as a remote close, which must not be reported.
  for (LuRtcConn *conn = _conns; conn; conn = conn->next) conn->detached.store(true);
  LuRtcConn *list = _conns;
  _conns = nullptr;
  SA_MutexUnlock(_conn_lock);
  while (list) {
    LuRtcConn *conn = list;
    list = conn->next;
    conn->next = nullptr;
    if (conn_claim_destroy(conn, kDestroyUninit)) conn_use_end(conn);
  }
}

}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int LuRtcDisconnect(LuRtcConn *conn) {
  // A second disconnect (also from inside on_disconnected) or one racing the teardown of all
  // connections loses the claim and changes nothing.
  if (!conn) return LURTC_E_INVALID_HANDLE;
  SA_MutexLock(_conn_lock);
  const bool claimed = is_listed_locked(conn) && conn_claim_destroy(conn, kDestroyDisconnect);
  SA_MutexUnlock(_conn_lock);
  if (!claimed) return LURTC_E_INVALID_HANDLE;
  conn_use_end(conn);  // outside the lock: the destroy may complete here and unlink the record
  return LURTC_OK;
}

extern "C" LU_API void *LuRtcConnGetUserData(LuRtcConn *conn) {
  if (!conn) return nullptr;
  SA_MutexLock(_conn_lock);
  void *data = is_listed_locked(conn) ? conn->app_data.load() : nullptr;
  SA_MutexUnlock(_conn_lock);
  return data;
}

extern "C" LU_API int LuRtcConnSetUserData(LuRtcConn *conn, void *data) {
  if (!conn) return LURTC_E_INVALID_HANDLE;
  SA_MutexLock(_conn_lock);
  const bool listed = is_listed_locked(conn);
  if (listed) conn->app_data.store(data);
  SA_MutexUnlock(_conn_lock);
  return listed ? LURTC_OK : LURTC_E_INVALID_HANDLE;
}

extern "C" LU_API int LuRtcConnGetTimeStats(LuRtcConn *conn, votrp_time_stats *out) {
  if (!conn) return LURTC_E_INVALID_HANDLE;
  if (!out) return LURTC_E_INVALID_PARAMETER;
  if (!conn_use_begin(conn)) return LURTC_E_INVALID_HANDLE;
  const int rc = votrp_connection_get_time_stats(conn->transport, out);
  conn_use_end(conn);
  return rc < 0 ? LURTC_E_INVALID_PARAMETER : LURTC_OK;
}
