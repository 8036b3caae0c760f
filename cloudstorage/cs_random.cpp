/*
 * Hands out random bytes from one shared generator, which the first caller seeds exactly once
 * while concurrent callers wait. A failed seeding is not retried, so later calls keep returning
 * -1.
 */
#include "cloudstorage/cs_random.h"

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
};

Generator g_generator;
std::once_flag g_seed_once;
SA_Mutex *g_generator_lock;  // leaf: the DRBG state (not reentrant)

void seed_generator() {
  static const char kPersonalisation[] = "cloud segment iv";
  g_generator_lock = SA_MutexCreate();
  // Leaving seeded false makes every later call fail before it touches the missing lock.
  if (!g_generator_lock) return;
  mbedtls_entropy_init(&g_generator.entropy);
  mbedtls_ctr_drbg_init(&g_generator.drbg);
  g_generator.seeded =
      mbedtls_ctr_drbg_seed(&g_generator.drbg, mbedtls_entropy_func, &g_generator.entropy,
                            reinterpret_cast<const unsigned char *>(kPersonalisation), sizeof kPersonalisation - 1) == 0;
}
}  // namespace

int cs_random_bytes(uint8_t *out, size_t n) {
  if (!out) return -1;
  std::call_once(g_seed_once, seed_generator);
  int rc = -1;
  if (g_generator.seeded) {
    SA_MutexLock(g_generator_lock);
    rc = mbedtls_ctr_drbg_random(&g_generator.drbg, out, n) == 0 ? 0 : -1;
    SA_MutexUnlock(g_generator_lock);
  }
  // A failed draw may have written part of out, so the whole buffer is cleared.
  if (rc != 0) memset(out, 0, n);
  return rc;
}
