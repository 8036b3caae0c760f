// Cloud data path throughput against its physical limits, measured in the same run:
//   ring writes vs memcpy of the same frame into a buffer of the ring's size;
//   the encrypting segment writer vs raw mbedTLS AES-128-CBC over the same padded bytes.
// Prints the usual table, then each pair's ratio and the goal it is held to.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "cloudstorage/cs_file.h"
#include "cloudstorage/cs_ring.h"
#include "platform/alloc.h"

namespace {

constexpr uint32_t kRingBytes = kCsRingDefaultCapacity;
constexpr uint64_t kSegmentBytes = 1u << 20;  // about five seconds of a 1.6 Mbit/s stream
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

std::vector<uint8_t> frame_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

void BM_RingWrite(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  cs_ring *ring = cs_ring_create(kRingBytes);
  const std::vector<uint8_t> data = frame_bytes(size);
  LuCloudStorageFrame f{};
  f.media_type = 66;
  f.size = size;
  uint64_t ts = 1;
  for (auto _ : state) {
    f.timestamp_ms = ts++;
    f.flags = (ts % 25 == 0) ? LUCS_FRAME_FLAG_KEY : 0;
    if (cs_ring_write(ring, &f, data.data()) != LUCS_OK) state.SkipWithError("ring write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  cs_ring_destroy(ring);
}

void BM_Memcpy(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> dest(kRingBytes);
  const std::vector<uint8_t> data = frame_bytes(size);
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + size > dest.size()) pos = 0;
    memcpy(dest.data() + pos, data.data(), size);
    benchmark::ClobberMemory();
    pos += size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Segments of about a megabyte are opened, filled and handed out, as the packer does.
void BM_SegmentWriter(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data = frame_bytes(size);
  cs_file w{};
  cs_file_open(&w, nullptr, 1, kIv, 16, kKey, 0);
  uint64_t ts = 1;
  for (auto _ : state) {
    if (cs_file_write_frame(&w, 0, 66, 0, ts++, data.data(), size) <= 0) state.SkipWithError("write failed");
    if (w.buf_len >= kSegmentBytes) {
      uint8_t *seg = nullptr;
      uint64_t len = 0;
      cs_file_close(&w, &seg, &len);
      benchmark::DoNotOptimize(seg);
      Mx_free(seg);
      cs_file_open(&w, nullptr, 1, kIv, 16, kKey, 0);
    }
  }
  cs_file_close(&w, nullptr, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The same padded bytes through mbedTLS directly: key schedule once, IV restarted per frame.
void BM_RawAesCbc(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t stored = static_cast<size_t>(cs_file_stored_len(size, 1));
  std::vector<uint8_t> buf = frame_bytes(stored);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, kKey, 128);
  for (auto _ : state) {
    uint8_t iv[16];
    memcpy(iv, kIv, sizeof iv);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, stored, iv, buf.data(), buf.data());
    benchmark::ClobberMemory();
  }
  mbedtls_aes_free(&aes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

#define SIZES Arg(1024)->Arg(16384)->Arg(262144)->MinTime(0.5)
BENCHMARK(BM_RingWrite)->SIZES;
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_SegmentWriter)->SIZES;
BENCHMARK(BM_RawAesCbc)->SIZES;

// Keeps every run's throughput so the ratios can be printed once all have finished.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) rate_[NameAndSize(r.benchmark_name())] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    printf("\n%-30s %12s %12s %8s %s\n", "pair", "MB/s", "peer MB/s", "ratio", "goal");
    const char *sizes[] = {"1024", "16384", "262144"};
    for (const char *s : sizes) {
      Pair("RingWrite", "Memcpy", s, atoi(s) >= 16384 ? 0.50 : 0.0);
      Pair("SegmentWriter", "RawAesCbc", s, 0.85);
    }
  }

 private:
  void Pair(const std::string &ours, const std::string &peer, const std::string &size, double goal) const {
    auto a = rate_.find("BM_" + ours + "/" + size);
    auto b = rate_.find("BM_" + peer + "/" + size);
    if (a == rate_.end() || b == rate_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    char goal_text[48] = "-";
    if (goal > 0) snprintf(goal_text, sizeof goal_text, ">= %.0f%% %s", goal * 100, ratio >= goal ? "met" : "MISSED");
    printf("%-30s %12.1f %12.1f %7.1f%% %s\n", (ours + "/" + size + " vs " + peer).c_str(), a->second / 1e6,
           b->second / 1e6, ratio * 100, goal_text);
  }

  // "BM_X/16384/min_time:0.500" -> "BM_X/16384"
  static std::string NameAndSize(const std::string &name) {
    const size_t first = name.find('/');
    const size_t second = first == std::string::npos ? first : name.find('/', first + 1);
    return second == std::string::npos ? name : name.substr(0, second);
  }

  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
