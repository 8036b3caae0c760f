// Allocation wrappers. Both families behave alike and may release each other's blocks; the
// only difference is the failure line they print, which names the family. Failures are printed
// once on standard output and returned as NULL: every caller checks.
#pragma once
#include <stddef.h>

void *My_malloc(size_t size);
void *My_realloc(void *p, size_t size);  // NULL on failure, the old block stays valid
void *My_calloc(size_t n, size_t size);
void My_free(void *p);                   // NULL is ignored
char *My_strdup(const char *s);          // NULL for NULL or on failure
char *My_strndup(const char *s, size_t n);

void *Mx_malloc(size_t size);
void *Mx_realloc(void *p, size_t size);
void *Mx_calloc(size_t n, size_t size);
void Mx_free(void *p);
char *Mx_strdup(const char *s);
char *Mx_strndup(const char *s, size_t n);

// A new text holding at most n characters of s (up to its first NUL), always terminated.
// NULL for a NULL text or when allocation fails.
char *lurtc_vesk_strndup(const char *s, size_t n);
