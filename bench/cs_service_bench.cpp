// A simulated recording of a 4 Mbit/s camera (25 fps video, 50 fps audio) by an upload service to
// the local verifying object store, in buffered and in streaming mode, next to the floor for the
// same bytes measured in the same run: mbedTLS AES-128-CBC of every frame as the segment format
// stores it, mbedTLS SHA-256 of every object, and a kept-alive libcurl PUT of every object to the
// same store. Prints CPU seconds per media hour and the ratio to the floor (goal <= 1.2), peak
// resident memory growth against ring + 2 segments + 1 MiB, and the context switches per media
// hour. Each mode runs in a process of its own, so its peak RSS is its own.
//
//   bench_cs_service [--media-seconds N] [--speedup K] [--rounds R] [--callgrind]
//
// The writer is paced at K times real time (default 20; 0 writes as fast as the ring takes
// frames) as a camera would write; a frame the full ring refuses is retried and is not a drop.
// A run shorter than an hour is scaled to one. The three run in R rounds (default 3), medians
// shown. With --callgrind each mode runs once more under valgrind's callgrind and its
// user-space instruction count is scaled to a media hour.
//
// The platform is replaced by the service's hooks (fixed credentials for the store's
// pre-authorised URL), so only packing, encryption and uploads are measured.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "cloudstorage/cs_file.h"
#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_platform.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_tick.h"
#include "cloudstorage/cs_upload_stat.h"
#include "http/httpclt.h"
#include "platform/sync.h"
#include "tests/support/service_control.h"
#include "tests/support/service_process.h"

namespace {

constexpr uint32_t kBitsPerSecond = 4000000;
constexpr uint32_t kAudioBytes = 160;
constexpr uint32_t kVideoFps = 25;
constexpr uint32_t kAudioFps = 50;
constexpr uint32_t kRingBytes = 4u * 1024 * 1024;
constexpr uint32_t kStreamBufferBytes = 1048576;
constexpr int kQueueDepth = 2;  // the default
constexpr uint64_t kSliceMs = 5000;
// Video bytes per frame so that video and audio together make 4 Mbit/s.
constexpr uint32_t kVideoBytes = (kBitsPerSecond / 8 - kAudioBytes * kAudioFps) / kVideoFps;
constexpr char kBucket[] = "recordings";
const uint8_t kKey[16] = {0, 11, 22, 33, 44, 55, 66, 77, 88, 99, 110, 121, 132, 143, 154, 165};

struct Settings {
  uint64_t media_ms = 3600ull * 1000;
  int speedup = 20;
  int store_port = 0;
  int rounds = 3;
};
Settings g_set;

// ---------------------------------------------------------------------------------------------
// What a child measures and prints on one line for the parent.

struct Figures {
  double user_s = 0, sys_s = 0, wall_s = 0;
  long rss_growth_kib = 0;
  long ctx_switches = 0;
  uint64_t bytes = 0, objects = 0;
  uint64_t ring_refusals = 0;  // retried by the writer: not drops
  uint64_t lost_frames = 0;    // read from the ring and not stored
  uint64_t gaps = 0;
  int complete = 0;
};

struct Usage {
  double user_s, sys_s;
  long ctx;
};

Usage usage_now() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6,
          u.ru_nvcsw + u.ru_nivcsw};
}

long peak_rss_kib() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// What this process spent since t0 (tick), u0 and rss0 (peak RSS then).
void measure_since(uint64_t t0, const Usage &u0, long rss0, Figures *fig) {
  const Usage u1 = usage_now();
  fig->wall_s = (cs_tick_now() - t0) / 1000.0;
  fig->user_s = u1.user_s - u0.user_s;
  fig->sys_s = u1.sys_s - u0.sys_s;
  fig->ctx_switches = u1.ctx - u0.ctx;
  fig->rss_growth_kib = peak_rss_kib() - rss0;
}

long current_rss_kib() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int got = fscanf(f, "%ld %ld", &pages, &resident);
  fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

void print_figures(const Figures &f) {
  printf("\nRESULT %.6f %.6f %.6f %ld %ld %llu %llu %llu %llu %llu %d\n", f.user_s, f.sys_s, f.wall_s, f.rss_growth_kib,
         f.ctx_switches, static_cast<unsigned long long>(f.bytes), static_cast<unsigned long long>(f.objects),
         static_cast<unsigned long long>(f.ring_refusals), static_cast<unsigned long long>(f.lost_frames),
         static_cast<unsigned long long>(f.gaps), f.complete);
  fflush(stdout);
}

bool parse_figures(const char *line, Figures *f) {
  unsigned long long bytes, objects, refusals, lost, gaps;
  if (sscanf(line, "RESULT %lf %lf %lf %ld %ld %llu %llu %llu %llu %llu %d", &f->user_s, &f->sys_s, &f->wall_s,
             &f->rss_growth_kib, &f->ctx_switches, &bytes, &objects, &refusals, &lost, &gaps, &f->complete) != 11) {
    return false;
  }
  f->bytes = bytes;
  f->objects = objects;
  f->ring_refusals = refusals;
  f->lost_frames = lost;
  f->gaps = gaps;
  return true;
}

std::string store_url() { return "http://127.0.0.1:" + std::to_string(g_set.store_port); }

uint64_t stored_bytes(uint64_t *objects) {
  const std::string listing = control_post(store_url(), "/_control/objects", "{}");
  uint64_t total = 0;
  *objects = 0;
  for (size_t pos = listing.find("\"size\": "); pos != std::string::npos; pos = listing.find("\"size\": ", pos + 1)) {
    total += strtoull(listing.c_str() + pos + 8, nullptr, 10);
    ++*objects;
  }
  return total;
}

// The media timeline the camera writes: video every 40 ms (a key frame each second), audio
// every 20 ms, audio after video at equal times.
struct Frame {
  uint64_t t;
  bool video;
  bool key;
};

template <typename Fn>
void for_each_frame(uint64_t from, uint64_t to, Fn fn) {
  for (uint64_t t = from; t < to; t += 1000 / kAudioFps) {
    if (t % (1000 / kVideoFps) == 0) fn(Frame{t, true, t % 1000 == 0});
    fn(Frame{t, false, false});
  }
}

// Sleeps until media time t is due at the pace asked for.
void pace(uint64_t started_tick, uint64_t t) {
  if (g_set.speedup <= 0) return;
  const uint64_t due = started_tick + t / static_cast<uint64_t>(g_set.speedup);
  const uint64_t now = cs_tick_now();
  if (due > now) SA_Sleep(static_cast<uint32_t>(due - now));
}

// ---------------------------------------------------------------------------------------------
// The floor: the same objects built with mbedTLS directly and PUT with libcurl.

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

struct Reader {
  const uint8_t *p;
  size_t left;
};

size_t read_body(char *dst, size_t size, size_t n, void *ud) {
  Reader *r = static_cast<Reader *>(ud);
  const size_t k = size * n < r->left ? size * n : r->left;
  memcpy(dst, r->p, k);
  r->p += k;
  r->left -= k;
  return k;
}

// Appends one frame record as the segment format stores it: 16-byte header, padded payload
// encrypted with CBC restarting from the IV.
void append_record(std::vector<uint8_t> *obj, mbedtls_aes_context *aes, const uint8_t iv[16], const uint8_t *data,
                   size_t len) {
  const size_t stored = len / 16 * 16 + 16;
  const size_t at = obj->size();
  obj->resize(at + kCsFileFrameHeader + stored);
  uint8_t *rec = obj->data() + at;
  memset(rec, 0, kCsFileFrameHeader);
  uint8_t *payload = rec + kCsFileFrameHeader;
  memcpy(payload, data, len);
  memset(payload + len, static_cast<int>(stored - len), stored - len);
  uint8_t chain[16];
  memcpy(chain, iv, sizeof chain);
  mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_ENCRYPT, stored, chain, payload, payload);
}

bool run_floor(Figures *fig) {
  control_post(store_url(), "/_control/reset", R"({"clear":true})");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *h = curl_easy_init();
  if (!h) return false;
  curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  const std::vector<uint8_t> video(kVideoBytes, 0x5A), audio(kAudioBytes, 0xA5);
  std::vector<uint8_t> obj;
  const uint8_t iv[16] = {7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};
  const long rss0 = current_rss_kib();
  const Usage u0 = usage_now();
  const uint64_t t0 = cs_tick_now();
  bool ok = true;
  uint64_t bytes = 0, objects = 0;
  for (uint64_t start = 0; start < g_set.media_ms && ok; start += kSliceMs) {
    obj.assign(28, 0);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, kKey, 128);
    for_each_frame(start, start + kSliceMs, [&](const Frame &f) {
      pace(t0, f.t);  // frames come at the camera's pace, as into the service
      append_record(&obj, &aes, iv, f.video ? video.data() : audio.data(), f.video ? kVideoBytes : kAudioBytes);
    });
    mbedtls_aes_free(&aes);
    uint8_t digest[32];
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), obj.data(), obj.size(), digest);
    const std::string url = store_url() + "/p/par-0001/n/ns/b/" + kBucket + "/o/floor/" + std::to_string(objects) +
                            ".data";
    Reader reader{obj.data(), obj.size()};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_READDATA, &reader);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(obj.size()));
    long status = 0;
    ok = curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
    bytes += obj.size();
    ++objects;
  }
  measure_since(t0, u0, rss0, fig);
  fig->bytes = bytes;
  fig->objects = objects;
  fig->complete = ok ? 1 : 0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  return ok;
}

// ---------------------------------------------------------------------------------------------
// The service.

int loopback_resolver(const char *, uint32_t *addrs, int max, int *) {
  if (max < 1) return -1;
  addrs[0] = htonl(INADDR_LOOPBACK);
  return 1;
}

int fake_dispatch(cs_platform_ctx *, cs_dispatch_result *out, cs_platform_error *) {
  snprintf(out->endpoint, sizeof out->endpoint, "127.0.0.1:%d", g_set.store_port);
  return 0;
}

int fake_credentials(cs_platform_ctx *, cs_credentials *c, cs_platform_error *) {
  memset(c, 0, sizeof *c);
  snprintf(c->provider, sizeof c->provider, "ORACLE_OCI");
  snprintf(c->oss_id, sizeof c->oss_id, "bench-store");
  snprintf(c->endpoint, sizeof c->endpoint, "http://127.0.0.1:%d/p/par-0001/n/ns/b/%s/o/", g_set.store_port, kBucket);
  snprintf(c->bucket, sizeof c->bucket, "%s", kBucket);
  snprintf(c->object_prefix, sizeof c->object_prefix, "bench/20240101/");
  memcpy(c->enc_key, kKey, sizeof kKey);
  c->enc_key_len = 16;
  c->retention_days = 1;
  return 0;
}

int fake_report(cs_platform_ctx *, const char *, uint32_t *accepted, cs_platform_error *) {
  *accepted = 1000;
  return 0;
}

int fake_stats(cs_platform_ctx *, const char *, cs_upload_monitoring *m, cs_platform_error *) {
  m->enabled = 1;
  m->report_interval_sec = 7200;
  return 0;
}

struct Outcome {
  std::atomic<int> done{0};
  LuCloudStorageUploadResult result{};
};

void on_result(int, const LuCloudStorageUploadResult *r, void *user) {
  Outcome *o = static_cast<Outcome *>(user);
  o->result = *r;
  o->done.store(1);
}

// Writes the timeline into the service, retrying a frame the full ring refuses; the refusals
// are counted apart. Waits whenever the upload queue is nearly full so that no object is dropped.
bool write_media(int id, cs_service *svc, uint64_t base, uint64_t *refusals) {
  const std::vector<uint8_t> video(kVideoBytes, 0x5A), audio(kAudioBytes, 0xA5);
  const uint64_t started = cs_tick_now();
  bool ok = true;
  for_each_frame(0, g_set.media_ms, [&](const Frame &fr) {
    if (!ok) return;
    pace(started, fr.t);
    LuCloudStorageFrame f{};
    f.media_type = fr.video ? 66 : 1;
    f.flags = fr.key ? LUCS_FRAME_FLAG_KEY : 0;
    f.timestamp_ms = base + fr.t;
    f.size = fr.video ? kVideoBytes : kAudioBytes;
    for (;;) {
      while (cs_upload_queue_count(&svc->upload_queue) >= kQueueDepth - 1) SA_Sleep(1);
      const int rc = LuCloudStorageQueueWriteFrame(id, &f, fr.video ? video.data() : audio.data());
      if (rc == 0) break;
      if (rc != LUCS_E_QUEUE_FULL) {
        fprintf(stderr, "write failed: %d\n", rc);
        ok = false;
        return;
      }
      ++*refusals;
      SA_Sleep(1);
    }
  });
  return ok;
}

bool run_service(uint32_t mode, Figures *fig) {
  control_post(store_url(), "/_control/reset", R"({"clear":true})");
  _my_resolver = loopback_resolver;
  cs_service_set_dispatch_fn(fake_dispatch);
  cs_service_set_fetch_credentials_fn(fake_credentials);
  cs_service_set_report_fn(fake_report);
  cs_service_set_upload_stats_report_fn(fake_stats);
  cs_service_set_drain_ms(60000);
  LuCloudStorageOptions o{};
  o.size = sizeof o;
  o.log_level = 2;
  if (LuCloudStorageInit(&o) != 0) return false;
  const long rss0 = current_rss_kib();
  LuCloudStorageServiceConfig c{};
  c.size = sizeof c;
  c.device_secret = "bench";
  c.queue_capacity_bytes = kRingBytes;
  c.upload_queue_depth = kQueueDepth;
  c.upload_mode = mode;
  c.stream_buffer_bytes = kStreamBufferBytes;
  c.oss_use_http = 1;
  const int id = LuCloudStorageServiceCreate("bench-cam", &c);
  if (id <= 0 || LuCloudStorageServiceUpdateToken(id, "bench-token") != 0 || LuCloudStorageServiceStart(id) != 0) {
    return false;
  }
  cs_service *svc = cs_service_pin(id);
  const uint64_t base = (cs_wall_now_ms() - g_set.media_ms - 60000) / 1000 * 1000;
  Outcome outcome;
  LuCloudStorageUploadParams p{};
  p.size = sizeof p;
  p.start_ms = base;
  p.duration_ms = g_set.media_ms;
  p.on_result = on_result;
  p.user_data = &outcome;
  const Usage u0 = usage_now();
  const uint64_t t0 = cs_tick_now();
  if (LuCloudStorageUploadRequest(id, &p) <= 0) return false;
  uint64_t refusals = 0;
  const bool written = write_media(id, svc, base, &refusals);
  // The last slice closes on the stall flush; the result comes once it is stored.
  for (int i = 0; i < 6000 && !outcome.done.load(); ++i) SA_Sleep(10);
  measure_since(t0, u0, rss0, fig);
  fig->ring_refusals = refusals;
  fig->lost_frames = outcome.result.lost_frames;
  fig->gaps = static_cast<uint64_t>(outcome.result.gaps);
  fig->complete = outcome.done.load() && outcome.result.result == LUCS_UPLOAD_COMPLETE;
  cs_service_unpin(svc);
  LuCloudStorageServiceStop(id);
  LuCloudStorageServiceDestroy(id);
  LuCloudStorageUninit();
  fig->bytes = stored_bytes(&fig->objects);
  return written && outcome.done.load();
}

// ---------------------------------------------------------------------------------------------
// The parent: starts the store, runs each mode in a child process and prints the table.

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

std::string child_args(const char *mode) {
  return std::string(" --child ") + mode + " --store-port " + std::to_string(g_set.store_port) + " --media-seconds " +
         std::to_string(g_set.media_ms / 1000) + " --speedup " + std::to_string(g_set.speedup);
}

bool run_child(const std::string &command, Figures *fig) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return false;
  char line[512];
  bool got = false;
  while (fgets(line, sizeof line, p)) {
    if (strncmp(line, "RESULT ", 7) == 0) got = parse_figures(line, fig);
  }
  return pclose(p) == 0 && got;
}

// Total user-space instructions of a callgrind run (all threads), or 0.
double callgrind_instructions(const std::string &self, const char *mode, const std::string &out_file) {
  const std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=" + out_file + " " + self + child_args(mode) +
                          " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return 0;
  FILE *f = fopen(out_file.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double total = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "summary:", 8) == 0 || strncmp(line, "totals:", 7) == 0) total = strtod(line + 8, nullptr);
  }
  fclose(f);
  remove(out_file.c_str());
  return total;
}

double per_hour(double v) { return v * 3600000.0 / static_cast<double>(g_set.media_ms); }

void print_row(const char *what, const Figures &f, const Figures &floor) {
  const double cpu = f.user_s + f.sys_s, floor_cpu = floor.user_s + floor.sys_s;
  printf("%-10s cpu %6.2f s/media-hour (user %6.2f, sys %5.2f)  ratio %5.2f  ctx-switches %8.0f/media-hour  "
         "wall %6.1f s  %4llu objects %7.1f MiB\n",
         what, per_hour(cpu), per_hour(f.user_s), per_hour(f.sys_s), floor_cpu > 0 ? cpu / floor_cpu : 0.0,
         per_hour(static_cast<double>(f.ctx_switches)), f.wall_s, static_cast<unsigned long long>(f.objects),
         f.bytes / 1048576.0);
}

int parent(bool callgrind) {
  ServiceProcess store("services/object_store.py", {"--storage-domain", "store.local.test", "--par", "par-0001"});
  if (!store.running()) {
    fprintf(stderr, "object store did not start\n");
    return 1;
  }
  g_set.store_port = store.port();
  const std::string self = self_path();
  // Rounds alternate the three so that a busy moment of the machine hits each alike; each
  // column shows its median round (by CPU) and the highest peak RSS of its rounds.
  std::vector<Figures> runs[3];
  const char *modes[3] = {"floor", "buffered", "streaming"};
  for (int round = 0; round < g_set.rounds; ++round) {
    for (int m = 0; m < 3; ++m) {
      Figures f;
      if (!run_child(self + child_args(modes[m]), &f)) {
        fprintf(stderr, "a measured run failed (%s)\n", modes[m]);
        return 1;
      }
      runs[m].push_back(f);
    }
  }
  Figures median[3];
  for (int m = 0; m < 3; ++m) {
    std::vector<Figures> &v = runs[m];
    std::sort(v.begin(), v.end(),
              [](const Figures &a, const Figures &b) { return a.user_s + a.sys_s < b.user_s + b.sys_s; });
    median[m] = v[v.size() / 2];
    for (const Figures &f : v) median[m].rss_growth_kib = std::max(median[m].rss_growth_kib, f.rss_growth_kib);
  }
  const Figures &floor = median[0], &buffered = median[1], &streaming = median[2];
  printf("simulated %.0f media-s scaled to one hour: %u bytes/video frame at %u fps, %u bytes/audio frame at %u fps, "
         "written at %dx real time; median of %d rounds\n",
         g_set.media_ms / 1000.0, kVideoBytes, kVideoFps, kAudioBytes, kAudioFps, g_set.speedup, g_set.rounds);
  print_row("floor", floor, floor);
  print_row("buffered", buffered, floor);
  print_row("streaming", streaming, floor);
  const double floor_cpu = floor.user_s + floor.sys_s;
  const std::pair<const char *, const Figures *> services[] = {{"buffered", &buffered}, {"streaming", &streaming}};
  for (const auto &[name, fp] : services) {
    const Figures &f = *fp;
    const double ratio = floor_cpu > 0 ? (f.user_s + f.sys_s) / floor_cpu : 0;
    printf("%-10s CPU ratio to the floor %.2f (goal <= 1.20: %s); frames lost %llu, gaps %llu, ring refusals retried "
           "%llu, request %s\n",
           name, ratio, ratio <= 1.2 ? "met" : "MISSED", static_cast<unsigned long long>(f.lost_frames),
           static_cast<unsigned long long>(f.gaps), static_cast<unsigned long long>(f.ring_refusals),
           f.complete ? "complete" : "NOT complete");
  }
  const double segment_mib = kBitsPerSecond / 8.0 * (kSliceMs / 1000.0) / 1048576.0;
  const double rss_goal_kib = (kRingBytes / 1048576.0 + 2 * segment_mib + 1) * 1024;
  printf("peak RSS growth (own process each): floor %.1f MiB, buffered %.1f MiB (%s), streaming %.1f MiB (%s); "
         "goal <= ring + 2 segments + 1 MiB = %.1f MiB\n",
         floor.rss_growth_kib / 1024.0, buffered.rss_growth_kib / 1024.0,
         buffered.rss_growth_kib <= rss_goal_kib ? "met" : "MISSED", streaming.rss_growth_kib / 1024.0,
         streaming.rss_growth_kib <= rss_goal_kib ? "met" : "MISSED", rss_goal_kib / 1024.0);
  if (callgrind) {
    const std::string out = "/tmp/bench_cs_service.callgrind." + std::to_string(getpid());
    for (const char *mode : {"floor", "buffered", "streaming"}) {
      const double ir = callgrind_instructions(self, mode, out);
      if (ir <= 0) {
        printf("callgrind %-10s failed (is valgrind installed?)\n", mode);
        continue;
      }
      printf("callgrind %-10s %.1f G instructions/media-hour (user space, all threads, scaled from %.0f media-s)\n",
             mode, per_hour(ir) / 1e9, g_set.media_ms / 1000.0);
    }
  }
  return 0;
}
}  // namespace

int main(int argc, char **argv) {
  const char *child = nullptr;
  bool callgrind = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--media-seconds" && has_value) {
      g_set.media_ms = strtoull(argv[++i], nullptr, 10) * 1000;
    } else if (a == "--speedup" && has_value) {
      g_set.speedup = atoi(argv[++i]);
    } else if (a == "--rounds" && has_value) {
      g_set.rounds = std::max(1, atoi(argv[++i]));
    } else if (a == "--store-port" && has_value) {
      g_set.store_port = atoi(argv[++i]);
    } else if (a == "--child" && has_value) {
      child = argv[++i];
    } else if (a == "--callgrind") {
      callgrind = true;
    } else {
      fprintf(stderr, "usage: %s [--media-seconds N] [--speedup K] [--rounds R] [--callgrind]\n", argv[0]);
      return 2;
    }
  }
  if (g_set.media_ms < kSliceMs) g_set.media_ms = kSliceMs;
  if (!child) return parent(callgrind);
  Figures fig;
  bool ok = false;
  if (strcmp(child, "floor") == 0) {
    ok = run_floor(&fig);
  } else if (strcmp(child, "buffered") == 0) {
    ok = run_service(LUCS_UPLOAD_MODE_BUFFERED, &fig);
  } else if (strcmp(child, "streaming") == 0) {
    ok = run_service(LUCS_UPLOAD_MODE_STREAMING, &fig);
  }
  if (!ok) return 1;
  print_figures(fig);
  return 0;
}
