// Index reports against the reference platform: what reaches it, how a platform that is down,
// refuses or accepts part of a batch is handled, and the body's format.
#include <cjson/cJSON.h>
#include <string.h>

#include <functional>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_index_report.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_tick.h"
#include "platform/sync.h"
#include "tests/cloudservice/cloud_fixture.h"
#include "tests/support/json_doc.h"

namespace {

// Runs a real service against the platform process and judges it by the platform's own record,
// read back through /_control/reports. Entries get into the service's index ring either by writing
// media and requesting an upload, or directly through record_uploads. The /_control paths script
// the platform's refusals, partial accepts and revoked tokens, while queued_entries shows what the
// service still holds. Reports leave on the service's own threads, so the tests poll with wait_for
// instead of expecting a result at once. The body format is checked last, without a service.
constexpr char kReportPath[] = "/sdk/v1/report-recording-indexes";

// Sizes of the index batches the platform received, in order.
std::vector<int> batch_sizes(const std::string &reports) {
  std::vector<int> sizes;
  JsonDoc doc(reports);
  const cJSON *r = nullptr;
  // One element per report received, so a batch that is sent again appears again.
  cJSON_ArrayForEach(r, doc["index_reports"]) sizes.push_back(cJSON_GetArraySize(cJSON_GetObjectItem(r, "segments")));
  return sizes;
}

size_t requests_to(const std::string &reports, const char *path) {
  size_t n = 0;
  JsonDoc doc(reports);
  const cJSON *r = nullptr;
  cJSON_ArrayForEach(r, doc["requests"]) n += strcmp(cJSON_GetObjectItem(r, "path")->valuestring, path) == 0;
  return n;
}

class ReportTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // Shortened so that entries age out within a test's wait limits.
    cs_service_set_report_flush_ms(3000);
  }
  void TearDown() override {
    // The setter takes no service id, so the short age would carry over into later tests unless it
    // is put back.
    cs_service_set_report_flush_ms(30000);
    CloudFixture::TearDown();
  }
  // Records n uploads as the worker does after a store accepted them.
  void record_uploads(int n, uint64_t first_start) {
    // The pin covers the direct use of svc below and is given back at the end.
    cs_service *svc = cs_service_pin(id);
    ASSERT_NE(nullptr, svc);
    for (int k = 0; k < n; ++k) {
      // The zeroed mask ties the upload to no request, so no finished request hurries its report.
      // For k = 2 the item starts at first_start + 10000, ends 5000 ms later and has size 1002 and
      // path rec/obj-002.
      cs_upload_item item{};
      item.start_ms = first_start + 5000ull * k;
      item.end_ms = item.start_ms + 5000;
      item.size = 1000 + k;
      snprintf(item.path, sizeof item.path, "rec/obj-%03d", k);
      SA_MutexLock(svc->svc_lock);
      svc_upload_success(svc, &item, &svc->creds, "00");
      svc_unlock(svc);
    }
    cs_service_unpin(svc);
  }
  int queued_entries() {
    cs_service *svc = cs_service_pin(id);
    SA_MutexLock(svc->svc_lock);
    const int n = svc->index.count;
    svc_unlock(svc);
    cs_service_unpin(svc);
    return n;
  }
  // Only the sleeps count towards limit_ms, so slow calls to done stretch the real wait. The check
  // after the loop catches a condition that came true during the last sleep.
  bool wait_for(const std::function<bool()> &done, int limit_ms = 20000) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
      if (done()) return true;
      SA_Sleep(20);
    }
    return done();
  }
};

TEST_F(ReportTest, ARecordingsIndexEntriesCarryTheStoredSizesAndDigests) {
  start_service();
  // On a whole second, because reported starts are cut to whole seconds and are compared exactly
  // below.
  const uint64_t base = cs_wall_now_ms() / 1000 * 1000 - 60000;
  write_av(base, base + 25000);
  // The first key frame at or after base+2500 is at base+3000. Adding 12000 ms ends the range at
  // base+15000, so slices starting at +3000, +8000 and +13000 are needed: three objects.
  ASSERT_GT(request(base + 2500, 12000), 0);
  ASSERT_TRUE(wait_results(1));
  // A finished request reports at once, without waiting for the flush age.
  ASSERT_TRUE(wait_for([&] { return !batch_sizes(platform("/_control/reports", "{}")).empty(); }, 5000));
  JsonDoc doc(platform("/_control/reports", "{}"));
  const std::vector<StoredObject> objects = stored_objects();
  ASSERT_EQ(3u, objects.size());
  // The entries may arrive in more than one report, so they are gathered first. The pointers lead
  // into doc, which has to outlive them.
  std::vector<const cJSON *> segments;
  const cJSON *r = nullptr;
  cJSON_ArrayForEach(r, doc["index_reports"]) {
    const cJSON *s = nullptr;
    cJSON_ArrayForEach(s, cJSON_GetObjectItem(r, "segments")) segments.push_back(s);
  }
  ASSERT_EQ(3u, segments.size());
  for (size_t i = 0; i < 3; ++i) {
    const cJSON *file = cJSON_GetArrayItem(cJSON_GetObjectItem(segments[i], "files"), 0);
    EXPECT_EQ(objects[i].key, cJSON_GetObjectItem(file, "path")->valuestring);
    EXPECT_EQ(objects[i].size, static_cast<uint64_t>(cJSON_GetObjectItem(file, "size_bytes")->valuedouble));
    EXPECT_EQ(objects[i].sha256, cJSON_GetObjectItem(file, "sha256")->valuestring);
    EXPECT_EQ(static_cast<double>(base + 3000 + 5000 * i), cJSON_GetObjectItem(segments[i], "start_time_ms")->valuedouble);
    EXPECT_STREQ("oss-local-1", cJSON_GetObjectItem(segments[i], "oss_id")->valuestring);
  }
}

TEST_F(ReportTest, StopReportsTheEntriesThatWaitForTheirFlushAge) {
  // Replaces the 3 seconds from SetUp, so that the entry cannot age out while the test runs.
  cs_service_set_report_flush_ms(30000);
  start_service();
  // Shows that the service has reached the platform; otherwise an empty report list below could
  // just mean it had not got that far.
  ASSERT_TRUE(wait_for([&] { return requests_to(platform("/_control/reports", "{}"), "/sdk/v1/dispatch") > 0; }));
  record_uploads(1, cs_wall_now_ms() / 1000 * 1000 - 60000);
  SA_Sleep(300);
  EXPECT_TRUE(batch_sizes(platform("/_control/reports", "{}")).empty());  // younger than the flush age
  ASSERT_EQ(0, LuCloudStorageServiceStop(id));
  ASSERT_EQ(0, LuCloudStorageServiceDestroy(id));
  id = 0;
  EXPECT_EQ(std::vector<int>{1}, batch_sizes(platform("/_control/reports", "{}")));
}

TEST_F(ReportTest, WhileThePlatformIsDownTheNewest128WaitAndGoOutAsOneHundredAndTwentyEight) {
  start_service();
  ASSERT_TRUE(wait_for([&] { return requests_to(platform("/_control/reports", "{}"), "/sdk/v1/dispatch") > 0; }));
  platform("/_control/script", std::string("{\"path\":\"") + kReportPath +
                                   R"(","answers":[{"status":503,"code":"InternalError","always":true}]})");
  // 250 uploads of 5 s span 1250 s, so starting 2000 s back keeps them all in the past.
  const uint64_t first = cs_wall_now_ms() / 1000 * 1000 - 2000000;
  record_uploads(250, first);
  // The ring keeps 128 of the 250, so the oldest 122 (k = 0 to 121) are discarded and rec/obj-122
  // becomes the first.
  EXPECT_EQ(128, queued_entries());
  SA_Sleep(4000);
  // Backing off: a handful of attempts in four seconds, not one per cycle.
  const size_t attempts = requests_to(platform("/_control/reports", "{}"), kReportPath);
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, 4u);
  platform("/_control/reset", "{}");
  platform("/_control/dispatch", "{\"endpoint\":\"127.0.0.1:" + std::to_string(s_platform->port()) + "\"}");
  ASSERT_TRUE(wait_for([&] { return queued_entries() == 0; }));
  const std::vector<int> sizes = batch_sizes(platform("/_control/reports", "{}"));
  ASSERT_EQ(2u, sizes.size());
  // A batch carries at most 100 entries, so 128 go out as 100 and 28.
  EXPECT_EQ(100, sizes[0]);
  EXPECT_EQ(28, sizes[1]);
  JsonDoc doc(platform("/_control/reports", "{}"));
  const cJSON *first_seg = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(doc["index_reports"], 0), "segments"), 0);
  const cJSON *file = cJSON_GetArrayItem(cJSON_GetObjectItem(first_seg, "files"), 0);
  EXPECT_STREQ("rec/obj-122", cJSON_GetObjectItem(file, "path")->valuestring);  // the oldest kept
}

TEST_F(ReportTest, APartialAcceptSendsTheWholeBatchAgain) {
  start_service();
  // The platform now takes 99 of a batch of 100, one short of a full accept.
  platform("/_control/accept", R"({"limit":99})");
  record_uploads(100, cs_wall_now_ms() / 1000 * 1000 - 1000000);
  ASSERT_TRUE(wait_for([&] { return batch_sizes(platform("/_control/reports", "{}")).size() >= 2; }));
  EXPECT_EQ(100, queued_entries());
  platform("/_control/accept", R"({"limit":null})");
  ASSERT_TRUE(wait_for([&] { return queued_entries() == 0; }));
  const std::vector<int> sizes = batch_sizes(platform("/_control/reports", "{}"));
  // A size of 1 here would mean that only the refused entry was sent again.
  for (int s : sizes) EXPECT_EQ(100, s);
}

TEST_F(ReportTest, AReportRefusingTheTokenDisarmsOnceAndNothingIsSentUntilANewToken) {
  start_service();
  // The token is revoked only after the credentials request has arrived, so that a report is what
  // meets the refusal.
  ASSERT_TRUE(wait_for([&] { return requests_to(platform("/_control/reports", "{}"), "/sdk/v1/generate-upload-credentials") > 0; }));
  platform("/_control/tokens", R"({"revoke":["bearer-1"]})");
  // More than one batch of 100, so entries are still waiting when the first report is refused.
  record_uploads(120, cs_wall_now_ms() / 1000 * 1000 - 1000000);
  ASSERT_TRUE(wait_for([&] {
    // The callbacks write to out from another thread; the lock is released between polls so that
    // they can get in.
    std::lock_guard<std::mutex> hold(out.lock);
    return out.token_invalid > 0;
  }));
  const size_t sent = requests_to(platform("/_control/reports", "{}"), kReportPath);
  SA_Sleep(2500);
  EXPECT_EQ(sent, requests_to(platform("/_control/reports", "{}"), kReportPath));
  {
    std::lock_guard<std::mutex> hold(out.lock);
    EXPECT_EQ(1, out.token_invalid);
  }
  platform("/_control/tokens", R"({"add":{"bearer-2":"cam-1"}})");
  // The refused entries stayed queued, and the new token for the same device lets them drain.
  ASSERT_EQ(0, LuCloudStorageServiceUpdateToken(id, "bearer-2"));
  ASSERT_TRUE(wait_for([&] { return queued_entries() == 0; }));
}

TEST(ReportBodyTest, StartsAreReportedOnWholeSecondsWithExactIntegers) {
  cs_index_entry e{};
  snprintf(e.path, sizeof e.path, "rec/a");
  snprintf(e.oss_id, sizeof e.oss_id, "oss-1");
  snprintf(e.sha256, sizeof e.sha256, "%064d", 7);
  // end_ms stays 0, yet the body's end is 1704110408000: it is the start cut to 1704110403000 plus
  // 5000.
  e.start_ms = 1704110403700ull;  // 12:00:03.700
  e.size_bytes = 9007199254740993ull;  // not representable as a double
  e.recording_retention_days = 7;
  char *body = cs_index_report_body(&e, 1);
  ASSERT_NE(nullptr, body);
  const std::string text(body);
  cJSON_free(body);
  // Compared as text, because reading the sizes back as doubles would hide a last digit that was
  // rounded away.
  EXPECT_EQ(std::string("{\"segments\":[{\"oss_id\":\"oss-1\",\"recording_retention_days\":7,"
                        "\"start_time_ms\":1704110403000,\"end_time_ms\":1704110408000,"
                        "\"total_size_bytes\":9007199254740993,\"files\":[{\"path\":\"rec/a\","
                        "\"size_bytes\":9007199254740993,\"sha256\":\"") +
                std::string(63, '0') + "7\"}]}]}",
            text);
}

}  // namespace
