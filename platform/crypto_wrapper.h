// One-call digests, HMACs and in-place AES-128-CBC. Each returns 0 or the first nonzero
// mbedTLS result; outputs are raw bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Digest of length bytes of data into out (16, 20 or 32 bytes).
int md5_md(const uint8_t *data, int length, uint8_t out[16]);
int sha1_md(const uint8_t *data, int length, uint8_t out[20]);
int sha256_md(const uint8_t *data, int length, uint8_t out[32]);
// HMAC with key_length bytes of key over length bytes of data into out (20, 32 or 16 bytes).
int sha1_hmac(const uint8_t *key, int key_length, const uint8_t *data, size_t length, uint8_t out[20]);
int sha256_hmac(const uint8_t *key, int key_length, const uint8_t *data, int length, uint8_t out[32]);
int md5_hmac(const uint8_t *key, int key_length, const uint8_t *data, size_t length, uint8_t out[16]);

// PKCS#7-pads buf (which must have room for 16 more bytes) and encrypts length/16 + 1 blocks in
// place with AES-128-CBC. The pad length (1..16) is stored in *pad_out; iv is not changed.
// -1 for NULL arguments.
int aesEncryptInPlace(uint8_t *buf, int length, int *pad_out, const uint8_t iv[16], const uint8_t key[16]);
