// The registry of live services. API calls pin a service while they use it, so Destroy can wait
// for calls in progress (a capture thread writing frames, a callback asking for an upload)
// before the record is freed.
#include <string.h>

#include <mutex>

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_service.h"
#include "platform/sync.h"

namespace {
// The test in cs_registry_next_id is strict, so the last id given out is 2147483646 and the
// counter cannot overflow.
constexpr int kMaxServiceId = 2147483647;
constexpr uint32_t kUnpinPollMs = 10;

SA_Mutex *g_registry_lock;  // leaf: g_services, g_service_count, next id, cache keys, in_use, destroying
std::once_flag g_registry_once;
cs_service *g_services[kCsMaxServices];
int g_next_service_id = 1;
// Keys in use fill the first g_cache_ns_count rows; a row's index has no relation to the service's
// slot.
char g_cache_ns_keys[kCsMaxServices][kCsCacheKeySize];
int g_cache_ns_count = 0;

thread_local cs_service *t_current_service = nullptr;

SA_Mutex *registry_lock() {
  std::call_once(g_registry_once, [] { g_registry_lock = SA_MutexCreate(); });
  return g_registry_lock;
}

bool cache_key_taken(const char *key) {
  for (int i = 0; i < g_cache_ns_count; ++i) {
    if (strcmp(g_cache_ns_keys[i], key) == 0) return true;
  }
  return false;
}

void cache_key_remove(const char *key) {
  for (int i = 0; i < g_cache_ns_count; ++i) {
    if (strcmp(g_cache_ns_keys[i], key) != 0) continue;
    // Later keys move down one row to keep the used rows together: with 3 keys, removing row 0
    // copies row 1 to 0 and row 2 to 1, and the count becomes 2.
    for (int j = i + 1; j < g_cache_ns_count; ++j) memcpy(g_cache_ns_keys[j - 1], g_cache_ns_keys[j], kCsCacheKeySize);
    --g_cache_ns_count;
    return;
  }
}
}  // namespace

// Ids only go up and are not handed out again after a service ends.
int cs_registry_next_id(int *id) {
  SA_MutexLock(registry_lock());
  int rc = LUCS_E_SERVICE_ID_EXHAUSTED;
  if (g_next_service_id < kMaxServiceId) {
    *id = g_next_service_id++;
    rc = LUCS_OK;
  }
  SA_MutexUnlock(registry_lock());
  return rc;
}

int cs_registry_add(cs_service *svc) {
  SA_MutexLock(registry_lock());
  int rc = LUCS_OK;
  int free_slot = -1;
  for (int i = 0; i < kCsMaxServices && free_slot < 0; ++i) {
    if (!g_services[i]) free_slot = i;
  }
  // The cache check comes first, so a taken key is reported as such even when the table is full.
  // An empty key claims nothing and may repeat.
  if (svc->cache_ns_key[0] && cache_key_taken(svc->cache_ns_key)) {
    rc = LUCS_E_CACHE_IN_USE;
  } else if (free_slot < 0) {
    rc = LUCS_E_SERVICE_ID_EXHAUSTED;
  } else {
    g_services[free_slot] = svc;
    ++cs::g_service_count;
    if (svc->cache_ns_key[0] && g_cache_ns_count < kCsMaxServices) {
      memcpy(g_cache_ns_keys[g_cache_ns_count++], svc->cache_ns_key, kCsCacheKeySize);
    }
  }
  SA_MutexUnlock(registry_lock());
  return rc;
}

// Null for an unknown id or a service being destroyed. A non-null result must be given back with
// cs_service_unpin, or cs_registry_remove may wait forever.
cs_service *cs_service_pin(int id) {
  SA_MutexLock(registry_lock());
  cs_service *found = nullptr;
  for (cs_service *svc : g_services) {
    if (svc && svc->id == id && !svc->destroying) {
      found = svc;
      ++svc->in_use;
      break;
    }
  }
  SA_MutexUnlock(registry_lock());
  return found;
}

void cs_service_unpin(cs_service *svc) {
  if (!svc) return;
  SA_MutexLock(registry_lock());
  --svc->in_use;
  SA_MutexUnlock(registry_lock());
}

// Refuses new pins at once but does not wait for those held.
void cs_registry_mark_destroying(cs_service *svc) {
  SA_MutexLock(registry_lock());
  svc->destroying = 1;
  SA_MutexUnlock(registry_lock());
}

// Needs a service that was added, since the count is lowered whether or not a slot matched.
void cs_registry_remove(cs_service *svc) {
  SA_MutexLock(registry_lock());
  svc->destroying = 1;
  // Calls already inside keep their pins until they return; nothing new can pin the record.
  while (svc->in_use > 1) {
    // cs_service_unpin takes this same lock, so it must be free during the sleep for the pins to
    // drop.
    SA_MutexUnlock(registry_lock());
    SA_Sleep(kUnpinPollMs);
    SA_MutexLock(registry_lock());
  }
  svc->in_use = 0;
  for (cs_service *&slot : g_services) {
    if (slot == svc) slot = nullptr;
  }
  --cs::g_service_count;
  if (svc->cache_ns_key[0]) cache_key_remove(svc->cache_ns_key);
  SA_MutexUnlock(registry_lock());
}

int cs_registry_count(void) {
  SA_MutexLock(registry_lock());
  const int n = cs::g_service_count;
  SA_MutexUnlock(registry_lock());
  return n;
}

cs_service *cs_service_current_thread(void) { return t_current_service; }
void cs_service_set_current_thread(cs_service *svc) { t_current_service = svc; }
