// The packer over a real ring: the 5-second grid, re-basing, the key-frame gate, audio-only
// stretches, stream-buffer drops and the floor that keeps object keys apart.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "cloudstorage/cs_packer.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_stream.h"
#include "cloudstorage/cs_upload_stat.h"
#include "tests/cloudservice/service_test_util.h"

namespace {

constexpr uint64_t kT0 = 1700000000000ull;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring = cs_ring_create(4 * 1024 * 1024);
    ASSERT_NE(nullptr, ring);
    memset(&packer, 0, sizeof packer);
    cs_packer_init(&packer);
  }
  void TearDown() override {
    cs_slices_free(slices.data(), static_cast<int>(slices.size()));
    cs_packer_init(&packer);
    cs_file_close(&packer.writer, nullptr, nullptr);
    cs_ring_destroy(ring);
  }
  // Feeds until the ring has nothing more to give, collecting every slice.
  void feed_all(const uint8_t *key = kKey) {
    for (;;) {
      cs_slice out[4];
      const int n = cs_packer_feed(&packer, ring, key, out, 4, 64);
      ASSERT_GE(n, 0);
      for (int i = 0; i < n; ++i) slices.push_back(out[i]);
      if (n == 0 && cs_ring_wait(ring, 0) != 0) break;
      if (n == 0 && stalled_passes++ > 1000) break;
    }
  }
  void flush() {
    cs_slice out[1];
    if (cs_packer_flush(&packer, out, 1) == 1) slices.push_back(out[0]);
  }
  // 25 fps video with a key frame every second and 50 fps audio over [from, to).
  void write_av(uint64_t from, uint64_t to, bool audio = true) {
    for (uint64_t t = from; t < to; t += 20) {
      // Video first: audio never cuts at the grid, so audio stamped at a boundary ahead of the
      // video frame would still belong to the slice before.
      if ((t - from) % 40 == 0) {
        ASSERT_EQ(0, ring_put(ring, kTestVideo, t, 900, (t - from) % 1000 == 0));
      }
      if (audio) {
        ASSERT_EQ(0, ring_put(ring, kTestAudio, t, 160));
      }
    }
  }
  // A closed streaming slice read out as the upload worker would, then decoded.
  std::vector<DecodedFrame> stream_frames(const cs_slice &s) {
    std::vector<uint8_t> bytes(cs_stream_buf_count(s.stream));
    EXPECT_EQ(bytes.size(), cs_stream_buf_read(s.stream, bytes.data(), bytes.size()));
    std::vector<DecodedFrame> frames;
    EXPECT_TRUE(decode_segment(bytes.data(), bytes.size(), kKey, &frames));
    return frames;
  }
  std::vector<DecodedFrame> frames_of(const cs_slice &s, const uint8_t *key = kKey) {
    std::vector<DecodedFrame> frames;
    EXPECT_TRUE(decode_segment(s.data, s.size, key, &frames));
    return frames;
  }

  cs_ring *ring = nullptr;
  cs_packer packer;
  std::vector<cs_slice> slices;
  int stalled_passes = 0;
};

TEST_F(PackerTest, ContinuousVideoFollowsTheFiveSecondGrid) {
  write_av(kT0, kT0 + 15000);
  feed_all();
  flush();
  ASSERT_EQ(3u, slices.size());
  for (size_t i = 0; i < slices.size(); ++i) {
    EXPECT_EQ(kT0 + 5000 * i, slices[i].start_ms) << i;
    EXPECT_EQ(slices[i].start_ms + 5000, slices[i].end_ms);
    EXPECT_EQ(slices[i].size, slices[i].file_size);
  }
  // Every frame comes back once, in order, decrypted, in the slice its timestamp belongs to; the
  // frame at exactly t0+5000 opens the second slice.
  size_t total = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    std::vector<DecodedFrame> frames = frames_of(slices[i]);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(slices[i].start_ms, frames.front().timestamp_ms);
    for (const DecodedFrame &f : frames) {
      EXPECT_GE(f.timestamp_ms, slices[i].start_ms);
      EXPECT_LT(f.timestamp_ms, slices[i].end_ms);
      EXPECT_EQ(frame_payload(f.timestamp_ms, f.media_code, f.media_code == kTestAudio ? 160 : 900), f.payload);
    }
    EXPECT_EQ(frames.back().timestamp_ms - frames.front().timestamp_ms, slices[i].media_ms);
    total += frames.size();
  }
  EXPECT_EQ(750u + 375u, total);
}

TEST_F(PackerTest, SlicesOfOneRunHaveDistinctIvs) {
  write_av(kT0, kT0 + 10000);
  feed_all();
  flush();
  ASSERT_EQ(2u, slices.size());
  // The IV sits at bytes 12..27 of an encrypted segment.
  EXPECT_NE(0, memcmp(slices[0].data + 12, slices[1].data + 12, 16));
}

// A buffered slice's memory comes from the stream's last slice: a steady stream's next slice is
// opened with room for all of it and never grows (nor starts at 64 KiB and doubles its way up).
TEST_F(PackerTest, ASteadyStreamsNextSliceOpensWithRoomForItAll) {
  write_av(kT0, kT0 + 5000);
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 5000, 900, false));
  feed_all();
  ASSERT_EQ(1u, slices.size());
  ASSERT_EQ(1, packer.slice_open);
  const uint64_t opened_with = packer.writer.buf_cap;
  EXPECT_GE(opened_with, slices[0].size);
  write_av(kT0 + 5020, kT0 + 10000);
  feed_all();
  EXPECT_EQ(opened_with, packer.writer.buf_cap);
  flush();
  ASSERT_EQ(2u, slices.size());
  EXPECT_LE(slices[1].size, opened_with);
}

TEST_F(PackerTest, AVideoPauseRebasesOnTheFirstFrameAfterIt) {
  write_av(kT0, kT0 + 3000);
  write_av(kT0 + 9000, kT0 + 11000);  // 6 s without video
  feed_all();
  flush();
  ASSERT_EQ(2u, slices.size());
  EXPECT_EQ(kT0, slices[0].start_ms);
  EXPECT_EQ(kT0 + 9000, slices[1].start_ms);
}

TEST_F(PackerTest, AudioAloneNeverOpensASlice) {
  for (uint64_t t = kT0; t < kT0 + 20000; t += 20) ASSERT_EQ(0, ring_put(ring, kTestAudio, t, 160));
  feed_all();
  flush();
  EXPECT_TRUE(slices.empty());
  LuCloudStorageQueueInfo info;
  cs_ring_get_info(ring, &info);
  EXPECT_EQ(0u, info.used_bytes);  // consumed, not held
  EXPECT_EQ(1000u, packer.drops.audio_without_slice);  // and each counted once as a drop
}

TEST_F(PackerTest, NonKeyVideoWaitsForItsKeyFrameWhileAudioIsWritten) {
  // Video from t0 without a key frame until t0+400; audio all along.
  for (uint64_t t = kT0; t < kT0 + 1000; t += 20) {
    ASSERT_EQ(0, ring_put(ring, kTestAudio, t, 160));
    if (t % 40 == 0) {
      ASSERT_EQ(0, ring_put(ring, kTestVideo, t, 900, t == kT0 + 400));
    }
  }
  feed_all();
  flush();
  ASSERT_EQ(1u, slices.size());
  std::vector<DecodedFrame> frames = frames_of(slices[0]);
  uint64_t first_video = 0;
  int audio_before_key = 0;
  for (const DecodedFrame &f : frames) {
    if (f.media_code == kTestVideo && first_video == 0) first_video = f.timestamp_ms;
    if (f.media_code == kTestAudio && f.timestamp_ms < kT0 + 400) ++audio_before_key;
  }
  EXPECT_EQ(kT0 + 400, first_video);
  EXPECT_GT(audio_before_key, 0);
  // The ten non-key frames before it were lost once, however many passes read them.
  EXPECT_EQ(10u, packer.drops.video_held_by_gate);
  EXPECT_EQ(1u, packer.drops.audio_without_slice);  // the one at t0, queued ahead of the first video frame
}

TEST_F(PackerTest, HeldBackFramesAtTheEndOfAPassStayInTheRing) {
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0, 900, false));
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 40, 900, false));
  cs_slice out[4];
  EXPECT_EQ(0, cs_packer_feed(&packer, ring, kKey, out, 4, 64));
  LuCloudStorageQueueInfo info;
  cs_ring_get_info(ring, &info);
  EXPECT_EQ(2u, info.frame_count);
  EXPECT_EQ(0u, packer.drops.video_held_by_gate);  // not lost yet
  // A key frame of the stream lets the pass consume past them.
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 80, 900, true));
  EXPECT_EQ(0, cs_packer_feed(&packer, ring, kKey, out, 4, 64));
  cs_ring_get_info(ring, &info);
  EXPECT_EQ(0u, info.frame_count);
  EXPECT_EQ(2u, packer.drops.video_held_by_gate);
}

// Feeds a streaming packer while playing the upload worker: whenever the open slice has no room,
// the bytes written so far are read out (unless the buffer is dead), and feeding goes on.
struct StreamReader {
  std::vector<uint8_t> bytes;
  int blocks = 0;
  void drain(cs_stream_buf *buf) {
    std::vector<uint8_t> chunk(cs_stream_buf_count(buf));
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + cs_stream_buf_read(buf, chunk.data(), chunk.size()));
  }
};

TEST_F(PackerTest, AFullStreamSliceLeavesTheFrameInTheRingUntilTheUploadMakesRoom) {
  cs_packer_enable_stream(&packer, 65536);
  write_av(kT0, kT0 + 4000);  // ~100 video frames of 900+ bytes: far more than 64 KiB
  StreamReader reader;
  for (int pass = 0; pass < 1000; ++pass) {
    cs_slice out[4];
    ASSERT_EQ(0, cs_packer_feed(&packer, ring, kKey, out, 4, 1000));
    if (!packer.blocked && cs_ring_wait(ring, 0) != 0) break;
    if (packer.blocked) ++reader.blocks;
    reader.drain(packer.cur_stream);
  }
  EXPECT_GT(reader.blocks, 0);  // the buffer really filled up
  flush();
  ASSERT_EQ(1u, slices.size());
  reader.drain(slices[0].stream);
  EXPECT_EQ(slices[0].size, reader.bytes.size());
  std::vector<DecodedFrame> frames;
  ASSERT_TRUE(decode_segment(reader.bytes.data(), reader.bytes.size(), kKey, &frames));
  int video_written = 0, audio_written = 0;
  for (const DecodedFrame &f : frames) (f.media_code == kTestVideo ? video_written : audio_written) += 1;
  EXPECT_EQ(100, video_written);
  EXPECT_EQ(200, audio_written);
  EXPECT_EQ(0u, slices[0].lost_frames);
  EXPECT_EQ(0u, packer.drops.video_stream_full + packer.drops.audio_stream_full);
}

TEST_F(PackerTest, ADeadStreamSliceOrAFrameLargerThanAnyBufferIsLostAndCounted) {
  cs_upload_stats *stats = cs_upload_stats_create();
  ASSERT_NE(nullptr, stats);
  packer.stats = stats;
  cs_packer_enable_stream(&packer, 65536);
  write_av(kT0, kT0 + 4000);
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 4000, 70000));  // never fits into 64 KiB
  ASSERT_EQ(0, ring_put(ring, kTestAudio, kT0 + 4000, 160));
  cs_slice out[4];
  ASSERT_EQ(0, cs_packer_feed(&packer, ring, kKey, out, 4, 1000));
  ASSERT_EQ(1, packer.blocked);
  cs_stream_buf_mark_dead(packer.cur_stream, LUCS_E_NETWORK);  // its upload failed: no room will come
  feed_all();
  EXPECT_EQ(0, packer.blocked);
  flush();
  ASSERT_EQ(1u, slices.size());
  const std::vector<DecodedFrame> frames = stream_frames(slices[0]);
  uint64_t video_written = 0, audio_written = 0;
  for (const DecodedFrame &f : frames) (f.media_code == kTestVideo ? video_written : audio_written) += 1;
  EXPECT_LT(video_written, 100u);
  // Every frame read is either in the object or counted once by its reason, and in the slice's loss.
  EXPECT_EQ(101u, video_written + packer.drops.video_stream_full);
  EXPECT_EQ(201u, audio_written + packer.drops.audio_stream_full);
  EXPECT_EQ(302u - video_written - audio_written, slices[0].lost_frames);
  uint64_t drops = 0;
  for (int i = 0; i < stats->group_count; ++i) {
    if (stats->groups[i].upload_mode == 1) drops += stats->groups[i].video_frame_drop_events;
  }
  EXPECT_EQ(101u - video_written, drops);

  // Alone in a live buffer, the oversized frame is lost at once instead of waiting for ever.
  cs_packer_init(&packer);
  cs_packer_enable_stream(&packer, 65536);
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 9000, 900, true));
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 9040, 70000, true));
  ASSERT_EQ(0, cs_packer_feed(&packer, ring, kKey, out, 4, 64));
  EXPECT_EQ(0, packer.blocked);
  EXPECT_NE(0, cs_ring_wait(ring, 0));  // both read
  EXPECT_EQ(1u, packer.slice_lost);
  cs_upload_stats_destroy(stats);
}

TEST_F(PackerTest, AfterALostVideoFrameTheNextWrittenKeyFrameEndsTheDropping) {
  cs_packer_enable_stream(&packer, 65536);
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0, 900, true));
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 40, 70000));  // larger than the buffer: lost
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 80, 900));    // depends on it: dropped
  ASSERT_EQ(0, ring_put(ring, kTestAudio, kT0 + 80, 160));    // audio goes on
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 1000, 900, true));
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 1040, 900));
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 1080, 900));
  feed_all();
  flush();
  ASSERT_EQ(1u, slices.size());
  const std::vector<DecodedFrame> frames = stream_frames(slices[0]);
  std::vector<uint64_t> stored;
  for (const DecodedFrame &f : frames) stored.push_back(f.timestamp_ms - kT0);
  EXPECT_EQ((std::vector<uint64_t>{0, 80, 1000, 1040, 1080}), stored);
  EXPECT_EQ(2u, slices[0].lost_frames);
}

TEST_F(PackerTest, FramesLostOutsideASliceFormOneRunForTheRequestsToCount) {
  // Audio before the first video frame can open a slice.
  ASSERT_EQ(0, ring_put(ring, kTestAudio, kT0, 160));
  ASSERT_EQ(0, ring_put(ring, kTestAudio, kT0 + 20, 160));
  write_av(kT0 + 40, kT0 + 1040);
  feed_all();
  const cs_lost_run run = cs_packer_take_orphans(&packer);
  EXPECT_EQ(2u, run.count);
  EXPECT_EQ(kT0, run.first_ms);
  EXPECT_EQ(kT0 + 20, run.last_ms);
  EXPECT_EQ(0u, cs_packer_take_orphans(&packer).count);  // handed over once
}

TEST_F(PackerTest, ASliceAfterReinitialisationNeverStartsBeforeTheFloor) {
  // The service sets the floor to the end of the last slice it handed on.
  packer.floor_ms = kT0 + 5000;
  cs_packer_init(&packer);
  write_av(kT0 + 1200, kT0 + 3000);
  feed_all();
  flush();
  ASSERT_EQ(1u, slices.size());
  EXPECT_EQ(kT0 + 5000, slices[0].start_ms);
}

TEST_F(PackerTest, AOneShotRunKeepsItsIvAndCarriesTheGateAndKeyFrameState) {
  write_av(kT0, kT0 + 7000);
  const uint8_t iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  uint8_t kf_state[256] = {};
  int gate = 1;
  cs_slice out[4];
  const int n = cs_packer_run(ring, out, 4, kKey, iv, 16, kf_state, &gate);
  ASSERT_EQ(2, n);
  for (int i = 0; i < n; ++i) {
    slices.push_back(out[i]);
    EXPECT_EQ(0, memcmp(out[i].data + 12, iv, 16)) << i;
    EXPECT_FALSE(frames_of(out[i]).empty());
  }
  EXPECT_EQ(1, kf_state[0]);  // stream 0 had its key frame
  EXPECT_EQ(0, gate);         // closed with the first slice
  // With the gate off from the start, non-key video is written before any key frame.
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 20000, 900, false));
  ASSERT_EQ(0, ring_put(ring, kTestVideo, kT0 + 20040, 900, false));
  uint8_t none[256] = {};
  gate = 0;
  ASSERT_EQ(1, cs_packer_run(ring, out, 4, nullptr, nullptr, 0, none, &gate));
  slices.push_back(out[0]);
  std::vector<DecodedFrame> frames = frames_of(out[0], nullptr);
  EXPECT_EQ(2u, frames.size());
  EXPECT_EQ(12u, static_cast<uint64_t>(out[0].data[9]));  // header length 12: no IV
}

}  // namespace
