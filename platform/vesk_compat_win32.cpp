// Win32 half of the POSIX-style helpers: _gmtime64_s, _chsize_s and GetLocalTime.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <string.h>
#include <windows.h>

#include "platform/vesk_compat.h"

struct tm *lurtc_vesk_gmtime_r(const int64_t *seconds, struct tm *out) {
  if (!seconds || !out) return nullptr;
  __time64_t t = static_cast<__time64_t>(*seconds);
  return _gmtime64_s(out, &t) == 0 ? out : nullptr;
}

int lurtc_vesk_ftruncate(int fd, int64_t length) {
  if (length < 0) return -1;
  return _chsize_s(fd, static_cast<__int64>(length)) == 0 ? 0 : -1;
}

void lurtc_vesk_localtime_ms(struct tm *out, int *milliseconds) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  *out = tm{};
  // SYSTEMTIME holds the full year and counts months from 1, while tm counts from 1900 and 0:
  // March 2024 becomes 124 and 2.
  out->tm_year = st.wYear - 1900;
  out->tm_mon = st.wMonth - 1;
  out->tm_mday = st.wDay;
  out->tm_wday = st.wDayOfWeek;
  out->tm_hour = st.wHour;
  out->tm_min = st.wMinute;
  out->tm_sec = st.wSecond;
  // GetLocalTime does not tell whether daylight saving applies; -1 leaves mktime to work it out.
  out->tm_isdst = -1;
  *milliseconds = st.wMilliseconds;
}

int lurtc_vesk_is_regular_file(const char *path) {
  if (!path) return 0;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 ? 1 : 0;
}

int lurtc_vesk_file_descriptor(FILE *stream) { return stream ? _fileno(stream) : -1; }

// The C runtime has no memmem. An empty needle is found at the start, as glibc's is.
void *lurtc_vesk_memmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len) {
  if (needle_len == 0) return const_cast<void *>(haystack);
  if (needle_len > haystack_len) return nullptr;
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  // Readable because an empty needle has already returned.
  const unsigned char first = *static_cast<const unsigned char *>(needle);
  // Stops at the last offset where the needle still fits: 5 bytes and a needle of 2 give offsets 0
  // to 3.
  for (size_t at = 0; at + needle_len <= haystack_len; ++at) {
    if (h[at] == first && memcmp(h + at, needle, needle_len) == 0) return const_cast<unsigned char *>(h + at);
  }
  return nullptr;
}

FILE *lurtc_vesk_fopen_new(const char *path) {
  if (!path) return nullptr;
  // _O_EXCL with _O_CREAT makes the existence check and the creation one step; _O_BINARY keeps
  // "\n" from becoming "\r\n".
  int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  FILE *f = _fdopen(fd, "wb");
  // On success the stream owns the descriptor and fclose closes it; only a failure leaves it to be
  // closed here.
  if (!f) _close(fd);
  return f;
}

int lurtc_vesk_rename_over(const char *from, const char *to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, as POSIX rename does between
  // file systems.
  return from && to && MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}
