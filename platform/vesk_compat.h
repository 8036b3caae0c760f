// Small POSIX-style helpers that the Windows runtime lacks under these names.
#pragma once
#include <stdint.h>
#include <time.h>

// Breaks a UTC time in seconds down into *out and returns out; NULL when an argument is NULL
// or the time cannot be represented.
struct tm *lurtc_vesk_gmtime_r(const int64_t *seconds, struct tm *out);
// Sets the size of an open file; 0 on success, -1 on failure.
int lurtc_vesk_ftruncate(int fd, int64_t length);
// Local wall-clock time broken down, with the milliseconds of the current second.
void lurtc_vesk_localtime_ms(struct tm *out, int *milliseconds);
