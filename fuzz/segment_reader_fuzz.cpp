// Segment objects come back from the object store and from users' disks: parsing the header and
// walking the frame records, with and without a key, must stay inside the buffer and end.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "cloudstorage/cs_file.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr size_t kBuf = 4096;

void walk(const uint8_t *data, size_t size, const uint8_t *key) {
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return;
  int encrypted = 0, iv_len = 0;
  uint8_t iv[kCsFileMaxIv];
  if (cs_file_parse_header(f, &encrypted, iv, &iv_len) == 0) {
    if (iv_len < 0 || iv_len > kCsFileMaxIv) abort();
    // An exact-size heap buffer, so any overrun is caught.
    uint8_t *buf = static_cast<uint8_t *>(malloc(kBuf));
    // Every successful read consumes at least one 16-byte record header, so this loop is bounded
    // by the input; the counter makes a violation visible.
    size_t records = 0;
    for (;;) {
      uint8_t stream, media, flags;
      uint64_t ts;
      const int64_t n = cs_file_read_frame(f, encrypted, iv, iv_len, key, &stream, &media, &flags, &ts, buf, kBuf);
      if (n <= 0) break;
      if (static_cast<uint64_t>(n) > kBuf) abort();
      if (++records > size / kCsFileFrameHeader) abort();
    }
    free(buf);
  }
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  walk(data, size, nullptr);
  walk(data, size, kKey);
  return 0;
}
