#include "platform/random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <string.h>

#include <mutex>

#include "platform/sync.h"

namespace {
struct Generator {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool seeded = false;
  uint32_t seeded_pid = 0;  // the process whose stream the state is; g_generator_lock
};

Generator g_generator;
std::once_flag g_seed_once;
SA_Mutex *g_generator_lock;  // leaf: the DRBG state (not reentrant); nothing logs under it

void seed_generator() {
  static const char kPersonalisation[] = "varIrUZU random";
  g_generator_lock = SA_MutexCreate();
  if (!g_generator_lock) return;
  mbedtls_entropy_init(&g_generator.entropy);
  mbedtls_ctr_drbg_init(&g_generator.drbg);
  g_generator.seeded =
      mbedtls_ctr_drbg_seed(&g_generator.drbg, mbedtls_entropy_func, &g_generator.entropy,
                            reinterpret_cast<const unsigned char *>(kPersonalisation), sizeof kPersonalisation - 1) == 0;
  g_generator.seeded_pid = SA_ProcessId();
}

// A forked child starts with a copy of its parent's state and would hand out the parent's next
// bytes as its own nonces and IVs: before its first draw it mixes in fresh entropy and its own
// id. 0, or -1 when the reseed failed (retried on the next draw). The caller holds the lock.
int reseed_if_forked_locked() {
  const uint32_t pid = SA_ProcessId();
  if (pid == g_generator.seeded_pid) return 0;
  if (mbedtls_ctr_drbg_reseed(&g_generator.drbg, reinterpret_cast<const unsigned char *>(&pid), sizeof pid) != 0)
    return -1;
  g_generator.seeded_pid = pid;
  return 0;
}
}  // namespace

int lu_random_bytes(uint8_t *out, size_t n) {
  if (!out) return -1;
  std::call_once(g_seed_once, seed_generator);
  int rc = -1;
  if (g_generator.seeded) {
    SA_MutexLock(g_generator_lock);
    // mbedTLS hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes per call.
    size_t done = 0;
    rc = reseed_if_forked_locked();
    while (rc == 0 && done < n) {
      size_t piece = n - done < MBEDTLS_CTR_DRBG_MAX_REQUEST ? n - done : MBEDTLS_CTR_DRBG_MAX_REQUEST;
      rc = mbedtls_ctr_drbg_random(&g_generator.drbg, out + done, piece) == 0 ? 0 : -1;
      done += piece;
    }
    SA_MutexUnlock(g_generator_lock);
  }
  if (rc != 0) memset(out, 0, n);
  return rc;
}

int lu_random_for_mbedtls(void *, unsigned char *out, size_t n) {
  return lu_random_bytes(out, n) == 0 ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}
