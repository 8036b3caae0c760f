// Connection parameters per peer, so that an application reconnecting within the ttl needs no
// service request. A fixed table: its size is capped and nothing is allocated.
#include <string.h>
#include <time.h>

#include "platform/logfile.h"
#include "platform/text_builder.h"
#include "rtc/luRTC_config.h"
#include "rtc/luRTC_state.h"

namespace lurtc {
namespace {
constexpr int kCacheEntries = 64;

struct CacheEntry {
  bool used;
  uint64_t stored_seq;  // the oldest entry makes room when the table is full
  char peer_id[32];
  char signal_addr[512];
  char signal_token[256];
  int64_t expiry;  // seconds since 1970
};

CacheEntry _entries[kCacheEntries];  // _cache_lock
uint64_t _store_seq = 0;             // _cache_lock

CacheEntry *find_entry(const char *peer_id) {
  for (CacheEntry &e : _entries)
    if (e.used && strcmp(e.peer_id, peer_id) == 0) return &e;
  return nullptr;
}

CacheEntry *free_or_oldest_entry() {
  CacheEntry *oldest = &_entries[0];
  for (CacheEntry &e : _entries) {
    if (!e.used) return &e;
    if (e.stored_seq < oldest->stored_seq) oldest = &e;
  }
  return oldest;
}
}  // namespace

void cache_store(const char *peer_id, const char *addr, const char *token, int ttl) {
  // An id that does not fit whole would be compared by a prefix only, and two peers sharing it
  // would get each other's signalling token: such ids are not cached.
  if (strnlen(peer_id, sizeof _entries[0].peer_id) >= sizeof _entries[0].peer_id) {
    Logf(4, kLogTag, "%s peer id too long to cache\n", "LuRtcConnect");
    return;
  }
  CacheEntry fresh;
  memset(&fresh, 0, sizeof fresh);
  fresh.used = true;
  fresh.expiry = static_cast<int64_t>(time(nullptr)) + ttl;
  copy_text(fresh.peer_id, sizeof fresh.peer_id, peer_id);
  if (!copy_text(fresh.signal_addr, sizeof fresh.signal_addr, addr) ||
      !copy_text(fresh.signal_token, sizeof fresh.signal_token, token))
    return;  // a cut address or token would not work: nothing is cached
  SA_MutexLock(_cache_lock);
  CacheEntry *slot = find_entry(peer_id);
  if (!slot) slot = free_or_oldest_entry();
  fresh.stored_seq = ++_store_seq;
  *slot = fresh;
  SA_MutexUnlock(_cache_lock);
}

int cache_lookup(const char *peer_id, char *addr, size_t addr_size, char *token, size_t token_size) {
  int rc = LURTC_E_CACHE_EXPIRED;
  SA_MutexLock(_cache_lock);
  CacheEntry *e = find_entry(peer_id);
  if (e && static_cast<int64_t>(time(nullptr)) < e->expiry) {
    if (copy_text(addr, addr_size, e->signal_addr) && copy_text(token, token_size, e->signal_token)) rc = LURTC_OK;
  } else if (e) {
    memset(e, 0, sizeof *e);  // expired: dropped
  }
  SA_MutexUnlock(_cache_lock);
  return rc;
}

void cache_clear(void) {
  if (!_cache_lock) return;
  SA_MutexLock(_cache_lock);
  memset(_entries, 0, sizeof _entries);
  SA_MutexUnlock(_cache_lock);
}

}  // namespace lurtc
