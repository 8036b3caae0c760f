// Base64 decoding of service answers: any text must decode or fail without touching memory
// outside the destination, and counting must agree with decoding.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/my_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';
  const int counted = lutil_b64_pton(text, nullptr, 0);
  // A destination of exactly the counted size must be enough; one byte less must not be.
  size_t room = counted > 0 ? static_cast<size_t>(counted) : 0;
  uint8_t *out = static_cast<uint8_t *>(malloc(room ? room : 1));
  const int decoded = lutil_b64_pton(text, out, room);
  if (decoded != counted) abort();
  if (counted > 0 && lutil_b64_pton(text, out, room - 1) != -1) abort();
  if (counted > 0) {
    // Encoding what was decoded gives a text that decodes to the same bytes.
    size_t enc_size = (room + 2) / 3 * 4 + 1;
    char *enc = static_cast<char *>(malloc(enc_size));
    uint8_t *again = static_cast<uint8_t *>(malloc(room));
    if (lutil_b64_ntop(out, room, enc, enc_size) < 0) abort();
    if (lutil_b64_pton(enc, again, room) != counted || memcmp(out, again, room) != 0) abort();
    free(again);
    free(enc);
  }
  free(out);
  free(text);
  return 0;
}
