// Result codes to texts. Every module keeps its own table of CodeText entries and looks codes up
// through code_text_find, so there is one way from a code to its text in the whole library.
#pragma once
#include <stddef.h>

struct CodeText {
  int code;
  const char *text;
};

// The text of code in table (n entries), or fallback when the table has none.
const char *code_text_find(const CodeText *table, size_t n, int code, const char *fallback);

template <size_t N>
inline const char *code_text_find(const CodeText (&table)[N], int code, const char *fallback) {
  return code_text_find(table, N, code, fallback);
}
