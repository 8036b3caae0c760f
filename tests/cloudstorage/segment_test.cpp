/*
 * Checks the recorded segment format from both sides, and the object keys that segments are stored
 * under. Frames go through the cs_file writer into memory, a FILE or a stream sink, and the
 * resulting bytes are compared with literal layouts or read back through a temporary file. A
 * segment is a header, holding the IV when there is one, followed by one record per frame, and
 * both sides must agree on every length in it. The refusal tests start from well-formed bytes and
 * change, cut or append to them, then expect -1 from the reader. The key tests are separate and
 * use fixed UTC times.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "cloudstorage/cs_file.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_oss.h"
#include "cloudstorage/cs_stream.h"
#include "platform/alloc.h"
#include "platform/crypto_wrapper.h"
#include "tests/cloudstorage/segment_test_util.h"
#include "tests/support/temp_path.h"

namespace {

// Shared by the writer, the reader and the reference encryption, so the tests can compare
// ciphertext byte for byte. Sixteen bytes, as AES-128 needs.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct Frame {
  uint8_t stream, media, flags;
  uint64_t ts;
  std::vector<uint8_t> data;
  // Compares the payload as well as the metadata, so an EXPECT_EQ on two frame lists also catches
  // a wrong length left over from padding.
  bool operator==(const Frame &o) const {
    return stream == o.stream && media == o.media && flags == o.flags && ts == o.ts && data == o.data;
  }
};

// A whole segment in memory, written with the memory output.
std::vector<uint8_t> write_memory(const std::vector<Frame> &frames, bool encrypted, const uint8_t *iv = kIv,
                                  int iv_len = 16) {
  // With no FILE the writer collects the segment in memory. The checks here are EXPECT and not
  // ASSERT because a gtest ASSERT returns without a value, which a function returning a vector
  // cannot do.
  cs_file w{};
  EXPECT_EQ(cs_file_open(&w, nullptr, encrypted, iv, iv_len, encrypted ? kKey : nullptr, 0), 0);
  // Each write returns the bytes it added: the 16-byte record head plus the stored payload. A
  // 20-byte frame gives 16 + 32 = 48 when encrypted.
  for (const Frame &f : frames) {
    EXPECT_EQ(cs_file_write_frame(&w, f.stream, f.media, f.flags, f.ts, f.data.data(), f.data.size()),
              static_cast<int64_t>(16 + cs_file_stored_len(f.data.size(), encrypted)));
  }
  // Close hands the buffer over to the caller, who has to release it with Mx_free; the bytes are
  // copied into the vector first.
  uint8_t *buf = nullptr;
  uint64_t len = 0;
  EXPECT_EQ(cs_file_close(&w, &buf, &len), 0);
  std::vector<uint8_t> out(buf, buf + len);
  Mx_free(buf);
  return out;
}

// The bytes as an open file (a temporary one: the reader takes a FILE).
struct Reader {
  TempPath path{"lu_segment_read"};
  FILE *f = nullptr;
  // f stays null if the file could not be written in full, so a short write is not mistaken for a
  // truncated segment.
  explicit Reader(const std::vector<uint8_t> &bytes) {
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) return;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (fclose(out) == 0 && written) f = fopen(path.c_str(), "rb");
  }
  // The destructor body runs before the members are destroyed, so the file is closed before its
  // TempPath goes away.
  ~Reader() {
    if (f) fclose(f);
  }
};

// Reads frames until the reader stops; rc is its last result (0 clean end, -1 error).
std::vector<Frame> read_segment(std::vector<uint8_t> bytes, const uint8_t *key, int64_t *rc) {
  std::vector<Frame> out;
  Reader r(bytes);
  int encrypted = -1, iv_len = -1;
  uint8_t iv[32];
  *rc = cs_file_parse_header(r.f, &encrypted, iv, &iv_len);
  // A refused header gives an empty list with rc non-zero, so callers have to look at rc and not
  // only at the frames.
  if (*rc != 0) return out;
  // Has to hold the largest stored payload in these tests: random_frames goes up to 70000 bytes,
  // which padding makes 70016.
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    Frame f{};
    *rc = cs_file_read_frame(r.f, encrypted, iv, iv_len, key, &f.stream, &f.media, &f.flags, &f.ts, buf.data(),
                             buf.size());
    // A positive result is the payload length after any padding has been removed. Zero ends the
    // segment, which is why a frame of length zero can't be a valid record.
    if (*rc <= 0) return out;
    f.data.assign(buf.begin(), buf.begin() + *rc);
    out.push_back(f);
  }
}

// The fixed seed gives the same frames on every run, so a failure can be repeated. Adding,
// removing or reordering rng() calls changes all the data that follows.
std::vector<Frame> random_frames(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::vector<Frame> frames;
  uint64_t ts = 1700000000000ull;
  for (int i = 0; i < n; ++i) {
    Frame f{};
    f.stream = static_cast<uint8_t>(rng() % 4);
    f.media = static_cast<uint8_t>(1 + rng() % 127);
    f.flags = static_cast<uint8_t>(rng() % 2);
    // Steps of 0 to 49 ms: timestamps never go back, but neighbours may be equal.
    ts += rng() % 50;
    f.ts = ts;
    // Many lengths around block boundaries, some large.
    const uint32_t len = i % 7 == 0 ? 1 + rng() % 70000 : 1 + rng() % 48;
    f.data.resize(len);
    for (auto &b : f.data) b = static_cast<uint8_t>(rng());
    frames.push_back(f);
  }
  return frames;
}

TEST(Segment, HeaderBytesAreExact) {
  // With no frames the segment is the header alone. Bytes 6 to 9 hold the header length, high byte
  // first: 0x1C = 28 is 12 fixed bytes plus the 16-byte IV, and 0x0C = 12 is the plain header
  // without one. Byte 10 is the encryption flag and byte 11 the IV length.
  const std::vector<uint8_t> enc = write_memory({}, true);
  std::vector<uint8_t> expect = {'C', 'S', 'T', 'R', 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x01, 0x10};
  expect.insert(expect.end(), kIv, kIv + 16);
  EXPECT_EQ(enc, expect);
  const std::vector<uint8_t> plain = write_memory({}, false, nullptr, 0);
  EXPECT_EQ(plain, (std::vector<uint8_t>{'C', 'S', 'T', 'R', 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00}));
}

TEST(Segment, EncryptedRecordLayoutAndPadding) {
  struct Case {
    size_t len, stored;
  } cases[] = {{1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}, {33, 48}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.len);
    Frame f{3, 66, 1, 0x0102030405060708ull, std::vector<uint8_t>(k.len, 0xA5)};
    const std::vector<uint8_t> seg = write_memory({f}, true);
    ASSERT_EQ(seg.size(), 28 + 16 + k.stored);
    const uint8_t *rec = seg.data() + 28;
    // Timestamp and length are stored high byte first, and the length is the stored one with
    // padding, not the frame's own. The timestamp has eight different bytes so that any swap
    // shows.
    const uint8_t head[16] = {3, 66, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, static_cast<uint8_t>(k.stored)};
    EXPECT_EQ(memcmp(rec, head, 16), 0);
    // Independent reference: the platform's PKCS#7 + AES-128-CBC helper from the header IV.
    std::vector<uint8_t> ref(k.len + 16);
    // The buffer has 16 spare bytes because the helper pads in place and reports in pad how much
    // it added.
    memcpy(ref.data(), f.data.data(), k.len);
    int pad = 0;
    ASSERT_EQ(aesEncryptInPlace(ref.data(), static_cast<int>(k.len), &pad, kIv, kKey), 0);
    EXPECT_EQ(k.len + static_cast<size_t>(pad), k.stored);
    EXPECT_EQ(memcmp(rec + 16, ref.data(), k.stored), 0);
  }
}

// Every record is encrypted from the header IV again instead of chaining from the record before
// it, so a record can be decrypted without its predecessors. Here 100 bytes are stored as 112 in
// both records.
TEST(Segment, EqualPlaintextGivesEqualCiphertextWithinASegment) {
  const std::vector<uint8_t> payload(100, 0x42);
  const std::vector<uint8_t> seg = write_memory({{0, 66, 1, 10, payload}, {0, 66, 0, 20, payload}}, true);
  const size_t rec = 16 + 112;
  ASSERT_EQ(seg.size(), 28 + 2 * rec);
  EXPECT_EQ(memcmp(seg.data() + 28 + 16, seg.data() + 28 + rec + 16, 112), 0);
  EXPECT_NE(memcmp(seg.data() + 28 + 16, payload.data(), 100), 0);
}

TEST(Segment, ReaderStopsCleanlyAtEndAndFailsOnTruncation) {
  const std::vector<Frame> frames = {{0, 66, 1, 1000, std::vector<uint8_t>(40, 1)},
                                     {1, 2, 0, 1001, std::vector<uint8_t>(20, 2)}};
  const std::vector<uint8_t> seg = write_memory(frames, true);
  int64_t rc = 1;
  EXPECT_EQ(read_segment(seg, kKey, &rc), frames);
  EXPECT_EQ(rc, 0);
  // The last record is 16 + 32 bytes: cut it anywhere, header or payload.
  for (size_t cut = 1; cut < 48; ++cut) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(seg.begin(), seg.end() - static_cast<long>(cut));
    const auto got = read_segment(part, kKey, &rc);
    EXPECT_EQ(rc, -1);
    // Damage in the last record must not cost the frames before it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frames[0]);
  }
}

TEST(Segment, ExtraHeaderBytesAreSkipped) {
  const std::vector<Frame> frames = {{0, 65, 0, 5, std::vector<uint8_t>(17, 9)}};
  std::vector<uint8_t> seg = write_memory(frames, true);
  // Only the low byte of the length field changes, from 28 to 33. The reader has to find the first
  // record from this field and not from 12 + IV length.
  seg[9] = 28 + 5;  // header length announces 5 bytes beyond the IV
  seg.insert(seg.begin() + 28, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
  int64_t rc = 1;
  EXPECT_EQ(read_segment(seg, kKey, &rc), frames);
  EXPECT_EQ(rc, 0);
}

TEST(Segment, MalformedHeadersAndRecordsAreRefused) {
  // A plain segment of 12 + 16 + 8 = 36 bytes. The record's length field ends at offset 12 + 15,
  // so 9 there asks for one byte more than the file has, while 0x10 at offset 8 makes the header
  // length 0x100C = 4108.
  const std::vector<uint8_t> good = write_memory({{0, 66, 1, 1, std::vector<uint8_t>(8, 1)}}, false, nullptr, 0);
  struct Case {
    const char *what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"magic", 0, 'X'},
      {"IV length above 32", 11, 33},
      {"header length below 12 + IV", 9, 11},
      {"header longer than the file", 8, 0x10},
      {"record longer than the file", 12 + 15, 9},
      {"empty record", 12 + 15, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> bad = good;
    bad[k.offset] = k.value;
    // Starts at 0, a clean end, so the -1 has to come from the reader.
    int64_t rc = 0;
    read_segment(bad, nullptr, &rc);
    EXPECT_EQ(rc, -1);
  }
  // A record larger than the caller's buffer.
  std::vector<uint8_t> seg = good;
  Reader r(seg);
  int enc = 0, ivl = 0;
  // One byte smaller than the 8-byte payload, which has to be refused and not cut to fit.
  uint8_t iv[32], buf[7];
  ASSERT_EQ(cs_file_parse_header(r.f, &enc, iv, &ivl), 0);
  EXPECT_EQ(cs_file_read_frame(r.f, enc, iv, ivl, nullptr, nullptr, nullptr, nullptr, nullptr, buf, sizeof buf), -1);
}

// Encrypts whole blocks without adding padding, so the last byte of plain becomes the padding
// value the reader sees. That lets the tests build endings the writer would not make.
std::vector<uint8_t> cbc_raw(const std::vector<uint8_t> &plain) { return cbc_blocks(plain, kKey, kIv); }
std::vector<uint8_t> record(uint8_t encrypted_flag, const std::vector<uint8_t> &payload) {
  return segment_record(encrypted_flag, 9, payload);
}

// Segments whose records disagree with their header are refused by the reader, with or without
// a key; the well-formed one next to them reads.
TEST(Segment, TamperedSegmentsAreRefused) {
  const std::vector<uint8_t> good_frame(20, 0x33);
  const std::vector<uint8_t> enc = write_memory({{0, 66, 1, 9, good_frame}}, true);
  const std::vector<uint8_t> plain = write_memory({{0, 66, 1, 9, good_frame}}, false, nullptr, 0);
  const std::vector<uint8_t> injected(32, 'I');
  // Takes the segment by value, so each case appends to its own copy and enc and plain stay
  // well-formed.
  auto with = [](std::vector<uint8_t> seg, const std::vector<uint8_t> &rec) {
    seg.insert(seg.end(), rec.begin(), rec.end());
    return seg;
  };
  std::vector<uint8_t> enc_no_iv = write_memory({}, false, nullptr, 0);
  enc_no_iv[10] = 1;  // encrypted, IV length 0
  std::vector<uint8_t> header_flag_two = enc;
  header_flag_two[10] = 2;
  struct Case {
    const char *what;
    std::vector<uint8_t> seg;
    // Without the key the padding can't be checked, so these two segments read to a clean end with
    // rc 0.
    bool with_key_only;  // only a reader with the key can tell
  } cases[] = {
      {"encrypted segment, record flagged plain", with(enc, record(0, injected)), false},
      {"encrypted segment, record flagged 2", with(enc, record(2, injected)), false},
      {"plain segment, record flagged encrypted", with(plain, record(1, cbc_raw(std::vector<uint8_t>(32, 16)))), false},
      {"plain segment, record flagged 2", with(plain, record(2, injected)), false},
      {"encrypted header without an IV", with(enc_no_iv, record(1, cbc_raw(std::vector<uint8_t>(32, 16)))), false},
      {"encryption flag 2 in the header", header_flag_two, false},
      {"record that decrypts to an empty frame", with(enc, record(1, cbc_raw(std::vector<uint8_t>(16, 16)))), true},
      {"record whose padding value is above 16", with(enc, record(1, cbc_raw(std::vector<uint8_t>(32, 0x20)))), true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The cast is needed because the list's element type is deduced: a bare nullptr has a type of
    // its own and would not match kKey.
    for (const uint8_t *key : {kKey, static_cast<const uint8_t *>(nullptr)}) {
      int64_t rc = 0;
      read_segment(k.seg, key, &rc);
      EXPECT_EQ(rc, key || !k.with_key_only ? -1 : 0) << (key ? "with key" : "without key");
    }
  }
  // The accepted neighbour of the refused cases: 32 bytes of value 16 lose one padding block and
  // leave a 16-byte frame, whereas 16 such bytes would leave nothing.
  int64_t rc = 1;
  EXPECT_EQ(read_segment(with(enc, record(1, cbc_raw(std::vector<uint8_t>(32, 16)))), kKey, &rc).size(), 2u);
  EXPECT_EQ(rc, 0) << "a frame of 16 bytes and a full padding block is well-formed";
}

TEST(Segment, StrictDecryptRefusesPaddingAboveOneBlock) {
  struct Case {
    uint8_t fill;
    size_t len;
    // Expected return values: the length left after padding, or -1. Lenient mode treats a last
    // byte above 16 as data and returns all 32 bytes; for valid padding both modes agree, as with
    // 0x01 in 16 bytes, which leaves 15.
    int64_t strict, lenient;
  } cases[] = {
      {0x20, 32, -1, 32},  // 32 bytes of 0x20: a padding value no writer produces
      {0x11, 32, -1, 32},
      {0x10, 32, 16, 16},  // one whole padding block
      {0x01, 16, 15, 15},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.fill);
    for (int strict = 0; strict <= 1; ++strict) {
      // Built again for each mode because the payload is decrypted in its own buffer.
      std::vector<uint8_t> stored = cbc_raw(std::vector<uint8_t>(k.len, k.fill));
      EXPECT_EQ(cs_file_decrypt_payload(kIv, 16, kKey, stored.data(), stored.size(), strict),
                strict ? k.strict : k.lenient);
    }
  }
}

TEST(Segment, EncryptionNeedsAKeyAndAnIv) {
  cs_file w{};
  EXPECT_EQ(cs_file_open(&w, nullptr, 1, kIv, 16, nullptr, 0), -1);
  // Closing after a failed open has to succeed, so callers can use one cleanup path.
  EXPECT_EQ(cs_file_close(&w, nullptr, nullptr), 0);
  // The reader refuses an encrypted header without an IV, so the writer never makes one.
  EXPECT_EQ(cs_file_open(&w, nullptr, 1, kIv, 0, kKey, 0), -1);
  EXPECT_EQ(cs_file_open(&w, nullptr, 1, nullptr, 16, kKey, 0), -1);
  EXPECT_EQ(cs_file_close(&w, nullptr, nullptr), 0);
}

TEST(Segment, FullSinkRefusesAFrameWithoutWritingIt) {
  // Room for the 28-byte header and one record with 32 stored bytes, 76 in all. A 32-byte frame
  // pads to 48 and needs 64 of the 48 bytes left, so it is refused with -2; a 20-byte frame pads
  // to 32 and fits exactly.
  cs_stream_buf *sink = cs_stream_buf_create(28 + 16 + 32);
  ASSERT_NE(sink, nullptr);
  cs_file w{};
  ASSERT_EQ(cs_file_open_sink(&w, sink, 1, kIv, 16, kKey), 0);
  const std::vector<uint8_t> p(32, 1);
  EXPECT_EQ(cs_file_write_frame(&w, 0, 66, 1, 1, p.data(), 32), -2);  // needs 16 + 48
  // Still only the header: a partly written record would make everything after it in the stream
  // unreadable.
  EXPECT_EQ(cs_stream_buf_count(sink), 28u);
  EXPECT_EQ(cs_file_write_frame(&w, 0, 66, 1, 1, p.data(), 20), 48);
  EXPECT_EQ(cs_stream_buf_free_space(sink), 0u);
  EXPECT_EQ(w.frame_count, 1);
  // Closing the writer does not free the sink, so the test destroys it afterwards.
  cs_file_close(&w, nullptr, nullptr);
  // A sink too small for the header fails the open.
  cs_stream_buf *tiny = cs_stream_buf_create(27);
  EXPECT_EQ(cs_file_open_sink(&w, tiny, 1, kIv, 16, kKey), -1);
  cs_file_close(&w, nullptr, nullptr);
  cs_stream_buf_destroy(tiny);
  cs_stream_buf_destroy(sink);
}

// Random frames through each output and back through the reader.
TEST(Segment, RoundTripThroughEveryOutput) {
  const std::vector<Frame> frames = random_frames(7, 300);
  for (int encrypted = 0; encrypted <= 1; ++encrypted) {
    SCOPED_TRACE(encrypted);
    const uint8_t *key = encrypted ? kKey : nullptr;
    // Memory (starting deliberately small so it grows many times).
    cs_file w{};
    ASSERT_EQ(cs_file_open(&w, nullptr, encrypted, kIv, 16, key, 64), 0);
    for (const Frame &f : frames) ASSERT_GT(cs_file_write_frame(&w, f.stream, f.media, f.flags, f.ts, f.data.data(), f.data.size()), 0);
    EXPECT_EQ(w.frame_count, 300);
    EXPECT_EQ(w.first_ts, frames.front().ts);
    EXPECT_EQ(w.last_ts, frames.back().ts);
    uint8_t *mem = nullptr;
    uint64_t mem_len = 0;
    ASSERT_EQ(cs_file_close(&w, &mem, &mem_len), 0);
    // Becomes the reference for the other two outputs. Since they must match it byte for byte,
    // only this one is read back into frames.
    const std::vector<uint8_t> from_memory(mem, mem + mem_len);
    Mx_free(mem);

    // File.
    TempPath temp("lu_segment");
    FILE *out = fopen(temp.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(cs_file_open(&w, out, encrypted, kIv, 16, key, 0), 0);
    for (const Frame &f : frames) ASSERT_GT(cs_file_write_frame(&w, f.stream, f.media, f.flags, f.ts, f.data.data(), f.data.size()), 0);
    ASSERT_EQ(cs_file_close(&w, nullptr, nullptr), 0);
    // The extra byte lets fread pick up surplus data: a file longer than the memory segment then
    // differs in size instead of comparing equal.
    std::vector<uint8_t> from_file(from_memory.size() + 1);
    FILE *in = fopen(temp.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    from_file.resize(fread(from_file.data(), 1, from_file.size(), in));
    fclose(in);

    // Stream sink, drained while writing as the uploader would.
    cs_stream_buf *sink = cs_stream_buf_create(200000);
    ASSERT_EQ(cs_file_open_sink(&w, sink, encrypted, kIv, 16, key), 0);
    std::vector<uint8_t> from_sink;
    std::vector<uint8_t> chunk(4096);
    // Reads until the sink returns 0. It runs on the writing thread, so a read that waited for
    // more data would hang the test.
    auto drain = [&] {
      while (uint64_t n = cs_stream_buf_read(sink, chunk.data(), chunk.size())) from_sink.insert(from_sink.end(), chunk.begin(), chunk.begin() + n);
    };
    for (const Frame &f : frames) {
      ASSERT_GT(cs_file_write_frame(&w, f.stream, f.media, f.flags, f.ts, f.data.data(), f.data.size()), 0);
      drain();
    }
    // No drain follows the close, so the comparison below also shows that closing adds no bytes to
    // the stream.
    cs_file_close(&w, nullptr, nullptr);
    cs_stream_buf_destroy(sink);

    EXPECT_EQ(from_file, from_memory);
    EXPECT_EQ(from_sink, from_memory);
    int64_t rc = 1;
    EXPECT_EQ(read_segment(from_memory, key, &rc), frames);
    EXPECT_EQ(rc, 0);
  }
}

// A prefix ending in a slash, eight digits and a slash has those digits replaced by the UTC date
// of the slice start; other prefixes are kept as they are. The time of day is cut to whole
// seconds: 1609459198999 is 23:59:58.999 and gives 23-59-58, and one second and a millisecond
// later the date moves on to 20210101.
TEST(ObjectKey, DateDirectoryRuleAndTimeOfDay) {
  struct Case {
    const char *prefix;
    uint64_t start_ms;
    const char *key;
  } cases[] = {
      {"rec/dev1/20240101/", 1709622489000ull, "rec/dev1/20240305/07-08-09-5.data"},
      {"x/20201231/", 1609459198999ull, "x/20201231/23-59-58-5.data"},
      {"x/20201231/", 1609459200000ull, "x/20210101/00-00-00-5.data"},
      {"a/b/", 1609459198000ull, "a/b/23-59-58-5.data"},
      {"20201231/", 1709622489000ull, "20201231/07-08-09-5.data"},     // 9 characters: too short
      {"x/2020123a/", 1709622489000ull, "x/2020123a/07-08-09-5.data"},   // not all digits
      {"x/20201231", 1709622489000ull, "x/20201231" "07-08-09-5.data"},  // no trailing slash
      {"", 946684799000ull, "23-59-59-5.data"},
      {nullptr, 0, "00-00-00-5.data"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.key);
    char out[kCsObjectKeySize];
    ASSERT_EQ(cs_object_key_build(k.prefix, k.start_ms, out), 0);
    EXPECT_STREQ(out, k.key);
  }
  char out[kCsObjectKeySize];
  cs_credentials creds{};
  // The wrapper takes its prefix from the credentials and must give the same key as a direct call,
  // date replacement included.
  snprintf(creds.object_prefix, sizeof creds.object_prefix, "%s", "rec/dev1/20240101/");
  ASSERT_EQ(svc_build_object_path(&creds, 1709622489000ull, out), 0);
  EXPECT_STREQ(out, "rec/dev1/20240305/07-08-09-5.data");
  EXPECT_EQ(svc_build_object_path(nullptr, 0, out), -1);
  EXPECT_EQ(cs_object_key_build("a/", 0, nullptr), -1);
  // A time far past any four-digit year is an error and not a malformed key.
  EXPECT_EQ(cs_object_key_build("a/", UINT64_MAX, out), -1);
}

// A prefix that leaves exactly room for the key keeps every slice apart; one character more
// is refused, never cut (a cut key names slices 5 s apart alike).
TEST(ObjectKey, PrefixWithoutRoomForTheWholeKeyIsRefused) {
  // The name after the prefix has 15 characters, as in 07-08-05-5.data, so the longest prefix is
  // 240 and the key 255 plus its terminator.
  const std::string fits(kCsObjectPrefixMax, 'p');
  char first[kCsObjectKeySize], second[kCsObjectKeySize];
  ASSERT_EQ(cs_object_key_build(fits.c_str(), 1709622485000ull, first), 0);
  ASSERT_EQ(cs_object_key_build(fits.c_str(), 1709622490000ull, second), 0);
  EXPECT_EQ(strlen(first), 255u);
  EXPECT_EQ(std::string(first), fits + "07-08-05-5.data");
  EXPECT_STRNE(first, second);
  for (size_t len : {static_cast<size_t>(kCsObjectPrefixMax) + 1, static_cast<size_t>(248), static_cast<size_t>(300)}) {
    SCOPED_TRACE(len);
    // Starts non-empty so that the check for an empty string proves the refusal cleared it,
    // leaving no partial key for a caller that ignores the result.
    char out[kCsObjectKeySize] = "x";
    EXPECT_EQ(cs_object_key_build(std::string(len, 'p').c_str(), 1709622485000ull, out), -1);
    EXPECT_STREQ(out, "");
  }
}

}  // namespace
