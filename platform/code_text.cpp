/*
 * Scans the table front to back, so the first duplicate wins.
 */
#include "platform/code_text.h"

const char *code_text_find(const CodeText *table, size_t n, int code, const char *fallback) {
  for (size_t i = 0; i < n; i++) {
    if (table[i].code == code) return table[i].text;
  }
  return fallback;
}
