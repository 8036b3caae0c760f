// Upload statistics: grouping, saturation, tick wrap, monitoring settings and the exact JSON.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cloudstorage/cs_oss.h"
#include "cloudstorage/cs_platform.h"
#include "cloudstorage/cs_upload_stat.h"
#include "tests/cloudplatform/cp_test_util.h"

namespace {

// The largest signed 64-bit value, 2^63 - 1, at which the counters stop.
const uint64_t kMax = 9223372036854775807ull;
// 2024-01-02 03:04:05 UTC in milliseconds.
const uint64_t kWall = 1704164645000ull;

// Ties the statistics object to the test's scope, so it is destroyed even when an ASSERT leaves
// the test early. It must not be copied, as both copies would destroy the same object.
struct Stats {
  cs_upload_stats *s = cs_upload_stats_create();
  ~Stats() { cs_upload_stats_destroy(s); }
};

// Takes the window at tick + interval (so it is due) and returns the text.
std::string take(cs_upload_stats *s, uint64_t tick, uint64_t wall, const char *id = "batch-1") {
  // The tick is passed on unchanged, so the caller must choose one at or past the window's end. A
  // null result becomes "(null)", which lets a test compare "nothing due" like any other text.
  char *text = cs_upload_stats_take_json(s, tick, wall, id);
  std::string out = text ? text : "(null)";
  cJSON_free(text);
  return out;
}

}  // namespace

// Follows one window from start to report. The last argument of each success and failure call is
// its elapsed time: the attempts sum to 321 + 40 + 2 + 3 = 366, while only the 321 counts as
// successful. Codes 11 and 0 are both reported as 10, hence its count of 2. The video drop in mode
// 1 names no store, so it gets an item of its own with a null oss_id.
TEST(UploadStats, WindowSerialisesExactly) {
  Stats st;
  cs_upload_stats_start(st.s, 1000, kWall, 60000);
  cs_upload_stats_success(st.s, "oss-1", 0, 123456, 5000, 321);
  cs_upload_stats_failure(st.s, "oss-1", 0, 6, 40);
  cs_upload_stats_failure(st.s, "oss-1", 0, 11, 2);
  cs_upload_stats_failure(st.s, "oss-1", 0, 0, 3);
  cs_upload_stats_object_drop(st.s, "oss-1", 0, 5000);
  cs_upload_stats_video_drop(st.s, 1);
  // The window opened at tick 1000 and lasts 60000, so 60999 is one millisecond early. The refused
  // take must leave the counters alone, since the next one still reports them all.
  EXPECT_EQ("(null)", take(st.s, 60999, kWall + 59999));
  EXPECT_EQ(
      "{\"items\":[{\"oss_id\":\"oss-1\",\"upload_mode\":\"buffered\",\"uploaded_files\":1,\"dropped_files\":1,"
      "\"uploaded_bytes\":123456,\"uploaded_duration_ms\":5000,\"dropped_duration_ms\":5000,"
      "\"successful_upload_elapsed_ms\":321,\"attempt_elapsed_ms\":366,\"video_frame_drop_events\":0,"
      "\"failure_counts\":[{\"code\":6,\"count\":1},{\"code\":10,\"count\":2}]},"
      "{\"oss_id\":null,\"upload_mode\":\"streaming\",\"uploaded_files\":0,\"dropped_files\":0,\"uploaded_bytes\":0,"
      "\"uploaded_duration_ms\":0,\"dropped_duration_ms\":0,\"successful_upload_elapsed_ms\":0,"
      "\"attempt_elapsed_ms\":0,\"video_frame_drop_events\":1,\"failure_counts\":[]}],"
      "\"report_id\":\"batch-1\",\"window_start_ms\":1704164645000,\"window_end_ms\":1704164705000}",
      take(st.s, 61000, kWall + 60000));
  // The take opened the next window: nothing is due until the interval has passed again.
  EXPECT_EQ("(null)", take(st.s, 61001, kWall + 60001));
  // Due again at 61000 + 60000, but nothing was counted, so the report has neither an id nor
  // window times.
  EXPECT_EQ("{\"items\":[]}", take(st.s, 121000, kWall + 120000));
}

TEST(UploadStats, EmptyAndImpossibleWindowsGiveOnlyItems) {
  Stats st;
  cs_upload_stats_start(st.s, 0, kWall, 1000);
  cs_upload_stats_success(st.s, "o", 0, 1, 1, 1);
  // The wall clock went backwards: the window cannot be reported.
  EXPECT_EQ("{\"items\":[]}", take(st.s, 1000, kWall - 1));
  // The refused window was dropped and a new one opened at tick 1000, so this upload is due for
  // reporting at 2000.
  cs_upload_stats_success(st.s, "o", 0, 1, 1, 1);
  // 253402300799999 is the last millisecond of the year 9999; one more is past the latest time a
  // window may end.
  EXPECT_EQ("{\"items\":[]}", take(st.s, 2000, 253402300799999ull + 1));
  // A window with counts needs a report id.
  cs_upload_stats_start(st.s, 0, kWall, 1000);
  // The restart above gives valid times again, so the missing id is the only reason left for the
  // refusal. It gives null, not the empty item list.
  cs_upload_stats_success(st.s, "o", 0, 1, 1, 1);
  char *text = cs_upload_stats_take_json(st.s, 1000, kWall + 1000, nullptr);
  EXPECT_EQ(nullptr, text);
}

TEST(UploadStats, CountersSaturateAtTheLargestSignedValue) {
  Stats st;
  cs_upload_stats_start(st.s, 0, kWall, 1000);
  cs_upload_stats_success(st.s, "o", 1, kMax - 1, kMax, 0);
  // Bytes would reach the limit plus 4. For the duration, a plain unsigned addition would wrap
  // around to one below the limit, so the overflow has to be caught before adding.
  cs_upload_stats_success(st.s, "o", 1, 5, UINT64_MAX, 0);
  std::string json = take(st.s, 1000, kWall + 1000);
  // Raw integers: compare their text, not a double.
  EXPECT_NE(std::string::npos, json.find("\"uploaded_bytes\":9223372036854775807,"));
  // A double cannot hold this number and would round it to ...808. The comma in the searched text
  // makes sure that the number ends there.
  EXPECT_NE(std::string::npos, json.find("\"uploaded_duration_ms\":9223372036854775807,"));
  EXPECT_NE(std::string::npos, json.find("\"uploaded_files\":2,"));
}

TEST(UploadStats, GroupsAreLimitedToTwoValidPairs) {
  Stats st;
  cs_upload_stats_start(st.s, 0, kWall, 1000);
  cs_upload_stats_success(st.s, "a", 0, 1, 0, 0);
  cs_upload_stats_success(st.s, "a", 1, 1, 0, 0);
  cs_upload_stats_success(st.s, "b", 0, 1, 0, 0);                      // third pair: not counted
  cs_upload_stats_success(st.s, std::string(65, 'x').c_str(), 0, 1, 0, 0);  // too long
  cs_upload_stats_success(st.s, "a b", 0, 1, 0, 0);                    // space
  cs_upload_stats_success(st.s, "a", 2, 1, 0, 0);                      // no such mode
  cs_upload_stats_success(st.s, "a", 0, 1, 0, 0);
  JsonDoc doc(take(st.s, 1000, kWall + 1000));
  ASSERT_EQ(2, cJSON_GetArraySize(doc["items"]));
  EXPECT_EQ("a", json_str(cJSON_GetArrayItem(doc["items"], 0), "oss_id"));
  // The first and the last call for "a" in mode 0 make 2; the rejected calls in between added
  // nothing to it.
  EXPECT_EQ(2, cJSON_GetObjectItem(cJSON_GetArrayItem(doc["items"], 0), "uploaded_files")->valueint);
  EXPECT_EQ("streaming", json_str(cJSON_GetArrayItem(doc["items"], 1), "upload_mode"));
  // 64 printable characters are fine.
  cs_upload_stats_success(st.s, std::string(64, '~').c_str(), 0, 1, 0, 0);
  JsonDoc next(take(st.s, 2000, kWall + 2000));
  EXPECT_EQ(1, cJSON_GetArraySize(next["items"]));
}

TEST(UploadStats, TickWrapAddsTheWrappedDifference) {
  // Ticks wrap at 32 bits: 6 ms remain from 0xFFFFFFFA to the wrap and 4 follow it, which makes
  // 10. A plain 64-bit difference would be huge.
  EXPECT_EQ(10u, cs_upload_stats_elapsed(0xFFFFFFFAull, 4));
  EXPECT_EQ(5u, cs_upload_stats_elapsed(5, 10));
  Stats st;
  cs_upload_stats_start(st.s, 0xFFFFF000ull, kWall, 10000);
  EXPECT_EQ(0, cs_upload_stats_due(st.s, 0x1000));  // 8192 ms across the wrap
  // 8192 + 1808 is exactly the interval of 10000.
  EXPECT_EQ(1, cs_upload_stats_due(st.s, 0x1000 + 1808));
  EXPECT_EQ(0, cs_upload_stats_due(nullptr, 5));
}

TEST(UploadStats, MonitoringSettingsSwitchCountingAndWindows) {
  Stats st;
  cs_upload_stats_start(st.s, 0, kWall, 300000);
  cs_upload_stats_success(st.s, "o", 0, 1, 0, 0);
  cs_upload_monitoring keep = {1, 60};
  cs_upload_stats_configure(st.s, &keep, 100, kWall + 100);  // stays on: counters kept
  // The settings give the interval in seconds and restart the window at tick 100, so it is due at
  // 100 + 60000, not at 60000 and not after the original 300000.
  EXPECT_EQ(0, cs_upload_stats_due(st.s, 60099));
  EXPECT_EQ(1, cs_upload_stats_due(st.s, 60100));
  cs_upload_monitoring off = {0, 60};
  cs_upload_stats_configure(st.s, &off, 60100, kWall + 60100);  // off: cleared, not counting
  cs_upload_stats_success(st.s, "o", 0, 1, 0, 0);
  cs_upload_stats_video_drop(st.s, 0);
  // Nothing is due although far more than the 60 s named in the settings has passed.
  EXPECT_EQ(0, cs_upload_stats_due(st.s, 60100 + 299999));
  cs_upload_monitoring on = {1, 10};
  cs_upload_stats_configure(st.s, &on, 400000, kWall + 400000);  // on again: fresh window
  cs_upload_stats_success(st.s, "p", 0, 1, 0, 0);
  // Only "p" may appear: the "o" uploads were cleared by switching off or made while counting was
  // off.
  JsonDoc doc(take(st.s, 410000, kWall + 410000));
  ASSERT_EQ(1, cJSON_GetArraySize(doc["items"]));
  EXPECT_EQ("p", json_str(cJSON_GetArrayItem(doc["items"], 0), "oss_id"));
  // The window starts when monitoring came back on: 1704164645000 + 400000.
  EXPECT_EQ(1704165045000.0, cJSON_GetObjectItem(doc.doc, "window_start_ms")->valuedouble);
  // Ignored settings change nothing: neither the window's start nor what it counted.
  cs_upload_stats_success(st.s, "q", 0, 1, 0, 0);
  cs_upload_monitoring bad[] = {{1, 0}, {2, 10}, {1, -5}};
  // Had one of these restarted the 10 s window at 415000, it would be due at 425000 and not at
  // 420000.
  for (auto &m : bad) cs_upload_stats_configure(st.s, &m, 415000, kWall + 415000);
  cs_upload_stats_configure(st.s, nullptr, 415000, kWall + 415000);
  EXPECT_EQ(0, cs_upload_stats_due(st.s, 419999));
  EXPECT_EQ(1, cs_upload_stats_due(st.s, 420000)) << "10 s from the last report, not from the ignored settings";
  JsonDoc after(take(st.s, 420000, kWall + 420000));
  ASSERT_EQ(1, cJSON_GetArraySize(after["items"]));
  EXPECT_EQ("q", json_str(cJSON_GetArrayItem(after["items"], 0), "oss_id"));
}

TEST(UploadStats, FailureCodeTable) {
  cs_credentials known = make_credentials("S3", "e", "b", "r", "a", "s", "t");
  // Differs from known only in the provider's letter case, which is enough for the lookup not to
  // recognise it.
  cs_credentials unknown = make_credentials("s3", "e", "b", "r", "a", "s", "t");
  // Negative codes are local failures. A status of 401, 403, 429 or 5xx decides by itself, even
  // against another class (500 with class 6 gives 8). For the 400, 404 and 409 rows the class
  // decides: 2 and 3 give 6, 4 gives 7, 5 gives 8 and 6 gives 10.
  const struct {
    int rc, cls;
    const cs_credentials *creds;
    uint32_t code;
  } table[] = {
      {-5, 1, &known, 1},     {-6, 1, &known, 2},   {-7, 1, &known, 3},      {-2, 1, &known, 4},
      {-3, 1, &known, 5},     {-4, 1, nullptr, 5},  {-13, 1, &known, 5},     {-10, 1, &known, 9},
      {-12, 1, &known, 9},    {-14, 1, &known, 9},  {-1, 3, &unknown, 9},    {-1, 6, &known, 9},
      {-1, 6, nullptr, 9},    {-1, 1, &known, 10},  {-8, 1, nullptr, 10},    {-101, 1, &unknown, 9},
      {401, 6, &known, 6},    {403, 0, &known, 6},  {429, 6, &known, 7},     {500, 6, &known, 8},
      {599, 0, &known, 8},    {400, 2, &known, 6},  {400, 3, &known, 6},     {409, 4, &known, 7},
      {404, 5, &known, 8},    {404, 6, &known, 10}, {0, 0, &known, 10},
  };
  for (const auto &t : table)
    EXPECT_EQ(t.code, cs_upload_stats_failure_code(t.rc, t.cls, t.creds)) << t.rc << " class " << t.cls;
}

TEST(UploadStats, NullObjectIsHarmless) {
  // The calls that return nothing have no result to check; reaching the last line shows that they
  // did not crash.
  cs_upload_stats_start(nullptr, 0, 0, 0);
  cs_upload_stats_success(nullptr, "o", 0, 1, 1, 1);
  cs_upload_stats_failure(nullptr, "o", 0, 1, 1);
  cs_upload_stats_video_drop(nullptr, 0);
  cs_upload_stats_clear(nullptr);
  EXPECT_EQ(nullptr, cs_upload_stats_take_json(nullptr, 0, 0, "x"));
}
