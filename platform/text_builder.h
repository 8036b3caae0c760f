// Bounded text into fixed buffers. Every caller gets the same two rules: the copy never runs
// past the buffer and always ends in NUL, and a cut is reported rather than silent, so that
// callers without a defined truncation rule can treat it as the error it is.
#pragma once
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include "platform/format_check.h"

// Copies src (NULL reads as "") into dst of cap bytes, cut to cap - 1 characters and
// terminated. true when all of src fit; false when it was cut or cap is 0 (nothing written).
bool copy_text(char *dst, size_t cap, const char *src);

// A fixed-capacity text under construction. Appends after a cut are ignored, so callers append
// freely and check text_builder_cut once at the end. The buffer always holds a terminated
// prefix of what was appended.
struct TextBuilder {
  char *buf;
  size_t cap;  // bytes of buf, the NUL included
  size_t len;  // characters held, excluding the NUL
  bool cut;    // something did not fit
};

// Starts an empty text in buf of cap bytes; cap 0 marks the builder cut from the start.
void text_builder_init(TextBuilder *tb, char *buf, size_t cap);
// printf-style append; a formatting failure also marks the text cut.
void text_builder_appendf(TextBuilder *tb, const char *format, ...) LU_FORMAT_PRINTF(2, 3);
void text_builder_vappendf(TextBuilder *tb, const char *format, va_list args) LU_FORMAT_PRINTF(2, 0);
// Appends the first n bytes of text (NUL bytes end it early).
void text_builder_append_n(TextBuilder *tb, const char *text, size_t n);
void text_builder_append(TextBuilder *tb, const char *text);
// true when anything appended so far did not fit.
inline bool text_builder_cut(const TextBuilder *tb) { return tb->cut; }
