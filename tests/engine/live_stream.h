// A live video stream over our engine's data channels, as a camera sends one: paced frames in
// groups of pictures (one key frame a second, three times a delta frame's size), each carrying
// its send time, with or without the SDK's live-video gate; a bulk transfer that may run on a
// second channel beside it; the receiving side's record of both; and the figures drawn from them.
// Shared by the link benchmark and the engine's live-link test.
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_harness.h"
#include "tests/support/impair_relay.h"

struct VideoStreamShape {
  double mbps = 4;
  int fps = 25;
  int gop_frames = 25;  // a key frame starts every group (and whenever the gate asks for one)
  double seconds = 60;
};

// Frame sizes: a key frame weighs three delta frames, and a group averages the stream's rate.
uint32_t stream_frame_bytes(const VideoStreamShape &shape, bool key_frame);

struct SentFrame {
  uint32_t index = 0;
  uint32_t group = 0;
  bool key = false;
  bool sent = false;     // false: dropped at the sender (by the gate, or refused by the engine)
  bool refused = false;  // the engine refused the send (its buffer was full)
  int64_t at_us = 0;     // when it was made (monotonic)
};

struct StreamSendReport {
  std::vector<SentFrame> frames;
  uint64_t gate_dropped = 0;
  uint64_t pauses = 0;
  uint64_t refused = 0;
  uint32_t last_rtt_ms = 0;  // the engine's smoothed SCTP round trip at the end
  double encoder_mbps = 0;   // the encoder's rate at the end
};

// How frames reach the channel: every frame as it comes (kPlain); through lurtc::LiveGate, which
// drops whole groups and asks for a key frame that is then produced next (kGated); the same, by an
// application whose encoder follows the rate reported at each pause, as on_expected_bitrate
// tells it (kFollowing).
enum class StreamMode { kPlain, kGated, kFollowing };
const char *stream_mode_name(StreamMode mode);

// Sends the stream on dc from the calling thread, paced in real time, in the given mode.
StreamSendReport send_video_stream(const EngineApi *api, webrtc_peer_connection *pc, webrtc_data_channel *dc,
                                   const VideoStreamShape &shape, StreamMode mode);

// The engine's smoothed SCTP round trip of pc in milliseconds ("sctp_rtt_ms" of its statistics),
// 0 when unknown.
uint32_t engine_sctp_rtt_ms(const EngineApi *api, webrtc_peer_connection *pc);

// Sends numbered messages of message_size on dc from a thread of its own, as fast as the engine
// takes them, until stop().
class BulkSender {
 public:
  BulkSender(const EngineApi *api, webrtc_data_channel *dc, size_t message_size);
  ~BulkSender();  // stops
  void stop();
  uint64_t messages_sent() const { return sent_; }

 private:
  const EngineApi *api_;
  webrtc_data_channel *dc_;
  size_t message_size_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

struct ReceivedFrame {
  uint32_t index = 0;
  uint32_t group = 0;
  bool key = false;
  uint32_t bytes = 0;
  int64_t latency_us = 0;
};

struct BulkTally {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  uint64_t out_of_sequence = 0;  // messages whose number was not the one expected next
  int64_t first_us = 0;          // monotonic arrival time of the first message, 0 before it
  int64_t taken_us = 0;          // when this tally was taken
};

// The receiving side: message callbacks for the video channel and the bulk channel.
class LinkReceiver {
 public:
  // Registers the callbacks on pc's channel dc (the video one or the bulk one).
  void attach_video(const EngineApi *api, webrtc_peer_connection *pc, webrtc_data_channel *dc);
  void attach_bulk(const EngineApi *api, webrtc_peer_connection *pc, webrtc_data_channel *dc);
  std::vector<ReceivedFrame> frames();
  BulkTally bulk();
  // The record as text lines and back (the benchmark's receiving process prints it).
  std::string to_text();
  static bool from_text(const std::string &text, std::vector<ReceivedFrame> *frames, BulkTally *bulk);

 private:
  static void on_video(void *user, uint8_t, uint8_t, int32_t, const void *data, int32_t size, const webrtc_recv_info *);
  static void on_bulk(void *user, uint8_t, uint8_t, int32_t, const void *data, int32_t size, const webrtc_recv_info *);
  std::mutex lock_;  // leaf: frames_, bulk_
  std::vector<ReceivedFrame> frames_;
  BulkTally bulk_;
};

struct StreamFigures {
  size_t produced = 0;     // frames the encoder made
  size_t delivered = 0;
  size_t undelivered = 0;  // sent but not received by the end
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  // Over the first and the last 10 % of the frames (in the order they were made).
  double first_p50_ms = 0, last_p50_ms = 0, first_p99_ms = 0, last_p99_ms = 0;
  double fps = 0, media_mbps = 0;  // delivered, over max(stream length, first made to last received)
  uint64_t dropped = 0;    // at the sender: by the gate or refused by the engine
  uint64_t pauses = 0;
  size_t undecodable = 0;  // delivered frames whose group lacks an earlier frame (or its key frame)
};

// Figures of a stream from both sides' records. With cutoff_us (when the receiver's record was
// taken) frames sent but not received count in the latencies with their age at the cutoff, a
// lower bound of their latency; with 0 they are left out (and counted as undelivered either way).
StreamFigures stream_figures(const StreamSendReport &sent, const std::vector<ReceivedFrame> &received,
                             const VideoStreamShape &shape, int64_t cutoff_us = 0);

// A description side A (from_a) or side B made, rewritten for the other side to reach its maker
// through the relay only: one candidate, at the relay's port standing for the maker. The maker's
// real address goes to *real (give both to relay.set_endpoints). "" when it has no UDP candidate.
std::string relay_description(const ImpairRelay &relay, const std::string &sdp, bool from_a, sockaddr_in *real);

// Monotonic clock in microseconds, the same in every process of the machine.
int64_t monotonic_now_us();
