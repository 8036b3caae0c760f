// LuRtcInit/LuRtcUninit, the process-wide locks and the bridge from the transport's log into the
// library log.
#include <stdarg.h>

#include <mutex>

#include "platform/logfile.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"
#include "transport/votrp.h"
#include "varIrUZU.h"

namespace lurtc {

std::atomic<bool> _initialized{false};
std::atomic<uint32_t> _max_snd_buff{0};
SA_Mutex *_conn_lock = nullptr;
SA_Mutex *_cache_lock = nullptr;
SA_Mutex *_sig_refresh_lock = nullptr;

const LuRtcCallbacks *app_callbacks(const LuRtcConn *conn) {
  if (conn && conn->detached.load(std::memory_order_acquire)) return nullptr;
  return _cbs;
}

namespace {
constexpr char kTransportTag[] = "votrp";
constexpr int kTransportLogLevel = 12;
constexpr int kTransportLevelOffset = 10;

// Created once per process and never destroyed: a call racing LuRtcUninit must never lock a
// destroyed mutex.
bool create_locks_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    _conn_lock = SA_MutexCreate();
    _cache_lock = SA_MutexCreate();
    _sig_refresh_lock = SA_MutexCreate();
  });
  return _conn_lock && _cache_lock && _sig_refresh_lock;
}

// Transport lines bypass the library's level filter: the transport filters by its own level.
void votrp_log_cb(const char *format, va_list args) { vLogf(kTransportLogLevel, kTransportTag, format, args); }
}  // namespace
}  // namespace lurtc

using namespace lurtc;

extern "C" LU_API int LuRtcInit(void) {
  Logf(3, kLogTag, "Build Info: %s\n", LuRtcGetBuildInfo());
  if (!create_locks_once()) {
    Logf(1, kLogTag, "%s cannot create locks\n", "LuRtcInit");
    return LURTC_E_LACK_OF_RESOURCE;
  }
  if (_initialized.load()) return LURTC_OK;  // one bring-up until the next LuRtcUninit
  _max_snd_buff.store(effective_max_send_buffer());
  votrp_init(_max_snd_buff.load());  // the transport logs its own failures
  conn_table_refuse_new(false);
  _initialized.store(true);
  return LURTC_OK;
}

extern "C" LU_API int LuRtcUninit(void) {
  if (!_initialized.exchange(false)) return LURTC_OK;
  cache_clear();
  conn_table_refuse_new(true);  // incoming connections from now on are refused
  listen_shutdown();
  conns_destroy_all();
  votrp_uninit_sync();
  return LURTC_OK;
}

extern "C" LU_API int LuRtcLogSetCallback(LuRtcLogCb cb) {
  LogfSetCallback(cb);
  votrp_set_log_callback(votrp_log_cb);
  return LURTC_OK;
}

extern "C" LU_API int LuRtcLogSetLevel(int level) {
  LogfSetLevel(level);
  votrp_set_log_level(level < kTransportLevelOffset ? 0 : level - kTransportLevelOffset);
  return LURTC_OK;
}

extern "C" LU_API int LuRtcSetAudioRedundancyLossThreshold(int percent) {
  return votrp_set_audio_redundancy_loss_threshold(percent);
}
