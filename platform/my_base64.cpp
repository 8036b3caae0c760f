/*
 * Turns bytes into padded base64 text and back, in buffers the caller supplies. Encoding checks
 * the room once, up front, then works through groups of three bytes. Decoding walks the text
 * symbol by symbol as a four-state machine, stores a byte as soon as eight bits are complete, and
 * at the end checks that the last group was whole or properly padded.
 */
#include "platform/my_base64.h"

#include <ctype.h>
#include <string.h>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// The value of a base64 symbol, or -1.
int symbol_value(char c) {
  // The inverse of kAlphabet's order: 'b' gives 1 + 26 = 27, and kAlphabet[27] is 'b'.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Without the cast, a char of 0x80 or above could reach isspace as a negative number, which is
// undefined.
bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

const char *skip_space(const char *p) {
  while (*p && is_space(*p)) ++p;
  return p;
}

// After padding only white space may follow.
bool only_space_left(const char *p) { return *skip_space(p) == '\0'; }
}  // namespace

int lutil_b64_ntop(const uint8_t *src, size_t length, char *dst, size_t dst_size) {
  if ((!src && length) || !dst) return -1;
  // Each started group of three takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8. The NUL
  // needs one more, so a dst_size of 8 fails before anything is written.
  const size_t needed = (length + 2) / 3 * 4;
  if (dst_size <= needed) return -1;
  size_t out = 0;
  size_t i = 0;
  for (; i + 2 < length; i += 3) {
    uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    dst[out++] = kAlphabet[(v >> 18) & 63];
    dst[out++] = kAlphabet[(v >> 12) & 63];
    dst[out++] = kAlphabet[(v >> 6) & 63];
    dst[out++] = kAlphabet[v & 63];
  }
  // One or two bytes remain, and the absent ones count as zero bits: 0x4D alone gives the values
  // 19 and 16, hence "TQ==".
  if (i < length) {
    uint32_t v = uint32_t{src[i]} << 16;
    if (i + 1 < length) v |= uint32_t{src[i + 1]} << 8;
    dst[out++] = kAlphabet[(v >> 18) & 63];
    dst[out++] = kAlphabet[(v >> 12) & 63];
    dst[out++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : kPad;
    dst[out++] = kPad;
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}

int lutil_b64_pton(const char *src, uint8_t *dst, size_t dst_size) {
  if (!src) return -1;
  size_t count = 0;
  int state = 0;  // symbols seen in the current group of four
  uint8_t pending = 0;  // bits carried into the next output byte
  // Counting goes on without dst, and dst_size is then not looked at. On a failure, bytes stored
  // earlier stay in dst.
  auto put = [&](uint8_t byte) {
    if (dst) {
      if (count >= dst_size) return false;
      dst[count] = byte;
    }
    ++count;
    return true;
  };
  const char *p = src;
  for (; *p; ++p) {
    char c = *p;
    if (is_space(c)) continue;
    if (c == kPad) break;
    int v = symbol_value(c);
    if (v < 0) return -1;
    switch (state) {
      case 0:
        pending = static_cast<uint8_t>(v << 2);
        break;
      case 1:
        // For "TQ==", T left 19 << 2 = 76 pending; Q is 16, so the byte is 76 | 1 = 77 and nothing
        // is carried over.
        if (!put(static_cast<uint8_t>(pending | (v >> 4)))) return -1;
        pending = static_cast<uint8_t>((v & 0x0F) << 4);
        break;
      case 2:
        if (!put(static_cast<uint8_t>(pending | (v >> 2)))) return -1;
        pending = static_cast<uint8_t>((v & 0x03) << 6);
        break;
      default:
        if (!put(static_cast<uint8_t>(pending | v))) return -1;
        break;
    }
    state = (state + 1) % 4;
  }
  if (*p == kPad) {
    // Padding may follow two symbols ("==") or three ("="), and the bits the padding leaves
    // unused must be zero.
    if (state < 2 || pending != 0) return -1;
    p = skip_space(p + 1);
    if (state == 2) {
      if (*p != kPad) return -1;
      p = skip_space(p + 1);
    }
    if (!only_space_left(p)) return -1;
  } else if (state != 0) {
    return -1;  // ended in the middle of a group
  }
  return static_cast<int>(count);
}
