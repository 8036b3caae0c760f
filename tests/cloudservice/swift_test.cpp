// Recordings through OpenStack Swift's S3 interface: the S3 Signature Version 4 family and the
// version-2 header signature, in both upload modes. Objects are read back through Swift's own
// interface and must decrypt to the frames written; their index entries carry the digests of
// the bytes Swift holds.
#include <cjson/cJSON.h>
#include <string.h>

#include "cloudstorage/cs_object_key.h"
#include "cloudstorage/cs_oss.h"
#include "cloudstorage/cs_sign.h"
#include "cloudstorage/cs_tick.h"
#include "http/httpclt.h"
#include "platform/sync.h"
#include "tests/cloudservice/cloud_fixture.h"
#include "tests/support/json_doc.h"
#include "tests/support/swift_reader.h"

namespace {

// Records through the service into a real Swift server and reads the objects back from it to
// compare them with the index and the frames written. The suite starts one server process that all
// parameter cases share; before each test the platform is told to issue credentials that point at
// it. A case is a provider name paired with an upload mode, and the same test body runs for each.
constexpr char kSwiftUser[] = "test:tester";
constexpr char kSwiftKey[] = "testing";

std::unique_ptr<ServiceProcess> g_swift;

struct Family {
  const char *provider;
  uint32_t mode;
};

class SwiftRecordingTest : public CloudFixture, public ::testing::WithParamInterface<Family> {
 protected:
  // This hides the base class's function of the same name and GoogleTest calls only this one, so
  // the base setup has to be called explicitly.
  static void SetUpTestSuite() {
    CloudFixture::SetUpTestSuite();
    g_swift.reset(new ServiceProcess("services/swift/swift_launcher.py",
                                     {"--region", "us-east-1", "--storage-domain", "s3.local.test", "--bucket",
                                      kFixtureBucket},
                                     90));
  }
  static void TearDownTestSuite() {
    g_swift.reset();
    CloudFixture::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_TRUE(g_swift && g_swift->running()) << "Swift did not start";
    CloudFixture::SetUp();
    // Domain, region and port must agree with what the launcher was started with, as the service
    // learns where and how to upload from these credentials.
    const std::string set = std::string(R"({"provider":")") + GetParam().provider +
                            R"(","endpoint":"s3.local.test:)" + std::to_string(g_swift->port()) +
                            R"(","region":"us-east-1","access_key_id":")" + kSwiftUser +
                            R"(","access_key_secret":")" + kSwiftKey + "\"}";
    platform("/_control/credentials",
             "{\"set\":" + set + R"(,"override":{"encryption_key":")" + kFixtureKeyB64 + "\"}}");
  }

  std::string object_bytes(const std::string &key) override {
    std::string bytes;
    swift_read_object(g_swift->base_url(), kFixtureBucket, key, &bytes);
    return bytes;
  }
};

// The request covers 2500 to 14500 ms after base. The stored files start at 3000, 8000 and 13000,
// the first at the next whole second and the last running on to 18000, so media is written well
// past the end of the request.
TEST_P(SwiftRecordingTest, ARecordingIsStoredIndexedAndDecryptsWhole) {
  start_service(GetParam().mode, 6, 0, 1048576);
  const uint64_t base = cs_wall_now_ms() / 1000 * 1000 - 60000;
  write_av(base, base + 25000);
  ASSERT_GT(request(base + 2500, 12000), 0);
  ASSERT_TRUE(wait_results(1));
  {
    std::lock_guard<std::mutex> hold(out.lock);
    EXPECT_EQ(LUCS_UPLOAD_COMPLETE, out.results[0].result);
    // Reports the 12000 ms asked for, not the 15000 ms that the three files hold.
    EXPECT_EQ(12000u, out.results[0].uploaded_ms);
  }
  // Index entries, reported at once when the request finished.
  std::string reports;
  // Waits at most about 5 s (250 * 20 ms) for the first report.
  for (int i = 0; i < 250; ++i) {
    reports = platform("/_control/reports", "{}");
    JsonDoc doc(reports);
    if (cJSON_GetArraySize(doc["index_reports"]) > 0) break;
    SA_Sleep(20);
  }
  // Parsed again outside the loop because files keeps pointers into this document.
  JsonDoc doc(reports);
  std::vector<const cJSON *> files;
  const cJSON *r = nullptr;
  cJSON_ArrayForEach(r, doc["index_reports"]) {
    const cJSON *s = nullptr;
    cJSON_ArrayForEach(s, cJSON_GetObjectItem(r, "segments")) files.push_back(cJSON_GetArrayItem(cJSON_GetObjectItem(s, "files"), 0));
  }
  ASSERT_EQ(3u, files.size());
  uint64_t next_video = base + 3000;
  for (size_t i = 0; i < 3; ++i) {
    char key[kCsObjectKeySize];
    cs_object_key_build(kFixturePrefix, base + 3000 + 5000 * i, key);
    EXPECT_STREQ(key, cJSON_GetObjectItem(files[i], "path")->valuestring);
    const std::string bytes = object_bytes(key);
    ASSERT_FALSE(bytes.empty()) << key;
    // 64 hex digits and the terminator.
    char sha[65];
    cs_sha256_hex(bytes.data(), bytes.size(), sha);
    EXPECT_STREQ(sha, cJSON_GetObjectItem(files[i], "sha256")->valuestring);
    // cJSON keeps numbers as doubles.
    EXPECT_EQ(static_cast<double>(bytes.size()), cJSON_GetObjectItem(files[i], "size_bytes")->valuedouble);
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decode_stored(key, {kFixtureKeyB64}, &frames)) << key;
    for (const DecodedFrame &f : frames) {
      // next_video carries over from one file to the next, so a gap or overlap at a file boundary
      // fails just like one inside a file.
      if (f.media_code != kTestVideo) continue;
      EXPECT_EQ(next_video, f.timestamp_ms);
      next_video = f.timestamp_ms + 40;
    }
  }
  // The last video frame is at 17960, one 40 ms step before the end.
  EXPECT_EQ(base + 18000, next_video);
}

INSTANTIATE_TEST_SUITE_P(SwiftFamilies, SwiftRecordingTest,
                         ::testing::Values(Family{"AWS_S3", LUCS_UPLOAD_MODE_BUFFERED},
                                           Family{"AWS_S3", LUCS_UPLOAD_MODE_STREAMING},
                                           Family{"CT_OOS", LUCS_UPLOAD_MODE_BUFFERED},
                                           Family{"CT_OOS", LUCS_UPLOAD_MODE_STREAMING}),
                         [](const ::testing::TestParamInfo<Family> &info) {
                           // Gives names such as AWS_S3_buffered; GoogleTest needs them unique and
                           // without punctuation other than underscores.
                           return std::string(info.param.provider) +
                                  (info.param.mode == LUCS_UPLOAD_MODE_STREAMING ? "_streaming" : "_buffered");
                         });

}  // namespace
