/*
 * Measures rows of a link table, each through an impairment relay, and prints the figures with a
 * verdict against the goals. The sending engine runs in this process and the receiving one in a
 * child started from the same executable. The two trade descriptions over the child's stdin and
 * stdout; the child then says "ready" and answers each "report" with its record so far. For a row
 * the bulk rounds come first, because the stream's media goal depends on our bulk rate, and then
 * three live streams, one per sending mode. Each stream session is set up anew, so none inherits
 * another's queues.
 */
#include "bench/engine_link_bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/sdp_over_stdio.h"
#include "tests/engine/live_stream.h"
#include "tests/support/impair_relay.h"
#include "tests/support/sdp_relay_candidate.h"

namespace {

// One link of the matrix; each direction gets half the round trip.
struct LinkRow {
  // Matched exactly by --link and printed as the first column of both tables.
  const char *name;
  const char *title;
  // Whole milliseconds, halved with integer division, so an odd value would lose one millisecond
  // of the round trip.
  uint32_t rtt_ms;
  uint32_t jitter_ms;
  // A fraction, not a percentage: 0.01 is 1 %. It applies in each direction, so data and
  // acknowledgements both suffer it.
  double loss;
  double reorder;
  // Bits per second in each direction; the goal choice in print_bulk_table() treats 0 as a link
  // without a cap.
  uint64_t rate_bps;
  double stream_mbps;
  bool bulk_beside;  // a bulk transfer on a second channel runs beside the stream
  bool peers_bulk;   // libwebrtc's and aiortc's bulk figures belong in this row
};

// The initialisers are positional, so a new field has to keep this order. A row's position also
// sets its seed (1000 + index): inserting a row in the middle changes the loss pattern of the ones
// after it, and their earlier figures are no longer comparable.
const LinkRow kLinks[] = {
    {"clean-20ms", "20 ms RTT", 20, 0, 0, 0, 0, 4, false, true},
    {"loss-50ms-1", "50 ms RTT + 1 % loss", 50, 0, 0.01, 0, 0, 4, false, true},
    {"loss-100ms-2", "100 ms RTT + 2 % loss", 100, 0, 0.02, 0, 0, 4, false, true},
    {"loss-200ms-5", "200 ms RTT + 5 % loss", 200, 0, 0.05, 0, 0, 4, false, true},
    {"reorder-50ms", "50 ms RTT, 2 % reordered, 5 ms jitter", 50, 5, 0, 0.02, 0, 4, false, true},
    {"cap10-50ms", "50 ms, 10 Mbit/s cap, stream alone", 50, 0, 0, 0, 10000000, 4, false, true},
    {"cap10-50ms-bulk", "same, a bulk transfer on a second channel", 50, 0, 0, 0, 10000000, 4, true, false},
    {"cap5-50ms-8mbit", "50 ms, 5 Mbit/s cap, 8 Mbit/s stream", 50, 0, 0, 0, 5000000, 8, false, false},
};

// Limits each wait separately: for the answer, for the channels, for "ready" and for every report.
// A failing connect() can therefore take longer than this in total.
constexpr int kConnectMs = 30000;
constexpr size_t kBulkMessage = 65536;
constexpr size_t kBulkBesideMessage = 16384;
// After the stream ends its queue may drain this long before the receiver's record is taken;
// frames still on their way then count with their age at that moment (a lower bound, marked ">").
constexpr auto kDrainLimit = std::chrono::seconds(20);
// Goals.
constexpr double kP99SlackMs = 300;      // p99 <= 2 * RTT + this
// Catches a queue that builds up over the stream: with 120 ms in the first tenth, the last tenth
// may reach 220 ms.
constexpr double kGrowthMarginMs = 100;  // last 10 % p99 <= first 10 % p99 + this
constexpr double kMediaShare = 0.8;      // delivered media >= this share of min(stream rate, our bulk)
constexpr double kBulkRatioLossy = 1.0, kBulkRatioClean = 1.5;

// The result is used for both directions of a relay. A 50 ms row gives 25 ms each way, while
// jitter, loss, reordering and the rate cap are applied in full each way.
LinkImpairment one_way(const LinkRow &row) {
  LinkImpairment l;
  l.delay_ms = row.rtt_ms / 2;
  l.jitter_ms = row.jitter_ms;
  l.loss = row.loss;
  l.reorder = row.reorder;
  l.rate_bps = row.rate_bps;
  return l;
}

// Takes a copy because it sorts. An empty list gives -1, which figure() prints as a dash, so a
// stack that was skipped does not show up as a speed of zero.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Text that is not a number reads as 0 through atoi and falls back to one round, as does a
// negative count.
int link_rounds() {
  const char *text = getenv("ENGINE_BENCH_ROUNDS");
  int rounds = text ? atoi(text) : 1;
  return rounds > 0 ? rounds : 1;
}

// Finds a channel by label, so callers need not rely on the order in which channels opened.
// Returns null when none matches.
webrtc_data_channel *labelled(const EngineApi *api, const std::vector<webrtc_data_channel *> &channels,
                              const std::string &label) {
  for (webrtc_data_channel *dc : channels) {
    const char *l = api->webrtc_dc_get_label(dc);
    if (l && label == l) return dc;
  }
  return nullptr;
}

// One measured session: our engine here (A, the sender) and in a receiving process of its own
// (B), meeting only through a relay that makes the row's link.
class MeasuredSession {
 public:
  // The child is told how many channels to expect, which must equal the number of labels created
  // here, or it gives up without saying "ready".
  MeasuredSession(const EngineApi *api, webrtc_pc_factory *factory, const LinkRow &row,
                  const std::vector<std::string> &labels, uint64_t seed)
      : api_(api),
        labels_(labels),
        link_(one_way(row)),
        seed_(seed),
        receiver_(std::vector<std::string>{"/proc/self/exe", "--receive-link", std::to_string(labels.size())}),
        peer_(api, factory) {}
  // Runs while the relay and our peer are still alive, since members are destroyed after this
  // body; the child can thus wind down with its link in place.
  ~MeasuredSession() { receiver_.finish(10000); }

  // The order matters: channels first, so that the offer describes them, then the relay, then the
  // offer and answer, each rewritten to lead through the relay. Any failing step returns false,
  // and the destructor still finishes the child.
  bool connect() {
    if (!receiver_.started()) return false;
    for (const std::string &label : labels_)
      if (api_->webrtc_create_data_channel(peer_.pc(), label.c_str()) != 0) return false;
    // Our engine gathers loopback only when it is all there is: once libwebrtc's veth pair
    // exists the relay binds the address our candidate has (both sides share the namespace).
    std::string own = peer_.make_description(true), address;
    uint16_t port = 0;
    // Called just to read the address and port out of our candidate. The rewritten text is checked
    // for being empty and then dropped; the real rewriting needs the relay, which needs this
    // address first.
    if (sdp_point_at_relay(own, "127.0.0.1", "127.0.0.1", 0, &address, &port).empty()) return false;
    relay_.reset(new ImpairRelay(address, link_, link_, seed_));
    if (!relay_->ok()) return false;
    sockaddr_in a, b;
    std::string offer = relay_description(*relay_, own, true, &a);
    if (offer.empty() || !receiver_.write_sdp(offer)) return false;
    std::string answer = relay_description(*relay_, receiver_.read_sdp(kConnectMs), false, &b);
    if (answer.empty()) return false;
    // Both ends are known to the relay before our engine receives the answer and can start
    // connecting.
    relay_->set_endpoints(a, b);
    if (api_->webrtc_set_remote_sdp(peer_.pc(), answer.c_str(), WEBRTC_SDP_REMOTE_ANSWER) != 0) return false;
    channels_ = peer_.wait_channels(labels_.size(), kConnectMs);
    // The child writes "ready" after it has attached its callbacks, so what is sent from here on
    // is recorded. The line comes back with its line ending, hence the comparison with "\r\n".
    return channels_.size() == labels_.size() && receiver_.read_sdp(kConnectMs) == "ready\r\n";
  }
  webrtc_data_channel *channel(const std::string &label) const { return labelled(api_, channels_, label); }
  webrtc_peer_connection *pc() const { return peer_.pc(); }
  // The receiving process's record so far.
  bool record(std::vector<ReceivedFrame> *frames, BulkTally *bulk) {
    // Can be asked repeatedly, as the child goes on recording in between. False means that the
    // request could not be written or the reply could not be parsed.
    return receiver_.write_sdp("report") &&
           LinkReceiver::from_text(receiver_.read_sdp(kConnectMs), frames, bulk);
  }
  // The SCTP round trip once a few small messages went back and forth on an idle session.
  uint32_t idle_rtt_ms(webrtc_data_channel *dc) {
    // Ten sends 100 ms apart last about a second, which is five round trips even on a 200 ms link.
    for (int i = 0; i < 10; i++) {
      api_->webrtc_dc_send(dc, "ping", 4);  // too short for a frame or a bulk message: not counted
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return engine_sctp_rtt_ms(api_, peer_.pc());
  }

 private:
  const EngineApi *api_;
  std::vector<std::string> labels_;
  LinkImpairment link_;
  uint64_t seed_;
  // Declared before receiver_ and peer_, so it is destroyed after both: the link outlasts the
  // engines that talk through it.
  std::unique_ptr<ImpairRelay> relay_;  // made once the address to bind is known
  ScriptPeer receiver_;
  TestPeer peer_;
  // Filled by connect(); until then channel() finds nothing and returns null.
  std::vector<webrtc_data_channel *> channels_;
};

struct BulkResult {
  // Stays at -1 when the session failed or no bulk data was recorded.
  double mbps = -1;
  uint32_t idle_rtt_ms = 0;
};

// The rate is what the receiver got, not what the sender queued, and it is timed by the receiver's
// own clock. For example, 12,500,000 bytes in 10 s make 10 Mbit/s.
BulkResult ours_bulk(const EngineApi *api, webrtc_pc_factory *factory, const LinkRow &row, double seconds,
                     uint64_t seed) {
  BulkResult r;
  MeasuredSession s(api, factory, row, {"bulk"}, seed);
  if (!s.connect()) {
    fprintf(stderr, "%s: bulk session did not connect\n", row.name);
    return r;
  }
  // Taken before the bulk transfer starts, because a full queue would add its own delay to the
  // round trip.
  r.idle_rtt_ms = s.idle_rtt_ms(s.channel("bulk"));
  {
    // The inner block ends the sender's life before the record is requested.
    BulkSender sender(api, s.channel("bulk"), kBulkMessage);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  std::vector<ReceivedFrame> frames;
  BulkTally b;
  // A zero start time or an empty interval leaves the result at -1 and avoids a division by zero.
  if (s.record(&frames, &b) && b.first_us > 0 && b.taken_us > b.first_us)
    r.mbps = (double)b.bytes * 8 / ((double)(b.taken_us - b.first_us) / 1e6) / 1e6;
  return r;
}

struct StreamResult {
  // Set once a final record has been read; until then the figures are defaults and must not be
  // printed as results.
  bool ran = false;
  StreamFigures figures;
  double beside_mbps = -1;  // the bulk transfer beside the stream
  uint64_t beside_out_of_sequence = 0;
};

// Connects, warms up the round trip, sends the whole stream, then polls the receiver until the
// sent frames are in or time runs out. A failure returns a result whose ran is false, which prints
// as "did not run".
StreamResult ours_stream(const EngineApi *api, webrtc_pc_factory *factory, const LinkRow &row, double seconds,
                         StreamMode mode, uint64_t seed) {
  StreamResult r;
  std::vector<std::string> labels{"video"};
  if (row.bulk_beside) labels.push_back("bulk");
  MeasuredSession s(api, factory, row, labels, seed);
  if (!s.connect()) {
    fprintf(stderr, "%s: stream session did not connect\n", row.name);
    return r;
  }
  webrtc_data_channel *video = s.channel("video");
  s.idle_rtt_ms(video);  // the gate starts with a known round trip, as after a call's set-up
  std::unique_ptr<BulkSender> beside;
  // Started ahead of the stream, so the first frames already compete with the bulk data.
  if (row.bulk_beside) beside.reset(new BulkSender(api, s.channel("bulk"), kBulkBesideMessage));
  VideoStreamShape shape;
  shape.mbps = row.stream_mbps;
  shape.seconds = seconds;
  StreamSendReport sent = send_video_stream(api, s.pc(), video, shape, mode);
  std::vector<ReceivedFrame> frames;
  BulkTally b;
  if (beside) {
    // The rate beside the stream, taken while both ran.
    if (s.record(&frames, &b) && b.first_us > 0 && b.taken_us > b.first_us) {
      r.beside_mbps = (double)b.bytes * 8 / ((double)(b.taken_us - b.first_us) / 1e6) / 1e6;
    }
    // Stopped before the drain, so that no new bulk data competes with the frames still queued.
    beside->stop();
  }
  // Asks the receiving side (not the engine's buffered amount, whose meaning differs between
  // engine versions) until every frame sent has arrived or the drain limit passed.
  size_t frames_sent = 0;
  // Frames that were not sent are left out; waiting for them would use up the whole drain limit on
  // every gated run that drops any.
  for (const SentFrame &f : sent.frames) frames_sent += f.sent ? 1 : 0;
  const auto drain_end = std::chrono::steady_clock::now() + kDrainLimit;
  // Reads at least one record, and the last one read is what gets evaluated. Reaching the limit is
  // not a failure: the stream still counts as run, with the missing frames reported as
  // undelivered.
  for (;;) {
    // Emptied so that the size compared below counts the frames of this report alone.
    frames.clear();
    if (!s.record(&frames, &b)) {
      fprintf(stderr, "%s: no record from the receiving process\n", row.name);
      return r;
    }
    if (frames.size() >= frames_sent || std::chrono::steady_clock::now() >= drain_end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  r.ran = true;
  // The time of the last record is passed along, since it dates the frames that had not arrived by
  // then.
  r.figures = stream_figures(sent, frames, shape, b.taken_us);
  r.beside_out_of_sequence = b.out_of_sequence;
  return r;
}

// A peer stack's bulk transfer through a relay of its own; -1 when it did not run.
double peer_bulk(const std::string &command, const char *bind_address, const LinkRow &row, double seconds,
                 uint64_t seed) {
  // Stays alive until the function returns, after pclose() has waited for the script that uses its
  // two ports.
  ImpairRelay relay(bind_address, one_way(row), one_way(row), seed);
  if (!relay.ok()) return -1;
  // Arguments are message size, seconds, address and the two relay ports. The seconds are written
  // with six decimals, so 10 becomes "10.000000" and the script has to accept a fraction.
  std::string line = command + " " + std::to_string(kBulkMessage) + " " + std::to_string(seconds) + " " +
                     bind_address + " " + std::to_string(relay.port_a()) + " " + std::to_string(relay.port_b());
  FILE *p = popen(line.c_str(), "r");
  if (!p) return -1;
  double mbps = -1;
  char text[256];
  // Skips other output up to the first line that holds a figure; without one the result stays -1.
  while (fgets(text, sizeof text, p))
    if (sscanf(text, "MBPS %lf", &mbps) == 1) break;
  pclose(p);
  return mbps;
}

// libwebrtc ignores loopback: its relay binds the veth address the script adds (once).
constexpr const char *kVethAddress = "10.77.0.1";

double libwebrtc_bulk(const LinkRow &row, double seconds, uint64_t seed) {
  const std::string script = LU_BENCH_DIR "/engine_bench_libwebrtc.sh";
  // This first run has no arguments and makes sure the veth address exists, because the relay
  // binds it before the measuring run starts. A failing status skips libwebrtc for this round.
  if (system(script.c_str()) != 0) return -1;
  return peer_bulk(script, kVethAddress, row, seconds, seed);
}

double aiortc_bulk(const LinkRow &row, double seconds, uint64_t seed) {
  return peer_bulk("/usr/bin/python3 " LU_BENCH_DIR "/engine_bench_aiortc.py", "127.0.0.1", row, seconds, seed);
}

struct RowResult {
  // Points into kLinks, which lives as long as the program, so copies of the result stay valid.
  const LinkRow *row;
  BulkResult ours;
  double libwebrtc = -1, aiortc = -1;
  StreamResult gated, plain, following;
};

// A negative value means "not measured" and becomes a dash. The format must take exactly one
// double: 3.14159 with "%.2f" gives "3.14".
std::string figure(double v, const char *format = "%.1f") {
  if (v < 0) return "—";
  char text[32];
  snprintf(text, sizeof text, format, v);
  return text;
}

const char *verdict(bool ok) { return ok ? "ok" : "MISS"; }

void print_bulk_table(const std::vector<RowResult> &rows) {
  printf("\nBulk throughput, Mbit/s (64 KiB messages; median of %d round(s))\n", link_rounds());
  printf("%-16s %-42s %9s %8s %10s %8s %9s %6s\n", "link", "", "SCTP RTT", "ours", "libwebrtc", "aiortc",
         "ours/lib", "goal");
  for (const RowResult &r : rows) {
    std::string ratio = "—", goal = "—";
    if (r.ours.mbps > 0 && r.libwebrtc > 0) {
      // The higher goal applies where loss, cap and reordering are all zero, which in the present
      // table is clean-20ms alone; the round trip plays no part. There, 90 against 60 Mbit/s is a
      // ratio of 1.50 and just passes.
      double need = r.row->loss == 0 && r.row->rate_bps == 0 && r.row->reorder == 0 ? kBulkRatioClean : kBulkRatioLossy;
      ratio = figure(r.ours.mbps / r.libwebrtc, "%.2f");
      goal = std::string(verdict(r.ours.mbps / r.libwebrtc >= need)) + " (" + figure(need, "%.1f") + "x)";
    }
    printf("%-16s %-42s %6u ms %8s %10s %8s %9s %s\n", r.row->name, r.row->title, r.ours.idle_rtt_ms,
           figure(r.ours.mbps, "%.2f").c_str(), r.row->peers_bulk ? figure(r.libwebrtc, "%.2f").c_str() : "—",
           r.row->peers_bulk ? figure(r.aiortc, "%.2f").c_str() : "—", ratio.c_str(), goal.c_str());
  }
}

// Used twice for each result: right after the row is measured, as progress, and again in the final
// table. It needs r.ours to be filled in for the media goal.
void print_stream_row(const RowResult &r, StreamMode stream_mode, const StreamResult &s) {
  const char *mode = stream_mode_name(stream_mode);
  if (!s.ran) {
    printf("%-16s %-6s did not run\n", r.row->name, mode);
    return;
  }
  const StreamFigures &f = s.figures;
  const double rtt = r.row->rtt_ms;
  // On a 50 ms link the limit is 2 * 50 + 300 = 400 ms, on a 200 ms link 700 ms.
  bool p99_ok = f.p99_ms <= 2 * rtt + kP99SlackMs;
  bool growth_ok = f.last_p99_ms <= f.first_p99_ms + kGrowthMarginMs;
  // A link slower than the stream cannot deliver all of it, so the goal follows the smaller rate:
  // a 4 Mbit/s stream where our bulk reached 3 needs 0.8 * 3 = 2.4 Mbit/s. Without a bulk figure
  // the stream's own rate is used, giving 3.2.
  double media_goal = kMediaShare * std::min(r.row->stream_mbps, r.ours.mbps > 0 ? r.ours.mbps : r.row->stream_mbps);
  bool media_ok = f.media_mbps >= media_goal;
  std::string beside = r.row->bulk_beside ? " beside " + figure(s.beside_mbps, "%.2f") + " Mbit/s (" +
                                                std::to_string(s.beside_out_of_sequence) + " out of sequence)"
                                          : "";
  // With frames still on their way the latencies are lower bounds.
  const char *at_least = f.undelivered > 0 ? ">" : "";
  auto ms = [&](double v) { return std::string(at_least) + figure(v, "%.0f"); };
  printf("%-16s %-6s %8s %8s %8s %8s %8s %5.1f %6.2f %7llu %6llu %6zu %6zu  p99 %s, growth %s, rate %s%s\n",
         r.row->name, mode, ms(f.p50_ms).c_str(), ms(f.p99_ms).c_str(), ms(f.max_ms).c_str(), ms(f.first_p99_ms).c_str(),
         ms(f.last_p99_ms).c_str(), f.fps, f.media_mbps, (unsigned long long)f.dropped, (unsigned long long)f.pauses,
         f.undecodable, f.undelivered, verdict(p99_ok), verdict(growth_ok), verdict(media_ok), beside.c_str());
}

void print_stream_table(const std::vector<RowResult> &rows, double seconds) {
  printf("\nOur %.0f s live stream (25 fps, key frame every second), latency in ms; \"gated\" through the SDK's\n"
         "live-video gate, \"follow\" the same with an encoder that follows the rate reported at each pause\n"
         "(on_expected_bitrate), \"plain\" sending every frame. Goals: p99 <= 2*RTT + %.0f ms; last 10 %% p99 <= first\n"
         "10 %% p99 + %.0f ms; delivered media >= %.0f %% of min(stream rate, our bulk on the link). undel: frames\n"
         "not arrived %lld s after the stream ended; they count with their age then (\">\": lower bounds).\n",
         seconds, kP99SlackMs, kGrowthMarginMs, kMediaShare * 100,
         (long long)std::chrono::duration_cast<std::chrono::seconds>(kDrainLimit).count());
  printf("%-16s %-6s %8s %8s %8s %8s %8s %5s %6s %7s %6s %6s %6s  %s\n", "link", "mode", "p50", "p99", "max",
         "p99 1st", "p99 last", "fps", "Mbit/s", "dropped", "pauses", "undec", "undel", "goals");
  for (const RowResult &r : rows) {
    print_stream_row(r, StreamMode::kFollowing, r.following);
    print_stream_row(r, StreamMode::kGated, r.gated);
    print_stream_row(r, StreamMode::kPlain, r.plain);
  }
}

// Runs the bulk rounds and takes each stack's median, then runs each stream mode once, whatever
// the number of rounds. Progress is flushed after both parts, as a row can take minutes.
RowResult measure_row(const EngineApi *api, webrtc_pc_factory *factory, const LinkRow &row, size_t row_index,
                      double stream_seconds, double bulk_seconds, bool ours_only) {
  RowResult r;
  r.row = &row;
  const uint64_t seed = 1000 + row_index;  // every stack meets the same pattern of losses
  std::vector<double> ours, libwebrtc, aiortc;
  for (int round = 0; round < link_rounds(); round++) {
    BulkResult b = ours_bulk(api, factory, row, bulk_seconds, seed);
    ours.push_back(b.mbps);
    // Overwritten every round: the tables show the last round's round trip, not a median.
    r.ours.idle_rtt_ms = b.idle_rtt_ms;
    // Skipped stacks leave their lists empty, and the median of an empty list is the -1 that
    // prints as a dash.
    if (row.peers_bulk && !ours_only) {
      libwebrtc.push_back(libwebrtc_bulk(row, bulk_seconds, seed));
      aiortc.push_back(aiortc_bulk(row, bulk_seconds, seed));
    }
  }
  r.ours.mbps = median(ours);
  r.libwebrtc = median(libwebrtc);
  r.aiortc = median(aiortc);
  printf("%s: SCTP RTT %u ms (set %u ms); bulk Mbit/s ours %s, libwebrtc %s, aiortc %s\n", row.name,
         r.ours.idle_rtt_ms, row.rtt_ms, figure(r.ours.mbps, "%.2f").c_str(), figure(r.libwebrtc, "%.2f").c_str(),
         figure(r.aiortc, "%.2f").c_str());
  fflush(stdout);
  // Has to follow the bulk rounds, because print_stream_row() derives the media goal from
  // r.ours.mbps.
  r.following = ours_stream(api, factory, row, stream_seconds, StreamMode::kFollowing, seed);
  r.gated = ours_stream(api, factory, row, stream_seconds, StreamMode::kGated, seed);
  r.plain = ours_stream(api, factory, row, stream_seconds, StreamMode::kPlain, seed);
  print_stream_row(r, StreamMode::kFollowing, r.following);
  print_stream_row(r, StreamMode::kGated, r.gated);
  print_stream_row(r, StreamMode::kPlain, r.plain);
  fflush(stdout);
  return r;
}

}  // namespace

// Expects the arguments without the program name. "--links" matches no branch and so leaves the
// filter empty, which selects every row; an option given last without its value is ignored in the
// same way. Returns 2 for bad usage and 0 once the tables are printed, even if goals were missed.
int link_bench_main(const EngineApi *api, int argc, char **argv) {
  double stream_seconds = 60, bulk_seconds = 10;
  std::string only;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--link" && i + 1 < argc) only = argv[++i];
    else if (arg == "--seconds" && i + 1 < argc) stream_seconds = atof(argv[++i]);
    else if (arg == "--bulk-seconds" && i + 1 < argc) bulk_seconds = atof(argv[++i]);
  }
  // Also catches text that is not a number, which atof turns into 0.
  if (stream_seconds <= 0 || bulk_seconds <= 0) {
    fprintf(stderr, "--seconds and --bulk-seconds take a positive number\n");
    return 2;
  }
  // Being set is enough; even an empty value skips the other stacks.
  const bool ours_only = getenv("ENGINE_BENCH_OURS_ONLY") != nullptr;
  std::vector<RowResult> results;
  // One factory serves every session of the run and is destroyed after the last of them has ended.
  webrtc_pc_factory *factory = api->webrtc_create_pc_factory();
  for (size_t i = 0; i < sizeof kLinks / sizeof kLinks[0]; i++) {
    if (!only.empty() && only != kLinks[i].name) continue;
    results.push_back(measure_row(api, factory, kLinks[i], i, stream_seconds, bulk_seconds, ours_only));
  }
  api->webrtc_destroy_pc_factory(factory);
  // Without a filter every row adds a result, so an empty list means that the given name matched
  // nothing.
  if (results.empty()) {
    fprintf(stderr, "no link named %s; the links:", only.c_str());
    for (const LinkRow &row : kLinks) fprintf(stderr, " %s", row.name);
    fprintf(stderr, "\n");
    return 2;
  }
  print_bulk_table(results);
  print_stream_table(results, stream_seconds);
  return 0;
}

// The child's side of MeasuredSession. Its stdout carries the protocol, so anything else printed
// there would be read as an answer or a report; messages belong on stderr. Returns 0 once its
// input has ended, and 1 if the session did not come up.
int link_receive_main(const EngineApi *api, int channels) {
  webrtc_pc_factory *factory = api->webrtc_create_pc_factory();
  int rc = 1;
  {
    LinkReceiver record;  // outlives the peer connection whose callbacks fill it
    // Lives in the inner block, so it is gone before the factory is destroyed below.
    TestPeer peer(api, factory);
    std::string offer = read_sdp_from_stdin();
    if (!offer.empty() && api->webrtc_set_remote_sdp(peer.pc(), offer.c_str(), WEBRTC_SDP_OFFER) == 0) {
      write_sdp_to_stdout(peer.make_description(false));
      auto in = peer.wait_channels((size_t)channels, kConnectMs);
      if ((int)in.size() == channels) {
        for (webrtc_data_channel *dc : in) {
          const char *label = api->webrtc_dc_get_label(dc);
          // Chosen by label, not by position; any label other than "video" is tallied as bulk.
          if (label && strcmp(label, "video") == 0) record.attach_video(api, peer.pc(), dc);
          else record.attach_bulk(api, peer.pc(), dc);
        }
        // Must stay after the loop above: the sender starts its traffic on this word, and messages
        // that came before the callbacks were attached could be missing from the record.
        write_sdp_to_stdout("ready");
        // Records until its input ends, printing what it has whenever asked.
        for (std::string command; !(command = read_sdp_from_stdin()).empty();)
          if (command == "report\r\n") write_sdp_to_stdout(record.to_text());
        rc = 0;
      }
    }
  }
  api->webrtc_destroy_pc_factory(factory);
  return rc;
}
