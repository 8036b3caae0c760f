// Segment objects ("CSTR" version 1): the writer the packer fills slice by slice, and the reader
// for segments coming back from outside.
//
// Header, big-endian: "CSTR", version (2), header length = 12 + IV length (4), encrypted (1),
// IV length 0..32 (1), IV. Then frame records to the end of the object: stream index (1), media
// code (1), flags (1), payload encrypted (1), timestamp ms (8), payload length (4), payload.
// An encrypted payload is AES-128-CBC of the PKCS#7-padded frame bytes, the chaining value
// restarting from the header IV (zero-padded to 16 bytes) for every frame.
#pragma once
#include <mbedtls/aes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct cs_stream_buf;

constexpr int kCsFileHeaderFixed = 12;
constexpr int kCsFileFrameHeader = 16;
constexpr int kCsFileMaxIv = 32;
constexpr uint64_t kCsFileDefaultMemory = 65536;

// Segment writer. Exactly one output is used: file when given, else sink, else the memory buffer.
// Zero it before the first open; cs_file_close releases what an open acquired.
struct cs_file {
  FILE *file;
  uint8_t encrypted;
  uint8_t iv[kCsFileMaxIv];
  uint8_t iv_len;
  uint8_t key[16];
  uint8_t *buf;
  uint64_t buf_cap;
  uint64_t buf_len;
  cs_stream_buf *sink;
  uint64_t first_ts;
  uint64_t last_ts;
  int32_t frame_count;
  // Key schedule prepared once per segment, and the reusable buffer an encrypted frame is
  // built in before it goes to a file or a sink.
  mbedtls_aes_context aes;
  uint8_t *tmp;
  uint64_t tmp_cap;
};

// Stored length of a payload of len bytes: len itself, or len rounded down to whole blocks
// plus one block when encrypted.
uint64_t cs_file_stored_len(uint64_t len, int encrypted);

// Starts a segment on file (or, without one, in a memory buffer of initial_size bytes, 0 selecting
// 64 KiB) and writes its header. iv_len is capped at 32; iv and key are copied when given.
// Encryption needs a key and an IV. 0 or -1.
int cs_file_open(cs_file *w, FILE *file, int encrypted, const uint8_t *iv, int iv_len, const uint8_t *key,
                 uint64_t initial_size);
// The same with a stream buffer as output: 0, or -1 when the header does not fit.
int cs_file_open_sink(cs_file *w, cs_stream_buf *sink, int encrypted, const uint8_t *iv, int iv_len,
                      const uint8_t *key);
// Appends one frame: the bytes written (16 + stored length), -2 when a stream sink lacks the
// room (nothing written), -1 on any other failure.
int64_t cs_file_write_frame(cs_file *w, uint8_t stream_index, uint8_t media_code, uint8_t flags, uint64_t timestamp_ms,
                            const void *data, uint64_t len);
// Ends the segment: closes the file, hands out the memory buffer and its length (the caller
// frees it with Mx_free; it is freed here when buf is NULL). 0, or -1 for a NULL writer.
int cs_file_close(cs_file *w, uint8_t **buf, uint64_t *len);

// Reads the header and leaves the file at the first frame record, extra header bytes skipped.
// iv_out must hold 32 bytes. 0, or -1 for a short or malformed header: bad magic, an
// encryption flag other than 0 or 1, an encrypted header without an IV, an IV above 32 bytes
// or a header length that does not cover the IV.
int cs_file_parse_header(FILE *file, int *encrypted, uint8_t *iv_out, int *iv_len);
// A frame record's header as stored.
struct cs_file_record {
  uint8_t stream_index;
  uint8_t media_code;
  uint8_t flags;
  uint8_t encrypted;  // the payload is encrypted
  uint64_t timestamp_ms;
  uint32_t stored_len;
};

// Reads the next record as stored (payload not decrypted) into buf (buf_len bytes): the stored
// length, 0 at the clean end of the file, -1 for a truncated record, an empty one or one larger
// than buf.
int64_t cs_file_read_record(FILE *file, cs_file_record *rec, uint8_t *buf, size_t buf_len);
// Checks a record read by cs_file_read_record against its segment's header and, for an
// encrypted segment read with a key, decrypts buf (the stored payload) in place with strict
// padding. A record must carry its header's flag: 1 in an encrypted segment, 0 in a plain one.
// The payload length (plain, or as stored without a key), or -1 when the record disagrees with
// the header, does not decrypt or decrypts to nothing.
int64_t cs_file_record_payload(const cs_file_record *rec, int encrypted, const uint8_t *iv, int iv_len,
                               const uint8_t *key, uint8_t *buf);
// Reads the next frame record into buf (buf_len bytes) and checks and decrypts it as
// cs_file_record_payload does. Returns the payload length, 0 at the clean end of the file, -1
// for a malformed, tampered or truncated record or one larger than buf.
int64_t cs_file_read_frame(FILE *file, int encrypted, const uint8_t *iv, int iv_len, const uint8_t *key,
                           uint8_t *stream_index, uint8_t *media_code, uint8_t *flags, uint64_t *timestamp_ms,
                           uint8_t *buf, size_t buf_len);
// Decrypts one stored payload in place. With strict set the padding must be well-formed PKCS#7
// (the way to tell a wrong key); otherwise a last byte of 1..16 is stripped when it can be.
// The plain length, or -1 for a length that is not a non-zero multiple of 16 or bad padding.
int64_t cs_file_decrypt_payload(const uint8_t *iv, int iv_len, const uint8_t key[16], uint8_t *buf, uint64_t len,
                                int strict);
