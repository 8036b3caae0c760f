// Data-channel throughput and frame latency of our WebRTC engine: two engines, each in a
// process of its own, in one network namespace, next to libwebrtc and aiortc measured in the same run.
// Prints a table with the ratios. Run it through tests/engine/run_in_netns.sh.
//
// Usage (through tests/engine/run_in_netns.sh):
//   engine_bench                      throughput and frame latency over loopback
//   engine_bench --links [--seconds N] [--bulk-seconds N]
//                                     the link matrix: every link of engine_link_bench.cpp made by
//                                     the impairment relay; per link the bulk throughput of ours,
//                                     libwebrtc and aiortc, and our live stream (N s, 60 by default;
//                                     bulk 10 s) through the live-video gate and without it
//   engine_bench --link NAME [--seconds N] [--bulk-seconds N]
//                                     one link of the matrix (an unknown NAME lists them)
//   engine_bench --soak N             N sessions opened and closed; resident memory
// Environment: ENGINE_BENCH_ROUNDS (rounds whose median is shown: 3 by default, 1 for links),
// ENGINE_BENCH_OURS_ONLY (skip libwebrtc and aiortc), ENGINE_BENCH_LIBRARY (the engine library to
// measure instead of the one built with the bench, e.g. one built from an earlier commit),
// NODE_PATH (where @roamhq/wrtc is; tests/engine/wrtc/node_modules by default).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bench/engine_link_bench.h"
#include "bench/sdp_over_stdio.h"
#include "tests/engine/engine_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Receiver {
  std::mutex lock;  // leaf: bytes, latencies_us
  std::condition_variable changed;
  uint64_t bytes = 0;
  std::vector<double> latencies_us;
  bool stamped = false;  // frames carry their send time in their first 8 bytes
};

void on_message(void *user, uint8_t, uint8_t, int32_t, const void *data, int32_t size, const webrtc_recv_info *) {
  auto *r = static_cast<Receiver *>(user);
  double latency = -1;
  if (r->stamped && size >= 8) {
    int64_t sent_ns;
    memcpy(&sent_ns, data, sizeof sent_ns);
    latency = (double)(Clock::now().time_since_epoch().count() - sent_ns) / 1000.0;
  }
  std::lock_guard<std::mutex> hold(r->lock);
  r->bytes += (uint64_t)size;
  if (latency >= 0) r->latencies_us.push_back(latency);
  r->changed.notify_all();
}

// Phases the sender runs; the receiving process knows them from the same table.
struct Phase {
  size_t message_size;
  uint64_t total;  // bytes, or frames for the latency phase (message_size 0)
};
const size_t kMessageSizes[] = {65536, 16384};
const uint64_t kBulkBytes = 128ull << 20;
const Phase kLatencyPhase = {0, 250};

// The machine is shared: every round measures our engine and then libwebrtc on both sizes, one
// after the other, and the table shows each column's median over the rounds, so that a burst of
// load elsewhere tilts no ratio. ENGINE_BENCH_ROUNDS sets their number.
int bench_rounds(void) {
  const char *text = getenv("ENGINE_BENCH_ROUNDS");
  int rounds = text ? atoi(text) : 3;
  return rounds > 0 ? rounds : 1;
}

// What the receiving engine sees, in order: the bulk phases of every round, then the frames.
std::vector<Phase> receiver_phases(int rounds) {
  std::vector<Phase> phases;
  for (int r = 0; r < rounds; r++)
    for (size_t size : kMessageSizes) phases.push_back({size, kBulkBytes});
  phases.push_back(kLatencyPhase);
  return phases;
}
const size_t kFrameSize = 4000000 / 8 / 25;  // 4 Mbit/s in 25 frames a second

// ---- The receiving engine, in a process of its own (engine_bench --receive) ----

int receive_main(const EngineApi *api) {
  webrtc_pc_factory *factory = api->webrtc_create_pc_factory();
  TestPeer peer(api, factory);
  std::string offer = read_sdp_from_stdin();
  if (offer.empty() || api->webrtc_set_remote_sdp(peer.pc(), offer.c_str(), WEBRTC_SDP_OFFER) != 0) return 1;
  write_sdp_to_stdout(peer.make_description(false));
  auto channels = peer.wait_channels(1, 20000);
  if (channels.empty()) return 1;
  webrtc_data_channel *dc = channels[0];
  for (const Phase &phase : receiver_phases(bench_rounds())) {
    Receiver r;
    r.stamped = phase.message_size == 0;
    api->webrtc_dc_set_message_callback_ex(peer.pc(), dc, on_message, &r);
    std::unique_lock<std::mutex> hold(r.lock);
    r.changed.wait_for(hold, std::chrono::seconds(300), [&] {
      return r.stamped ? r.latencies_us.size() >= phase.total : r.bytes >= phase.total;
    });
    std::string report = "done";
    if (r.stamped) {
      std::vector<double> l = r.latencies_us;
      std::sort(l.begin(), l.end());
      double p50 = l.empty() ? -1 : l[l.size() / 2] / 1000.0;
      double p99 = l.empty() ? -1 : l[std::min(l.size() - 1, l.size() * 99 / 100)] / 1000.0;
      report = std::to_string(p50) + " " + std::to_string(p99);
    }
    hold.unlock();
    api->webrtc_dc_set_message_callback_ex(peer.pc(), dc, nullptr, nullptr);
    api->webrtc_dc_send(dc, report.data(), (int32_t)report.size());
  }
  usleep(500 * 1000);  // lets the last report leave before the session ends
  return 0;
}

// ---- The sending engine ----

struct Sender {
  const EngineApi *api;
  TestPeer *peer;
  webrtc_data_channel *dc;
  size_t reports = 0;
};

// Waits for the receiver's next report on the channel.
std::string next_report(Sender *s) {
  auto got = s->peer->wait_messages(s->dc, ++s->reports, 300000);
  return got.size() >= s->reports ? got[s->reports - 1] : std::string();
}

// A send refused this long means the session is gone (the engine's log says why).
constexpr auto kStallLimit = std::chrono::seconds(30);

double throughput(Sender *s, const Phase &phase) {
  std::string message(phase.message_size, 'x');
  auto start = Clock::now();
  for (uint64_t sent = 0; sent < phase.total; sent += phase.message_size) {
    auto refused_since = Clock::now();
    while (s->api->webrtc_dc_send(s->dc, message.data(), (int32_t)message.size()) < 0) {
      if (Clock::now() - refused_since > kStallLimit) {
        fprintf(stderr, "sends refused for %lld s after %llu bytes; phase abandoned\n",
                (long long)std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count(),
                (unsigned long long)sent);
        return 0;
      }
      usleep(100);
    }
  }
  if (next_report(s) != "done") return 0;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return (double)phase.total * 8 / seconds / 1e6;
}

void frame_latency(Sender *s, const Phase &phase, double *p50, double *p99) {
  std::string frame(kFrameSize, 'v');
  auto next = Clock::now();
  for (uint64_t i = 0; i < phase.total; i++) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(40);
    int64_t now_ns = Clock::now().time_since_epoch().count();
    memcpy(&frame[0], &now_ns, sizeof now_ns);
    s->api->webrtc_dc_send(s->dc, frame.data(), (int32_t)frame.size());
  }
  std::string report = next_report(s);
  if (sscanf(report.c_str(), "%lf %lf", p50, p99) != 2) *p50 = *p99 = -1;
}

// A peer stack's figure for the same transfer from its script ("MBPS <value>"); 0 when it
// cannot run (the stack is not installed).
double peer_throughput(const char *command, size_t size, uint64_t total) {
  if (getenv("ENGINE_BENCH_OURS_ONLY")) return 0;
  std::string line = std::string(command) + " " + std::to_string(size) + " " + std::to_string(total);
  FILE *p = popen(line.c_str(), "r");
  if (!p) return 0;
  double mbps = 0;
  if (fscanf(p, "MBPS %lf", &mbps) != 1) mbps = 0;
  pclose(p);
  return mbps;
}

// aiortc (Debian's python3-aiortc) and Google's libwebrtc (npm @roamhq/wrtc, reached through
// NODE_PATH; the script adds a veth pair to this namespace once, which leaves our session, already
// connected over loopback, as it is).
double aiortc_throughput(size_t size, uint64_t total) {
  return peer_throughput("/usr/bin/python3 " LU_BENCH_DIR "/engine_bench_aiortc.py", size, total);
}

double libwebrtc_throughput(size_t size, uint64_t total) {
  return peer_throughput(LU_BENCH_DIR "/engine_bench_libwebrtc.sh", size, total);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_row(const char *name, double ours, double libwebrtc, double aiortc) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  printf("%-30s %8.1f %10.1f %8.1f %14.2f %12.1f\n", name, ours, libwebrtc, aiortc, ratio(ours, libwebrtc),
         ratio(ours, aiortc));
}

}  // namespace

// Resident set size in KiB, from /proc/self/statm.
long resident_kib() {
  long pages_total = 0, pages_resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = -1;
  fclose(f);
  return pages_resident < 0 ? -1 : pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One session between two peer connections of this process: open, one message, close.
bool one_session(const EngineApi *api, webrtc_pc_factory *factory) {
  TestPeer a(api, factory), b(api, factory);
  api->webrtc_create_data_channel(a.pc(), "0");
  std::string offer = a.make_description(true);
  if (offer.empty() || api->webrtc_set_remote_sdp(b.pc(), offer.c_str(), WEBRTC_SDP_OFFER) != 0) return false;
  std::string answer = b.make_description(false);
  if (answer.empty() || api->webrtc_set_remote_sdp(a.pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER) != 0) return false;
  auto out = a.wait_channels(1, 20000);
  auto in = b.wait_channels(1, 20000);
  if (out.empty() || in.empty() || api->webrtc_dc_send(out[0], "soak", 4) != 4) return false;
  return b.wait_messages(in[0], 1, 20000).size() == 1;
}

// engine_bench --soak N: N sessions opened and closed; resident memory after a warm-up and at
// the end.
int soak_main(const EngineApi *api, int cycles) {
  webrtc_pc_factory *factory = api->webrtc_create_pc_factory();
  const int warm_up = 20;
  long before = -1;
  for (int i = 0; i < cycles + warm_up; i++) {
    if (i == warm_up) before = resident_kib();
    if (!one_session(api, factory)) {
      fprintf(stderr, "session %d failed\n", i);
      return 1;
    }
  }
  long after = resident_kib();
  api->webrtc_destroy_pc_factory(factory);
  printf("%d sessions opened and closed: resident %ld KiB after %d warm-up sessions, %ld KiB at the end (%+ld KiB)\n",
         cycles, before, warm_up, after, after - before);
  return 0;
}

// Warnings and errors of the engine, so that a failed run says why.
void print_engine_log(const char *text, int) { fprintf(stderr, "[engine %d] %s\n", (int)getpid(), text); }

int main(int argc, char **argv) {
  bool receiving = argc > 1 && strcmp(argv[1], "--receive") == 0;
  int soak_cycles = argc > 2 && strcmp(argv[1], "--soak") == 0 ? atoi(argv[2]) : 0;
  int link_channels = argc > 2 && strcmp(argv[1], "--receive-link") == 0 ? atoi(argv[2]) : 0;
  bool links = argc > 1 && (strcmp(argv[1], "--links") == 0 || strcmp(argv[1], "--link") == 0);
  // The receiving processes inherit both.
  const char *library = getenv("ENGINE_BENCH_LIBRARY");
  if (!library || !*library) library = LU_WEBRTC_ENGINE_PATH;
  setenv("NODE_PATH", LU_BENCH_DIR "/../tests/engine/wrtc/node_modules", 0);
  std::string error;
  const EngineApi *api = engine_load(library, &error);
  if (!api) {
    fprintf(stderr, "engine not loaded from %s: %s\n", library, error.c_str());
    return 1;
  }
  api->webrtc_init(4 * 1024 * 1024);
  if (soak_cycles > 0) {
    int rc = soak_main(api, soak_cycles);
    api->webrtc_uninit();
    return rc;
  }
  // Not for the soak: each session's end there is reported (at error level) by its other side.
  api->webrtc_set_log_callback(print_engine_log, WEBRTC_LOG_WARNING);
  if (receiving || link_channels > 0 || links) {
    if (links) printf("engine %s\n", library);
    int rc = receiving ? receive_main(api)
             : links   ? link_bench_main(api, argc - 1, argv + 1)
                       : link_receive_main(api, link_channels);
    api->webrtc_uninit();
    return rc;
  }
  const int rounds = bench_rounds();
  const size_t kSizes = sizeof kMessageSizes / sizeof kMessageSizes[0];
  std::vector<double> ours[kSizes], libwebrtc[kSizes];
  double p50 = -1, p99 = -1;
  webrtc_pc_factory *factory = api->webrtc_create_pc_factory();
  {
    ScriptPeer receiver(std::vector<std::string>{"/proc/self/exe", "--receive"});
    TestPeer peer(api, factory);
    api->webrtc_create_data_channel(peer.pc(), "2");
    std::string offer = peer.make_description(true);
    std::string answer = receiver.write_sdp(offer) ? receiver.read_sdp(30000) : std::string();
    if (answer.empty() || api->webrtc_set_remote_sdp(peer.pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER) != 0) {
      fprintf(stderr, "session did not connect\n");
      return 1;
    }
    auto channels = peer.wait_channels(1, 20000);
    if (channels.empty()) return 1;
    Sender s{api, &peer, channels[0]};
    for (int r = 0; r < rounds; r++) {
      for (size_t i = 0; i < kSizes; i++) ours[i].push_back(throughput(&s, {kMessageSizes[i], kBulkBytes}));
      // Our session stays open and idle while libwebrtc runs.
      for (size_t i = 0; i < kSizes; i++) libwebrtc[i].push_back(libwebrtc_throughput(kMessageSizes[i], kBulkBytes));
      printf("round %d of %d, Mbit/s: ours %.1f / %.1f, libwebrtc %.1f / %.1f (64 KiB / 16 KiB)\n", r + 1, rounds,
             ours[0].back(), ours[1].back(), libwebrtc[0].back(), libwebrtc[1].back());
      fflush(stdout);
    }
    frame_latency(&s, kLatencyPhase, &p50, &p99);
    receiver.finish(10000);
  }
  api->webrtc_destroy_pc_factory(factory);
  api->webrtc_uninit();
  // aiortc is an order of magnitude slower: one run of a smaller transfer.
  const uint64_t aiortc_total = 16ull << 20;
  printf("Mbit/s, median of %d rounds      %8s %10s %8s %14s %12s\n", rounds, "ours", "libwebrtc", "aiortc",
         "ours/libwebrtc", "ours/aiortc");
  for (size_t i = 0; i < kSizes; i++) {
    std::string name = "throughput, " + std::to_string(kMessageSizes[i] / 1024) + " KiB messages";
    print_row(name.c_str(), median(ours[i]), median(libwebrtc[i]), aiortc_throughput(kMessageSizes[i], aiortc_total));
  }
  printf("4 Mbit/s 25 fps frames, ours: latency p50 %.2f ms, p99 %.2f ms\n", p50, p99);
  return 0;
}
