#include "engine/webrtc/we_sctp_checksum.h"

#include <string.h>
#include <usrsctp.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// The common header: ports (4), verification tag (4), checksum (4).
constexpr size_t kCommonHeaderBytes = 12;
constexpr size_t kChecksumOffset = 8;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(const uint8_t *data, size_t length) {
  uint64_t crc = 0xffffffffu;
  for (; length >= 8; data += 8, length -= 8) {
    uint64_t word;
    memcpy(&word, data, sizeof word);
    crc = _mm_crc32_u64(crc, word);
  }
  uint32_t crc32 = (uint32_t)crc;
  for (; length > 0; data++, length--) crc32 = _mm_crc32_u8(crc32, *data);
  // usrsctp's convention: the complemented value, stored in host order (little-endian here).
  return ~crc32;
}

// The instruction is used only where the processor has it and it agrees with usrsctp on a
// sample packet, so that a peer never sees a checksum of ours that usrsctp would not write.
bool instruction_usable(void) {
  if (!__builtin_cpu_supports("sse4.2")) return false;
  uint8_t sample[67];
  for (size_t i = 0; i < sizeof sample; i++) sample[i] = (uint8_t)(i * 37 + 11);
  return crc32c_instruction(sample, sizeof sample) == usrsctp_crc32c(sample, sizeof sample);
}
#else
uint32_t crc32c_instruction(const uint8_t *data, size_t length) {
  return usrsctp_crc32c(const_cast<uint8_t *>(data), length);
}
bool instruction_usable(void) { return false; }
#endif

bool g_use_instruction = false;  // set once, before the first association

}  // namespace

void sctp_checksum_take_over(void) {
  g_use_instruction = instruction_usable();
  usrsctp_enable_crc32c_offload();
}

bool sctp_checksum_fill(uint8_t *packet, size_t length) {
  if (length < kCommonHeaderBytes) return false;
  memset(packet + kChecksumOffset, 0, 4);
  uint32_t checksum = g_use_instruction ? crc32c_instruction(packet, length) : usrsctp_crc32c(packet, length);
  memcpy(packet + kChecksumOffset, &checksum, sizeof checksum);
  return true;
}
