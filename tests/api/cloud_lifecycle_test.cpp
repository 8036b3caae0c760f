/*
 * Drives the start and stop of the cloud storage module through its public API and checks the
 * effect on the cs:: globals and the library log level. That state is shared by the whole process,
 * so the fixture takes the module down before and after each of its tests. Log lines are observed
 * through a LogCapture when no callback is given, or through on_log, which gathers them in
 * g_lines. One test installs a sink that starts a second thread to show that no library lock is
 * held during the callback. The last two tests need no running module.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "cloudstorage/cs_hooks.h"
#include "cloudstorage/cs_module.h"
#include "platform/logfile.h"
#include "tests/support/log_capture.h"
#include "varIrUZU.h"

namespace {
// The sink runs on whichever thread logs, so appends are made under this lock.
std::mutex g_lines_lock;
std::vector<std::pair<int, std::string>> g_lines;

void on_log(int level, const char *line) {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.emplace_back(level, line);
}

class CloudLifecycle : public ::testing::Test {
 protected:
  // The result of the uninit is ignored: the module may be up or down here, and both are fine.
  void SetUp() override {
    g_lines.clear();
    LuCloudStorageUninit();
  }
  void TearDown() override {
    // The count goes first, because uninit is refused while it is not zero. A test that stopped
    // early with a count of 1 would otherwise leave the module up for the next one.
    cs::g_service_count = 0;
    LuCloudStorageUninit();
    LogfSetLevel(4);
  }
  // The size is a free parameter so that a test can claim fewer bytes than the record really has.
  static LuCloudStorageOptions options(uint32_t size, const char *endpoint, int level, LuCloudStorageLogCb cb) {
    LuCloudStorageOptions o{};
    o.size = size;
    o.endpoint = endpoint;
    o.log_level = level;
    o.on_log = cb;
    return o;
  }
};

TEST_F(CloudLifecycle, NullOptionsLogThroughTheLibraryLog) {
  LogCapture capture;
  ASSERT_EQ(LuCloudStorageInit(nullptr), 0);
  EXPECT_EQ(LogfGetLevel(), 4);
  EXPECT_TRUE(capture.contains("Ver: 0.3.0"));
  EXPECT_TRUE(capture.contains("LuCloudStorage initialized, version 0.3.0"));
  EXPECT_STREQ(cs::g_init_endpoint, "");
  EXPECT_EQ(LuCloudStorageInit(nullptr), LUCS_E_ALREADY_INITIALIZED);
  EXPECT_EQ(LuCloudStorageUninit(), 0);
  EXPECT_EQ(LuCloudStorageUninit(), LUCS_E_NOT_INITIALIZED);
}

TEST_F(CloudLifecycle, CallbackAndLevelsAfterReinit) {
  ASSERT_EQ(LuCloudStorageInit(nullptr), 0);
  ASSERT_EQ(LuCloudStorageUninit(), 0);
  auto o = options(sizeof(LuCloudStorageOptions), "http://127.0.0.1:9000", 1, on_log);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  // The module and the library use different scales: log_level 1 gives library level 6, level 7
  // gives 0, and an absent level gives 4.
  EXPECT_EQ(LogfGetLevel(), 6);
  EXPECT_STREQ(cs::g_init_endpoint, "http://127.0.0.1:9000");
  // Drops whatever init itself sent to the sink, so the count below covers only the two calls.
  g_lines.clear();
  cs_log(3, "info %d", 3);
  cs_log(4, "warn\n");
  ASSERT_EQ(g_lines.size(), 2u);
  // The sink receives the formatted line as it is: no newline is added to the first and none is
  // removed from the second.
  EXPECT_EQ(g_lines[0], std::make_pair(3, std::string("info 3")));
  EXPECT_EQ(g_lines[1], std::make_pair(4, std::string("warn\n")));
}

TEST_F(CloudLifecycle, LevelOutsideTheScaleSilencesTheModule) {
  auto o = options(sizeof(LuCloudStorageOptions), nullptr, 7, on_log);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  EXPECT_EQ(LogfGetLevel(), 0);
  cs_log(5, "severe");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(CloudLifecycle, OptionsAreReadOnlyWhereSizeCoversThem) {
  // 7 + 293 = 300 characters, more than the 255 that are kept.
  const std::string long_endpoint = "http://" + std::string(293, 'e');
  // size 16 covers size and endpoint: the log fields read as zero.
  auto o = options(16, long_endpoint.c_str(), 1, on_log);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  EXPECT_EQ(std::string(cs::g_init_endpoint), long_endpoint.substr(0, 255));
  EXPECT_EQ(cs::g_options.on_log, nullptr);
  EXPECT_EQ(LogfGetLevel(), 4);
  ASSERT_EQ(LuCloudStorageUninit(), 0);

  // size 12 cuts the endpoint pointer in half: it must not be followed.
  o = options(12, "http://127.0.0.1:1", 0, nullptr);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  EXPECT_STREQ(cs::g_init_endpoint, "");
  ASSERT_EQ(LuCloudStorageUninit(), 0);

  // Three bytes do not even cover the 32-bit size field, so the record is refused.
  o = options(3, "http://127.0.0.1:1", 0, nullptr);
  EXPECT_EQ(LuCloudStorageInit(&o), LUCS_E_INVALID_ARGUMENT);
  EXPECT_EQ(LuCloudStorageUninit(), LUCS_E_NOT_INITIALIZED) << "a refused init leaves the module down";
}

TEST_F(CloudLifecycle, RefusedInitLeavesTheModuleAsItWas) {
  auto o = options(sizeof(LuCloudStorageOptions), "http://127.0.0.1:9000", 1, on_log);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  ASSERT_EQ(LuCloudStorageUninit(), 0);
  // The options outlive the uninit, so a copy taken now shows whether the refused init wrote to
  // them.
  const LuCloudStorageOptions before = cs::g_options;
  auto bad = options(3, "http://127.0.0.1:1", 5, nullptr);
  EXPECT_EQ(LuCloudStorageInit(&bad), LUCS_E_INVALID_ARGUMENT);
  EXPECT_STREQ(cs::g_init_endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(memcmp(&cs::g_options, &before, sizeof before), 0);
  EXPECT_EQ(cs::g_initialized, 0);
}

TEST_F(CloudLifecycle, UninitRefusedWhileServicesLive) {
  auto o = options(sizeof(LuCloudStorageOptions), nullptr, 3, on_log);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  // Stands for a live service without creating one.
  cs::g_service_count = 1;
  EXPECT_EQ(LuCloudStorageUninit(), LUCS_E_SERVICES_ACTIVE);
  // The refusal must leave the sink in place, which the next line proves by reaching it.
  g_lines.clear();
  cs_log(3, "still configured");
  EXPECT_EQ(g_lines.size(), 1u);
  cs::g_service_count = 0;
  EXPECT_EQ(LuCloudStorageUninit(), 0);
}

TEST_F(CloudLifecycle, LongLinesAreCut) {
  auto o = options(sizeof(LuCloudStorageOptions), nullptr, 1, on_log);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  g_lines.clear();
  cs_log(3, "%s", std::string(700, 'z').c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  // 511 characters arrive out of 700; a terminator brings that to 512.
  EXPECT_EQ(g_lines[0].second, std::string(511, 'z'));
}

// The sink runs with no library lock held: from inside it, another thread gets through the
// library log and the cloud API at once, and the sink itself may call back into the library.
std::atomic<int> g_sink_probe{-1};
std::promise<void> g_sink_probe_done;
std::thread g_sink_prober;  // joined by the test after the logging call returns
void probing_sink(int, const char *) {
  // The probe runs once, for the first line that arrives. The states are -1 for not started, 0 for
  // running, 1 for passed and 2 for failed.
  if (g_sink_probe != -1) return;
  g_sink_probe = 0;
  std::future<void> finished = g_sink_probe_done.get_future();
  g_sink_prober = std::thread([] {
    Logf(1, "test", "%s\n", "from another thread");
    LuCloudStorageGetErrorString(LUCS_E_AUTH);
    g_sink_probe_done.set_value();
  });
  // The wait is bounded so that a held lock shows up as a failure instead of a hang. Once the sink
  // returns, the blocked thread can go on and be joined.
  const bool through = finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  const bool reentered = strcmp(LuCloudStorageGetErrorString(LUCS_E_QUEUE_FULL), "Queue full") == 0;
  g_sink_probe = through && reentered ? 1 : 2;
}

TEST_F(CloudLifecycle, SinkRunsWithoutALibraryLock) {
  LogCapture capture;  // the other thread's line goes somewhere harmless
  auto o = options(sizeof(LuCloudStorageOptions), nullptr, 1, probing_sink);
  ASSERT_EQ(LuCloudStorageInit(&o), 0);
  cs_log(4, "probe %d", 1);
  // Fails if the sink was never called, since only the sink starts this thread.
  ASSERT_TRUE(g_sink_prober.joinable());
  g_sink_prober.join();
  EXPECT_EQ(g_sink_probe.load(), 1);
}

TEST(CloudErrorText, TableLookup) {
  EXPECT_STREQ(LuCloudStorageGetErrorString(0), "OK");
  EXPECT_STREQ(LuCloudStorageGetErrorString(-50103), "Services still active");
  EXPECT_STREQ(LuCloudStorageGetErrorString(-50502), "Cache in use");
  EXPECT_STREQ(LuCloudStorageGetErrorString(1), "Unknown error");
  // The value just past LUCS_E_UPLOAD_START_TIMEOUT (-50304), so a gap between the groups of codes
  // must not pick up a neighbour's text.
  EXPECT_STREQ(LuCloudStorageGetErrorString(-50305), "Unknown error");
  EXPECT_STREQ(LuCloudStorageGetVersion(), "0.3.0");
  EXPECT_STREQ(LuCloudStorageGetBuildInfo(), "0.3.0 build-dev");
}

TEST(CloudHooks, ZeroStatisticsIntervalSelectsTheDefault) {
  cs_service_set_upload_stats_interval_ms(1500);
  EXPECT_EQ(cs_upload_stats_interval_ms(), 1500u);
  cs_service_set_upload_stats_interval_ms(0);
  // 300000 ms is five minutes. Ending on 0 also puts the default back after the 1500 set above.
  EXPECT_EQ(cs_upload_stats_interval_ms(), 300000u);
}
}  // namespace
