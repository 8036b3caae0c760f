#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/crypto_wrapper.h"
#include "platform/my_base64.h"
#include "platform/random.h"
#include "tests/support/log_capture.h"

namespace {
std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST(Base64, EncodesWithPaddingAndNeedsRoomForTheTerminator) {
  char out[8];
  EXPECT_EQ(lutil_b64_ntop(bytes("abc"), 3, out, sizeof out), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(lutil_b64_ntop(bytes("a"), 1, out, 5), 4);
  EXPECT_STREQ(out, "YQ==");
  EXPECT_EQ(lutil_b64_ntop(bytes("a"), 1, out, 4), -1);
  EXPECT_EQ(lutil_b64_ntop(bytes("ab"), 2, out, sizeof out), 4);
  EXPECT_STREQ(out, "YWI=");
  EXPECT_EQ(lutil_b64_ntop(bytes(""), 0, out, 1), 0);
  EXPECT_STREQ(out, "");
}

TEST(Base64, DecodingRules) {
  struct Case {
    const char *text;
    int result;
    const char *decoded;
  } cases[] = {
      {"YQ==", 1, "a"},       {"YWJj", 3, "abc"},     {"YWI=", 2, "ab"},      {" Y Q = = ", 1, "a"},
      {"YW\nJj\t", 3, "abc"}, {"", 0, ""},            {"YR==", -1, nullptr},  {"YWJ=", -1, nullptr},
      {"YQ=", -1, nullptr},   {"YQ", -1, nullptr},    {"Y===", -1, nullptr},  {"=", -1, nullptr},
      {"YQ==YQ==", -1, nullptr}, {"YQ==  x", -1, nullptr}, {"YW*j", -1, nullptr}, {"YWJjY", -1, nullptr},
  };
  for (const Case &c : cases) {
    uint8_t out[16] = {0};
    EXPECT_EQ(lutil_b64_pton(c.text, out, sizeof out), c.result) << c.text;
    EXPECT_EQ(lutil_b64_pton(c.text, nullptr, 0), c.result) << "counting only: " << c.text;
    if (c.decoded) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(c.result)), c.decoded);
    }
  }
}

TEST(Base64, DecodingNeverWritesPastTheDestination) {
  uint8_t out[4] = {0, 0, 0, 0xEE};
  EXPECT_EQ(lutil_b64_pton("YWJj", out, 2), -1);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(lutil_b64_pton("YWJj", out, 3), 3);
  EXPECT_EQ(out[3], 0xEE);
}

TEST(Digests, KnownVectors) {
  uint8_t out[32];
  ASSERT_EQ(md5_md(bytes("abc"), 3, out), 0);
  EXPECT_EQ(to_hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(sha1_md(bytes("abc"), 3, out), 0);
  EXPECT_EQ(to_hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(sha256_md(bytes("abc"), 3, out), 0);
  EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(sha256_md(bytes("abc"), -1, out), 0);

  // RFC 2202 / RFC 4231 test case 2.
  const char *key = "Jefe";
  const char *msg = "what do ya want for nothing?";
  ASSERT_EQ(md5_hmac(bytes(key), 4, bytes(msg), strlen(msg), out), 0);
  EXPECT_EQ(to_hex(out, 16), "750c783e6ab0b503eaa86e310a5db738");
  ASSERT_EQ(sha1_hmac(bytes(key), 4, bytes(msg), strlen(msg), out), 0);
  EXPECT_EQ(to_hex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  ASSERT_EQ(sha256_hmac(bytes(key), 4, bytes(msg), static_cast<int>(strlen(msg)), out), 0);
  EXPECT_EQ(to_hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Aes, EncryptsInPlaceWithPkcs7Padding) {
  // NIST SP 800-38A F.2.1, first two blocks.
  const auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  auto plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  std::vector<uint8_t> buf(plain);
  buf.resize(48, 0xAA);
  const auto iv_before = iv;
  int pad = 0;
  ASSERT_EQ(aesEncryptInPlace(buf.data(), 32, &pad, iv.data(), key.data()), 0);
  EXPECT_EQ(pad, 16);
  EXPECT_EQ(to_hex(buf.data(), 32), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  EXPECT_EQ(iv, iv_before);
  // Decrypting all three blocks gives the data followed by a whole block of padding.
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  ASSERT_EQ(mbedtls_aes_setkey_dec(&ctx, key.data(), 128), 0);
  auto chain = iv;
  std::vector<uint8_t> back(48);
  ASSERT_EQ(mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, 48, chain.data(), buf.data(), back.data()), 0);
  mbedtls_aes_free(&ctx);
  auto expected = plain;
  expected.insert(expected.end(), 16, 0x10);
  EXPECT_EQ(back, expected);

  uint8_t odd[16] = {1, 2, 3, 4, 5};
  ASSERT_EQ(aesEncryptInPlace(odd, 5, &pad, iv.data(), key.data()), 0);
  EXPECT_EQ(pad, 11);
}

TEST(Aes, RejectsMissingArgumentsWithALogLine) {
  LogCapture capture;
  uint8_t buf[32] = {0};
  uint8_t key[16] = {0};
  int pad = 0;
  EXPECT_EQ(aesEncryptInPlace(nullptr, 0, &pad, key, key), -1);
  EXPECT_EQ(aesEncryptInPlace(buf, 0, nullptr, key, key), -1);
  EXPECT_EQ(aesEncryptInPlace(buf, 0, &pad, key, nullptr), -1);
  EXPECT_TRUE(capture.contains("aesEncryptInPlace input param err!"));
}

TEST(Alloc, StrndupCopiesAtMostNCharacters) {
  char *a = My_strndup("abcdef", 3);
  char *b = Mx_strndup("ab", 5);
  EXPECT_STREQ(a, "abc");
  EXPECT_STREQ(b, "ab");
  EXPECT_EQ(My_strndup(nullptr, 4), nullptr);
  My_free(a);
  Mx_free(b);  // the families may release each other's blocks
}

TEST(Alloc, FailedAllocationPrintsTheTruncatedSize) {
  // 2^62 + 100 bytes cannot be had; the line shows the size cut to 32 bits.
  const size_t huge = (size_t{1} << 62) + 100;
  testing::internal::CaptureStdout();
  void *p = My_malloc(huge);
  void *q = Mx_malloc(huge);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(printed, "My_malloc 100 bytes ailed\nMx_malloc 100 bytes failed\n");

  void *block = My_malloc(16);
  ASSERT_NE(block, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(My_realloc(block, huge), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[My_realloc] 100 bytes failed\n");
  My_free(block);  // still valid after the failed resize
}
}  // namespace

namespace {
// Two draws of the process-wide generator differ and a long request (beyond one DRBG call) is
// filled to its end rather than left zeroed.
TEST(RandomBytes, DrawsDifferAndLongRequestsAreFilled) {
  uint8_t a[16] = {0}, b[16] = {0};
  ASSERT_EQ(lu_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(lu_random_bytes(b, sizeof b), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);

  std::vector<uint8_t> big(3000, 0);
  ASSERT_EQ(lu_random_bytes(big.data(), big.size()), 0);
  int zero_tail = 0;
  for (size_t i = big.size() - 64; i < big.size(); ++i) zero_tail += big[i] == 0;
  EXPECT_LT(zero_tail, 16);
  EXPECT_EQ(lu_random_bytes(nullptr, 4), -1);
}
}  // namespace
