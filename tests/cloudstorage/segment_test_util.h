// Helpers shared by the segment reader and segment tool tests.
#pragma once
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <stdint.h>
#include <string.h>

#include <vector>

// Whole blocks of plain encrypted with AES-128-CBC from the chaining value iv, without any
// padding of its own: lets a test store exactly the plain bytes a record is to decrypt to.
inline std::vector<uint8_t> cbc_blocks(std::vector<uint8_t> plain, const uint8_t key[16], const uint8_t iv[16]) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  uint8_t chain[16];
  memcpy(chain, iv, 16);
  EXPECT_EQ(mbedtls_aes_setkey_enc(&aes, key, 128), 0);
  EXPECT_EQ(mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), chain, plain.data(), plain.data()), 0);
  mbedtls_aes_free(&aes);
  return plain;
}

// A video record of stream 0 as stored: its 16-byte header (key frame, timestamp ts, the given
// encryption flag) and the payload (at most 255 bytes).
inline std::vector<uint8_t> segment_record(uint8_t encrypted_flag, uint8_t ts, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> r = {0, 66, 1, encrypted_flag, 0, 0, 0, 0, 0, 0, 0, ts, 0, 0, 0,
                            static_cast<uint8_t>(payload.size())};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}
