// Device registration and listening: LuRtcStart/LuRtcStop, incoming connections and the chain
// that refreshes the signalling token one minute before it expires.
#include <string.h>

#include "platform/logfile.h"
#include "platform/taskq.h"
#include "platform/text_builder.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"
#include "rtc/svc.h"

namespace lurtc {
namespace {
constexpr char kRefreshTaskName[] = "sigrefresh";
constexpr int kRefreshStackSize = 65536;
constexpr int kRetryDelayMs = 1000;
constexpr int kShortTtlDelayMs = 1000;
constexpr int kNoTtlDelayMs = 3540000;                // 59 minutes
constexpr int kLongestDelayMs = 0x7FFFFFFF - 60000;
constexpr int kLongestTtl = 2147483;                  // seconds whose milliseconds fit an int
constexpr int kShortTtl = 60;
constexpr int kRefreshLeadMs = 60000;
// A token-invalid storm must not turn into a tight loop of refresh requests.
constexpr uint32_t kInvalidRefreshSpacingMs = 1000;
constexpr uint32_t kListenerCloseWaitMs = 3000;

votrp_listener *_listener = nullptr;  // application threads; the refresh task reads it while its queue lives
TaskQueue *_refresh_taskq = nullptr;  // _sig_refresh_lock
bool _invalid_run_queued = false;     // _sig_refresh_lock: an invalid-triggered run waits in the queue
bool _invalid_run_seen = false;       // _sig_refresh_lock: _last_invalid_run is valid
uint32_t _last_invalid_run = 0;       // _sig_refresh_lock: tick the last invalid-triggered run started
char _sig_token[256];                 // the refresh task, or LuRtcStart before the queue exists

// Refresh delay in milliseconds for a ttl in seconds; after_refresh selects the second column.
int refresh_delay_ms(int ttl, bool after_refresh) {
  if (ttl <= 0) return kNoTtlDelayMs;
  if (ttl > kLongestTtl) return kLongestDelayMs;
  if (ttl <= kShortTtl) return after_refresh ? kShortTtlDelayMs : 0;
  return ttl * 1000 - kRefreshLeadMs;
}

void sig_refresh_task(void *arg, int released);

// Queues the next run while the chain exists; the caller holds _sig_refresh_lock.
void queue_refresh_locked(int delay_ms) {
  if (_refresh_taskq) TaskQueueQueueItem(_refresh_taskq, sig_refresh_task, nullptr, delay_ms, kRefreshTaskName);
}

void sig_refresh_task(void *arg, int released) {
  (void)arg;
  if (released) return;
  SA_MutexLock(_sig_refresh_lock);
  if (_invalid_run_queued) {
    _invalid_run_queued = false;
    _invalid_run_seen = true;
    _last_invalid_run = SA_GetTickCount();
  }
  SA_MutexUnlock(_sig_refresh_lock);
  char new_token[256] = "";
  int ttl = 0;
  const int rc = svc_refresh_signal_token(_cfg.service_url, _sig_token, new_token, sizeof new_token, &ttl);
  int delay_ms;
  if (rc != 0) {
    Logf(1, kLogTag, "%s sig token refresh failed: %d\n", "_sig_refresh_task", rc);
    if (rc > 0 && (rc < 500 || rc > 599)) return;  // refused: the chain ends
    delay_ms = kRetryDelayMs;
  } else if (new_token[0] == '\0') {
    Logf(1, kLogTag, "%s sig token refresh failed: %d\n", "_sig_refresh_task", 0);
    return;
  } else {
    copy_text(_sig_token, sizeof _sig_token, new_token);
    if (_listener) votrp_listener_refresh_token(_listener, new_token);
    delay_ms = refresh_delay_ms(ttl, true);
  }
  SA_MutexLock(_sig_refresh_lock);
  queue_refresh_locked(delay_ms);
  SA_MutexUnlock(_sig_refresh_lock);
}

// Ends the chain: a run in progress finds no queue and does not re-queue; destruction waits
// for it. Not under the lock: the run takes the lock to re-queue.
void refresh_stop() {
  SA_MutexLock(_sig_refresh_lock);
  TaskQueue *q = _refresh_taskq;
  _refresh_taskq = nullptr;
  SA_MutexUnlock(_sig_refresh_lock);
  if (!q) return;
  TaskQueueDequeueItem(q, sig_refresh_task, nullptr, 1);
  TaskQueueDestroy(q);
}

void refresh_start(const char *token, int ttl) {
  refresh_stop();
  copy_text(_sig_token, sizeof _sig_token, token);
  TaskQueue *q = TaskQueueCreate(kRefreshStackSize);
  if (!q) {
    Logf(1, kLogTag, "%s refresh task queue create failed, auto-refresh disabled\n", "_sig_refresh_start");
    return;
  }
  SA_MutexLock(_sig_refresh_lock);
  _refresh_taskq = q;
  _invalid_run_queued = false;
  _invalid_run_seen = false;
  queue_refresh_locked(refresh_delay_ms(ttl, false));
  SA_MutexUnlock(_sig_refresh_lock);
}

// The transport says the token is no longer valid: the pending run is replaced by one due at
// once, or one second after the last such run started; while one waits, further notices add
// nothing.
void on_sig_token_invalid(votrp_listener *listener, void *user) {
  (void)listener, (void)user;
  SA_MutexLock(_sig_refresh_lock);
  if (_refresh_taskq && !_invalid_run_queued) {
    int delay_ms = 0;
    if (_invalid_run_seen) {
      const int32_t wait_ms =
          static_cast<int32_t>(_last_invalid_run + kInvalidRefreshSpacingMs - SA_GetTickCount());  // wrap-safe
      if (wait_ms > 0) delay_ms = wait_ms;
    }
    TaskQueueDequeueItem(_refresh_taskq, sig_refresh_task, nullptr, 1);
    queue_refresh_locked(delay_ms);
    _invalid_run_queued = true;
  }
  SA_MutexUnlock(_sig_refresh_lock);
}

void on_new_conn(void *user, votrp_connection *transport) {
  (void)user;
  bool refused = false;
  if (!conn_create(transport, 0, nullptr, nullptr, &refused) && !refused)
    votrp_connection_destroy(transport, conn_ignore_stats, nullptr, nullptr, nullptr);
}

// Closes the listener after the chain that refreshes its token has ended. With closed_event the
// event is signalled once the transport has freed the listener.
void listener_close(SA_Event *closed_event) {
  refresh_stop();
  if (!_listener) return;
  if (closed_event)
    votrp_close(_listener, [](void *user) { SA_EventSignal(static_cast<SA_Event *>(user)); }, closed_event);
  else
    votrp_close(_listener, nullptr, nullptr);
  _listener = nullptr;
}

void fire_event(int event) {
  const LuRtcCallbacks *cbs = _cbs;
  if (cbs && cbs->on_event) cbs->on_event(event, nullptr, 0);
}

int device_checks() {
  if (_uk.secret_key[0] == '\0') return LURTC_E_NO_SECRET_KEY;
  if (_cfg.network_type == LURTC_NETWORK_4G && _cfg.iccid[0] == '\0') return LURTC_E_INVALID_PARAMETER;
  return LURTC_OK;
}

int listen_with(const char *signal_addr, const char *signal_token) {
  _listener = votrp_listener_new(static_cast<uint32_t>(_cfg.max_connections));
  if (!_listener) return LURTC_E_LACK_OF_RESOURCE;
  votrp_listener_set_opt(_listener, VOTRP_LISTENER_OPT_SHARE_THREAD, 1);
  votrp_listener_set_opt(_listener, VOTRP_LISTENER_OPT_DEVICE_TYPE, 0);
  votrp_listener_set_opt(_listener, VOTRP_LISTENER_OPT_FEATURE_BIT1, (_cfg.features & kFeatureWakeup) ? 1 : 0);
  votrp_listener_set_opt(_listener, VOTRP_LISTENER_OPT_FEATURE_BIT0, (_cfg.features & kFeatureRestrictedNetwork) ? 1 : 0);
  int rc = votrp_listener_bind(_listener, signal_addr, signal_token, _uk.local_id, on_new_conn, nullptr);
  if (rc != 0) return rc;
  votrp_listener_set_on_token_invalid(_listener, on_sig_token_invalid, nullptr);
  return votrp_listen(_listener);
}
}  // namespace

void listen_shutdown(void) {
  // The transport forgets listeners still closing when it goes down, so the close is given a
  // bounded time to finish first. Created once and never destroyed: a close finishing after the
  // wait gave up may still signal it.
  static SA_Event *const closed = SA_EventCreate();
  const bool had_listener = _listener != nullptr;
  listener_close(closed);
  if (had_listener && closed && SA_EventWait(closed, kListenerCloseWaitMs) != SA_WAIT_SIGNALED)
    Logf(2, kLogTag, "%s listener close did not finish in %u ms\n", "LuRtcUninit", kListenerCloseWaitMs);
}

}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int LuRtcStart(const char *local_id, const LuRtcCallbacks *callbacks) {
  if (!callbacks) return LURTC_E_INVALID_PARAMETER;
  if (!_initialized.load()) return LURTC_E_NOT_INITIALIZED;
  _cbs = callbacks;
  if (!local_id) {
    fire_event(LURTC_EVENT_STARTED);
    return LURTC_OK;
  }
  copy_text(_uk.local_id, sizeof _uk.local_id, local_id);  // the field's own rule: at most 23 characters
  int rc = device_checks();
  if (rc != LURTC_OK) return rc;
  // One listener at a time: a second start replaces the first, which would otherwise go on
  // accepting calls with its old token.
  listener_close(nullptr);
  char signal_addr[512];
  char signal_token[256];
  int ttl = 0;
  rc = svc_start(_cfg.service_url, signal_addr, sizeof signal_addr, signal_token, sizeof signal_token, &ttl);
  if (rc > 0) return LURTC_E_SERVER_ERROR;
  if (rc < 0) return rc;
  rc = listen_with(signal_addr, signal_token);
  if (rc != 0) return rc;
  refresh_start(signal_token, ttl);
  fire_event(LURTC_EVENT_STARTED);
  return LURTC_OK;
}

extern "C" LU_API int LuRtcStop(void) {
  if (_sig_refresh_lock) listener_close(nullptr);
  fire_event(LURTC_EVENT_STOPPED);
  return LURTC_OK;
}
