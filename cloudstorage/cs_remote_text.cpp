/*
 * Screens a text in two passes, first byte by byte for forbidden characters, then segment by
 * segment between slashes for "..".
 */
#include "cloudstorage/cs_remote_text.h"

#include <string.h>

namespace {
bool forbidden_char(unsigned char c) { return c < 0x20 || c == 0x7F || c == ' ' || c == '@' || c == '?' || c == '#'; }
}  // namespace

bool cs_remote_text_safe(const char *text) {
  if (!text || !text[0]) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (forbidden_char(*p)) return false;
  }
  // ".." as a whole segment, wherever the separators are.
  for (const char *seg = text; seg;) {
    const char *slash = strchr(seg, '/');
    const size_t len = slash ? static_cast<size_t>(slash - seg) : strlen(seg);
    // Only an exact ".." fails: "a/../b" is refused, while "a..b" and "..." pass.
    if (len == 2 && seg[0] == '.' && seg[1] == '.') return false;
    seg = slash ? slash + 1 : nullptr;
  }
  return true;
}
