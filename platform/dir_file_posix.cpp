/*
 * Implements the directory file storage with POSIX calls. A write goes to the temporary name, is
 * flushed, and is then renamed over the final name, so a reader of that name finds the old content
 * or the complete new one. Reads size their buffer from the open file and accept only a full read.
 * System errors are reduced to the few result codes, with a full disk or quota kept apart for
 * writes.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/alloc.h"
#include "platform/dir_file.h"

namespace {
int error_of(int err) { return (err == ENOSPC || err == EDQUOT) ? SA_FILE_NO_SPACE : SA_FILE_ERROR; }

// Loops because write may accept only part of the data. A call interrupted by a signal is
// repeated, and on failure *err holds the cause for error_of.
bool write_all(int fd, const void *data, size_t len, int *err) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : ENOSPC;  // a write of nothing into a regular file means no room
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The directory part of path ("." when there is none), for flushing the rename.
void parent_of(const char *path, char *out, size_t size) {
  // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
  const char *slash = strrchr(path, '/');
  if (!slash) {
    snprintf(out, size, ".");
  } else if (slash == path) {
    snprintf(out, size, "/");
  } else {
    snprintf(out, size, "%.*s", static_cast<int>(slash - path), path);
  }
}
}  // namespace

int SA_DirCreatePrivate(const char *dir) {
  if (!dir || !dir[0]) return SA_FILE_ERROR;
  // An existing name passes this line whatever it is; the stat below then rejects anything that is
  // not a directory.
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return SA_FILE_ERROR;
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return SA_FILE_ERROR;
  return SA_FILE_OK;
}

int sa_file_write_durable_os(const char *path, const char *tmp_path, const SA_FilePart *parts, int count) {
  // O_EXCL refuses an existing name, so a leftover from an interrupted write has to go first.
  unlink(tmp_path);
  const int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error_of(errno);
  int err = 0;
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) ok = write_all(fd, parts[i].data, parts[i].len, &err);
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (ok && fsync(fd) != 0) {
    err = errno;
    ok = false;
  }
  // close can report a late write error, which counts only if nothing failed earlier, so err keeps
  // the first cause.
  if (close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (ok && rename(tmp_path, path) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    // Only the temporary file is removed; a file already at path keeps its content.
    unlink(tmp_path);
    return error_of(err);
  }
  char dir[1024];
  parent_of(path, dir, sizeof dir);
  const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);  // the rename itself survives a power loss only once its directory is flushed
    close(dfd);
  }
  return SA_FILE_OK;
}

int SA_FileReadAll(const char *path, uint64_t max_len, uint8_t **data, uint64_t *len) {
  if (!path || !data || !len) return SA_FILE_ERROR;
  *data = nullptr;
  *len = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? SA_FILE_NOT_FOUND : SA_FILE_ERROR;
  struct stat st;
  // Asks the open descriptor rather than the path, so the checks apply to the very file that is
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_len) {
    close(fd);
    return SA_FILE_ERROR;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  uint8_t *buf = size > 0 ? static_cast<uint8_t *>(Mx_malloc(size)) : nullptr;
  if (size > 0 && !buf) {
    close(fd);
    return SA_FILE_ERROR;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before size bytes means the file shrank after fstat; the short count is then
    // reported as an error.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != size) {
    Mx_free(buf);
    return SA_FILE_ERROR;
  }
  *data = buf;
  *len = size;
  return SA_FILE_OK;
}

int SA_FileRemove(const char *path) {
  if (!path) return SA_FILE_ERROR;
  if (unlink(path) == 0) return SA_FILE_OK;
  return errno == ENOENT ? SA_FILE_NOT_FOUND : SA_FILE_ERROR;
}

int SA_DirForEach(const char *dir, int (*fn)(const char *name, void *ctx), void *ctx) {
  if (!dir || !fn) return SA_FILE_ERROR;
  DIR *d = opendir(dir);
  if (!d) return errno == ENOENT ? SA_FILE_NOT_FOUND : SA_FILE_ERROR;
  while (const struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Stopping early at the callback's request still returns SA_FILE_OK.
    if (fn(e->d_name, ctx) != 0) break;
  }
  closedir(d);
  return SA_FILE_OK;
}
