// Win32 half of the directory file storage: ANSI paths, FlushFileBuffers and MoveFileEx with
// write-through. The directory's default ACL is kept: a directory the application created for
// its own account is not readable by other users there either.
#include <string.h>
#include <windows.h>

#include "platform/alloc.h"
#include "platform/dir_file.h"

namespace {
// Windows has two codes for a full disk, and both map to SA_FILE_NO_SPACE.
int error_of(DWORD err) {
  return (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) ? SA_FILE_NO_SPACE : SA_FILE_ERROR;
}

// A missing path yields INVALID_FILE_ATTRIBUTES, which has all bits set, so it must be ruled out
// before the directory bit is tested.
bool is_directory(const char *path) {
  const DWORD attrs = GetFileAttributesA(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
}  // namespace

int SA_DirCreatePrivate(const char *dir) {
  if (!dir || !dir[0]) return SA_FILE_ERROR;
  // ERROR_ALREADY_EXISTS is also reported for a plain file of that name, so the result depends on
  // the directory check that follows.
  if (!CreateDirectoryA(dir, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return SA_FILE_ERROR;
  return is_directory(dir) ? SA_FILE_OK : SA_FILE_ERROR;
}

int sa_file_write_durable_os(const char *path, const char *tmp_path, const SA_FilePart *parts, int count) {
  // CREATE_NEW fails on an existing file, so a leftover is deleted first.
  DeleteFileA(tmp_path);
  HANDLE h = CreateFileA(tmp_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return error_of(GetLastError());
  DWORD err = 0;
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    const char *p = static_cast<const char *>(parts[i].data);
    size_t left = parts[i].len;
    while (ok && left > 0) {
      // WriteFile takes a 32-bit count, so larger parts go out in pieces of at most 1 GiB: 2.5 GiB
      // takes at least three calls.
      const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
      DWORD wrote = 0;
      // A write of zero bytes counts as a failure too, since otherwise left would not shrink and
      // the loop would not end.
      if (!WriteFile(h, p, want, &wrote, nullptr) || wrote == 0) {
        err = GetLastError();
        ok = false;
      }
      p += wrote;
      left -= wrote;
    }
  }
  if (ok && !FlushFileBuffers(h)) {
    err = GetLastError();
    ok = false;
  }
  // The handle was opened without sharing, so it must be closed before the file can be moved or
  // deleted.
  CloseHandle(h);
  // Replaces an existing file at path, and write-through holds the call back until the move has
  // reached the disk.
  if (ok && !MoveFileExA(tmp_path, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    ok = false;
  }
  if (!ok) {
    DeleteFileA(tmp_path);
    return error_of(err);
  }
  return SA_FILE_OK;
}

int SA_FileReadAll(const char *path, uint64_t max_len, uint8_t **data, uint64_t *len) {
  if (!path || !data || !len) return SA_FILE_ERROR;
  *data = nullptr;
  *len = 0;
  // Sharing only reads keeps others from opening the file for writing while its size and content
  // are taken.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? SA_FILE_NOT_FOUND : SA_FILE_ERROR;
  }
  LARGE_INTEGER size;
  // Beyond max_len, anything over 0x7FFFFFFF bytes is refused, so the size fits a DWORD and one
  // ReadFile call can fetch it all.
  if (!GetFileSizeEx(h, &size) || size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > max_len ||
      static_cast<uint64_t>(size.QuadPart) > 0x7FFFFFFFu) {
    CloseHandle(h);
    return SA_FILE_ERROR;
  }
  const DWORD want = static_cast<DWORD>(size.QuadPart);
  uint8_t *buf = want > 0 ? static_cast<uint8_t *>(Mx_malloc(want)) : nullptr;
  DWORD got = 0;
  // An empty file succeeds with no buffer and no read; otherwise a failed allocation or a short
  // read ends in the error path.
  const bool ok = want == 0 || (buf && ReadFile(h, buf, want, &got, nullptr) && got == want);
  CloseHandle(h);
  if (!ok) {
    Mx_free(buf);
    return SA_FILE_ERROR;
  }
  *data = buf;
  *len = want;
  return SA_FILE_OK;
}

int SA_FileRemove(const char *path) {
  if (!path) return SA_FILE_ERROR;
  if (DeleteFileA(path)) return SA_FILE_OK;
  const DWORD e = GetLastError();
  return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? SA_FILE_NOT_FOUND : SA_FILE_ERROR;
}

int SA_DirForEach(const char *dir, int (*fn)(const char *name, void *ctx), void *ctx) {
  if (!dir || !fn) return SA_FILE_ERROR;
  char pattern[MAX_PATH + 4];
  const size_t n = strlen(dir);
  // The suffix takes 3 bytes with its terminator. With MAX_PATH at 260 the pattern holds 264
  // bytes, so dir may have up to 261 characters.
  if (n + 3 > sizeof pattern) return SA_FILE_ERROR;
  memcpy(pattern, dir, n);
  memcpy(pattern + n, "\\*", 3);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return SA_FILE_OK;  // an empty directory
    return e == ERROR_PATH_NOT_FOUND ? SA_FILE_NOT_FOUND : SA_FILE_ERROR;
  }
  do {
    // In a do-while loop, continue jumps to the condition, so FindNextFileA still moves on to the
    // next entry.
    if (strcmp(fd.cFileName, ".") == 0 || strcmp(fd.cFileName, "..") == 0) continue;
    if (fn(fd.cFileName, ctx) != 0) break;
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return SA_FILE_OK;
}
