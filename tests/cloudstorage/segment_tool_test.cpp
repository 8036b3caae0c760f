// Runs the built cs-segment tool on segments made by the writer: what it decrypts and extracts
// must be exactly what was written.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cloudstorage/cs_file.h"
#include "tests/cloudstorage/segment_test_util.h"

namespace {

const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";
const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kIv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// A frame as given to the writer and as expected back from the tool; media 65 and above counts as
// video in the checks below.
struct Frame {
  uint8_t stream, media, flags;
  uint64_t ts;
  std::vector<uint8_t> data;
};

// Each test gets its own directory holding one encrypted segment. frames_ keeps the plain input in
// write order, and the tests compute their expected listing and extracts from it.
class SegmentTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/cs-segment-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // i % 3 picks the track: 0 is video of stream 0, 1 is audio (media 3) of stream 0, 2 is video
    // of stream 1, so every track has ten frames interleaved with the others.
    for (int i = 0; i < 30; ++i) {
      Frame f{static_cast<uint8_t>(i % 3 == 2 ? 1 : 0), static_cast<uint8_t>(i % 3 == 1 ? 3 : 66),
              static_cast<uint8_t>(i % 10 == 0), 1700000000000ull + 40u * i, {}};
      // Sizes run from 1 byte up and are never 0, and they jump about: frame 7 has 2654 bytes,
      // frame 8 wraps to 33. Frames therefore end at different places within an AES block.
      f.data.resize(1 + (i * 379) % 3000);
      // The first byte is the frame's index, so frames that change places or belong to another
      // stream show up in a byte comparison.
      for (size_t k = 0; k < f.data.size(); ++k) f.data[k] = static_cast<uint8_t>(i + k * 13);
      frames_.push_back(f);
    }
    segment_ = dir_ + "/seg.data";
    FILE *out = fopen(segment_.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    cs_file w{};
    ASSERT_EQ(cs_file_open(&w, out, 1, kIv, 16, kKey, 0), 0);
    for (const Frame &f : frames_) {
      ASSERT_GT(cs_file_write_frame(&w, f.stream, f.media, f.flags, f.ts, f.data.data(), f.data.size()), 0);
    }
    // The close has to succeed before a test starts, because the tool reads the segment from disk
    // in another process.
    ASSERT_EQ(cs_file_close(&w, nullptr, nullptr), 0);
  }
  void TearDown() override {
    // Removing the whole directory lets the tests leave key files, extracts and damaged copies
    // behind in it.
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // Runs the tool with args; returns its exit status and stores its standard output.
  int run(const std::string &args, std::string *out) {
    // The command goes through a shell, so args may hold quotes and redirections; the standard
    // input case below depends on that. Error output is dropped to keep the captured listing pure.
    const std::string cmd = std::string(CS_SEGMENT_TOOL) + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    out->clear();
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out->append(chunk, n);
    const int st = pclose(p);
    // A tool that dies from a signal gives -1, or 128 plus the signal if the shell reports it, so
    // a crash never passes for one of the expected statuses 0, 1 and 2.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // A file that cannot be opened reads as empty, so callers that expect no bytes must check
  // separately that the file exists.
  static std::vector<uint8_t> slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_, segment_;
  std::vector<Frame> frames_;
};

TEST_F(SegmentTool, PrintsEveryFrameAndExtractsOneStreamExactly) {
  std::string out;
  ASSERT_EQ(run(std::string("--key ") + kKeyHex + " " + segment_, &out), 0);
  // The same key from a file or standard input (CRLF ended) gives the same listing.
  const std::string key_file = dir_ + "/key";
  std::ofstream(key_file) << kKeyHex << "\r\n";
  std::string from_file, from_stdin;
  ASSERT_EQ(run("--key-file '" + key_file + "' " + segment_, &from_file), 0);
  ASSERT_EQ(run("--key-file - " + segment_ + " < '" + key_file + "'", &from_stdin), 0);
  EXPECT_EQ(out, from_file);
  EXPECT_EQ(out, from_stdin);
  // A key file that cannot be read counts as a usage error (2), not as a bad segment (1).
  // from_file is overwritten here, after its comparison.
  EXPECT_EQ(run("--key-file '" + dir_ + "/none' " + segment_, &from_file), 2);
  // 28 bytes are the 12 fixed header bytes plus the 16-byte IV.
  EXPECT_NE(out.find("segment: version 1, header 28 bytes, encrypted, iv 16 bytes"), std::string::npos);
  for (size_t i = 0; i < frames_.size(); ++i) {
    const Frame &f = frames_[i];
    char line[160];
    // The newline belongs to the searched text: without it "len 33" would also match "len 330".
    // The length is that of the plain data, not of the padded ciphertext.
    snprintf(line, sizeof line, "frame %zu: stream %u media %u flags 0x%02x ts %llu len %zu\n", i, f.stream, f.media,
             f.flags, static_cast<unsigned long long>(f.ts), f.data.size());
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_NE(out.find("frames: 30,"), std::string::npos);

  // which is both the tool's argument and the name of the output file. No frame has stream 7, so
  // audio:7 must succeed with an empty file.
  struct Case {
    const char *which;
    bool video;
    uint8_t stream;
  } cases[] = {{"video:0", true, 0}, {"audio:0", false, 0}, {"video:1", true, 1}, {"audio:7", false, 7}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.which);
    const std::string dest = dir_ + "/" + k.which + ".bin";
    ASSERT_EQ(run(std::string("--key ") + kKeyHex + " --extract " + k.which + " --out '" + dest + "' " + segment_, &out), 0);
    std::vector<uint8_t> expect;
    for (const Frame &f : frames_) {
      // An extract is the bare payloads joined in write order, with no headers between them.
      if ((f.media >= 65) == k.video && f.stream == k.stream) expect.insert(expect.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(access(dest.c_str(), F_OK), 0) << "the output exists even when the stream has no frames";
    EXPECT_EQ(slurp(dest), expect);
  }
}

TEST_F(SegmentTool, RejectsWrongKeyTruncationAndBadUsage) {
  std::string out;
  // A well-formed key that does not fit is a failure of the data (1); a malformed one, as in the
  // last block of this test, is a usage error (2).
  EXPECT_EQ(run(std::string("--key ffffffffffffffffffffffffffffffff ") + segment_, &out), 1);
  // Without a key the structure is still checked and the stored lengths are shown.
  EXPECT_EQ(run(segment_, &out), 0);
  EXPECT_NE(out.find("(encrypted)"), std::string::npos);
  EXPECT_EQ(run("--extract video:0 --out " + dir_ + "/x " + segment_, &out), 1);  // needs the key

  std::vector<uint8_t> bytes = slurp(segment_);
  const std::string cut = dir_ + "/cut.data";
  FILE *f = fopen(cut.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Five bytes are fewer than a 16-byte record header, so the cut cannot simply remove a whole
  // record.
  fwrite(bytes.data(), 1, bytes.size() - 5, f);
  fclose(f);
  EXPECT_EQ(run(std::string("--key ") + kKeyHex + " " + cut, &out), 1);

  // Four hex digits make 2 key bytes instead of 16. The next two calls lack --out and name an
  // unknown kind of track.
  EXPECT_EQ(run("--key 0011 " + segment_, &out), 2);
  EXPECT_EQ(run("--extract video:0 " + segment_, &out), 2);
  EXPECT_EQ(run("--extract film:0 --out x " + segment_, &out), 2);
}

// Records that disagree with their header: the tool refuses the segment (exit 1), and an
// extraction leaves no file rather than the injected bytes.
TEST_F(SegmentTool, TamperedRecordsMakeTheSegmentBad) {
  const std::vector<uint8_t> original = slurp(segment_);
  // 32 bytes are two whole AES blocks, so the length alone gives no reason to refuse the record.
  const std::vector<uint8_t> injected(32, 'I');
  // Video:0 records: the stream the first frame belongs to.
  auto record = [](uint8_t flag, const std::vector<uint8_t> &payload) { return segment_record(flag, 1, payload); };
  // The bad record follows thirty good ones, so an extraction meets valid video:0 data first and
  // must still leave nothing behind.
  auto appended = [&](const std::vector<uint8_t> &rec) {
    std::vector<uint8_t> seg = original;
    seg.insert(seg.end(), rec.begin(), rec.end());
    return seg;
  };
  std::vector<uint8_t> plain_header = original;
  // Byte 10 of the segment header says whether the segment is encrypted.
  plain_header[10] = 0;  // the IV stays, the records stay encrypted
  auto cbc = [](const std::vector<uint8_t> &plain, const uint8_t iv[16]) { return cbc_blocks(plain, kKey, iv); };
  // Without an IV every frame chains from zeros: a record made that way decrypts cleanly.
  const uint8_t zero_iv[16] = {};
  // Sixteen bytes of text and a full block of padding (sixteen times 16) decrypt to exactly the
  // text. The padding is valid, so the refusal has to come from the IV length.
  std::vector<uint8_t> padded_injection(16, 'I');
  padded_injection.insert(padded_injection.end(), 16, 16);
  // Byte 10 marks the segment as encrypted and byte 11 gives an IV length of 0, so the header ends
  // after 12 bytes and the record follows directly.
  std::vector<uint8_t> no_iv = {'C', 'S', 'T', 'R', 0, 1, 0, 0, 0, 12, 1, 0};
  const std::vector<uint8_t> no_iv_record = record(1, cbc(padded_injection, zero_iv));
  no_iv.insert(no_iv.end(), no_iv_record.begin(), no_iv_record.end());
  // 16 bytes that decrypt to a whole padding block: an empty frame.
  const std::vector<uint8_t> empty_frame = cbc(std::vector<uint8_t>(16, 16), kIv);
  struct Case {
    const char *what;
    std::vector<uint8_t> seg;
  } cases[] = {
      {"record flagged plain", appended(record(0, injected))},
      {"record flagged 2", appended(record(2, injected))},
      {"plain header over encrypted records", plain_header},
      {"encrypted header with IV length 0", no_iv},
      {"empty decrypted frame", appended(record(1, empty_frame))},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = dir_ + "/tampered.data";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(k.seg.data(), 1, k.seg.size(), f), k.seg.size());
    // Closing flushes the bytes to disk before the tool opens the file.
    fclose(f);
    std::string out;
    EXPECT_EQ(run(std::string("--key ") + kKeyHex + " " + path, &out), 1);
    const std::string dest = dir_ + "/extract.bin";
    EXPECT_EQ(run(std::string("--key ") + kKeyHex + " --extract video:0 --out '" + dest + "' " + path, &out), 1);
    // All cases share dest, so a file left by one case would also fail those after it.
    EXPECT_NE(access(dest.c_str(), F_OK), 0) << "no output from a bad segment";
  }
}

}  // namespace
