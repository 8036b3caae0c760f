// Helpers of the cloud service tests: synthetic frames, segment decoding, a log sink.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "varIrUZU.h"

struct cs_ring;

constexpr int8_t kTestAudio = 1;
constexpr int8_t kTestVideo = 66;  // key frames carry LUCS_FRAME_FLAG_KEY

// Deterministic payload of a frame, so a decoded frame can be matched to the one written.
std::vector<uint8_t> frame_payload(uint64_t ts, uint8_t media, uint32_t size);
// Writes one synthetic frame into the ring: the cs_ring_write result.
int ring_put(cs_ring *ring, int8_t media, uint64_t ts, uint32_t size, bool key = false, uint8_t stream = 0);
// Queues the same frame into a service: the LuCloudStorageQueueWriteFrame result.
int queue_frame(int service_id, int8_t media, uint64_t ts, uint32_t size, bool key = false, uint8_t stream = 0);
// Queues 25 fps video (a key frame every second) and 50 fps audio over [from, to), frames of
// video_size and audio_size bytes, into the service, video first at equal times; speedup > 0
// paces the writes at that many times real time. A refused frame is a test failure and ends
// the writing.
void queue_av(int service_id, uint64_t from, uint64_t to, int speedup = 0, uint32_t video_size = 900,
              uint32_t audio_size = 160);

struct DecodedFrame {
  uint8_t stream_index, media_code, flags;
  uint64_t timestamp_ms;
  std::vector<uint8_t> payload;
};
// Decodes a whole segment object with key (NULL: plain). false on any malformed part.
bool decode_segment(const uint8_t *bytes, size_t len, const uint8_t *key, std::vector<DecodedFrame> *out);

// cs_log lines of the module while a LogSink lives (installed through LuCloudStorageInit).
class LogSink {
 public:
  static void on_log(int level, const char *line);
  static std::string text();
  static bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }
  static void clear();
};
