/*
 * Maps the helpers onto POSIX and C library calls, turning failures into NULL, 0 or -1.
 */
#include "platform/vesk_compat.h"

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

struct tm *lurtc_vesk_gmtime_r(const int64_t *seconds, struct tm *out) {
  if (!seconds || !out) return nullptr;
  time_t t = static_cast<time_t>(*seconds);
  // Where time_t is narrower than 64 bits the cast can change the value; the round trip refuses
  // such a time instead of converting a different one.
  if (static_cast<int64_t>(t) != *seconds) return nullptr;
  return gmtime_r(&t, out);
}

int lurtc_vesk_ftruncate(int fd, int64_t length) {
  if (length < 0) return -1;
  return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : -1;
}

void lurtc_vesk_localtime_ms(struct tm *out, int *milliseconds) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  // Uses the same clock reading as the milliseconds, so both describe one instant even at a
  // second's edge.
  localtime_r(&t, out);
  *milliseconds = static_cast<int>(tv.tv_usec / 1000);
}

int lurtc_vesk_is_regular_file(const char *path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one.
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int lurtc_vesk_file_descriptor(FILE *stream) { return stream ? fileno(stream) : -1; }

void *lurtc_vesk_memmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len) {
  return memmem(haystack, haystack_len, needle, needle_len);
}

FILE *lurtc_vesk_fopen_new(const char *path) { return path ? fopen(path, "wbx") : nullptr; }

int lurtc_vesk_rename_over(const char *from, const char *to) {
  return from && to && rename(from, to) == 0 ? 0 : -1;
}
