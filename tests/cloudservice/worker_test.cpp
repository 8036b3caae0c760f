// The upload worker against the reference platform and the verifying object store: whole
// recordings in both modes, credential refresh rules, retries and losses with exact result
// records, token refusal and unsafe platform answers.
#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_tick.h"
#include "cloudstorage/cs_upload_stat.h"
#include "platform/sync.h"
#include "tests/cloudservice/cloud_fixture.h"
#include "tests/support/json_doc.h"

namespace {

uint64_t second_aligned_past(uint64_t back_ms) { return cs_wall_now_ms() / 1000 * 1000 - back_ms; }

std::string object_key_for(uint64_t start_ms) {
  char key[kCsObjectKeySize];
  cs_object_key_build(kFixturePrefix, start_ms, key);
  return key;
}

// Times of the platform requests to path, in order.
std::vector<uint64_t> request_times(const std::string &reports, const char *path) {
  std::vector<uint64_t> times;
  JsonDoc doc(reports);
  const cJSON *r = nullptr;
  cJSON_ArrayForEach(r, doc["requests"]) {
    if (strcmp(cJSON_GetObjectItem(r, "path")->valuestring, path) == 0) {
      times.push_back(static_cast<uint64_t>(cJSON_GetObjectItem(r, "time_ms")->valuedouble));
    }
  }
  return times;
}

std::vector<uint64_t> store_put_times(const std::string &requests) {
  std::vector<uint64_t> times;
  JsonDoc doc(requests);
  const cJSON *r = nullptr;
  cJSON_ArrayForEach(r, doc.doc) times.push_back(static_cast<uint64_t>(cJSON_GetObjectItem(r, "time_ms")->valuedouble));
  return times;
}

struct Family {
  const char *provider;
  uint32_t mode;
};

class WorkerTest : public CloudFixture, public ::testing::WithParamInterface<Family> {
 protected:
  // Points the platform's credentials at the verifying store's interface of the family.
  void use_family(const char *provider) {
    std::string set = std::string("{\"provider\":\"") + provider + "\"";
    if (strcmp(provider, "ORACLE_OCI") == 0) {
      set += ",\"endpoint\":\"http://127.0.0.1:" + std::to_string(s_store->port()) + "/p/par-0001/n/ns/b/" +
             kFixtureBucket + "/o/\"";
    }
    set += "}";
    platform("/_control/credentials",
             "{\"set\":" + set + R"(,"override":{"encryption_key":")" + kFixtureKeyB64 + "\"}}");
  }
};

TEST_P(WorkerTest, ARecordingReachesTheStoreWholeAndDecrypts) {
  use_family(GetParam().provider);
  // A stream buffer large enough for a whole slice: frames are written faster than real time.
  start_service(GetParam().mode, 6, 0, 1048576);
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 25000);
  const int req = request(base + 2500, 12000);
  ASSERT_GT(req, 0);
  ASSERT_TRUE(wait_results(1));
  std::lock_guard<std::mutex> hold(out.lock);
  const LuCloudStorageUploadResult r = out.results[0];
  EXPECT_EQ(LUCS_UPLOAD_COMPLETE, r.result);
  EXPECT_EQ(12000u, r.uploaded_ms);
  const std::vector<StoredObject> objects = stored_objects();
  ASSERT_EQ(3u, objects.size());
  uint64_t bytes = 0;
  uint64_t next_video = base + 3000, next_audio = base + 3000;
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(object_key_for(base + 3000 + 5000 * i), objects[i].key);
    bytes += objects[i].size;
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decode_stored(objects[i].key, {kFixtureKeyB64}, &frames)) << objects[i].key;
    for (const DecodedFrame &f : frames) {
      uint64_t &next = f.media_code == kTestVideo ? next_video : next_audio;
      EXPECT_EQ(next, f.timestamp_ms);
      next = f.timestamp_ms + (f.media_code == kTestVideo ? 40 : 20);
    }
  }
  // Every frame from the activating key frame to the end of the last slice, once, in order.
  EXPECT_EQ(base + 18000, next_video);
  EXPECT_EQ(base + 18000, next_audio);
  EXPECT_EQ(bytes, r.uploaded_bytes);
  for (int e : out.errors) EXPECT_EQ(0, e);
  // The store took every PUT as the family's own kind of request.
  const char *family = strcmp(GetParam().provider, "ALIYUN_OSS") == 0 ? "oss"
                       : strcmp(GetParam().provider, "TENCENT_COS") == 0 ? "cos" : "oci";
  JsonDoc requests(store("/_control/requests", "{}"));
  ASSERT_EQ(3, cJSON_GetArraySize(requests.doc));
  const cJSON *req_item = nullptr;
  cJSON_ArrayForEach(req_item, requests.doc) EXPECT_STREQ(family, cJSON_GetObjectItem(req_item, "family")->valuestring);
}

INSTANTIATE_TEST_SUITE_P(FamiliesAndModes, WorkerTest,
                         ::testing::Values(Family{"ALIYUN_OSS", LUCS_UPLOAD_MODE_BUFFERED},
                                           Family{"ALIYUN_OSS", LUCS_UPLOAD_MODE_STREAMING},
                                           Family{"TENCENT_COS", LUCS_UPLOAD_MODE_BUFFERED},
                                           Family{"TENCENT_COS", LUCS_UPLOAD_MODE_STREAMING},
                                           Family{"ORACLE_OCI", LUCS_UPLOAD_MODE_BUFFERED},
                                           Family{"ORACLE_OCI", LUCS_UPLOAD_MODE_STREAMING}),
                         [](const ::testing::TestParamInfo<Family> &info) {
                           std::string name = std::string(info.param.provider) +
                                              (info.param.mode == LUCS_UPLOAD_MODE_STREAMING ? "_streaming" : "_buffered");
                           return name;
                         });

class WorkerFailureTest : public CloudFixture {};

// Two video streams (the second's key frames 480 ms after the first's) and audio, all
// queued before the request, so the packer meets the burst at once.
void write_two_video_streams(int id, uint64_t from, uint64_t to) {
  for (uint64_t t = from; t < to; t += 20) {
    for (uint8_t stream : {0, 1}) {
      if ((t - from) % 40 != 0) continue;
      LuCloudStorageFrame f{};
      f.stream_index = stream;
      f.media_type = kTestVideo;
      f.flags = (t - from + 520 * stream) % 1000 == 0 ? LUCS_FRAME_FLAG_KEY : 0;
      f.timestamp_ms = t;
      f.size = 900;
      const std::vector<uint8_t> data = frame_payload(t, kTestVideo, f.size);
      ASSERT_EQ(0, LuCloudStorageQueueWriteFrame(id, &f, data.data()));
    }
    LuCloudStorageFrame a{};
    a.media_type = kTestAudio;
    a.timestamp_ms = t;
    a.size = 160;
    const std::vector<uint8_t> data = frame_payload(t, kTestAudio, a.size);
    ASSERT_EQ(0, LuCloudStorageQueueWriteFrame(id, &a, data.data()));
  }
}

TEST_F(WorkerFailureTest, ABacklogBeyondTheStreamBufferIsStoredWholeAndWhatTheGateHeldIsReported) {
  // The smallest stream buffer holds a quarter of a slice: the backlog waits in the ring.
  start_service(LUCS_UPLOAD_MODE_STREAMING, 6, 0, 65536);
  const uint64_t base = second_aligned_past(60000);
  write_two_video_streams(id, base, base + 18000);
  // One frame at the grid closes the third slice without opening a fourth that would drop more.
  LuCloudStorageFrame cut{};
  cut.media_type = kTestVideo;
  cut.flags = LUCS_FRAME_FLAG_KEY;
  cut.timestamp_ms = base + 18000;
  cut.size = 900;
  const std::vector<uint8_t> cut_data = frame_payload(cut.timestamp_ms, kTestVideo, cut.size);
  ASSERT_EQ(0, LuCloudStorageQueueWriteFrame(id, &cut, cut_data.data()));
  ASSERT_GT(request(base + 3000, 12000), 0);
  ASSERT_TRUE(wait_results(1));

  cs_service *svc = cs_service_pin(id);
  ASSERT_NE(nullptr, svc);
  SA_MutexLock(svc->svc_lock);
  const cs_packer_drops drops = svc->packer.drops;
  svc_unlock(svc);
  uint64_t reported_video_drops = 0;
  SA_MutexLock(svc->upload_stats->lock);
  for (int g = 0; g < svc->upload_stats->group_count; ++g)
    reported_video_drops += svc->upload_stats->groups[g].video_frame_drop_events;
  SA_MutexUnlock(svc->upload_stats->lock);
  cs_service_unpin(svc);
  EXPECT_EQ(0u, drops.video_stream_full + drops.audio_stream_full + drops.write_failed);
  EXPECT_EQ(12u, drops.video_held_by_gate);  // stream 1 before its key frame at +3480
  EXPECT_EQ(0u, reported_video_drops);

  // Read back: per stream, timestamps only move forward and stay in the three slices.
  const std::vector<StoredObject> objects = stored_objects();
  ASSERT_EQ(3u, objects.size());
  uint64_t stored_video = 0, stored_audio = 0;
  uint64_t last_seen[3] = {0, 0, 0};  // video 0, video 1, audio
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(object_key_for(base + 3000 + 5000 * i), objects[i].key);
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decode_stored(objects[i].key, {kFixtureKeyB64}, &frames)) << objects[i].key;
    for (const DecodedFrame &f : frames) {
      const bool video = f.media_code == kTestVideo;
      uint64_t &last = last_seen[video ? f.stream_index : 2];
      EXPECT_GT(f.timestamp_ms, last) << "stream " << int(f.stream_index) << " media " << int(f.media_code);
      EXPECT_GE(f.timestamp_ms, base + 3000 + 5000 * i);
      EXPECT_LT(f.timestamp_ms, base + 8000 + 5000 * i);
      last = f.timestamp_ms;
      (video ? stored_video : stored_audio) += 1;
    }
  }
  // Written from the activating key frame to the last slice's end: 2 x 375 video, 750 audio.
  // Everything is in the store but the frames of stream 1 before its first key frame, which
  // the result counts.
  EXPECT_EQ(750u - 12u, stored_video);
  EXPECT_EQ(750u, stored_audio);
  std::lock_guard<std::mutex> hold(out.lock);
  EXPECT_EQ(LUCS_UPLOAD_PARTIAL, out.results[0].result);
  EXPECT_EQ(12u, out.results[0].lost_frames);
  EXPECT_EQ(0, out.results[0].gaps);
  EXPECT_EQ(12000u, out.results[0].uploaded_ms);
}

// A camera asks for ten seconds from its pre-roll in streaming mode with the default buffer, each
// slice seven times that buffer (objects stay below what the test's reader takes in): every
// frame of the range is stored, and the result says complete.
TEST_F(WorkerFailureTest, StreamingStoresEveryFrameOfAPastRangeManyTimesItsBuffer) {
  start_service(LUCS_UPLOAD_MODE_STREAMING, 6, 0, 0);
  const uint64_t base = second_aligned_past(60000);
  queue_av(id, base, base + 14000, 0, 7000, 200);
  ASSERT_GT(request(base + 2000, 10000), 0);
  ASSERT_TRUE(wait_results(1));
  uint64_t video = 0, audio = 0;
  for (const StoredObject &o : stored_objects()) {
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decode_stored(o.key, {kFixtureKeyB64}, &frames)) << o.key;
    for (const DecodedFrame &f : frames) {
      EXPECT_GE(f.timestamp_ms, base + 2000);
      EXPECT_LT(f.timestamp_ms, base + 12000);
      (f.media_code == kTestVideo ? video : audio) += 1;
    }
  }
  EXPECT_EQ(250u, video);
  EXPECT_EQ(500u, audio);
  std::lock_guard<std::mutex> hold(out.lock);
  const LuCloudStorageUploadResult &r = out.results[0];
  EXPECT_EQ(LUCS_UPLOAD_COMPLETE, r.result);
  EXPECT_EQ(0u, r.lost_frames);
  EXPECT_EQ(0, r.gaps);
  EXPECT_EQ(10000u, r.uploaded_ms);
}

TEST_F(WorkerFailureTest, StoreFailuresGiveExactResults) {
  struct Case {
    const char *what;
    const char *failures;
    int lost_code;  // 0: everything stored
  } cases[] = {
      {"one 503 then success", R"([{"status":503,"raw":""}])", 0},
      {"one coded 503 then success", R"([{"status":503,"code":"ServiceUnavailable"}])", 0},
      {"two coded 5xx: lost", R"([{"status":503,"code":"ServiceUnavailable"},{"status":500,"code":"InternalError"}])",
       LUCS_E_SERVER_UNAVAILABLE},
      {"two throttles: lost", R"([{"status":503,"code":"SlowDown"},{"status":503,"code":"SlowDown"}])",
       LUCS_E_RATE_LIMITED},
      {"reset mid-body twice: lost", R"([{"reset_after":100},{"reset_after":100}])", LUCS_E_NETWORK},
      {"signature refused: lost at once", R"([{"status":403,"code":"SignatureDoesNotMatch"}])", LUCS_E_AUTH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    store("/_control/reset", R"({"clear":true})");
    start_service();
    const uint64_t base = second_aligned_past(60000);
    write_av(base, base + 16000);
    store("/_control/fail", std::string("{\"failures\":") + c.failures + "}");
    const int req = request(base, 10000);
    ASSERT_GT(req, 0);
    ASSERT_TRUE(wait_results(1));
    {
      std::lock_guard<std::mutex> hold(out.lock);
      const LuCloudStorageUploadResult &r = out.results[0];
      const std::vector<StoredObject> objects = stored_objects();
      uint64_t stored_bytes = 0;
      for (const StoredObject &o : objects) stored_bytes += o.size;
      EXPECT_EQ(stored_bytes, r.uploaded_bytes);
      EXPECT_EQ(5000u * objects.size(), r.uploaded_ms);
      if (c.lost_code == 0) {
        EXPECT_EQ(LUCS_UPLOAD_COMPLETE, r.result);
        EXPECT_EQ(2u, objects.size());
      } else {
        EXPECT_EQ(LUCS_UPLOAD_PARTIAL, r.result);
        ASSERT_EQ(1u, objects.size());
        EXPECT_EQ(object_key_for(base + 5000), objects[0].key);
        ASSERT_EQ(2u, out.errors.size());
        EXPECT_EQ(c.lost_code, out.errors[0]);
        EXPECT_EQ(base, out.pieces[0].start_ms);
        EXPECT_EQ(0, out.errors[1]);
      }
      out.results.clear();
      out.errors.clear();
      out.pieces.clear();
    }
    EXPECT_EQ(0, LuCloudStorageServiceStop(id));
    EXPECT_EQ(0, LuCloudStorageServiceDestroy(id));
    id = 0;
  }
}

TEST_F(WorkerFailureTest, ExpiredStoreTokensAreRefreshedOnlyTwicePerObject) {
  start_service();
  store("/_control/expire-token", R"({"expired":true})");
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 11000);
  ASSERT_GT(request(base, 5000), 0);
  // Without a bound the object would block the queue for ever while credentials are fetched.
  ASSERT_TRUE(wait_results(1, 30000));
  std::lock_guard<std::mutex> hold(out.lock);
  EXPECT_EQ(LUCS_UPLOAD_FAILED, out.results[0].result);
  ASSERT_EQ(1u, out.errors.size());
  EXPECT_EQ(LUCS_E_AUTH, out.errors[0]);
  const std::vector<uint64_t> fetches = request_times(platform("/_control/reports", "{}"), "/sdk/v1/generate-upload-credentials");
  EXPECT_EQ(3u, fetches.size());  // the first fetch and two refreshes
  EXPECT_EQ(3u, store_put_times(store("/_control/requests", "{}")).size());
}

TEST_F(WorkerFailureTest, CredentialsCloseToExpiryAreRenewedBeforeUse) {
  const std::string soon = std::to_string(cs_wall_now_ms() + 59000);
  platform("/_control/credentials", std::string(R"({"override":{"encryption_key":")") + kFixtureKeyB64 +
                                        R"(","expires_at_ms":")" + soon + "\"}}");
  start_service();
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 6000);
  ASSERT_GT(request(base, 5000), 0);
  // Let the worker see the near-expiry record a few times, then hand out good ones.
  for (int i = 0; i < 150 && request_times(platform("/_control/reports", "{}"), "/sdk/v1/generate-upload-credentials").size() < 2; ++i) {
    SA_Sleep(20);
  }
  platform("/_control/credentials", std::string(R"({"override":{"encryption_key":")") + kFixtureKeyB64 + "\"}}");
  ASSERT_TRUE(wait_results(1));
  const std::vector<uint64_t> fetches = request_times(platform("/_control/reports", "{}"), "/sdk/v1/generate-upload-credentials");
  const std::vector<uint64_t> puts = store_put_times(store("/_control/requests", "{}"));
  ASSERT_GE(fetches.size(), 2u);
  ASSERT_EQ(1u, puts.size());
  EXPECT_GE(puts[0], fetches.back());  // nothing was sent with the near-expiry record
  // Fetched at most about once a second meanwhile.
  for (size_t i = 1; i < fetches.size(); ++i) EXPECT_GE(fetches[i] - fetches[i - 1], 900u);
  std::lock_guard<std::mutex> hold(out.lock);
  EXPECT_EQ(LUCS_UPLOAD_COMPLETE, out.results[0].result);
}

TEST_F(WorkerFailureTest, ARevokedTokenRaisesTokenInvalidOnceAndANewTokenResumes) {
  platform("/_control/tokens", R"({"revoke":["bearer-1"]})");
  start_service();
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> hold(out.lock);
      if (out.token_invalid > 0) break;
    }
    SA_Sleep(10);
  }
  SA_Sleep(1500);  // a refused service stays quiet: no further events, no further calls
  const size_t calls = request_times(platform("/_control/reports", "{}"), "/sdk/v1/dispatch").size();
  SA_Sleep(1500);
  {
    std::lock_guard<std::mutex> hold(out.lock);
    EXPECT_EQ(1, out.token_invalid);
  }
  EXPECT_EQ(calls, request_times(platform("/_control/reports", "{}"), "/sdk/v1/dispatch").size());
  platform("/_control/tokens", R"({"add":{"bearer-2":"cam-1"}})");
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, "bearer-2"));
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 6000);
  ASSERT_GT(request(base, 5000), 0);
  ASSERT_TRUE(wait_results(1));
  std::lock_guard<std::mutex> hold(out.lock);
  EXPECT_EQ(LUCS_UPLOAD_COMPLETE, out.results[0].result);
}

TEST_F(WorkerFailureTest, UnsafeHostsFromThePlatformAreRefused) {
  struct Case {
    const char *dispatch;
    const char *credentials;
  } cases[] = {
      {R"({"endpoint":"evil.test@127.0.0.1"})", nullptr},
      {nullptr, R"({"bucket":"recordings?x=1"})"},
      {nullptr, R"({"object_prefix":"rec/../../etc/"})"},
      {nullptr, R"({"endpoint":"store.local.test\r\nX-Injected: 1"})"},
  };
  for (const Case &c : cases) {
    platform("/_control/reset", "{}");
    platform("/_control/dispatch", "{\"endpoint\":\"127.0.0.1:" + std::to_string(s_platform->port()) + "\"}");
    platform("/_control/credentials", std::string(R"({"override":{"encryption_key":")") + kFixtureKeyB64 + "\"}}");
    if (c.dispatch) platform("/_control/dispatch", c.dispatch);
    if (c.credentials) {
      std::string body = std::string(R"({"set":)") + c.credentials + R"(,"override":{"encryption_key":")" + kFixtureKeyB64 + "\"}}";
      platform("/_control/credentials", body);
    }
    LogSink::clear();
    start_service();
    for (int i = 0; i < 200 && !LogSink::contains("refused"); ++i) SA_Sleep(10);
    EXPECT_TRUE(LogSink::contains("refused")) << (c.dispatch ? c.dispatch : c.credentials);
    cs_service *svc = cs_service_pin(id);
    ASSERT_NE(nullptr, svc);
    SA_MutexLock(svc->svc_lock);
    EXPECT_EQ(s_platform->base_url(), std::string(svc->platform.base_url));
    if (c.credentials) {
      EXPECT_EQ(0, svc->creds_valid);
    }
    svc_unlock(svc);
    cs_service_unpin(svc);
    EXPECT_EQ(0, LuCloudStorageServiceStop(id));
    EXPECT_EQ(0, LuCloudStorageServiceDestroy(id));
    id = 0;
  }
  EXPECT_TRUE(store_put_times(store("/_control/requests", "{}")).empty());
}

TEST_F(WorkerFailureTest, EveryObjectDecryptsAfterACredentialRefreshWithANewKey) {
  platform("/_control/credentials", R"({"override":{}})");  // a fresh key for every fetch
  start_service();
  const uint64_t base = second_aligned_past(60000);
  write_av(base, base + 7000);
  ASSERT_GT(request(base, 20000), 0);
  for (int i = 0; i < 500 && stored_objects().size() < 1; ++i) SA_Sleep(20);
  // The store starts refusing the credentials: the worker fetches new ones with a new key.
  store("/_control/expire-token", R"({"expired":true})");
  SA_Sleep(300);
  store("/_control/expire-token", R"({"expired":false})");
  write_av(base + 7000, base + 22000);
  ASSERT_TRUE(wait_results(1));
  JsonDoc keys_doc(platform("/_control/keys", "{}"));
  std::vector<std::string> keys;
  const cJSON *k = nullptr;
  cJSON_ArrayForEach(k, keys_doc.doc) keys.push_back(cJSON_GetObjectItem(k, "key")->valuestring);
  const std::vector<StoredObject> objects = stored_objects();
  ASSERT_GE(objects.size(), 3u);
  for (const StoredObject &o : objects) {
    std::vector<DecodedFrame> frames;
    EXPECT_TRUE(decode_stored(o.key, keys, &frames)) << o.key;
  }
}

TEST_F(WorkerFailureTest, StreamingKeepsUpWithAFastCameraInItsDefaultBuffer) {
  start_service(LUCS_UPLOAD_MODE_STREAMING);  // 128 KiB stream buffers
  // Credentials first: frames queued before them would reach the packer as one burst, and a
  // burst larger than the buffer is lost by design.
  cs_service *svc = cs_service_pin(id);
  ASSERT_NE(nullptr, svc);
  for (int i = 0; i < 500; ++i) {
    SA_MutexLock(svc->svc_lock);
    const int valid = svc->creds_valid;
    svc_unlock(svc);
    if (valid) break;
    SA_Sleep(10);
  }
  cs_service_unpin(svc);
  const uint64_t base = second_aligned_past(30000);
  ASSERT_GT(request(base, 6000), 0);
  // 6560-byte video frames at 25 fps and 160-byte audio at 50 fps, four times faster than real
  // time (about 700 KB/s, objects under the read-back limit of 1 MiB): a buffer's worth arrives
  // every 190 ms, so the worker must be woken for new bytes rather than poll twice a second.
  const uint64_t started = cs_tick_now();
  std::vector<uint8_t> video(6560), audio(160);
  for (uint64_t t = 0; t < 7000; t += 20) {
    const uint64_t due = started + t / 4;
    const uint64_t now = cs_tick_now();
    if (due > now) SA_Sleep(static_cast<uint32_t>(due - now));
    for (int media : {kTestVideo, kTestAudio}) {
      if (media == kTestVideo && t % 40 != 0) continue;
      LuCloudStorageFrame f{};
      f.media_type = static_cast<int8_t>(media);
      f.flags = media == kTestVideo && t % 1000 == 0 ? LUCS_FRAME_FLAG_KEY : 0;
      f.timestamp_ms = base + t;
      std::vector<uint8_t> &bytes = media == kTestVideo ? video : audio;
      f.size = static_cast<uint32_t>(bytes.size());
      bytes = frame_payload(base + t, static_cast<uint8_t>(media), f.size);
      ASSERT_EQ(0, LuCloudStorageQueueWriteFrame(id, &f, bytes.data()));
    }
  }
  ASSERT_TRUE(wait_results(1));
  svc = cs_service_pin(id);
  ASSERT_NE(nullptr, svc);
  uint64_t drops = 0;
  SA_MutexLock(svc->upload_stats->lock);
  for (int g = 0; g < svc->upload_stats->group_count; ++g) drops += svc->upload_stats->groups[g].video_frame_drop_events;
  SA_MutexUnlock(svc->upload_stats->lock);
  cs_service_unpin(svc);
  EXPECT_EQ(0u, drops);
  uint64_t next_video = base;
  for (const StoredObject &o : stored_objects()) {
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decode_stored(o.key, {kFixtureKeyB64}, &frames)) << o.key;
    for (const DecodedFrame &f : frames) {
      if (f.media_code != kTestVideo) continue;
      EXPECT_EQ(next_video, f.timestamp_ms);
      next_video = f.timestamp_ms + 40;
    }
  }
  EXPECT_EQ(base + 7000, next_video);  // every video frame written, none dropped
  std::lock_guard<std::mutex> hold(out.lock);
  EXPECT_EQ(LUCS_UPLOAD_COMPLETE, out.results[0].result);
}

TEST_F(WorkerFailureTest, AWriterThreadAndTokenUpdatesRunAlongsideTheServiceThreads) {
  platform("/_control/tokens", R"({"add":{"bearer-2":"cam-1"}})");
  start_service(LUCS_UPLOAD_MODE_STREAMING, 2, 0, 1048576);
  const uint64_t base = second_aligned_past(20000);
  ASSERT_GT(request(base, 12000), 0);
  std::atomic<bool> writing{true};
  // The application's capture thread, 4x faster than real time.
  std::thread writer([&] {
    write_av(base, base + 14000, 4);
    writing = false;
  });
  // Token changes while the worker fetches credentials and the reporter reads the token.
  std::thread updater([&] {
    for (int i = 0; writing; ++i) {
      EXPECT_EQ(0, LuCloudStorageServiceUpdateToken(id, i % 2 ? "bearer-1" : "bearer-2"));
      SA_Sleep(2);
    }
  });
  writer.join();
  updater.join();
  ASSERT_TRUE(wait_results(1));
  std::lock_guard<std::mutex> hold(out.lock);
  EXPECT_GT(out.results[0].uploaded_ms, 0u);
  EXPECT_EQ(0, out.token_invalid);
}

}  // namespace
