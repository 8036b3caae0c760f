// Random bytes for nonces and IVs from one process-wide CTR-DRBG seeded from the system's
// entropy, instead of the C library's rand(): its sequence repeats across devices and restarts,
// and on some targets its state is per thread, so threads would repeat each other's values.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Fills out with n random bytes: 0, or -1 when the generator could not be seeded or failed
// (out is then zeroed and must not be used). Thread-safe. A forked child reseeds before its
// first draw, so parent and child never share a stream.
int lu_random_bytes(uint8_t *out, size_t n);
// lu_random_bytes in the shape mbedTLS takes as its random callback (f_rng), for key generation,
// signatures and TLS/DTLS sessions: 0, or an mbedTLS error when the generator failed. context
// is unused (NULL is fine).
int lu_random_for_mbedtls(void *context, unsigned char *out, size_t n);
