// Random bytes for segment IVs from one process-wide CTR-DRBG seeded from the system's entropy,
// instead of the C library's rand() (whose sequence repeats across devices and restarts).
#pragma once
#include <stddef.h>
#include <stdint.h>

// Fills out with n random bytes: 0, or -1 when the generator could not be seeded or failed
// (out is then zeroed, and the caller must not use it as an IV).
int cs_random_bytes(uint8_t *out, size_t n);
