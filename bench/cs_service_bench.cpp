// A simulated hour of a 4 Mbit/s camera (25 fps video, 50 fps audio) recorded by an upload
// service to the local verifying object store, faster than real time, in buffered and streaming
// mode, next to a plain libcurl PUT loop of objects of the same sizes to the same store in the
// same run. Prints CPU seconds per media hour, peak resident memory growth and upload throughput,
// and the ratios to the goals (CPU <= 1.2x the curl loop; RSS <= ring + 3 segments + 2 MiB).
//
// The platform is replaced by the service's hooks (fixed credentials for the store's
// pre-authorised URL), so only packing, encryption and uploads are measured.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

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

constexpr uint64_t kMediaMs = 3600ull * 1000;
constexpr uint32_t kBitsPerSecond = 4000000;
constexpr uint32_t kAudioBytes = 160;
constexpr uint32_t kVideoFps = 25;
constexpr uint32_t kAudioFps = 50;
constexpr uint32_t kRingBytes = 4u * 1024 * 1024;
constexpr uint32_t kStreamBufferBytes = 1048576;
constexpr int kQueueDepth = 2;  // the default
// Streaming cannot push back on the writer (a full stream buffer drops frames), so it is paced.
constexpr int kStreamingSpeedup = 20;
// Video bytes per frame so that video and audio together make 4 Mbit/s.
constexpr uint32_t kVideoBytes = (kBitsPerSecond / 8 - kAudioBytes * kAudioFps) / kVideoFps;
constexpr char kBucket[] = "recordings";

std::string g_store_url;
int g_store_port = 0;

int loopback_resolver(const char *, uint32_t *addrs, int max, int *) {
  if (max < 1) return -1;
  addrs[0] = htonl(INADDR_LOOPBACK);
  return 1;
}

int fake_dispatch(cs_platform_ctx *, cs_dispatch_result *out, cs_platform_error *) {
  snprintf(out->endpoint, sizeof out->endpoint, "127.0.0.1:%d", g_store_port);
  return 0;
}

int fake_credentials(cs_platform_ctx *, cs_credentials *c, cs_platform_error *) {
  memset(c, 0, sizeof *c);
  snprintf(c->provider, sizeof c->provider, "ORACLE_OCI");
  snprintf(c->oss_id, sizeof c->oss_id, "bench-store");
  snprintf(c->endpoint, sizeof c->endpoint, "http://127.0.0.1:%d/p/par-0001/n/ns/b/%s/o/", g_store_port, kBucket);
  snprintf(c->bucket, sizeof c->bucket, "%s", kBucket);
  snprintf(c->object_prefix, sizeof c->object_prefix, "bench/20240101/");
  for (int i = 0; i < 16; ++i) c->enc_key[i] = static_cast<uint8_t>(i * 11);
  c->enc_key_len = 16;
  c->retention_days = 1;
  return 0;
}

int fake_report(cs_platform_ctx *, const char *, uint32_t *accepted, cs_platform_error *) {
  *accepted = 1000;
  return 0;
}

int fake_stats(cs_platform_ctx *, const char *, cs_upload_monitoring *m, cs_platform_error *) {
  // Counting stays on (it carries the drop figures); the window outlasts the run.
  m->enabled = 1;
  m->report_interval_sec = 7200;
  return 0;
}

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figures {
  double cpu_s;
  double wall_s;
  uint64_t bytes;
  uint64_t objects;
  uint64_t video_drops;
};

uint64_t stored_bytes(uint64_t *objects) {
  const std::string listing = control_post(g_store_url, "/_control/objects", "{}");
  uint64_t total = 0;
  *objects = 0;
  for (size_t pos = listing.find("\"size\": "); pos != std::string::npos; pos = listing.find("\"size\": ", pos + 1)) {
    total += strtoull(listing.c_str() + pos + 8, nullptr, 10);
    ++*objects;
  }
  return total;
}

std::vector<uint64_t> stored_sizes() {
  std::vector<uint64_t> sizes;
  const std::string listing = control_post(g_store_url, "/_control/objects", "{}");
  for (size_t pos = listing.find("\"size\": "); pos != std::string::npos; pos = listing.find("\"size\": ", pos + 1)) {
    sizes.push_back(strtoull(listing.c_str() + pos + 8, nullptr, 10));
  }
  return sizes;
}

// Writes the hour into the service (paced at speedup times real time when non-zero), waiting
// whenever the upload queue is nearly full so that no object is dropped, or the ring refuses a
// frame.
void write_hour(int id, cs_service *svc, uint64_t base, int speedup) {
  std::vector<uint8_t> video(kVideoBytes, 0x5A), audio(kAudioBytes, 0xA5);
  LuCloudStorageFrame f{};
  const uint64_t started = cs_tick_now();
  for (uint64_t t = 0; t < kMediaMs; t += 1000 / kAudioFps) {
    if (speedup > 0) {
      const uint64_t due = started + t / static_cast<uint64_t>(speedup);
      const uint64_t now = cs_tick_now();
      if (due > now) SA_Sleep(static_cast<uint32_t>(due - now));
    }
    const bool video_due = t % (1000 / kVideoFps) == 0;
    for (int pass = 0; pass < (video_due ? 2 : 1); ++pass) {
      const bool is_video = video_due && pass == 0;
      f.media_type = is_video ? 66 : 1;
      f.flags = is_video && t % 1000 == 0 ? LUCS_FRAME_FLAG_KEY : 0;
      f.timestamp_ms = base + t;
      f.size = is_video ? kVideoBytes : kAudioBytes;
      for (;;) {
        while (cs_upload_queue_count(&svc->upload_queue) >= kQueueDepth - 1) SA_Sleep(1);
        const int rc = LuCloudStorageQueueWriteFrame(id, &f, is_video ? video.data() : audio.data());
        if (rc == 0) break;
        if (rc != LUCS_E_QUEUE_FULL) {
          fprintf(stderr, "write failed: %d\n", rc);
          return;
        }
        SA_Sleep(1);
      }
    }
  }
}

bool run_service(uint32_t mode, Figures *fig) {
  control_post(g_store_url, "/_control/reset", R"({"clear":true})");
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
  const uint64_t base = (cs_wall_now_ms() - kMediaMs - 60000) / 1000 * 1000;
  LuCloudStorageUploadParams p{};
  p.size = sizeof p;
  p.start_ms = base;
  p.duration_ms = kMediaMs;
  const double cpu0 = cpu_seconds();
  const uint64_t t0 = cs_tick_now();
  if (LuCloudStorageUploadRequest(id, &p) <= 0) return false;
  write_hour(id, svc, base, mode == LUCS_UPLOAD_MODE_STREAMING ? kStreamingSpeedup : 0);
  // The last slice closes on the stall flush; wait until the queue and the request are done.
  for (int i = 0; i < 6000; ++i) {
    SA_MutexLock(svc->svc_lock);
    const bool done = svc->slots[0].state == 2;
    SA_MutexUnlock(svc->svc_lock);
    if (done) break;
    SA_Sleep(10);
  }
  fig->wall_s = (cs_tick_now() - t0) / 1000.0;
  fig->cpu_s = cpu_seconds() - cpu0;
  fig->video_drops = 0;
  if (svc->upload_stats) {
    SA_MutexLock(svc->upload_stats->lock);
    for (int g = 0; g < svc->upload_stats->group_count; ++g) fig->video_drops += svc->upload_stats->groups[g].video_frame_drop_events;
    SA_MutexUnlock(svc->upload_stats->lock);
  }
  cs_service_unpin(svc);
  LuCloudStorageServiceStop(id);
  LuCloudStorageServiceDestroy(id);
  fig->bytes = stored_bytes(&fig->objects);
  return true;
}

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

bool run_curl(const std::vector<uint64_t> &sizes, Figures *fig) {
  control_post(g_store_url, "/_control/reset", R"({"clear":true})");
  CURL *h = curl_easy_init();
  if (!h) return false;
  curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  std::vector<uint8_t> body;
  const double cpu0 = cpu_seconds();
  const uint64_t t0 = cs_tick_now();
  bool ok = true;
  uint64_t bytes = 0;
  for (size_t i = 0; i < sizes.size() && ok; ++i) {
    body.assign(sizes[i], static_cast<uint8_t>(i));
    const std::string url = "http://127.0.0.1:" + std::to_string(g_store_port) + "/p/par-0001/n/ns/b/" + kBucket +
                            "/o/curl/" + std::to_string(i) + ".data";
    struct Reader {
      const uint8_t *p;
      size_t left;
    } reader{body.data(), body.size()};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_READDATA, &reader);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, +[](char *dst, size_t size, size_t n, void *ud) -> size_t {
      Reader *r = static_cast<Reader *>(ud);
      const size_t k = size * n < r->left ? size * n : r->left;
      memcpy(dst, r->p, k);
      r->p += k;
      r->left -= k;
      return k;
    });
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    ok = curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
    bytes += body.size();
  }
  fig->wall_s = (cs_tick_now() - t0) / 1000.0;
  fig->cpu_s = cpu_seconds() - cpu0;
  fig->bytes = bytes;
  fig->objects = sizes.size();
  fig->video_drops = 0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return ok;
}

void print(const char *what, const Figures &f) {
  printf("%-22s cpu %7.2f s/media-hour  wall %7.2f s  %6.1f MiB/s  %5llu objects  %7.1f MiB  video drops %llu\n", what,
         f.cpu_s * 3600000.0 / kMediaMs, f.wall_s, f.bytes / 1048576.0 / (f.wall_s > 0 ? f.wall_s : 1),
         static_cast<unsigned long long>(f.objects), f.bytes / 1048576.0, static_cast<unsigned long long>(f.video_drops));
}
}  // namespace

int main() {
  ServiceProcess store("services/object_store.py", {"--storage-domain", "store.local.test", "--par", "par-0001"});
  if (!store.running()) {
    fprintf(stderr, "object store did not start\n");
    return 1;
  }
  g_store_url = store.base_url();
  g_store_port = store.port();
  _my_resolver = loopback_resolver;
  cs_service_set_dispatch_fn(fake_dispatch);
  cs_service_set_fetch_credentials_fn(fake_credentials);
  cs_service_set_report_fn(fake_report);
  cs_service_set_upload_stats_report_fn(fake_stats);
  cs_service_set_drain_ms(60000);
  LuCloudStorageOptions o{};
  o.size = sizeof o;
  o.log_level = 5;
  if (LuCloudStorageInit(&o) != 0) return 1;
  const long rss_before = peak_rss_kib();

  Figures buffered{}, streaming{}, curl{};
  if (!run_service(LUCS_UPLOAD_MODE_BUFFERED, &buffered)) return 1;
  const std::vector<uint64_t> sizes = stored_sizes();
  const long rss_buffered = peak_rss_kib();
  if (!run_service(LUCS_UPLOAD_MODE_STREAMING, &streaming)) return 1;
  const long rss_services = peak_rss_kib();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!run_curl(sizes, &curl)) return 1;
  curl_global_cleanup();
  LuCloudStorageUninit();

  printf("simulated hour: %u bytes/video frame at %u fps, %u bytes/audio frame at %u fps\n", kVideoBytes, kVideoFps,
         kAudioBytes, kAudioFps);
  print("service, buffered", buffered);
  print("service, streaming", streaming);
  print("libcurl PUT loop", curl);
  const double segment_mib = kBitsPerSecond / 8.0 * 5 / 1048576.0;
  const double rss_goal_mib = kRingBytes / 1048576.0 + 3 * segment_mib + 2;
  printf("peak RSS growth: buffered %.1f MiB, streaming %.1f MiB (goal <= ring + 3 segments + 2 MiB = %.1f MiB)\n",
         (rss_buffered - rss_before) / 1024.0, (rss_services - rss_before) / 1024.0, rss_goal_mib);
  printf("CPU ratio to the curl loop: buffered %.2f, streaming %.2f (goal <= 1.20)\n", buffered.cpu_s / curl.cpu_s,
         streaming.cpu_s / curl.cpu_s);
  return 0;
}
