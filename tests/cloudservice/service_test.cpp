// Service objects through the exported calls: creation record coverage and bounds, the registry
// (17th service, cache namespaces, destroy waiting for calls in progress), start/stop/destroy
// states, the callback thread, and token updates.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "cloudstorage/cs_service.h"
#include "platform/my_base64.h"
#include "platform/sync.h"
#include "tests/cloudservice/service_test_util.h"

namespace {

constexpr char kSecret[] = "device-secret";

// The record is always full length; only the declared size changes, which lets a test claim a
// shorter one. The remaining fields stay zero.
LuCloudStorageServiceConfig config(uint32_t size = sizeof(LuCloudStorageServiceConfig)) {
  LuCloudStorageServiceConfig c{};
  c.size = size;
  c.device_secret = kSecret;
  return c;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LuCloudStorageOptions o{};
    o.size = sizeof o;
    o.endpoint = "http://127.0.0.1:9";
    o.log_level = 1;
    o.on_log = LogSink::on_log;
    ASSERT_EQ(0, LuCloudStorageInit(&o));
    // The captured log is shared by all tests in the process, so text left by earlier tests or by
    // Init must go before a test searches it.
    LogSink::clear();
  }
  // Stop comes first because Destroy refuses a running service. Both results are ignored, since a
  // service that was never started makes Stop fail. Uninit refuses while a service exists, so
  // expecting 0 also proves that nothing was left behind.
  void TearDown() override {
    for (int id : ids) {
      LuCloudStorageServiceStop(id);
      LuCloudStorageServiceDestroy(id);
    }
    EXPECT_EQ(0, LuCloudStorageUninit());
  }
  // Tracks only ids that were really created, so that TearDown can remove them. A test that
  // destroys a service itself takes its id out of the list.
  int create(const LuCloudStorageServiceConfig &c, const char *device = "cam-1") {
    const int id = LuCloudStorageServiceCreate(device, &c);
    if (id > 0) ids.push_back(id);
    return id;
  }
  std::vector<int> ids;
};

TEST_F(ServiceTest, TheDeviceSecretIsReadOnlyWhenTheRecordCoversIt) {
  // 40 is the smallest size that covers the device_secret pointer, so a null secret is refused
  // here, while the same field is ignored at 39.
  LuCloudStorageServiceConfig c = config(40);
  c.device_secret = nullptr;
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceCreate("cam-1", &c));
  c.device_secret = "";
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceCreate("cam-1", &c));
  c.size = 39;  // one byte short of the pointer: not read, requests are signed with an empty key
  const int id = create(c);
  ASSERT_GT(id, 0);
  // Pinning gives access to the internal record. Each successful pin needs its unpin, because
  // Destroy waits for outstanding pins and TearDown would hang.
  cs_service *svc = cs_service_pin(id);
  ASSERT_NE(nullptr, svc);
  EXPECT_STREQ("", svc->platform.device_secret);
  EXPECT_STREQ("http://127.0.0.1:9", svc->platform.base_url);
  // The client id joins device id and service id, so service 3 on this device would be "cam-1-3".
  EXPECT_EQ(std::string("cam-1-") + std::to_string(id), svc->platform.client_id);
  cs_service_unpin(svc);
  c = config(40);
  const int id2 = create(c);
  svc = cs_service_pin(id2);
  ASSERT_NE(nullptr, svc);
  EXPECT_STREQ(kSecret, svc->platform.device_secret);
  cs_service_unpin(svc);
}

TEST_F(ServiceTest, CreationBoundsAndDefaults) {
  // Pairs of values on either side of each limit: 20000 ms passes and 20001 fails, depth 6 passes
  // and 7 fails, and stream buffers run from 65536 to 1048576 inclusive. The text in what
  // identifies the failing row.
  struct Case {
    const char *what;
    void (*set)(LuCloudStorageServiceConfig *);
    int ok;
  } cases[] = {
      {"timeout 20000", [](LuCloudStorageServiceConfig *c) { c->start_timeout_base_ms = 20000; }, 1},
      {"timeout 20001", [](LuCloudStorageServiceConfig *c) { c->start_timeout_base_ms = 20001; }, 0},
      {"depth 6", [](LuCloudStorageServiceConfig *c) { c->upload_queue_depth = 6; }, 1},
      {"depth 7", [](LuCloudStorageServiceConfig *c) { c->upload_queue_depth = 7; }, 0},
      {"stream 65536", [](LuCloudStorageServiceConfig *c) { c->stream_buffer_bytes = 65536; }, 1},
      {"stream 65535", [](LuCloudStorageServiceConfig *c) { c->stream_buffer_bytes = 65535; }, 0},
      {"stream 1048576", [](LuCloudStorageServiceConfig *c) { c->stream_buffer_bytes = 1048576; }, 1},
      {"stream 1048577", [](LuCloudStorageServiceConfig *c) { c->stream_buffer_bytes = 1048577; }, 0},
      {"mode 1", [](LuCloudStorageServiceConfig *c) { c->upload_mode = 1; }, 1},
      {"mode 2", [](LuCloudStorageServiceConfig *c) { c->upload_mode = 2; }, 0},
  };
  for (const Case &k : cases) {
    LuCloudStorageServiceConfig c = config();
    k.set(&c);
    const int id = create(c);
    if (k.ok) {
      EXPECT_GT(id, 0) << k.what;
      // A service that was never started can be destroyed without Stop. Removing it on each pass
      // keeps the table from using up the 16 service slots.
      LuCloudStorageServiceDestroy(id);
      ids.pop_back();
    } else {
      EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, id) << k.what;
    }
  }
  LuCloudStorageServiceConfig c = config();
  // Zero selects the default instead of failing the lower bound of 65536. The timeout and queue
  // depth are also still zero from config(), so they show their defaults, 5000 and 2.
  c.stream_buffer_bytes = 0;
  const int id = create(c);
  cs_service *svc = cs_service_pin(id);
  ASSERT_NE(nullptr, svc);
  EXPECT_EQ(131072u, svc->cfg.stream_buffer_bytes);
  EXPECT_EQ(5000u, svc->cfg.start_timeout_base_ms);
  EXPECT_EQ(2, svc->upload_queue.depth);
  cs_service_unpin(svc);
  // A device id keeps its first 127 characters.
  const std::string long_id(200, 'd');
  const int long_svc = create(c, long_id.c_str());
  svc = cs_service_pin(long_svc);
  ASSERT_NE(nullptr, svc);
  EXPECT_EQ(long_id.substr(0, 127), svc->device_id);
  // The client id keeps only 100 characters of the device id, fewer than the 127 stored in the
  // record, and then adds the suffix. With service id 12 it is 103 characters long.
  EXPECT_EQ(long_id.substr(0, 100) + "-" + std::to_string(long_svc), svc->platform.client_id);
  cs_service_unpin(svc);
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceCreate("", &c));
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceCreate("cam", nullptr));
  // A declared size of 3 is refused outright, unlike 39 above, which merely leaves the secret
  // unread.
  c.size = 3;
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceCreate("cam", &c));
}

TEST_F(ServiceTest, WithoutAnEndpointTheBuildsDefaultPlatformIsUsed) {
  // SetUp has already initialised the library with an endpoint, so it is shut down and initialised
  // again with that field null. TearDown then balances the second Init.
  ASSERT_EQ(0, LuCloudStorageUninit());
  LuCloudStorageOptions o{};
  o.size = sizeof o;
  ASSERT_EQ(0, LuCloudStorageInit(&o));
  const int id = create(config());
  cs_service *svc = cs_service_pin(id);
  ASSERT_NE(nullptr, svc);
  EXPECT_STREQ(LU_DEFAULT_CS_ENDPOINT, svc->platform.base_url);
  cs_service_unpin(svc);
}

TEST_F(ServiceTest, TheSeventeenthServiceIsRefusedAndUninitWaitsForDestroy) {
  // All sixteen share one device id. This does not conflict because no cache_dir is set.
  for (int i = 0; i < 16; ++i) ASSERT_GT(create(config()), 0) << i;
  const LuCloudStorageServiceConfig c = config();
  EXPECT_EQ(LUCS_E_SERVICE_ID_EXHAUSTED, LuCloudStorageServiceCreate("cam-1", &c));
  // Uninit returns an error at once instead of blocking, and the library stays usable, as the
  // calls below show.
  EXPECT_EQ(LUCS_E_SERVICES_ACTIVE, LuCloudStorageUninit());
  // Destroying one service frees its slot, so the next creation succeeds.
  ASSERT_EQ(0, LuCloudStorageServiceDestroy(ids.back()));
  ids.pop_back();
  EXPECT_GT(create(config()), 0);
}

TEST_F(ServiceTest, OneCacheNamespacePerEndpointDeviceAndDirectory) {
  LuCloudStorageServiceConfig c = config();
  c.cache_dir = "/var/cache/cam";
  const int first = create(c);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(LogSink::contains("cache_dir is not supported in this version, ignored"));
  // The directory is logged as ignored, yet it still reserves a namespace: a second service with
  // the same endpoint, device and directory is refused while the first exists.
  EXPECT_EQ(LUCS_E_CACHE_IN_USE, LuCloudStorageServiceCreate("cam-1", &c));
  EXPECT_GT(create(c, "cam-2"), 0);  // another device
  // Destroy releases the namespace, so the same combination can be created again. The first id
  // sits at the front of the list, and the one for cam-2 stays for TearDown.
  ASSERT_EQ(0, LuCloudStorageServiceDestroy(first));
  ids.erase(ids.begin());
  EXPECT_GT(create(c), 0);
}

// Walks the one-way path from created to started, stopped and destroyed, trying calls that do not
// fit each state. A stopped service cannot be started again.
TEST_F(ServiceTest, LifecycleStates) {
  const int id = create(config());
  ASSERT_GT(id, 0);
  LuCloudStorageFrame f{};
  f.media_type = kTestAudio;
  f.timestamp_ms = 1;
  f.size = 4;
  const char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageQueueWriteFrame(id, &f, bytes));
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageServiceStop(id));
  ASSERT_EQ(0, LuCloudStorageServiceStart(id));
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageServiceStart(id));
  EXPECT_EQ(0, LuCloudStorageQueueWriteFrame(id, &f, bytes));
  // A running service has to be stopped before it can be destroyed. The refusal leaves it working,
  // as the queue query below shows.
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageServiceDestroy(id));
  LuCloudStorageQueueInfo info;
  ASSERT_EQ(0, LuCloudStorageQueueGetInfo(id, &info));
  // Only the write made while running counts; the one refused before Start left nothing in the
  // queue.
  EXPECT_EQ(1u, info.frame_count);
  ASSERT_EQ(0, LuCloudStorageServiceStop(id));
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageServiceStop(id));
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageServiceStart(id));
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageServiceUpdateToken(id, "t"));
  EXPECT_EQ(LUCS_E_SERVICE_STATE, LuCloudStorageQueueWriteFrame(id, &f, bytes));
  // Queue information stays readable after Stop, although writes and token updates are refused.
  EXPECT_EQ(0, LuCloudStorageQueueGetInfo(id, &info));
  ASSERT_EQ(0, LuCloudStorageServiceDestroy(id));
  ids.clear();
  // Once destroyed, the id is unknown to every call, which gives a different error from a call
  // made in the wrong state.
  const int gone[] = {LuCloudStorageServiceStart(id), LuCloudStorageServiceStop(id), LuCloudStorageServiceDestroy(id),
                      LuCloudStorageServiceUpdateToken(id, "t"), LuCloudStorageQueueGetInfo(id, &info),
                      LuCloudStorageQueueWriteFrame(id, &f, bytes)};
  for (int rc : gone) EXPECT_EQ(LUCS_E_SERVICE_NOT_FOUND, rc);
}

TEST_F(ServiceTest, DestroyWaitsForACallInProgress) {
  const int id = create(config());
  cs_service *pinned = cs_service_pin(id);  // an API call that has not returned yet
  ASSERT_NE(nullptr, pinned);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(0, LuCloudStorageServiceDestroy(id));
    destroyed = true;
  });
  // Once Destroy has begun, nothing new can pin the service.
  for (int i = 0; i < 400; ++i) {
    // Polls for up to two seconds (400 times 5 ms) until Destroy has begun. Each extra pin is
    // dropped at once, or Destroy would have to wait for that one too.
    cs_service *extra = cs_service_pin(id);
    if (!extra) break;
    cs_service_unpin(extra);
    SA_Sleep(5);
  }
  EXPECT_EQ(nullptr, cs_service_pin(id));
  // Gives a Destroy that wrongly ignores the pin time to return and set the flag.
  SA_Sleep(200);
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(id, pinned->id);  // still a live record
  // The pin must go before the join: Destroy waits for the pin, so joining first would deadlock.
  cs_service_unpin(pinned);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  ids.clear();
}

// Shared between the test and the callback thread, hence the atomics. The two result fields start
// at 1 so that a callback that never ran cannot look like a call that returned 0.
struct CallbackProbe {
  int service_id = 0;
  std::atomic<int> delivered{0};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> after_stop{0};
  std::atomic<int> stop_from_callback{1};
  std::atomic<int> destroy_from_callback{1};
};

// Checks the flag on entry but counts on exit. A callback still sleeping when Stop returns
// therefore shows up as a later rise in delivered.
void slow_token_cb(int, uint64_t, void *user) {
  CallbackProbe *p = static_cast<CallbackProbe *>(user);
  if (p->stop_returned) ++p->after_stop;
  SA_Sleep(20);
  ++p->delivered;
}

void stopping_token_cb(int service_id, uint64_t, void *user) {
  CallbackProbe *p = static_cast<CallbackProbe *>(user);
  p->stop_from_callback = LuCloudStorageServiceStop(service_id);
  p->destroy_from_callback = LuCloudStorageServiceDestroy(service_id);
  // Counted last, so a test that sees delivered change can rely on both results being stored.
  ++p->delivered;
}

TEST_F(ServiceTest, StopDeliversNothingAfterItReturns) {
  CallbackProbe probe;
  LuCloudStorageServiceConfig c = config();
  c.on_token_invalid = slow_token_cb;
  c.token_user_data = &probe;
  const int id = create(c);
  ASSERT_EQ(0, LuCloudStorageServiceStart(id));
  cs_service *svc = cs_service_pin(id);
  // Ten events at 20 ms each need about 200 ms, so Stop is called while events are normally still
  // waiting. How many get delivered is left open.
  for (int i = 0; i < 10; ++i) cs_service_push_token_event(svc, CS_EVENT_TOKEN_INVALID, 0);
  cs_service_unpin(svc);
  ASSERT_EQ(0, LuCloudStorageServiceStop(id));
  probe.stop_returned = true;
  const int at_return = probe.delivered.load();
  // Longer than all ten callbacks would take together, so a late delivery has time to appear.
  SA_Sleep(300);
  EXPECT_EQ(0, probe.after_stop.load());
  EXPECT_EQ(at_return, probe.delivered.load());
}

TEST_F(ServiceTest, StopOrDestroyFromItsOwnCallbackIsRefusedNotAHang) {
  CallbackProbe probe;
  LuCloudStorageServiceConfig c = config();
  c.on_token_invalid = stopping_token_cb;
  c.token_user_data = &probe;
  const int id = create(c);
  ASSERT_EQ(0, LuCloudStorageServiceStart(id));
  cs_service *svc = cs_service_pin(id);
  cs_service_push_token_event(svc, CS_EVENT_TOKEN_INVALID, 0);
  cs_service_unpin(svc);
  // Waits at most five seconds for the callback, so a missing delivery fails the test below
  // instead of hanging it.
  for (int i = 0; i < 500 && probe.delivered == 0; ++i) SA_Sleep(10);
  ASSERT_EQ(1, probe.delivered.load());
  EXPECT_EQ(LUCS_E_SERVICE_STATE, probe.stop_from_callback.load());
  EXPECT_EQ(LUCS_E_SERVICE_STATE, probe.destroy_from_callback.load());
  // Stop succeeds from the test thread, which shows that the refused calls left the service
  // running.
  EXPECT_EQ(0, LuCloudStorageServiceStop(id));
}

TEST_F(ServiceTest, ProgressEventsBeyondTheBacklogAreDroppedOthersNever) {
  const int id = create(config());  // not started: nothing delivers
  cs_service *svc = cs_service_pin(id);
  // The backlog holds 64 progress events, so the last 6 of 70 are dropped. The result events
  // pushed next are all kept even though it is full.
  for (int i = 0; i < 70; ++i) cs_service_push_event(svc, cs_event_new(CS_EVENT_PROGRESS));
  for (int i = 0; i < 5; ++i) cs_service_push_event(svc, cs_event_new(CS_EVENT_RESULT));
  cs_log_flush_deferred();  // what releasing svc_lock does for a producer
  int progress = 0, results = 0;
  // The conditional picks which counter to increment. The queue is read directly, without taking a
  // lock, as no delivery is running.
  for (cs_event *e = svc->ev_head; e; e = e->next) (e->kind == CS_EVENT_PROGRESS ? progress : results)++;
  EXPECT_EQ(64, progress);
  EXPECT_EQ(5, results);
  // Counts progress events only: 64, although the list holds 69 entries.
  EXPECT_EQ(64, svc->progress_backlog);
  cs_service_unpin(svc);
  EXPECT_TRUE(LogSink::contains("progress callback backlog full, event dropped (service"));
}

// Builds a three-part token in which only the expiry, in seconds, varies. Padding is stripped
// because JWT parts are base64 without it. A ten-digit expiry gives an 18-byte payload, which
// encodes to 24 characters and needs no padding anyway.
std::string jwt_with_exp(long long exp) {
  const std::string payload = "{\"exp\":" + std::to_string(exp) + "}";
  char b64[256];
  lutil_b64_ntop(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), b64, sizeof b64);
  std::string p(b64);
  while (!p.empty() && p.back() == '=') p.pop_back();
  return "eyJhbGciOiJub25lIn0." + p + ".sig";
}

TEST_F(ServiceTest, TokenUpdates) {
  // Tokens are accepted before Start; the lifecycle test shows them refused after Stop.
  const int id = create(config());
  cs_service *svc = cs_service_pin(id);
  ASSERT_NE(nullptr, svc);
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceUpdateToken(id, ""));
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceUpdateToken(id, nullptr));
  // A token that does not fit is refused whole rather than stored cut.
  EXPECT_EQ(LUCS_E_INVALID_ARGUMENT, LuCloudStorageServiceUpdateToken(id, std::string(1024, 'a').c_str()));
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, std::string(1023, 'a').c_str()));
  EXPECT_EQ(1023u, strlen(svc->platform.token));
  // The refused updates above did not advance the generation; only the stored token did.
  EXPECT_EQ(1, svc->token_generation);
  // This token is not a JWT, so no expiry can be read from it and the field stays 0.
  EXPECT_EQ(0u, svc->token_expiry_ms);

  // Same token without a known expiry: nothing to re-arm.
  svc->armed = 0;
  LogSink::clear();
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, std::string(1023, 'a').c_str()));
  EXPECT_TRUE(LogSink::contains("token unchanged, skip re-arm"));
  EXPECT_EQ(0, svc->armed);
  EXPECT_EQ(1, svc->token_generation);

  // An expired token given again re-arms, marked as expired at update.
  const std::string expired = jwt_with_exp(1000000000);
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, expired.c_str()));
  // The expiry is converted from seconds to milliseconds: 1000000000 becomes 1000000000000, a time
  // in 2001.
  EXPECT_EQ(1000000000000ull, svc->token_expiry_ms);
  EXPECT_EQ(2, svc->token_generation);
  EXPECT_EQ(1, svc->expired_at_update);
  // Cleared by hand so that the second update has to set it again. The generation stays at 2
  // because the token text is the same.
  svc->armed = 0;
  LogSink::clear();
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, expired.c_str()));
  EXPECT_FALSE(LogSink::contains("token unchanged"));
  EXPECT_EQ(1, svc->armed);
  EXPECT_EQ(2, svc->token_generation);

  // This expiry falls in 2096, so the update also clears the expired mark left by the previous
  // token.
  const std::string fresh = jwt_with_exp(4000000000LL);
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, fresh.c_str()));
  EXPECT_EQ(4000000000000ull, svc->token_expiry_ms);
  EXPECT_EQ(0, svc->expired_at_update);
  cs_service_unpin(svc);
}

}  // namespace
