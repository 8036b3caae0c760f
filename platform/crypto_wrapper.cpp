/*
 * Computes digests and HMACs through mbedTLS and encrypts buffers in place with AES-128-CBC. The
 * public digest and HMAC functions pick an algorithm and pass it to one of two shared helpers,
 * which look up its description and run it in a single call. Nothing is kept between calls, and a
 * nonzero mbedTLS result goes straight back to the caller.
 */
#include "platform/crypto_wrapper.h"

#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include "platform/logfile.h"

namespace {
constexpr int kAesBlock = 16;

int digest(mbedtls_md_type_t type, const uint8_t *data, size_t length, uint8_t *out) {
  // The lookup gives NULL when the linked mbedTLS was built without this algorithm.
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(type);
  if (!info) return MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE;
  return mbedtls_md(info, data, length, out);
}

int hmac(mbedtls_md_type_t type, const uint8_t *key, int key_length, const uint8_t *data, size_t length,
         uint8_t *out) {
  // Checked here for all the HMAC entry points; those that take a signed data length check that
  // themselves.
  if (key_length < 0) return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(type);
  if (!info) return MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE;
  return mbedtls_md_hmac(info, key, static_cast<size_t>(key_length), data, length, out);
}

// The int-sized entry points refuse negative lengths instead of letting them turn into huge sizes.
size_t as_size(int length) { return static_cast<size_t>(length); }
}  // namespace

int md5_md(const uint8_t *data, int length, uint8_t out[16]) {
  if (length < 0) return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
  return digest(MBEDTLS_MD_MD5, data, as_size(length), out);
}

int sha1_md(const uint8_t *data, int length, uint8_t out[20]) {
  if (length < 0) return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
  return digest(MBEDTLS_MD_SHA1, data, as_size(length), out);
}

int sha256_md(const uint8_t *data, int length, uint8_t out[32]) {
  if (length < 0) return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
  return digest(MBEDTLS_MD_SHA256, data, as_size(length), out);
}

int sha1_hmac(const uint8_t *key, int key_length, const uint8_t *data, size_t length, uint8_t out[20]) {
  return hmac(MBEDTLS_MD_SHA1, key, key_length, data, length, out);
}

int sha256_hmac(const uint8_t *key, int key_length, const uint8_t *data, int length, uint8_t out[32]) {
  if (length < 0) return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
  return hmac(MBEDTLS_MD_SHA256, key, key_length, data, as_size(length), out);
}

int md5_hmac(const uint8_t *key, int key_length, const uint8_t *data, size_t length, uint8_t out[16]) {
  return hmac(MBEDTLS_MD_MD5, key, key_length, data, length, out);
}

int aesEncryptInPlace(uint8_t *buf, int length, int *pad_out, const uint8_t iv[16], const uint8_t key[16]) {
  if (!pad_out || !key || !buf || !iv || length < 0) {
    Logf(1, "luRTC", "%s input param err!\n", "aesEncryptInPlace");
    return -1;
  }
  // A full block of padding is added when length is already a multiple of 16: length 20 gives pad
  // 12, length 32 gives pad 16.
  const int pad = kAesBlock - length % kAesBlock;
  *pad_out = pad;
  // Writes past length, which is why the caller must leave spare room. The padding is in place
  // even if a later step fails.
  memset(buf + length, pad, static_cast<size_t>(pad));

  uint8_t chain[kAesBlock];
  // mbedTLS overwrites the vector it is given with the last ciphertext block. The copy carries
  // that chaining from one block to the next and leaves the caller's iv alone.
  memcpy(chain, iv, sizeof chain);
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  int rc = mbedtls_aes_setkey_enc(&ctx, key, 128);
  // Counts the padding too: length 20 gives 2 blocks, length 32 gives 3.
  const int blocks = length / kAesBlock + 1;
  for (int i = 0; rc == 0 && i < blocks; ++i) {
    uint8_t *block = buf + static_cast<size_t>(i) * kAesBlock;
    rc = mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, kAesBlock, chain, block, block);
  }
  mbedtls_aes_free(&ctx);
  return rc;
}
