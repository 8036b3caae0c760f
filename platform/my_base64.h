// Base64 of RFC 4648 with "=" padding.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Encodes length bytes and a NUL into dst. The number of characters written (without the NUL),
// or -1 when dst_size is not larger than that number.
int lutil_b64_ntop(const uint8_t *src, size_t length, char *dst, size_t dst_size);
// Decodes a NUL-terminated text, skipping white space. The number of bytes, or -1 on bad input
// or when they do not fit in dst_size. With dst NULL the text is only validated and counted.
int lutil_b64_pton(const char *src, uint8_t *dst, size_t dst_size);
