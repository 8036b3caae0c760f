/*
 * Runs the upload tests against two local service processes, an object store and a platform, which
 * are started once and shared by the whole suite. Before each test both are reset through their
 * control paths and the library is initialised with the platform's address. start_service then
 * creates the service whose handle is kept in id, and TearDown stops and destroys it before the
 * library is shut down. The remaining helpers queue media, request uploads, and read stored
 * objects back to decode and compare them.
 */
#include "tests/cloudservice/cloud_fixture.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include "cloudstorage/cs_file.h"
#include "cloudstorage/cs_hooks.h"
#include "http/httpclt.h"
#include "platform/my_base64.h"
#include "tests/support/json_doc.h"
#include "tests/support/service_control.h"

std::unique_ptr<ServiceProcess> CloudFixture::s_platform;
std::unique_ptr<ServiceProcess> CloudFixture::s_store;

namespace {
// Virtual-host names (<bucket>.<domain>) all live on loopback here.
int loopback_resolver(const char *, uint32_t *addrs, int max, int *) {
  // Returns the number of addresses written, or -1 when the caller has no room for one. Addresses
  // are in network byte order.
  if (max < 1) return -1;
  addrs[0] = htonl(INADDR_LOOPBACK);
  return 1;
}
}  // namespace

void CloudFixture::SetUpTestSuite() {
  s_store.reset(new ServiceProcess("services/object_store.py",
                                   {"--key", "AKSTORE:store-secret:store-token", "--storage-domain", "store.local.test"}));
  // Without the store there is no port to give the platform, so s_platform stays null and SetUp
  // fails each test with a clear message.
  if (!s_store->running()) return;
  s_platform.reset(new ServiceProcess(
      "services/cs_platform_service.py",
      {"--device", std::string(kFixtureDevice) + ":" + kFixtureSecret, "--token",
       std::string(kFixtureToken) + ":" + kFixtureDevice, "--provider", "ALIYUN_OSS", "--store-endpoint",
       "store.local.test:" + std::to_string(s_store->port()), "--store-key", "AKSTORE:store-secret:store-token",
       "--bucket", kFixtureBucket, "--object-prefix", kFixturePrefix}));
  // Store hosts are made from bucket and domain, which no real DNS knows, so lookups are
  // redirected before any upload runs.
  _my_resolver = loopback_resolver;
}

// Undoes the setup in reverse, so the platform ends before the store whose address it was given.
void CloudFixture::TearDownTestSuite() {
  _my_resolver = nullptr;
  s_platform.reset();
  s_store.reset();
}

void CloudFixture::SetUp() {
  ASSERT_TRUE(s_store && s_store->running());
  ASSERT_TRUE(s_platform && s_platform->running());
  // The reset comes before the overrides so that it cannot undo them.
  platform("/_control/reset", "{}");
  platform("/_control/credentials", std::string(R"({"override":{"encryption_key":")") + kFixtureKeyB64 + "\"}}");
  // The dispatch answer points back at the platform process itself, so later calls reach the same
  // service.
  platform("/_control/dispatch", "{\"endpoint\":\"127.0.0.1:" + std::to_string(s_platform->port()) + "\"}");
  store("/_control/reset", R"({"clear":true})");
  cs_service_set_drain_ms(20000);
  LuCloudStorageOptions o{};
  o.size = sizeof o;
  // The options hold only a pointer, so the text needs a named variable that lives until the init
  // call; c_str() of a temporary would dangle.
  const std::string endpoint = s_platform->base_url();
  o.endpoint = endpoint.c_str();
  o.log_level = 1;
  o.on_log = LogSink::on_log;
  ASSERT_EQ(0, LuCloudStorageInit(&o));
  // Drops the lines logged during init, so a test sees only its own.
  LogSink::clear();
}

void CloudFixture::TearDown() {
  // The id is positive only if a service was created. gtest also calls TearDown after a failed
  // setup, so this cannot be assumed.
  if (id > 0) {
    EXPECT_EQ(0, LuCloudStorageServiceStop(id));
    EXPECT_EQ(0, LuCloudStorageServiceDestroy(id));
  }
  EXPECT_EQ(0, LuCloudStorageUninit());
}

void CloudFixture::start_service(uint32_t mode, uint32_t depth, uint32_t lead_s, uint32_t stream_bytes) {
  LuCloudStorageServiceConfig c{};
  c.size = sizeof c;
  c.device_secret = kFixtureSecret;
  c.on_token_invalid = Outcomes::on_token_invalid;
  c.on_token_expiring = Outcomes::on_token_expiring;
  // The callbacks get the fixture's own out, which must outlive the service; TearDown destroys the
  // service before the members go away.
  c.token_user_data = &out;
  c.token_refresh_lead_s = lead_s;
  c.upload_queue_depth = depth;
  c.upload_mode = mode;
  c.stream_buffer_bytes = stream_bytes;
  c.oss_use_http = 1;
  c.queue_capacity_bytes = 8 * 1024 * 1024;
  id = LuCloudStorageServiceCreate(kFixtureDevice, &c);
  // A failing ASSERT leaves only this function, and the calling test goes on.
  ASSERT_GT(id, 0);
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, kFixtureToken));
  ASSERT_EQ(0, LuCloudStorageServiceStart(id));
}

void CloudFixture::write_av(uint64_t from, uint64_t to, int speedup) { queue_av(id, from, to, speedup); }

int CloudFixture::request(uint64_t start, uint64_t duration) { return upload_request(id, start, duration, &out); }

bool CloudFixture::wait_results(size_t n, int limit_ms) { return out.wait_results(n, limit_ms); }

std::string CloudFixture::platform(const std::string &path, const std::string &body) {
  return control_post(s_platform->base_url(), path, body);
}

std::string CloudFixture::store(const std::string &path, const std::string &body) {
  return control_post(s_store->base_url(), path, body);
}

std::vector<StoredObject> CloudFixture::stored_objects() {
  std::vector<StoredObject> objects;
  JsonDoc doc(store("/_control/objects", "{}"));
  const cJSON *item = nullptr;
  // Here the reply's root is the array itself. Each item must have a key, size and sha256, as
  // their values are read directly.
  cJSON_ArrayForEach(item, doc.doc) {
    objects.push_back({cJSON_GetObjectItem(item, "key")->valuestring,
                       static_cast<uint64_t>(cJSON_GetObjectItem(item, "size")->valuedouble),
                       cJSON_GetObjectItem(item, "sha256")->valuestring});
  }
  return objects;
}

std::string CloudFixture::object_bytes(const std::string &key) {
  // The key is put into the JSON unescaped, so it must not contain quotes or backslashes.
  return store("/_control/object", std::string("{\"bucket\":\"") + kFixtureBucket + "\",\"key\":\"" + key + "\"}");
}

// Tries the keys in turn and accepts the first that yields the frames the tests generate. On
// failure *frames is left untouched, because each attempt decodes into its own list.
bool CloudFixture::decode_stored(const std::string &key, const std::vector<std::string> &keys_b64,
                                 std::vector<DecodedFrame> *frames) {
  const std::string bytes = object_bytes(key);
  for (const std::string &b64 : keys_b64) {
    uint8_t aes[16];
    // A text that does not decode to exactly 16 bytes is no usable AES-128 key, so it is passed
    // over and the next one is tried.
    if (lutil_b64_pton(b64.c_str(), aes, sizeof aes) != 16) continue;
    std::vector<DecodedFrame> candidate;
    if (!decode_segment(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), aes, &candidate)) continue;
    // An empty list would otherwise pass the loop below without a single comparison.
    bool all_match = !candidate.empty();
    for (const DecodedFrame &f : candidate) {
      // Payloads can be recomputed from timestamp, media code and size, so a wrong key whose
      // output happens to parse is still rejected.
      all_match = all_match && f.payload == frame_payload(f.timestamp_ms, f.media_code, static_cast<uint32_t>(f.payload.size()));
    }
    if (all_match) {
      *frames = candidate;
      return true;
    }
  }
  return false;
}
