// Small POSIX-style helpers that the Windows runtime lacks under these names, and file
// queries whose system calls differ.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// Breaks a UTC time in seconds down into *out and returns out; NULL when an argument is NULL
// or the time cannot be represented.
struct tm *lurtc_vesk_gmtime_r(const int64_t *seconds, struct tm *out);
// Sets the size of an open file; 0 on success, -1 on failure.
int lurtc_vesk_ftruncate(int fd, int64_t length);
// Local wall-clock time broken down, with the milliseconds of the current second.
void lurtc_vesk_localtime_ms(struct tm *out, int *milliseconds);
// 1 when path names a regular file (not a directory or a device), 0 otherwise.
int lurtc_vesk_is_regular_file(const char *path);
// The descriptor of an open stream, for lurtc_vesk_ftruncate; -1 for NULL.
int lurtc_vesk_file_descriptor(FILE *stream);
// The first occurrence of the needle's bytes in the haystack's, or NULL (memmem).
void *lurtc_vesk_memmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len);
// A new file opened for writing bytes as they are; NULL when the path exists already or cannot
// be created (fopen's "wbx", which not every C runtime knows).
FILE *lurtc_vesk_fopen_new(const char *path);
// Renames from to to, replacing a file that is there; 0 on success, -1 on failure (POSIX rename:
// on Windows a plain rename refuses an existing target).
int lurtc_vesk_rename_over(const char *from, const char *to);
