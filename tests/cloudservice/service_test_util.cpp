/*
 * Builds frames with predictable contents, feeds them to a ring or a service queue, decodes
 * segments back into frames, and captures log lines for tests to search. Payload bytes follow from
 * timestamp, media type and size, so a test can regenerate them and compare. The queue helpers go
 * through the exported write call, while ring_put writes to a ring directly. Captured log text is
 * one process-wide string behind a mutex and grows until cleared.
 */
#include "tests/cloudservice/service_test_util.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <mutex>

#include "cloudstorage/cs_file.h"
#include "cloudstorage/cs_ring.h"
#include "cloudstorage/cs_tick.h"
#include "platform/sync.h"

std::vector<uint8_t> frame_payload(uint64_t ts, uint8_t media, uint32_t size) {
  std::vector<uint8_t> v(size);
  // For timestamp 10 and media 1 the first byte is 317 & 0xFF = 61, the next 62, wrapping after
  // 255.
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((ts * 31 + media * 7 + i) & 0xFF);
  return v;
}

namespace {
LuCloudStorageFrame frame_of(int8_t media, uint64_t ts, uint32_t size, bool key, uint8_t stream) {
  LuCloudStorageFrame f{};
  f.stream_index = stream;
  f.media_type = media;
  f.flags = key ? LUCS_FRAME_FLAG_KEY : 0;
  f.timestamp_ms = ts;
  f.size = size;
  return f;
}
}  // namespace

int ring_put(cs_ring *ring, int8_t media, uint64_t ts, uint32_t size, bool key, uint8_t stream) {
  const LuCloudStorageFrame f = frame_of(media, ts, size, key, stream);
  std::vector<uint8_t> data = frame_payload(ts, static_cast<uint8_t>(media), size);
  return cs_ring_write(ring, &f, data.data());
}

int queue_frame(int service_id, int8_t media, uint64_t ts, uint32_t size, bool key, uint8_t stream) {
  const LuCloudStorageFrame f = frame_of(media, ts, size, key, stream);
  std::vector<uint8_t> data = frame_payload(ts, static_cast<uint8_t>(media), size);
  return LuCloudStorageQueueWriteFrame(service_id, &f, data.data());
}

void queue_av(int service_id, uint64_t from, uint64_t to, int speedup, uint32_t video_size, uint32_t audio_size) {
  const uint64_t started = cs_tick_now();
  // Audio comes every 20 ms, video every 40 and a key frame every 1000, with the end excluded: 0
  // to 1000 gives 50 audio and 25 video frames.
  for (uint64_t t = from; t < to; t += 20) {
    if (speedup > 0) {
      // Due times count from the start, so sleep errors do not add up. At speedup 4, media time
      // 1000 is due after 250 ms; zero or less disables pacing.
      const uint64_t due = started + (t - from) / static_cast<uint64_t>(speedup);
      const uint64_t now = cs_tick_now();
      if (due > now) SA_Sleep(static_cast<uint32_t>(due - now));
    }
    for (int media : {kTestVideo, kTestAudio}) {
      if (media == kTestVideo && (t - from) % 40 != 0) continue;
      const bool key = media == kTestVideo && (t - from) % 1000 == 0;
      // A failed assertion returns from this function only; the calling test carries on.
      ASSERT_EQ(0, queue_frame(service_id, static_cast<int8_t>(media), t,
                               media == kTestVideo ? video_size : audio_size, key))
          << t;
    }
  }
}

bool decode_segment(const uint8_t *bytes, size_t len, const uint8_t *key, std::vector<DecodedFrame> *out) {
  FILE *f = tmpfile();
  if (!f) return false;
  bool ok = fwrite(bytes, 1, len, f) == len && fseek(f, 0, SEEK_SET) == 0;
  int encrypted = 0, iv_len = 0;
  uint8_t iv[kCsFileMaxIv];
  ok = ok && cs_file_parse_header(f, &encrypted, iv, &iv_len) == 0;
  std::vector<uint8_t> buf(1 << 20);
  while (ok) {
    DecodedFrame d{};
    const int64_t n = cs_file_read_frame(f, encrypted, iv, iv_len, key, &d.stream_index, &d.media_code, &d.flags,
                                         &d.timestamp_ms, buf.data(), buf.size());
    // Zero ends the segment and a negative value is an error. Frames read before an error stay in
    // out.
    if (n == 0) break;
    if (n < 0) ok = false;
    if (n > 0) {
      d.payload.assign(buf.begin(), buf.begin() + n);
      out->push_back(d);
    }
  }
  fclose(f);
  return ok;
}

namespace {
std::mutex g_log_lock;
std::string g_log_text;
}  // namespace

void LogSink::on_log(int, const char *line) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log_text += line;
  g_log_text += '\n';
}
std::string LogSink::text() {
  std::lock_guard<std::mutex> hold(g_log_lock);
  return g_log_text;
}
void LogSink::clear() {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log_text.clear();
}
