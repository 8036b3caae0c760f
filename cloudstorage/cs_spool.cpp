/*
 * Keeps segments on disk while they wait, one file each, so a later run can still find them. An
 * in-memory list sorted by name mirrors the directory, so index 0 is the oldest segment; take,
 * remove and drop all work on it. A put builds a header with its own digest, drops the oldest
 * segments until the new one fits the cap, writes the file and then lists it. Opening, or the next
 * put if that failed, scans the directory and lists only files that decode whole. The code here
 * takes no lock, so callers must serialise calls on one spool.
 */
#include "cloudstorage/cs_spool.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_sign.h"
#include "platform/alloc.h"
#include "platform/crypto_wrapper.h"
#include "platform/dir_file.h"
#include "platform/peer_text.h"
#include "platform/text_builder.h"

namespace {
constexpr uint8_t kMagic[4] = {'C', 'S', 'S', 'P'};
constexpr uint16_t kVersion = 1;
// 4 bytes magic, 2 version, 4 header length, 4 times 8 for start, end, media and object size, and
// 4 retention make 46.
constexpr size_t kFixedHead = 46;     // magic .. retention
constexpr size_t kDigestLen = 32;     // SHA-256 of the header bytes before it
constexpr size_t kShaHexLen = 64;
// Also the size of the stack buffer in cs_spool_put, so encode_header must refuse anything longer.
constexpr size_t kMaxHeader = 1024;
constexpr size_t kDeviceTagLen = 16;  // hex characters of the device id's digest
constexpr char kSuffix[] = ".seg";
constexpr char kTmpSuffix[] = ".tmp";
constexpr uint64_t kMaxFileBytes = 256ull << 20;  // larger than any segment the packer makes

struct Entry {
  char name[64];
  // Header and object together, which is what the cap counts.
  uint64_t file_bytes;
  uint64_t start_ms, end_ms, media_ms;
};
}  // namespace

struct cs_spool {
  char dir[768];
  char tag[kDeviceTagLen + 1];
  uint64_t max_bytes;
  int service_id;
  bool dir_ready;
  Entry *entries;  // sorted by name: oldest first
  int count, cap;
  // Sum of file_bytes over the listed entries; every insert and removal must keep it in step.
  uint64_t bytes;
  // Kept above every sequence number listed from disk, so a new name cannot repeat a listed one.
  uint64_t next_seq;
};

namespace {
// Most significant byte first; bits above width bytes are dropped. With width 2, 258 becomes the
// bytes 1, 2.
void put_be(uint8_t *p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint64_t get_be(const uint8_t *p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

bool file_path(const cs_spool *s, const char *name, const char *suffix, char *out, size_t size) {
  TextBuilder tb;
  text_builder_init(&tb, out, size);
  text_builder_appendf(&tb, "%s/%s%s", s->dir, name, suffix);
  return !text_builder_cut(&tb);
}

// Header bytes of meta for an object of size bytes: its length, or 0 when a field is too long.
size_t encode_header(const cs_spool_meta *m, uint64_t size, uint8_t *out) {
  const size_t path_len = strlen(m->path), oss_len = strlen(m->oss_id), key_len = strlen(m->enc_key_b64);
  // Each limit is what the field's length prefix can hold: two bytes for path and oss_id, one for
  // the key.
  if (path_len > 0xFFFF || oss_len > 0xFFFF || key_len > 0xFF || strlen(m->sha256) != kShaHexLen) return 0;
  // With a 20-character path, a 10-character oss_id and a 24-character key: 46 + 22 + 12 + 25 + 64
  // + 32 = 201.
  const size_t total = kFixedHead + 2 + path_len + 2 + oss_len + 1 + key_len + kShaHexLen + kDigestLen;
  if (total > kMaxHeader) return 0;
  memcpy(out, kMagic, 4);
  put_be(out + 4, kVersion, 2);
  put_be(out + 6, total, 4);
  put_be(out + 10, m->start_ms, 8);
  put_be(out + 18, m->end_ms, 8);
  put_be(out + 26, m->media_ms, 8);
  put_be(out + 34, size, 8);
  put_be(out + 42, static_cast<uint32_t>(m->retention_days), 4);
  uint8_t *p = out + kFixedHead;
  put_be(p, path_len, 2);
  memcpy(p + 2, m->path, path_len);
  p += 2 + path_len;
  put_be(p, oss_len, 2);
  memcpy(p + 2, m->oss_id, oss_len);
  p += 2 + oss_len;
  *p = static_cast<uint8_t>(key_len);
  memcpy(p + 1, m->enc_key_b64, key_len);
  p += 1 + key_len;
  memcpy(p, m->sha256, kShaHexLen);
  p += kShaHexLen;
  if (sha256_md(out, static_cast<int>(p - out), p) != 0) return 0;
  return total;
}

// Copies len bytes at *p into a text field of cap bytes; false when they do not fit.
bool take_text(const uint8_t **p, size_t len, char *field, size_t cap) {
  // The field needs room for the terminator, and a zero byte inside would cut the text short.
  // Callers first check that len bytes are there to read.
  if (len >= cap || memchr(*p, 0, len)) return false;
  memcpy(field, *p, len);
  field[len] = '\0';
  *p += len;
  return true;
}

// Checks a whole spool file and reads its header: true when it is complete and unaltered.
bool decode_file(const uint8_t *buf, uint64_t len, cs_spool_meta *m, uint64_t *header_len) {
  memset(m, 0, sizeof *m);
  if (len < kFixedHead || memcmp(buf, kMagic, 4) != 0 || get_be(buf + 4, 2) != kVersion) return false;
  const uint64_t total = get_be(buf + 6, 4);
  // The smallest header has three empty texts: 46 + 5 + 64 + 32 = 147 bytes. The upper bounds keep
  // the digest and the fields inside the buffer.
  if (total > kMaxHeader || total > len || total < kFixedHead + 5 + kShaHexLen + kDigestLen) return false;
  uint8_t digest[kDigestLen];
  if (sha256_md(buf, static_cast<int>(total - kDigestLen), digest) != 0) return false;
  if (memcmp(digest, buf + total - kDigestLen, kDigestLen) != 0) return false;
  m->start_ms = get_be(buf + 10, 8);
  m->end_ms = get_be(buf + 18, 8);
  m->media_ms = get_be(buf + 26, 8);
  const uint64_t size = get_be(buf + 34, 8);
  m->retention_days = static_cast<int32_t>(get_be(buf + 42, 4));
  if (size == 0 || len - total != size) return false;  // torn: the object is not all there
  const uint8_t *p = buf + kFixedHead;
  const uint8_t *end = buf + total - kDigestLen;
  size_t n = static_cast<size_t>(get_be(p, 2));
  p += 2;
  if (n > static_cast<size_t>(end - p) || !take_text(&p, n, m->path, sizeof m->path)) return false;
  if (end - p < 2) return false;
  n = static_cast<size_t>(get_be(p, 2));
  p += 2;
  if (n > static_cast<size_t>(end - p) || !take_text(&p, n, m->oss_id, sizeof m->oss_id)) return false;
  if (end - p < 1) return false;
  n = *p++;
  if (n > static_cast<size_t>(end - p) || !take_text(&p, n, m->enc_key_b64, sizeof m->enc_key_b64)) return false;
  if (end - p != static_cast<ptrdiff_t>(kShaHexLen) || !take_text(&p, kShaHexLen, m->sha256, sizeof m->sha256)) {
    return false;
  }
  char actual[65];
  // cs_spool_put stores the hash it is given, so a meta whose sha256 is not the lowercase hex
  // digest of the data is refused here on reading back.
  cs_sha256_hex(buf + total, static_cast<size_t>(size), actual);
  if (strcmp(actual, m->sha256) != 0) return false;
  *header_len = total;
  return true;
}

bool has_suffix(const char *name, const char *suffix) {
  const size_t n = strlen(name), k = strlen(suffix);
  return n >= k && strcmp(name + n - k, suffix) == 0;
}

bool grow(cs_spool *s) {
  if (s->count < s->cap) return true;
  const int cap = s->cap ? s->cap * 2 : 64;
  void *p = Mx_realloc(s->entries, static_cast<size_t>(cap) * sizeof(Entry));
  if (!p) return false;
  s->entries = static_cast<Entry *>(p);
  s->cap = cap;
  return true;
}

// Inserts in name order (oldest first); false when memory runs out.
bool insert_entry(cs_spool *s, const Entry &e) {
  if (!grow(s)) return false;
  int at = s->count;
  while (at > 0 && strcmp(s->entries[at - 1].name, e.name) > 0) --at;
  memmove(&s->entries[at + 1], &s->entries[at], static_cast<size_t>(s->count - at) * sizeof(Entry));
  s->entries[at] = e;
  ++s->count;
  s->bytes += e.file_bytes;
  return true;
}

// Changes only the list; the caller deals with the file. Shifting keeps the oldest entry at index
// 0.
void remove_first(cs_spool *s) {
  if (s->count == 0) return;
  s->bytes -= s->entries[0].file_bytes;
  --s->count;
  memmove(&s->entries[0], &s->entries[1], static_cast<size_t>(s->count) * sizeof(Entry));
}

// "<tag>-<start, 20 digits>-<sequence, 10 digits>": name order is age order.
bool parse_seq(const cs_spool *s, const char *name, uint64_t *seq) {
  if (strncmp(name, s->tag, kDeviceTagLen) != 0 || name[kDeviceTagLen] != '-') return false;
  const char *dash = strrchr(name, '-');
  if (!dash || dash == name + kDeviceTagLen) return false;
  *seq = strtoull(dash + 1, nullptr, 10);
  return true;
}

struct ScanCtx {
  cs_spool *s;
  bool failed;
};

void discard(cs_spool *s, const char *name, const char *why) {
  char path[1024];
  if (file_path(s, name, "", path, sizeof path)) SA_FileRemove(path);
  cs_log(4, "spool: discarded %s: %s (service %d)", peer_text(name).text, why, s->service_id);
}

// Lists one file if it is whole. Returns 1 only when memory runs out, with failed set so that
// ensure_dir gives up the listing.
int scan_one(const char *name, void *arg) {
  ScanCtx *ctx = static_cast<ScanCtx *>(arg);
  cs_spool *s = ctx->s;
  if (strncmp(name, s->tag, kDeviceTagLen) != 0) return 0;  // another device's, or not ours at all
  if (has_suffix(name, kTmpSuffix)) {
    discard(s, name, "unfinished write");
    return 0;
  }
  if (!has_suffix(name, kSuffix)) return 0;
  Entry e;
  memset(&e, 0, sizeof e);
  uint64_t seq = 0;
  // Names made by cs_spool_put normally have 16 + 1 + 20 + 1 + 10 + 4 = 52 characters, within the
  // 63 that fit.
  if (strlen(name) >= sizeof e.name || !parse_seq(s, name, &seq)) {
    discard(s, name, "unexpected name");
    return 0;
  }
  char path[1024];
  if (!file_path(s, name, "", path, sizeof path)) return 0;
  uint8_t *buf = nullptr;
  uint64_t len = 0;
  cs_spool_meta meta;
  uint64_t header_len = 0;
  const int rc = SA_FileReadAll(path, kMaxFileBytes, &buf, &len);
  const bool whole = rc == SA_FILE_OK && decode_file(buf, len, &meta, &header_len);
  // Only the header values are kept in memory; the object is read again when taken.
  Mx_free(buf);
  if (!whole) {
    discard(s, name, "torn or altered file");
    return 0;
  }
  memcpy(e.name, name, strlen(name) + 1);
  e.file_bytes = len;
  e.start_ms = meta.start_ms;
  e.end_ms = meta.end_ms;
  e.media_ms = meta.media_ms;
  if (!insert_entry(s, e)) {
    ctx->failed = true;
    return 1;
  }
  if (seq >= s->next_seq) s->next_seq = seq + 1;
  return 0;
}

// Creates the directory when needed and lists this device's files once.
bool ensure_dir(cs_spool *s) {
  if (s->dir_ready) return true;
  if (SA_DirCreatePrivate(s->dir) != SA_FILE_OK) {
    cs_log(4, "spool: directory %s cannot be used (service %d)", peer_text(s->dir).text, s->service_id);
    return false;
  }
  ScanCtx ctx{s, false};
  if (SA_DirForEach(s->dir, scan_one, &ctx) != SA_FILE_OK || ctx.failed) {
    cs_log(4, "spool: directory %s cannot be listed (service %d)", peer_text(s->dir).text, s->service_id);
    // A partial list is forgotten, or the next try would enter the same files twice.
    s->count = 0;
    s->bytes = 0;
    return false;
  }
  s->dir_ready = true;
  if (s->count > 0) {
    cs_log(3, "spool: %d segment(s), %" PRIu64 " bytes waiting from an earlier run (service %d)", s->count, s->bytes,
           s->service_id);
  }
  return true;
}

void drop_first(cs_spool *s, const char *why, cs_spool_loss *loss) {
  // A copy, because remove_first overwrites slot 0 while the log and the loss still need its
  // values. The list must not be empty.
  const Entry e = s->entries[0];
  char path[1024];
  if (file_path(s, e.name, "", path, sizeof path)) SA_FileRemove(path);
  remove_first(s);
  cs_log(4, "spool: dropped segment [%" PRIu64 ", %" PRIu64 ") of %" PRIu64 " bytes: %s (service %d)", e.start_ms,
         e.end_ms, e.file_bytes, why, s->service_id);
  if (loss) {
    ++loss->dropped;
    loss->dropped_media_ms += e.media_ms;
  }
}
}  // namespace

// Null only when memory runs out. A directory that cannot be used still gives a spool, and the
// next put tries it again.
cs_spool *cs_spool_open(const char *dir, uint64_t max_bytes, const char *device_id, int service_id) {
  cs_spool *s = static_cast<cs_spool *>(Mx_calloc(1, sizeof(cs_spool)));
  if (!s) return nullptr;
  s->max_bytes = max_bytes;
  s->service_id = service_id;
  s->next_seq = 1;
  if (!copy_text(s->dir, sizeof s->dir, dir ? dir : "")) s->dir[0] = '\0';  // a cut path names another place
  char digest[65];
  // The tag ties files to a device, so several devices can share one directory and each lists its
  // own.
  cs_sha256_hex(device_id ? device_id : "", device_id ? strlen(device_id) : 0, digest);
  memcpy(s->tag, digest, kDeviceTagLen);
  s->tag[kDeviceTagLen] = '\0';
  ensure_dir(s);
  return s;
}

// Files stay on disk for the next open.
void cs_spool_close(cs_spool *s) {
  if (!s) return;
  Mx_free(s->entries);
  Mx_free(s);
}

int cs_spool_put(cs_spool *s, const cs_spool_meta *meta, const uint8_t *data, uint64_t size, cs_spool_loss *loss) {
  if (!s || !meta || !data || size == 0) return CS_SPOOL_ERROR;
  if (!ensure_dir(s)) return CS_SPOOL_ERROR;
  uint8_t header[kMaxHeader];
  const size_t header_len = encode_header(meta, size, header);
  if (header_len == 0) {
    cs_log(4, "spool: segment [%" PRIu64 ", %" PRIu64 ") cannot be described (service %d)", meta->start_ms,
           meta->end_ms, s->service_id);
    return CS_SPOOL_ERROR;
  }
  const uint64_t file_bytes = header_len + size;
  // Checked before anything is dropped, so a segment that can never fit costs no older one. With a
  // cap of 1000 and three files of 300, a new file of 250 drops one: 900 + 250 is too much, 600 +
  // 250 fits.
  if (file_bytes > s->max_bytes) {
    cs_log(4, "spool: segment [%" PRIu64 ", %" PRIu64 ") of %" PRIu64 " bytes exceeds the cap of %" PRIu64
              " (service %d)", meta->start_ms, meta->end_ms, file_bytes, s->max_bytes, s->service_id);
    return CS_SPOOL_TOO_LARGE;
  }
  while (s->count > 0 && s->bytes + file_bytes > s->max_bytes) drop_first(s, "spool full", loss);
  Entry e;
  memset(&e, 0, sizeof e);
  // Zero-padding makes text order equal number order: 20 digits hold any 64-bit start. For equal
  // starts the sequence sorts the earlier put first.
  snprintf(e.name, sizeof e.name, "%s-%020" PRIu64 "-%010" PRIu64 "%s", s->tag, meta->start_ms, s->next_seq, kSuffix);
  e.file_bytes = file_bytes;
  e.start_ms = meta->start_ms;
  e.end_ms = meta->end_ms;
  e.media_ms = meta->media_ms;
  char path[1024], tmp[1024];
  if (!file_path(s, e.name, "", path, sizeof path) || !file_path(s, e.name, kTmpSuffix, tmp, sizeof tmp)) {
    cs_log(4, "spool: directory path too long (service %d)", s->service_id);
    return CS_SPOOL_ERROR;
  }
  if (!grow(s)) return CS_SPOOL_ERROR;  // before the write: a file on disk is always listed
  const SA_FilePart parts[2] = {{header, header_len}, {data, static_cast<size_t>(size)}};
  const int rc = SA_FileWriteDurable(path, tmp, parts, 2);
  if (rc != SA_FILE_OK) {
    cs_log(4, "spool: writing segment [%" PRIu64 ", %" PRIu64 ") failed: %s (service %d)", meta->start_ms, meta->end_ms,
           rc == SA_FILE_NO_SPACE ? "no space left on the disk" : "write error", s->service_id);
    return rc == SA_FILE_NO_SPACE ? CS_SPOOL_NO_SPACE : CS_SPOOL_ERROR;
  }
  // Advances only after a successful write, so a failed one leaves its number free for the next.
  ++s->next_seq;
  insert_entry(s, e);  // room was made above
  cs_log(3, "spool: kept segment [%" PRIu64 ", %" PRIu64 ") of %" PRIu64 " bytes, %d waiting (service %d)",
         meta->start_ms, meta->end_ms, file_bytes, s->count, s->service_id);
  return CS_SPOOL_OK;
}

// Reads the oldest segment but leaves it listed and on disk until cs_spool_remove_oldest or
// cs_spool_drop_oldest is called. Returns 0 with a buffer the caller then owns, or 1 when nothing
// is left; files that fail the check are dropped on the way.
int cs_spool_take_oldest(cs_spool *s, cs_spool_meta *meta, uint8_t **data, uint64_t *size, cs_spool_loss *loss) {
  if (!s || !meta || !data || !size) return 1;
  *data = nullptr;
  *size = 0;
  while (s->count > 0) {
    char path[1024];
    uint8_t *buf = nullptr;
    uint64_t len = 0, header_len = 0;
    if (file_path(s, s->entries[0].name, "", path, sizeof path) &&
        SA_FileReadAll(path, kMaxFileBytes, &buf, &len) == SA_FILE_OK && decode_file(buf, len, meta, &header_len)) {
      // The object moves to the front of the buffer the caller receives.
      memmove(buf, buf + header_len, static_cast<size_t>(len - header_len));
      *data = buf;
      *size = len - header_len;
      return 0;
    }
    Mx_free(buf);
    drop_first(s, "no longer reads back whole", loss);
  }
  return 1;
}

// For a segment that is done with; no loss is counted. The entry leaves the list even when the
// file cannot be removed, so this run does not take it again.
int cs_spool_remove_oldest(cs_spool *s) {
  if (!s || s->count == 0) return -1;
  char path[1024];
  const int rc = file_path(s, s->entries[0].name, "", path, sizeof path) ? SA_FileRemove(path) : SA_FILE_ERROR;
  remove_first(s);
  if (rc != SA_FILE_OK) {
    // Left behind it would be uploaded and indexed again by the next run.
    cs_log(4, "spool: stored segment could not be removed (service %d)", s->service_id);
    return -1;
  }
  return 0;
}

void cs_spool_drop_oldest(cs_spool *s, const char *why, cs_spool_loss *loss) {
  if (s && s->count > 0) drop_first(s, why, loss);
}

int cs_spool_count(const cs_spool *s) { return s ? s->count : 0; }
uint64_t cs_spool_bytes(const cs_spool *s) { return s ? s->bytes : 0; }
