// The clip reader: the generated clip splits into the pictures and audio frames ffmpeg wrote,
// with key frames and a media clock that keeps running across loops; hand-made streams cover
// the splitting rules and the files it must refuse.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "media_source.h"

namespace {

// Picture rate handed to the reader for H.264, where picture times follow from it; ADTS frames
// carry their own sample rate.
constexpr unsigned kFps = 25;
const std::string kClipDir = LU_DEMO_CLIP_DIR;

// Holds the bytes in a file for as long as the object lives. Declare it before opening a source on
// its path, since the destructor removes the file.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t> &bytes) {
    char name[] = "/tmp/media-source-XXXXXX";
    int fd = mkstemp(name);
    // mkstemp fills in the name in place, so the path can only be taken after the call.
    path = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
};

// Returns -1 for a file that cannot be opened, which no sum of unit sizes can equal.
long file_size(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  return size;
}

// The extra unit is the first one of the second pass. The units are inspected after all the reads,
// so their data pointers must stay valid until the source is closed.
std::vector<MediaUnit> one_pass_and_one_more(MediaSource *src) {
  std::vector<MediaUnit> units(media_source_unit_count(src) + 1);
  for (MediaUnit &u : units) EXPECT_EQ(media_source_next(src, &u), 0);
  return units;
}

struct ClipStream {
  const char *file;
  MediaSourceKind kind;
  size_t units;        // in one pass of the 8 s clip
  uint64_t unit_ticks; // media time of one unit, in ticks of ticks_per_s
  uint64_t ticks_per_s;
  size_t key_every;    // units from one key unit to the next
};

// 25 pictures per second with an IDR every second; 1024-sample AAC frames at 48 kHz. Both
// streams last exactly 8 s, so a looping sender keeps them together.
TEST(MediaSource, TheClipSplitsIntoItsPicturesAndAudioFramesAndLoopsSeamlessly) {
  // 200 pictures at 25 per second and 375 frames of 1024 samples at 48000 per second both come to
  // 8 s. Every audio frame counts as a key unit, hence the 1.
  const ClipStream streams[] = {{"clip.h264", MEDIA_SOURCE_H264, 200, 1, 25, 25},
                                {"clip.aac", MEDIA_SOURCE_ADTS, 375, 1024, 48000, 1}};
  for (const ClipStream &c : streams) {
    SCOPED_TRACE(c.file);
    const std::string path = kClipDir + "/" + c.file;
    MediaSource *src = media_source_open(path.c_str(), c.kind, kFps, nullptr);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(media_source_unit_count(src), c.units);
    EXPECT_EQ(media_source_loop_ms(src), 8000u);
    std::vector<MediaUnit> units = one_pass_and_one_more(src);
    size_t total = 0;
    for (size_t i = 0; i < c.units; i++) {
      const MediaUnit &u = units[i];
      total += u.size;
      EXPECT_EQ(u.index, i);
      // The time is computed from the index and rounded down once, so errors do not add up: audio
      // units 1, 2 and 3 start at 21, 42 and 64 ms, where adding 21 each time would give 63.
      EXPECT_EQ(u.pts_ms, i * c.unit_ticks * 1000 / c.ticks_per_s) << "unit " << i;
      EXPECT_EQ(u.key, i % c.key_every == 0) << "unit " << i;
      // Stops the test before the start code check reads up to data[3] of a unit that is too
      // short.
      ASSERT_GE(u.size, 5u);
      if (c.kind == MEDIA_SOURCE_H264)
        EXPECT_TRUE(u.data[0] == 0 && u.data[1] == 0 && (u.data[2] == 1 || (u.data[2] == 0 && u.data[3] == 1)))
            << "picture " << i << " does not start with a start code";
      else
        EXPECT_EQ(u.data[0], 0xff) << "frame " << i << " does not start with the ADTS sync word";
    }
    // The units cover the file exactly; the second pass starts at the first unit, with the
    // clock continuing where the first pass ended.
    EXPECT_EQ(static_cast<long>(total), file_size(path));
    // Compares the pointers, not the bytes: the second pass hands out the same memory again.
    EXPECT_EQ(units[c.units].data, units[0].data);
    EXPECT_EQ(units[c.units].pts_ms, 8000u);
    EXPECT_EQ(units[c.units].index, c.units);
    EXPECT_TRUE(units[c.units].key);
    media_source_close(src);
  }
}

// Hand-made H.264: NAL headers and the first slice byte are what the splitter looks at.
const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e};
// Three-byte start code, where kSps has four bytes; the splitter has to accept both.
const std::vector<uint8_t> kPps = {0, 0, 1, 0x68, 0xce};
// first_mb_in_slice is an Exp-Golomb number at the start of the slice: 0x88 begins with bit 1,
// which codes 0 and so opens a new picture.
const std::vector<uint8_t> kIdrFirst = {0, 0, 1, 0x65, 0x88, 0x10};   // first_mb_in_slice 0
// 0x40 begins with bits 010, which code 1: the slice continues the picture before it.
const std::vector<uint8_t> kIdrSecond = {0, 0, 1, 0x65, 0x40, 0x20};  // first_mb_in_slice 1
// The low five bits of 0x41 give NAL type 1, a non-IDR slice; the top bit of 0x9a again means
// first_mb_in_slice 0.
const std::vector<uint8_t> kPFirst = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
const std::vector<uint8_t> kAud = {0, 0, 0, 1, 0x09, 0xf0};

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// sizes and keys have one entry per expected picture, and the sizes add up to the length of
// stream.
struct SplitCase {
  const char *name;
  std::vector<uint8_t> stream;
  std::vector<size_t> sizes;
  std::vector<int> keys;
};

TEST(MediaSource, AnnexBSplitsIntoPictures) {
  // In the last case five zeros precede the 1. Three belong to the four-byte start code of
  // kPFirst, the two before them to the IDR picture.
  const SplitCase cases[] = {
      {"parameter sets belong to the key picture", join({kSps, kPps, kIdrFirst, kPFirst, kPFirst}),
       {kSps.size() + kPps.size() + kIdrFirst.size(), kPFirst.size(), kPFirst.size()}, {1, 0, 0}},
      {"a second slice of the same picture stays in it", join({kSps, kPps, kIdrFirst, kIdrSecond, kPFirst}),
       {kSps.size() + kPps.size() + kIdrFirst.size() + kIdrSecond.size(), kPFirst.size()}, {1, 0}},
      {"a delimiter opens the next picture", join({kAud, kIdrFirst, kAud, kPFirst}),
       {kAud.size() + kIdrFirst.size(), kAud.size() + kPFirst.size()}, {1, 0}},
      {"trailing zeros stay with the picture before them", join({kIdrFirst, {0, 0}, kPFirst}),
       {kIdrFirst.size() + 2, kPFirst.size()}, {1, 0}},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.stream);
    MediaSource *src = media_source_open(file.path.c_str(), MEDIA_SOURCE_H264, kFps, nullptr);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(media_source_unit_count(src), c.sizes.size());
    size_t offset = 0;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      MediaUnit u;
      ASSERT_EQ(media_source_next(src, &u), 0);
      EXPECT_EQ(u.size, c.sizes[i]) << "unit " << i;
      EXPECT_EQ(u.key, c.keys[i]) << "unit " << i;
      // With offset running along, this proves that the units follow each other without a gap or
      // overlap.
      EXPECT_EQ(0, memcmp(u.data, c.stream.data() + offset, u.size)) << "unit " << i;
      offset += u.size;
    }
    media_source_close(src);
  }
}

// Builds a frame with a 7-byte ADTS header without checksum; length includes the header, so it
// must be at least 7, and it must fit in 13 bits. The filler 0x21 cannot be taken for the first
// sync byte 0xff.
std::vector<uint8_t> adts_frame(size_t length, uint8_t rate_index) {
  std::vector<uint8_t> f(length, 0x21);
  f[0] = 0xff;
  f[1] = 0xf1;
  f[2] = static_cast<uint8_t>(0x40 | (rate_index << 2));
  // The length is spread over three bytes: its top 2 bits here, 8 bits in f[4] and the low 3 at
  // the top of f[5]. For 50 these are 0, 6 and 2, and 6 * 8 + 2 is 50 again.
  f[3] = static_cast<uint8_t>(0x80 | ((length >> 11) & 0x03));
  f[4] = static_cast<uint8_t>((length >> 3) & 0xff);
  f[5] = static_cast<uint8_t>(((length & 0x07) << 5) | 0x1f);
  f[6] = 0xfc;
  return f;
}

TEST(MediaSource, AdtsTakesWholeFramesAndDropsACutLastOne) {
  // The header still announces 40 bytes, but only 20 are in the file.
  std::vector<uint8_t> cut = adts_frame(40, 8);
  cut.resize(20);
  TempFile file(join({adts_frame(30, 8), adts_frame(50, 8), cut}));  // 16 kHz: 64 ms per frame
  MediaSource *src = media_source_open(file.path.c_str(), MEDIA_SOURCE_ADTS, 0, nullptr);
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(media_source_unit_count(src), 2u);
  MediaUnit u;
  // The third read is the first frame again, at 2 * 64 = 128 ms: the dropped frame adds neither a
  // unit nor time to the loop.
  const size_t sizes[] = {30, 50, 30};
  const uint64_t times[] = {0, 64, 128};
  for (size_t i = 0; i < 3; i++) {
    ASSERT_EQ(media_source_next(src, &u), 0);
    EXPECT_EQ(u.size, sizes[i]);
    EXPECT_EQ(u.pts_ms, times[i]);
  }
  media_source_close(src);
}

struct RefusedCase {
  const char *name;
  std::vector<uint8_t> bytes;
  MediaSourceKind kind;
};

TEST(MediaSource, RefusesFilesItCannotPlay) {
  // Each case breaks one rule: there must be a picture, the first one must be a key picture, ADTS
  // must begin with its sync word, and the sample rate must not change (index 8 is 16 kHz, 3 is 48
  // kHz).
  const RefusedCase cases[] = {
      {"empty H.264", {}, MEDIA_SOURCE_H264},
      {"H.264 without a slice", join({kSps, kPps}), MEDIA_SOURCE_H264},
      {"H.264 starting with a non-key picture", join({kPFirst, kIdrFirst}), MEDIA_SOURCE_H264},
      {"ADTS without sync word", {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}, MEDIA_SOURCE_ADTS},
      {"ADTS changing sample rate", join({adts_frame(20, 8), adts_frame(20, 3)}), MEDIA_SOURCE_ADTS},
  };
  for (const RefusedCase &c : cases) {
    TempFile file(c.bytes);
    // Set to null for each case, so a reason left by the case before cannot satisfy the check.
    const char *why = nullptr;
    EXPECT_EQ(media_source_open(file.path.c_str(), c.kind, kFps, &why), nullptr) << c.name;
    EXPECT_NE(why, nullptr) << c.name;
  }
  const char *why = nullptr;
  EXPECT_EQ(media_source_open("/nonexistent/clip.h264", MEDIA_SOURCE_H264, kFps, &why), nullptr);
  EXPECT_STREQ(why, "cannot read the file");
  // The clip itself is good; only the picture rate of 0 makes the reader refuse it. The reason
  // pointer may be null even on failure.
  EXPECT_EQ(media_source_open((kClipDir + "/clip.h264").c_str(), MEDIA_SOURCE_H264, 0, nullptr), nullptr);
  EXPECT_EQ(media_source_next(nullptr, nullptr), -1);
}

}  // namespace
