/*
 * Packs frames into length-prefixed records behind one header and reads them back, encrypting and
 * decrypting each payload on request. A writer is opened, given frames and closed; opening fixes
 * the key and IV, and each frame then goes to a file, a stream buffer or a growing memory block. A
 * reader must parse the header first, because the encryption flag and IV found there are needed
 * for the records after it. Each record is fetched as stored, checked against the header and
 * decrypted in the same buffer. Since the cipher chain restarts per frame, one record can be
 * decrypted without the others.
 */
#include "cloudstorage/cs_file.h"

#include <string.h>

#include "cloudstorage/cs_stream.h"
#include "platform/alloc.h"

namespace {

constexpr uint8_t kMagic[4] = {'C', 'S', 'T', 'R'};
constexpr int kVersion = 1;
constexpr int kBlock = 16;

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_be64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint32_t get_be32(const uint8_t *p) {
  // The casts come before the shifts because a byte is promoted to signed int, where 0x80 shifted
  // by 24 would not fit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t get_be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The chaining value every frame starts from: the header IV, cut or zero-padded to one block.
void frame_iv(const uint8_t *iv, int iv_len, uint8_t out[kBlock]) {
  // A 12-byte IV gets four zero bytes appended; of a 20-byte one the first 16 are used. A missing
  // IV gives an all-zero block.
  memset(out, 0, kBlock);
  if (iv && iv_len > 0) memcpy(out, iv, iv_len < kBlock ? static_cast<size_t>(iv_len) : kBlock);
}

bool read_exact(FILE *f, void *dst, size_t n) { return fread(dst, 1, n, f) == n; }

// Reads the bytes instead of seeking, so it works on a pipe and notices a file that ends too soon,
// which a seek past the end would not report.
bool skip_bytes(FILE *f, uint64_t n) {
  uint8_t sink[512];
  while (n > 0) {
    const size_t step = n < sizeof sink ? static_cast<size_t>(n) : sizeof sink;
    if (!read_exact(f, sink, step)) return false;
    n -= step;
  }
  return true;
}

// Forgets what the writer held without freeing it, so an open writer must go through cs_file_close
// before it is opened again.
void reset_writer(cs_file *w) {
  memset(w, 0, sizeof *w);
  mbedtls_aes_init(&w->aes);
}

// Stores the writer's parameters and writes nothing yet.
int set_params(cs_file *w, int encrypted, const uint8_t *iv, int iv_len, const uint8_t *key) {
  reset_writer(w);
  if (encrypted && !key) return -1;  // "encrypted" without a key would store plain text as secret
  if (encrypted && (!iv || iv_len <= 0)) return -1;  // the reader refuses an encrypted segment without an IV
  w->encrypted = encrypted ? 1 : 0;
  // The length is clamped to 0..32 before it is used to copy: 40 becomes 32 and -1 becomes 0. The
  // header stores this clamped value.
  w->iv_len = static_cast<uint8_t>(iv_len < 0 ? 0 : (iv_len > kCsFileMaxIv ? kCsFileMaxIv : iv_len));
  if (iv && w->iv_len) memcpy(w->iv, iv, w->iv_len);
  if (key) memcpy(w->key, key, sizeof w->key);
  if (w->encrypted && mbedtls_aes_setkey_enc(&w->aes, w->key, 128) != 0) return -1;
  return 0;
}

int header_bytes(const cs_file *w, uint8_t out[kCsFileHeaderFixed + kCsFileMaxIv]) {
  // A 16-byte IV gives a 28-byte header. The length is stored as well as the IV length, which lets
  // a reader step over additional header bytes.
  const int len = kCsFileHeaderFixed + w->iv_len;
  memcpy(out, kMagic, 4);
  put_be16(out + 4, kVersion);
  put_be32(out + 6, static_cast<uint32_t>(len));
  out[10] = w->encrypted;
  out[11] = w->iv_len;
  memcpy(out + kCsFileHeaderFixed, w->iv, w->iv_len);
  return len;
}

// Makes room for extra bytes after buf_len. Needing 70000 bytes reserves 140000; from 1 MiB on the
// margin shrinks, so 2000000 reserves 2500000. The buffer may move, so pointers into it must be
// taken after this call. On failure the writer keeps its old buffer and capacity.
bool ensure_memory(cs_file *w, uint64_t extra) {
  const uint64_t need = w->buf_len + extra;
  if (need <= w->buf_cap) return true;
  // Doubling keeps a segment that starts small cheap to grow; once it is large (the writer was
  // sized for its stream and still ran short) a quarter more is enough and reserves far less.
  const uint64_t cap = need < kCsFileDefaultMemory * 16 ? need * 2 : need + need / 4;
  if (cap > SIZE_MAX) return false;
  uint8_t *grown = static_cast<uint8_t *>(Mx_realloc(w->buf, static_cast<size_t>(cap)));
  if (!grown) return false;
  w->buf = grown;
  w->buf_cap = cap;
  return true;
}

// Grows to exactly the size asked for and keeps it for later frames, so only a frame larger than
// those before it causes a new allocation.
bool ensure_tmp(cs_file *w, uint64_t n) {
  if (n <= w->tmp_cap) return true;
  if (n > SIZE_MAX) return false;
  uint8_t *grown = static_cast<uint8_t *>(Mx_realloc(w->tmp, static_cast<size_t>(n)));
  if (!grown) return false;
  w->tmp = grown;
  w->tmp_cap = n;
  return true;
}

// p holds len plain bytes and room up to the stored length: pad and encrypt in place.
bool encrypt_in_place(cs_file *w, uint8_t *p, uint64_t len, uint64_t stored) {
  // The padding is 1 to 16 bytes, each holding the count: 20 bytes stored as 32 get twelve bytes
  // of 12, and 16 bytes stored as 32 get a whole block of 16s.
  const uint8_t pad = static_cast<uint8_t>(stored - len);
  memset(p + len, pad, pad);
  uint8_t chain[kBlock];
  // The chain is rebuilt for each frame because the CBC call overwrites it as it goes; passing
  // w->iv itself would spoil the header IV for the next frame.
  frame_iv(w->iv, w->iv_len, chain);
  return mbedtls_aes_crypt_cbc(&w->aes, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(stored), chain, p, p) == 0;
}

void encode_frame_header(uint8_t out[kCsFileFrameHeader], uint8_t stream_index, uint8_t media_code, uint8_t flags,
                         int encrypted, uint64_t ts, uint64_t stored) {
  out[0] = stream_index;
  out[1] = media_code;
  out[2] = flags;
  out[3] = encrypted ? 1 : 0;
  put_be64(out + 4, ts);
  // The value fits in 32 bits because cs_file_write_frame has already refused longer payloads.
  put_be32(out + 12, static_cast<uint32_t>(stored));
}

}  // namespace

// When encrypted there is at least one byte of padding, so a length that is already a multiple of
// 16 still grows by a block: 20 gives 32, and 16 gives 32 too.
uint64_t cs_file_stored_len(uint64_t len, int encrypted) { return encrypted ? len / kBlock * kBlock + kBlock : len; }

int cs_file_open(cs_file *w, FILE *file, int encrypted, const uint8_t *iv, int iv_len, const uint8_t *key,
                 uint64_t initial_size) {
  if (!w) return -1;
  if (set_params(w, encrypted, iv, iv_len, key) != 0) return -1;
  uint8_t header[kCsFileHeaderFixed + kCsFileMaxIv];
  const int hlen = header_bytes(w, header);
  if (file) {
    // From here on the writer owns the file and cs_file_close will close it, even if the header
    // write fails. When the parameters are refused above, the file stays with the caller.
    w->file = file;
    return fwrite(header, 1, static_cast<size_t>(hlen), file) == static_cast<size_t>(hlen) ? 0 : -1;
  }
  const uint64_t cap = initial_size ? initial_size : kCsFileDefaultMemory;
  if (cap > SIZE_MAX) return -1;
  w->buf = static_cast<uint8_t *>(Mx_malloc(static_cast<size_t>(cap)));
  if (!w->buf) return -1;
  w->buf_cap = cap;
  // The caller's initial size may be smaller than the header: with 10 bytes and a 28-byte header
  // the buffer grows to 56.
  if (!ensure_memory(w, static_cast<uint64_t>(hlen))) {
    Mx_free(w->buf);
    w->buf = nullptr;
    return -1;
  }
  memcpy(w->buf, header, static_cast<size_t>(hlen));
  w->buf_len = static_cast<uint64_t>(hlen);
  return 0;
}

int cs_file_open_sink(cs_file *w, cs_stream_buf *sink, int encrypted, const uint8_t *iv, int iv_len,
                      const uint8_t *key) {
  if (!w || !sink) return -1;
  if (set_params(w, encrypted, iv, iv_len, key) != 0) return -1;
  // The sink is only borrowed: closing the writer drops the pointer and leaves the buffer to its
  // owner.
  w->sink = sink;
  uint8_t header[kCsFileHeaderFixed + kCsFileMaxIv];
  const int hlen = header_bytes(w, header);
  return cs_stream_buf_write(sink, header, static_cast<uint64_t>(hlen));
}

int64_t cs_file_write_frame(cs_file *w, uint8_t stream_index, uint8_t media_code, uint8_t flags, uint64_t timestamp_ms,
                            const void *data, uint64_t len) {
  if (!w || !data || len == 0) return -1;
  // The limit is tested on the stored length, not on len: 4294967295 bytes fit in 32 bits, but
  // encrypted they would take 4294967296.
  const uint64_t stored = cs_file_stored_len(len, w->encrypted);
  if (stored > UINT32_MAX) return -1;  // the record's length field is 32 bits
  const uint64_t total = kCsFileFrameHeader + stored;
  // Asking for the room of the whole record first means a full sink costs no encryption and
  // receives no partial record.
  if (!w->file && w->sink && cs_stream_buf_free_space(w->sink) < total) return -2;

  uint8_t header[kCsFileFrameHeader];
  encode_frame_header(header, stream_index, media_code, flags, w->encrypted, timestamp_ms, stored);
  if (!w->file && !w->sink) {
    // Memory: build the record in place, encrypting the copied payload where it lies.
    if (!w->buf || !ensure_memory(w, total)) return -1;
    // Computed only now, since ensure_memory may have moved the buffer.
    uint8_t *rec = w->buf + w->buf_len;
    memcpy(rec, header, kCsFileFrameHeader);
    memcpy(rec + kCsFileFrameHeader, data, static_cast<size_t>(len));
    if (w->encrypted && !encrypt_in_place(w, rec + kCsFileFrameHeader, len, stored)) return -1;
    // The length advances last, so a frame whose encryption failed is not part of the segment and
    // the next one overwrites it.
    w->buf_len += total;
  } else {
    const void *payload = data;
    if (w->encrypted) {
      // The caller's data is const, so encryption works on a copy in tmp. A plain frame is written
      // straight from the caller's memory.
      if (!ensure_tmp(w, stored)) return -1;
      memcpy(w->tmp, data, static_cast<size_t>(len));
      if (!encrypt_in_place(w, w->tmp, len, stored)) return -1;
      payload = w->tmp;
    }
    if (w->file) {
      if (fwrite(header, 1, kCsFileFrameHeader, w->file) != kCsFileFrameHeader ||
          fwrite(payload, 1, static_cast<size_t>(stored), w->file) != stored) {
        return -1;
      }
    } else if (cs_stream_buf_write2(w->sink, header, kCsFileFrameHeader, payload, stored) != 0) {
      // The room is measured again to tell a sink that is now too full (-2) from another kind of
      // failure (-1).
      return cs_stream_buf_free_space(w->sink) < total ? -2 : -1;
    }
  }
  // A first_ts of 0 stands for "none yet". Minimum and maximum are tracked separately, so frames
  // may arrive out of order: 500 and then 400 leave 400 and 500.
  if (w->first_ts == 0 || timestamp_ms < w->first_ts) w->first_ts = timestamp_ms;
  if (timestamp_ms > w->last_ts) w->last_ts = timestamp_ms;
  ++w->frame_count;
  // Header included: a 20-byte frame returns 36 when plain and 48 when encrypted.
  return static_cast<int64_t>(total);
}

int cs_file_close(cs_file *w, uint8_t **buf, uint64_t *len) {
  if (!w) return -1;
  int rc = 0;
  if (w->file) {
    // fclose writes out what stdio still buffers, so a full disk may show up only here. The rest
    // of the cleanup runs even then, and the error is returned at the end.
    rc = fclose(w->file) == 0 ? 0 : -1;
    w->file = nullptr;
  }
  if (buf) {
    *buf = w->buf;
  } else {
    Mx_free(w->buf);
  }
  // Read before the reset below. A writer with a file or a sink hands out a null buffer and length
  // 0.
  if (len) *len = w->buf_len;
  w->buf = nullptr;
  w->buf_cap = w->buf_len = 0;
  w->sink = nullptr;
  Mx_free(w->tmp);
  w->tmp = nullptr;
  w->tmp_cap = 0;
  // Freeing wipes the key schedule; the init after it leaves a context that can be freed or keyed
  // again.
  mbedtls_aes_free(&w->aes);
  mbedtls_aes_init(&w->aes);
  return rc;
}

// The three outputs are optional and are written only after the whole header has been accepted, so
// a failure leaves the caller's values alone.
int cs_file_parse_header(FILE *file, int *encrypted, uint8_t *iv_out, int *iv_len) {
  if (!file) return -1;
  uint8_t h[kCsFileHeaderFixed];
  if (!read_exact(file, h, sizeof h) || memcmp(h, kMagic, 4) != 0) return -1;
  const int ivl = h[11];
  const uint32_t hlen = get_be32(h + 6);
  // Both limits protect later steps: ivl is the read size for a 32-byte array, and a header length
  // of 20 with a 16-byte IV (28 needed) would make the unsigned subtraction below wrap.
  if (ivl > kCsFileMaxIv || hlen < static_cast<uint32_t>(kCsFileHeaderFixed + ivl)) return -1;
  // Encrypted says every frame starts its chain from this IV: without one there is nothing to
  // decrypt with, and a flag other than 0 or 1 is not one the writer produces.
  if (h[10] > 1 || (h[10] == 1 && ivl == 0)) return -1;
  uint8_t iv[kCsFileMaxIv];
  if (!read_exact(file, iv, static_cast<size_t>(ivl))) return -1;
  // With a header length of 40 and a 16-byte IV, 12 bytes are skipped, leaving the file at the
  // first record.
  if (!skip_bytes(file, hlen - kCsFileHeaderFixed - static_cast<uint32_t>(ivl))) return -1;
  if (encrypted) *encrypted = h[10];
  if (iv_out) memcpy(iv_out, iv, static_cast<size_t>(ivl));
  if (iv_len) *iv_len = ivl;
  return 0;
}

int64_t cs_file_decrypt_payload(const uint8_t *iv, int iv_len, const uint8_t key[16], uint8_t *buf, uint64_t len,
                                int strict) {
  // CBC works on whole blocks, and the writer's padding makes even the shortest payload one block
  // long.
  if (!key || !buf || len == 0 || len % kBlock != 0 || len > SIZE_MAX) return -1;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  uint8_t chain[kBlock];
  frame_iv(iv, iv_len, chain);
  const int rc = mbedtls_aes_setkey_dec(&aes, key, 128) == 0
                     ? mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, static_cast<size_t>(len), chain, buf, buf)
                     : -1;
  // Reached whether or not decryption worked, so the key schedule does not stay behind after an
  // error.
  mbedtls_aes_free(&aes);
  if (rc != 0) return -1;
  // The last byte tells the padding length. By this point buf has been overwritten, so a caller
  // that gets -1 below no longer has the stored bytes.
  const uint8_t pad = buf[len - 1];
  const bool pad_ok = pad >= 1 && pad <= kBlock && pad <= len;
  if (strict) {
    if (!pad_ok) return -1;
    // Each padding byte must repeat the count: 32 bytes ending in twelve 12s give 20, while one
    // differing byte among those twelve gives -1.
    for (uint64_t i = len - pad; i < len; ++i) {
      if (buf[i] != pad) return -1;
    }
  }
  // Without strict, a last byte of 0 or above 16 is taken as data and the full length is returned.
  return static_cast<int64_t>(pad_ok ? len - pad : len);
}

int64_t cs_file_read_record(FILE *file, cs_file_record *rec, uint8_t *buf, size_t buf_len) {
  if (!file || !rec) return -1;
  uint8_t h[kCsFileFrameHeader];
  const size_t got = fread(h, 1, sizeof h, file);
  // Nothing read at a record boundary is the regular end of the segment, whereas 1 to 15 bytes are
  // a record cut short.
  if (got == 0) return 0;
  if (got < sizeof h) return -1;
  // The length comes from the file, so it is compared with the caller's buffer before a single
  // payload byte is read.
  const uint32_t len = get_be32(h + 12);
  // An empty record is malformed: its length 0 would read as the end of the segment.
  if (len == 0 || len > buf_len || !buf || !read_exact(file, buf, len)) return -1;
  // Filled in only once the payload has arrived complete, so a failed read leaves rec as it was.
  rec->stream_index = h[0];
  rec->media_code = h[1];
  rec->flags = h[2];
  rec->encrypted = h[3];
  rec->timestamp_ms = get_be64(h + 4);
  rec->stored_len = len;
  return len;
}

int64_t cs_file_record_payload(const cs_file_record *rec, int encrypted, const uint8_t *iv, int iv_len,
                               const uint8_t *key, uint8_t *buf) {
  if (!rec || !buf) return -1;
  // A record that says otherwise than its header is injected or damaged: a "plain" record in an
  // encrypted segment would hand out bytes nobody encrypted.
  if (rec->encrypted != (encrypted ? 1 : 0)) return -1;
  // Without a key an encrypted payload stays as stored and its length includes the padding, so a
  // caller can still walk or copy the segment.
  if (!encrypted || !key) return rec->stored_len;
  const int64_t len = cs_file_decrypt_payload(iv, iv_len, key, buf, rec->stored_len, 1);
  // One block made up of padding alone decrypts to length 0, which cs_file_read_frame's callers
  // would take for the end of the file.
  return len > 0 ? len : -1;  // the writer never stores an empty frame
}

int64_t cs_file_read_frame(FILE *file, int encrypted, const uint8_t *iv, int iv_len, const uint8_t *key,
                           uint8_t *stream_index, uint8_t *media_code, uint8_t *flags, uint64_t *timestamp_ms,
                           uint8_t *buf, size_t buf_len) {
  cs_file_record rec;
  int64_t len = cs_file_read_record(file, &rec, buf, buf_len);
  // Passes on both the clean end (0) and a bad record (-1) before rec is looked at, since it is
  // not filled in then.
  if (len <= 0) return len;
  len = cs_file_record_payload(&rec, encrypted, iv, iv_len, key, buf);
  if (len < 0) return -1;
  // The outputs are set only for a record that passed the check and decrypted; each pointer may be
  // null.
  if (stream_index) *stream_index = rec.stream_index;
  if (media_code) *media_code = rec.media_code;
  if (flags) *flags = rec.flags;
  if (timestamp_ms) *timestamp_ms = rec.timestamp_ms;
  return len;
}
