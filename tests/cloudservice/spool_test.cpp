// The offline spool against the reference platform and the verifying store: the store goes away
// (its process stopped, so connections are refused) while a request records, and comes back on
// the same port. Every object must reach the store once, be indexed once with what it was made
// under, and decrypt to every frame; what the cap or a full disk loses is exactly what was said.
#include <cjson/cJSON.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_tick.h"
#include "platform/dir_file.h"
#include "platform/sync.h"
#include "tests/cloudservice/cloud_fixture.h"
#include "tests/support/black_hole.h"
#include "tests/support/json_doc.h"
#include "tests/support/temp_path.h"

namespace {

namespace fs = std::filesystem;

constexpr char kOtherKeyB64[] = "EBESExQVFhcYGRobHB0eHw==";

uint64_t second_aligned_past(uint64_t back_ms) { return cs_wall_now_ms() / 1000 * 1000 - back_ms; }

std::string object_key_for(uint64_t start_ms) {
  char key[kCsObjectKeySize];
  cs_object_key_build(kFixturePrefix, start_ms, key);
  return key;
}

// Objects the store keeps after a restart live here rather than in its own temporary folder.
TempPath g_store_dir("cs_spool_store");

struct IndexedFile {
  int times = 0;
  std::string oss_id, sha256;
  int retention_days = 0;
};

class SpoolTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    cs_service_set_report_flush_ms(200);
    cs_service_set_spool_pacing_ms(0, 200);
  }
  void TearDown() override {
    if (!s_store || !s_store->running()) start_store();  // the next tests need it
    SA_FileInjectWriteFault(0, 0);
    cs_service_set_report_flush_ms(30000);
    cs_service_set_spool_pacing_ms(500, 5000);
    CloudFixture::TearDown();
  }

  void create_service(uint64_t cap, uint32_t mode = LUCS_UPLOAD_MODE_BUFFERED) {
    LuCloudStorageServiceConfig c{};
    c.size = sizeof c;
    c.upload_mode = mode;
    c.stream_buffer_bytes = 1048576;  // frames come faster than real time: a whole slice fits
    c.device_secret = kFixtureSecret;
    c.upload_queue_depth = 6;
    c.oss_use_http = 1;
    c.queue_capacity_bytes = 8 * 1024 * 1024;
    c.spool_dir = spool.c_str();
    c.spool_max_bytes = cap;
    id = LuCloudStorageServiceCreate(kFixtureDevice, &c);
    ASSERT_GT(id, 0);
    ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, kFixtureToken));
    ASSERT_EQ(0, LuCloudStorageServiceStart(id));
  }
  void destroy_service() {
    EXPECT_EQ(0, LuCloudStorageServiceStop(id));
    EXPECT_EQ(0, LuCloudStorageServiceDestroy(id));
    id = 0;
  }

  void stop_store() {
    s_port = s_store->port();
    s_store.reset();
  }
  void start_store() {
    s_store.reset(new ServiceProcess("services/object_store.py",
                                     {"--port", std::to_string(s_port), "--key", "AKSTORE:store-secret:store-token",
                                      "--storage-domain", "store.local.test", "--dir", g_store_dir.str()}));
    ASSERT_TRUE(s_store->running());
  }

  int spool_files() {
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(spool.str(), ec)) n += e.path().extension() == ".seg";
    return n;
  }

  // Every file of every index report the platform received, by path.
  std::map<std::string, IndexedFile> indexed() {
    std::map<std::string, IndexedFile> files;
    JsonDoc doc(platform("/_control/reports", "{}"));
    const cJSON *report = nullptr;
    cJSON_ArrayForEach(report, doc["index_reports"]) {
      const cJSON *seg = nullptr;
      cJSON_ArrayForEach(seg, cJSON_GetObjectItem(report, "segments")) {
        const cJSON *file = nullptr;
        cJSON_ArrayForEach(file, cJSON_GetObjectItem(seg, "files")) {
          IndexedFile &f = files[cJSON_GetObjectItem(file, "path")->valuestring];
          ++f.times;
          f.oss_id = cJSON_GetObjectItem(seg, "oss_id")->valuestring;
          f.retention_days = cJSON_GetObjectItem(seg, "recording_retention_days")->valueint;
          f.sha256 = cJSON_GetObjectItem(file, "sha256")->valuestring;
        }
      }
    }
    return files;
  }

  // Waits until the store holds n objects, the spool is empty and n files are indexed.
  bool wait_drained(size_t n, int limit_ms = 40000) {
    for (int waited = 0; waited < limit_ms; waited += 100) {
      if (stored_objects().size() == n && spool_files() == 0 && indexed().size() == n) return true;
      SA_Sleep(100);
    }
    return false;
  }

  template <typename Pred>
  bool wait_for(Pred pred, int limit_ms = 30000) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
      if (pred()) return true;
      SA_Sleep(50);
    }
    return pred();
  }

  // Checks the stored objects starting at starts: indexed once each with oss_id and the store's
  // digest, and decrypting with key_b64 to every frame of [start, start + 5000).
  void expect_stored_whole(const std::vector<uint64_t> &starts, const char *oss_id, const char *key_b64) {
    const std::vector<StoredObject> objects = stored_objects();
    const std::map<std::string, IndexedFile> index = indexed();
    for (uint64_t start : starts) {
      const std::string key = object_key_for(start);
      SCOPED_TRACE(key);
      const auto obj =
          std::find_if(objects.begin(), objects.end(), [&](const StoredObject &o) { return o.key == key; });
      ASSERT_NE(objects.end(), obj);
      const auto entry = index.find(key);
      ASSERT_NE(index.end(), entry);
      EXPECT_EQ(1, entry->second.times);
      EXPECT_EQ(oss_id, entry->second.oss_id);
      EXPECT_EQ(7, entry->second.retention_days);
      EXPECT_EQ(obj->sha256, entry->second.sha256);
      std::vector<DecodedFrame> frames;
      ASSERT_TRUE(decode_stored(key, {key_b64}, &frames));
      uint64_t next_video = start, next_audio = start;
      for (const DecodedFrame &f : frames) {
        uint64_t &next = f.media_code == kTestVideo ? next_video : next_audio;
        EXPECT_EQ(next, f.timestamp_ms);
        next = f.timestamp_ms + (f.media_code == kTestVideo ? 40 : 20);
      }
      EXPECT_EQ(start + 5000, next_video);
      EXPECT_EQ(start + 5000, next_audio);
    }
  }

  std::vector<int> errors() {
    std::lock_guard<std::mutex> hold(out.lock);
    return out.errors;
  }

  TempPath spool{"cs_spool"};
  static int s_port;
};

int SpoolTest::s_port = 0;

TEST_F(SpoolTest, AnOutageDuringARequestLosesNoObject) {
  struct Case {
    const char *what;
    uint32_t mode;
    bool cut_mid_body;  // every PUT is cut while its body is sent, then the store stops
  } cases[] = {
      {"store refusing from the start", LUCS_UPLOAD_MODE_BUFFERED, false},
      {"uploads cut mid-body, then refused", LUCS_UPLOAD_MODE_BUFFERED, true},
      {"streaming, store refusing from the start", LUCS_UPLOAD_MODE_STREAMING, false},
      {"streaming, uploads cut mid-body, then refused", LUCS_UPLOAD_MODE_STREAMING, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    store("/_control/reset", R"({"clear":true})");
    platform("/_control/reset", "{}");
    platform("/_control/credentials", std::string(R"({"override":{"encryption_key":")") + kFixtureKeyB64 + "\"}}");
    platform("/_control/dispatch", "{\"endpoint\":\"127.0.0.1:" + std::to_string(s_platform->port()) + "\"}");
    create_service(64 << 20, c.mode);
    const uint64_t base = second_aligned_past(60000);
    write_av(base, base + 16000);
    if (!c.cut_mid_body) {
      stop_store();
      ASSERT_GT(request(base, 15000), 0);
    } else {
      store("/_control/fail", R"({"failures":[{"reset_after":100,"always":true}]})");
      ASSERT_GT(request(base, 15000), 0);
      ASSERT_TRUE(wait_for([&] { return spool_files() >= 1; }));
      stop_store();
    }
    ASSERT_TRUE(wait_results(1, 30000));
    // Every piece waits in the spool: none is lost, none counts as uploaded yet.
    EXPECT_EQ(std::vector<int>(3, LUCS_E_SPOOLED), errors());
    EXPECT_EQ(3, spool_files());
    SA_Sleep(1500);  // the worker meets the store still down while it drains
    start_store();
    ASSERT_TRUE(wait_drained(3)) << LogSink::text();
    SA_Sleep(500);  // a second report of the same objects would come now
    expect_stored_whole({base, base + 5000, base + 10000}, "oss-local-1", kFixtureKeyB64);
    destroy_service();
    std::lock_guard<std::mutex> hold(out.lock);
    out.results.clear();
    out.errors.clear();
    out.pieces.clear();
  }
}

// The store's host is gone for a minute: its port swallows every connect (no refusal comes), while
// a request is in flight. Every object waits in the spool and arrives, indexed once, afterwards.
TEST_F(SpoolTest, AMinuteOfABlackHoledStoreLosesNoObject) {
  create_service(64 << 20);
  const uint64_t base = second_aligned_past(90000);
  write_av(base, base + 16000);
  stop_store();
  {
    BlackHole hole(static_cast<uint16_t>(s_port));
    ASSERT_TRUE(hole.ready());
    const uint64_t outage_start = cs_tick_now();
    ASSERT_GT(request(base, 15000), 0);
    // Each upload hangs until its time limit, so the request may finish (not complete) before
    // the last object is spooled; the spool gets all three.
    ASSERT_TRUE(wait_for([&] { return spool_files() == 3; }, 110000));
    ASSERT_TRUE(wait_results(1, 30000));
    {
      std::lock_guard<std::mutex> hold(out.lock);
      EXPECT_NE(LUCS_UPLOAD_COMPLETE, out.results[0].result);
      for (int e : out.errors) EXPECT_EQ(LUCS_E_SPOOLED, e);
    }
    const uint64_t elapsed = cs_tick_now() - outage_start;
    if (elapsed < 60000) SA_Sleep(static_cast<uint32_t>(60000 - elapsed));
  }
  start_store();
  ASSERT_TRUE(wait_drained(3, 60000)) << LogSink::text();
  SA_Sleep(500);  // a second report of the same objects would come now
  expect_stored_whole({base, base + 5000, base + 10000}, "oss-local-1", kFixtureKeyB64);
}

TEST_F(SpoolTest, ANewServiceOfTheDeviceUploadsWhatTheLastOneSpooled) {
  stop_store();
  create_service(64 << 20);
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 16000);
  ASSERT_GT(request(base, 15000), 0);
  ASSERT_TRUE(wait_for([&] { return spool_files() == 3; }));
  destroy_service();

  // The next run gets other credentials: its own objects carry them, the spooled ones keep theirs.
  platform("/_control/credentials",
           std::string(R"({"set":{"oss_id":"oss-local-2"},"override":{"encryption_key":")") + kOtherKeyB64 + "\"}}");
  create_service(64 << 20);
  SA_Sleep(1000);  // it finds the store still down
  EXPECT_EQ(3, spool_files());
  start_store();
  write_av(base + 16000, base + 27000);
  ASSERT_GT(request(base + 16000, 10000), 0);
  ASSERT_TRUE(wait_drained(5)) << LogSink::text();
  SA_Sleep(500);
  expect_stored_whole({base, base + 5000, base + 10000}, "oss-local-1", kFixtureKeyB64);
  expect_stored_whole({base + 16000, base + 21000}, "oss-local-2", kOtherKeyB64);
}

TEST_F(SpoolTest, AProcessKilledDuringTheOutageLeavesItsObjectsToTheNextRun) {
  stop_store();
  const uint64_t base = second_aligned_past(60000);
  // The first run is a child process, killed outright once its objects are spooled; no service
  // thread runs in this process while it forks.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LuCloudStorageServiceConfig c{};
    c.size = sizeof c;
    c.device_secret = kFixtureSecret;
    c.upload_queue_depth = 6;
    c.oss_use_http = 1;
    c.queue_capacity_bytes = 8 * 1024 * 1024;
    c.spool_dir = spool.c_str();
    c.spool_max_bytes = 64 << 20;
    const int sid = LuCloudStorageServiceCreate(kFixtureDevice, &c);
    if (sid <= 0 || LuCloudStorageServiceUpdateToken(sid, kFixtureToken) != 0 || LuCloudStorageServiceStart(sid) != 0) {
      _exit(2);
    }
    queue_av(sid, base, base + 16000);
    LuCloudStorageUploadParams p{};
    p.size = sizeof p;
    p.start_ms = base;
    p.duration_ms = 15000;
    if (LuCloudStorageUploadRequest(sid, &p) <= 0) _exit(3);
    for (;;) pause();
  }
  const bool spooled = wait_for([&] { return spool_files() == 3; });
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);
  ASSERT_TRUE(spooled);

  create_service(64 << 20);
  start_store();
  ASSERT_TRUE(wait_drained(3)) << LogSink::text();
  SA_Sleep(500);
  expect_stored_whole({base, base + 5000, base + 10000}, "oss-local-1", kFixtureKeyB64);
}

TEST_F(SpoolTest, ObjectsStillQueuedWhenTheServiceStopsAreLeftToTheNextRun) {
  create_service(64 << 20);
  // A slow store: the first PUT takes long, the other objects wait in the upload queue.
  store("/_control/delay", R"({"ms":1500})");
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 16000);
  ASSERT_GT(request(base, 15000), 0);
  SA_Sleep(500);
  destroy_service();
  EXPECT_GE(spool_files(), 2);
  store("/_control/delay", R"({"ms":0})");
  create_service(64 << 20);
  ASSERT_TRUE(wait_drained(3)) << LogSink::text();
  SA_Sleep(500);
  expect_stored_whole({base, base + 5000, base + 10000}, "oss-local-1", kFixtureKeyB64);
}

TEST_F(SpoolTest, AtTheCapTheLossIsExactlyWhatTheEventsSaid) {
  stop_store();
  create_service(250000);  // one 5 s slice of the test media, not two
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 21000);
  ASSERT_GT(request(base, 20000), 0);
  ASSERT_TRUE(wait_results(1, 30000));
  EXPECT_EQ(std::vector<int>(4, LUCS_E_SPOOLED), errors());
  std::set<uint64_t> dropped;
  const std::string log = LogSink::text();
  const std::regex drop_line("spool: dropped segment \\[(\\d+), \\d+\\)");
  for (std::sregex_iterator it(log.begin(), log.end(), drop_line), end; it != end; ++it) {
    EXPECT_TRUE(dropped.insert(std::stoull((*it)[1])).second) << "dropped twice";
  }
  EXPECT_EQ(3u, dropped.size());
  start_store();
  ASSERT_TRUE(wait_drained(1)) << log;
  SA_Sleep(500);
  std::set<uint64_t> all = dropped;
  for (uint64_t start : {base, base + 5000, base + 10000, base + 15000}) {
    if (dropped.count(start)) continue;
    expect_stored_whole({start}, "oss-local-1", kFixtureKeyB64);
    all.insert(start);
  }
  EXPECT_EQ((std::set<uint64_t>{base, base + 5000, base + 10000, base + 15000}), all);
  EXPECT_EQ(1u, indexed().size());
}

TEST_F(SpoolTest, AFullDiskLosesTheObjectWithAClearLineAndKeepsTheRest) {
  stop_store();
  create_service(64 << 20);
  SA_FileInjectWriteFault(SA_FILE_NO_SPACE, 1);
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 16000);
  ASSERT_GT(request(base, 15000), 0);
  ASSERT_TRUE(wait_results(1, 30000));
  EXPECT_EQ((std::vector<int>{LUCS_E_NETWORK, LUCS_E_SPOOLED, LUCS_E_SPOOLED}), errors());
  EXPECT_TRUE(LogSink::contains("no space left on the disk")) << LogSink::text();
  start_store();
  ASSERT_TRUE(wait_drained(2)) << LogSink::text();
  expect_stored_whole({base + 5000, base + 10000}, "oss-local-1", kFixtureKeyB64);
}

}  // namespace
