/*
 * Writes text into buffers the caller owns, cutting at capacity. The appends end in
 * text_builder_vappendf or text_builder_append_n, which write at len and keep len below cap with a
 * NUL there. The first cut makes later appends no-ops, so the text has no gap inside it.
 */
#include "platform/text_builder.h"

#include <stdio.h>
#include <string.h>

bool copy_text(char *dst, size_t cap, const char *src) {
  if (cap == 0) return false;
  if (!src) src = "";
  // Looks at no more than cap bytes; with cap 4, "abcd" gives n = 4, so "abc" is kept and false
  // returned.
  size_t n = strnlen(src, cap);
  bool whole = n < cap;
  if (!whole) n = cap - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return whole;
}

void text_builder_init(TextBuilder *tb, char *buf, size_t cap) {
  tb->buf = buf;
  tb->cap = cap;
  tb->len = 0;
  tb->cut = cap == 0;
  if (cap) buf[0] = '\0';
}

void text_builder_vappendf(TextBuilder *tb, const char *format, va_list args) {
  if (tb->cut) return;
  size_t room = tb->cap - tb->len;
  int n = vsnprintf(tb->buf + tb->len, room, format, args);
  if (n < 0) {
    tb->buf[tb->len] = '\0';
    tb->cut = true;
  } else if ((size_t)n >= room) {
    tb->len = tb->cap - 1;  // vsnprintf kept a terminated prefix
    tb->cut = true;
  } else {
    tb->len += (size_t)n;
  }
}

void text_builder_appendf(TextBuilder *tb, const char *format, ...) {
  va_list args;
  va_start(args, format);
  text_builder_vappendf(tb, format, args);
  va_end(args);
}

void text_builder_append_n(TextBuilder *tb, const char *text, size_t n) {
  if (tb->cut) return;
  n = strnlen(text, n);
  // Cannot wrap: without a cut, len stays below cap.
  size_t room = tb->cap - tb->len - 1;
  if (n > room) {
    n = room;
    tb->cut = true;
  }
  memcpy(tb->buf + tb->len, text, n);
  tb->len += n;
  tb->buf[tb->len] = '\0';
}

void text_builder_append(TextBuilder *tb, const char *text) { text_builder_append_n(tb, text, (size_t)-1); }
