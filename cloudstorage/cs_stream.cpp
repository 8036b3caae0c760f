/*
 * Implements a fixed-size byte ring between one writer and one reader, together with the flags by
 * which the two threads settle who reports a slice's outcome. Writes are all or nothing, while
 * reads take what is there and feed a running SHA-256. Closing ends the writes but leaves unread
 * bytes readable. The mask and the dead flag are changed under the same lock, which lets the
 * conditional calls decide a race between freezing and failing. Destruction takes no lock, so both
 * threads must be done with the buffer by then.
 */
#include "cloudstorage/cs_stream.h"

#include <mbedtls/md.h>
#include <stdio.h>
#include <string.h>

#include "http/httpclt.h"
#include "platform/alloc.h"
#include "platform/sync.h"

cs_stream_buf_lifecycle_fn g_stream_buf_lifecycle_hook = nullptr;

struct cs_stream_buf {
  uint8_t *data;
  uint64_t capacity;
  // Equal positions mean either an empty or a full ring; count tells which.
  uint64_t read_pos, write_pos;
  uint64_t count;  // written, not yet read
  uint64_t total;
  uint64_t media_ms;
  int32_t closed;
  uint64_t mask;
  int32_t mask_frozen;
  int32_t dead;
  int32_t dead_code;
  int32_t enqueued;
  mbedtls_md_context_t digest;  // of the bytes read, in order; the reader's alone (updated outside the lock)
  int32_t digest_done;
  char digest_hex[65];
  SA_Mutex *lock;  // leaf: guards every other field; nothing else is taken and nothing called out under it
};

namespace {

// Holds the mutex for a scope, so early returns unlock too. Copying is disabled because a second
// destructor would unlock again.
struct Hold {
  SA_Mutex *m;
  explicit Hold(SA_Mutex *mutex) : m(mutex) { SA_MutexLock(m); }
  ~Hold() { SA_MutexUnlock(m); }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;
};

// Copies n bytes in at write_pos, wrapping; the caller checked the room.
void put_bytes(cs_stream_buf *b, const uint8_t *src, uint64_t n) {
  // With capacity 10, write_pos 8 and n 5, 2 bytes go to the end and 3 to the start, and write_pos
  // becomes 13 % 10 = 3.
  const uint64_t first = b->capacity - b->write_pos < n ? b->capacity - b->write_pos : n;
  memcpy(b->data + b->write_pos, src, first);
  if (n > first) memcpy(b->data, src + first, n - first);
  b->write_pos = (b->write_pos + n) % b->capacity;
  b->count += n;
  b->total += n;
}

}  // namespace

void cs_stream_buf_set_lifecycle_hook(cs_stream_buf_lifecycle_fn fn) { g_stream_buf_lifecycle_hook = fn; }

cs_stream_buf *cs_stream_buf_create(uint64_t size) {
  // The second test matters where size_t is 32 bits: the cast for the allocation would cut the
  // size short.
  if (size == 0 || size > SIZE_MAX) return nullptr;
  // Zeroed memory is the valid starting state: open, not enqueued, not dead, mask not frozen.
  cs_stream_buf *b = static_cast<cs_stream_buf *>(Mx_calloc(1, sizeof(cs_stream_buf)));
  if (!b) return nullptr;
  // Done before anything can fail, so that the error path may free the digest context whether or
  // not its setup ran.
  mbedtls_md_init(&b->digest);
  b->capacity = size;
  b->data = static_cast<uint8_t *>(Mx_malloc(static_cast<size_t>(size)));
  b->lock = SA_MutexCreate();
  const mbedtls_md_info_t *sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (!b->data || !b->lock || !sha256 || mbedtls_md_setup(&b->digest, sha256, 0) != 0 ||
      mbedtls_md_starts(&b->digest) != 0) {
    mbedtls_md_free(&b->digest);
    if (b->lock) SA_MutexDestroy(b->lock);
    Mx_free(b->data);
    Mx_free(b);
    return nullptr;
  }
  if (cs_stream_buf_lifecycle_fn hook = g_stream_buf_lifecycle_hook) hook(1);
  return b;
}

void cs_stream_buf_destroy(cs_stream_buf *buf) {
  if (!buf) return;
  mbedtls_md_free(&buf->digest);
  SA_MutexDestroy(buf->lock);
  Mx_free(buf->data);
  Mx_free(buf);
  if (cs_stream_buf_lifecycle_fn hook = g_stream_buf_lifecycle_hook) hook(0);
}

int cs_stream_buf_write(cs_stream_buf *buf, const void *bytes, uint64_t n) {
  if (!buf) return -1;
  Hold hold(buf->lock);
  // count never exceeds capacity, so the subtraction cannot wrap, whereas count + n could for a
  // huge n.
  if (!bytes || n == 0 || buf->closed || n > buf->capacity - buf->count) return -1;
  put_bytes(buf, static_cast<const uint8_t *>(bytes), n);
  return 0;
}

int cs_stream_buf_write2(cs_stream_buf *buf, const void *a, uint64_t na, const void *b, uint64_t nb) {
  if (!buf) return -1;
  Hold hold(buf->lock);
  const uint64_t room = buf->capacity - buf->count;
  // na is checked first so that room - na cannot wrap. With room 10, parts of 6 and 5 are refused
  // because 5 > 4, and neither is stored.
  if (!a || !b || (na == 0 && nb == 0) || buf->closed || na > room || nb > room - na) return -1;
  if (na) put_bytes(buf, static_cast<const uint8_t *>(a), na);
  if (nb) put_bytes(buf, static_cast<const uint8_t *>(b), nb);
  return 0;
}

uint64_t cs_stream_buf_read(cs_stream_buf *buf, void *out, uint64_t max) {
  if (!buf || !out) return 0;
  uint8_t *dst = static_cast<uint8_t *>(out);
  uint64_t n = 0;
  bool digest = false;
  {
    Hold hold(buf->lock);
    n = max < buf->count ? max : buf->count;
    const uint64_t first = buf->capacity - buf->read_pos < n ? buf->capacity - buf->read_pos : n;
    memcpy(dst, buf->data + buf->read_pos, first);
    if (n > first) memcpy(dst + first, buf->data, n - first);
    buf->read_pos = (buf->read_pos + n) % buf->capacity;
    buf->count -= n;
    // Once the digest is finished, reads still return bytes but no longer add to it.
    digest = n && !buf->digest_done;
  }
  // Hashed from the copy, outside the lock: a large read would otherwise keep the writer waiting
  // for the whole digest. Only the reader touches the digest, and reads come one at a time.
  if (digest) mbedtls_md_update(&buf->digest, dst, n);
  return n;
}

uint64_t cs_stream_buf_count(cs_stream_buf *buf) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  return buf->count;
}

uint64_t cs_stream_buf_free_space(cs_stream_buf *buf) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  return buf->capacity - buf->count;
}

uint64_t cs_stream_buf_total(cs_stream_buf *buf) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  return buf->total;
}

int cs_stream_buf_is_empty(cs_stream_buf *buf) {
  if (!buf) return 1;
  Hold hold(buf->lock);
  return buf->count == 0;
}

// Flag and duration change under one lock, so a thread that sees the buffer closed also gets its
// final duration.
void cs_stream_buf_mark_closed(cs_stream_buf *buf, uint64_t media_ms) {
  if (!buf) return;
  Hold hold(buf->lock);
  buf->closed = 1;
  buf->media_ms = media_ms;
}

int cs_stream_buf_is_closed(cs_stream_buf *buf) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  return buf->closed;
}

uint64_t cs_stream_buf_media_duration(cs_stream_buf *buf) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  return buf->closed ? buf->media_ms : 0;
}

void cs_stream_buf_mark_enqueued(cs_stream_buf *buf) {
  if (!buf) return;
  Hold hold(buf->lock);
  buf->enqueued = 1;
}

int cs_stream_buf_is_enqueued(cs_stream_buf *buf) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  return buf->enqueued;
}

// Freezes without looking at the dead flag; cs_stream_buf_freeze_mask_if_not_dead is the call for
// when the upload may have failed already.
void cs_stream_buf_set_mask(cs_stream_buf *buf, uint64_t mask) {
  if (!buf) return;
  Hold hold(buf->lock);
  buf->mask = mask;
  buf->mask_frozen = 1;
}

int cs_stream_buf_freeze_mask_if_not_dead(cs_stream_buf *buf, uint64_t mask, int *code) {
  if (!buf) return -1;
  Hold hold(buf->lock);
  // The test and the freeze share one lock hold, so cs_stream_buf_mark_dead_if_unfrozen cannot
  // slip in between them.
  if (buf->dead) {
    if (code) *code = buf->dead_code;
    return -1;
  }
  buf->mask = mask;
  buf->mask_frozen = 1;
  return 0;
}

int cs_stream_buf_get_mask(cs_stream_buf *buf, uint64_t *mask) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  // Written even while not frozen, so the value counts only when the return is nonzero.
  if (mask) *mask = buf->mask;
  return buf->mask_frozen;
}

void cs_stream_buf_mark_dead(cs_stream_buf *buf, int code) {
  if (!buf) return;
  Hold hold(buf->lock);
  buf->dead = 1;
  buf->dead_code = code;
}

int cs_stream_buf_mark_dead_if_unfrozen(cs_stream_buf *buf, int code) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  if (buf->mask_frozen) return 0;
  // A buffer that is already dead but not frozen gets the new code and returns 1 again.
  buf->dead = 1;
  buf->dead_code = code;
  return 1;
}

int cs_stream_buf_is_dead(cs_stream_buf *buf, int *code) {
  if (!buf) return 0;
  Hold hold(buf->lock);
  // Written for a live buffer too, where it is 0 unless a code was set.
  if (code) *code = buf->dead_code;
  return buf->dead;
}

// Covers the bytes read, not those written, so unread bytes are missing from it. The lock does not
// keep out the update in cs_stream_buf_read, so this must not run alongside a read.
void cs_stream_buf_sha256_hex(cs_stream_buf *buf, char out[65]) {
  if (!buf || !out) return;
  Hold hold(buf->lock);
  if (!buf->digest_done) {
    // Finishing twice would hash the padding again; the first result is kept instead.
    uint8_t md[32];
    // A failed finish yields 64 zero digits, and that result is kept for later calls as well.
    if (mbedtls_md_finish(&buf->digest, md) != 0) memset(md, 0, sizeof md);
    http_util_bin2hex(md, sizeof md, buf->digest_hex, 0);
    buf->digest_done = 1;
  }
  memcpy(out, buf->digest_hex, 65);
}
