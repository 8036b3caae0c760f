/*
 * Wraps the C heap so that a block from either family can be released by the other. The malloc and
 * realloc wrappers go through two helpers that print and flush a failure line. The bounded copy
 * takes its memory from malloc directly and fails without printing.
 */
#include "platform/alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
// The failure lines print the size truncated to 32 bits, as the log readers expect.
void *checked_malloc(size_t size, const char *failure_format) {
  void *p = malloc(size);
  if (!p) {
    printf(failure_format, static_cast<unsigned>(size));
    fflush(stdout);
  }
  return p;
}

void *checked_realloc(void *old, size_t size, const char *failure_format) {
  void *p = realloc(old, size);
  // A null result for size 0 can mean the old block was released as asked, so it is not reported
  // as a failure.
  if (!p && size != 0) {
    printf(failure_format, static_cast<unsigned>(size));
    fflush(stdout);
  }
  return p;
}
}  // namespace

char *lurtc_vesk_strndup(const char *s, size_t n) {
  if (!s) return nullptr;
  // strnlen stops at n, so s needs no terminator within its first n bytes: "hello" with n 3 copies
  // 3 characters into a 4-byte block.
  size_t len = strnlen(s, n);
  char *copy = static_cast<char *>(malloc(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

void *My_malloc(size_t size) { return checked_malloc(size, "My_malloc %u bytes ailed\n"); }
void *My_realloc(void *p, size_t size) { return checked_realloc(p, size, "[My_realloc] %u bytes failed\n"); }
void *My_calloc(size_t n, size_t size) { return calloc(n, size); }
void My_free(void *p) { free(p); }
char *My_strdup(const char *s) { return s ? strdup(s) : nullptr; }
char *My_strndup(const char *s, size_t n) { return lurtc_vesk_strndup(s, n); }

void *Mx_malloc(size_t size) { return checked_malloc(size, "Mx_malloc %u bytes failed\n"); }
void *Mx_realloc(void *p, size_t size) { return checked_realloc(p, size, "realloc %u bytes failed\n"); }
void *Mx_calloc(size_t n, size_t size) { return calloc(n, size); }
void Mx_free(void *p) { free(p); }
char *Mx_strdup(const char *s) { return s ? strdup(s) : nullptr; }
char *Mx_strndup(const char *s, size_t n) { return lurtc_vesk_strndup(s, n); }
