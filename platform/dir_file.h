// Whole-file storage in a directory the application names: owner-only directories and files,
// writes that either land complete under their final name or not at all, whole-file reads and a
// directory listing. Used where data must survive a restart of the process.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { SA_FILE_OK = 0, SA_FILE_ERROR = -1, SA_FILE_NO_SPACE = -2, SA_FILE_NOT_FOUND = -3 };

struct SA_FilePart {
  const void *data;
  size_t len;
};

// Creates dir (one level) with owner-only access when it is missing. 0 when it is a directory
// afterwards; SA_FILE_ERROR otherwise (a file in its place, a missing parent, refused).
int SA_DirCreatePrivate(const char *dir);
// Writes the parts in order to tmp_path (created owner-only, replacing a leftover), flushes them
// to the disk, renames tmp_path to path and flushes the directory. 0; SA_FILE_NO_SPACE when the
// disk or quota is full; SA_FILE_ERROR on any other failure. On failure nothing is left under
// either name.
int SA_FileWriteDurable(const char *path, const char *tmp_path, const SA_FilePart *parts, int count);
// Reads the whole file into a new buffer the caller frees with Mx_free (*data is NULL for an
// empty file). 0; SA_FILE_NOT_FOUND; SA_FILE_ERROR (also when it holds more than max_len bytes).
int SA_FileReadAll(const char *path, uint64_t max_len, uint8_t **data, uint64_t *len);
// Removes a file: 0, SA_FILE_NOT_FOUND or SA_FILE_ERROR.
int SA_FileRemove(const char *path);
// Calls fn with the name of every entry of dir except "." and ".." (no particular order) until
// fn returns non-zero. 0, SA_FILE_NOT_FOUND or SA_FILE_ERROR.
int SA_DirForEach(const char *dir, int (*fn)(const char *name, void *ctx), void *ctx);
// Tests: the next count durable writes fail with result (SA_FILE_NO_SPACE or SA_FILE_ERROR)
// before touching the disk; count 0 ends the fault.
void SA_FileInjectWriteFault(int result, int count);

// The operating system's half of SA_FileWriteDurable (no fault injection).
int sa_file_write_durable_os(const char *path, const char *tmp_path, const SA_FilePart *parts, int count);
