// Log callbacks may call back into the library: no library lock is held while they run. Each
// case makes one module log while the callbacks re-enter the library, including calls that take
// the lock that module would hold; a lock held across the callback shows as a deadlock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "http/httpclt.h"
#include "http/http_internal.h"
#include "platform/logfile.h"
#include "platform/taskq.h"
#include "rtc/luRTC_config.h"
#include "transport/votrp.h"
#include "varIrUZU.h"

namespace {
constexpr int kDeadlockLimitS = 30;

std::atomic<int> g_reentries{0};
// The call of the module under test that takes the lock its logging code may hold.
std::atomic<void (*)()> g_module_reentry{nullptr};
std::atomic<TaskQueue *> g_queue{nullptr};
thread_local bool t_inside = false;  // the calls below log too: re-enter once per line

void never_queued(void *, int) {}
void take_queue_lock() {
  if (TaskQueue *q = g_queue.load()) TaskQueueDequeueItem(q, never_queued, nullptr, 0);
}
void take_ca_lock() { EXPECT_NE(http_get_ca_file(), nullptr); }

void reenter_library() {
  if (t_inside) return;
  t_inside = true;
  EXPECT_STRNE(LuRtcGetErrorStr(LURTC_E_INVALID_PARAMETER), "");
  EXPECT_STRNE(LuCloudStorageGetErrorString(LUCS_E_INVALID_ARGUMENT), "");
  const int cache_on = 1;
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_CONN_CACHE, &cache_on), LURTC_OK);
  if (void (*module_reentry)() = g_module_reentry.load()) module_reentry();
  ++g_reentries;
  t_inside = false;
}

void on_library_log(const char *, int) { reenter_library(); }
void on_transport_log(const char *, va_list) { reenter_library(); }
void on_cloud_log(int, const char *) { reenter_library(); }

void pending_task(void *, int) {}

void platform_lines() {
  TaskQueue *q = TaskQueueCreate(65536);
  ASSERT_NE(q, nullptr);
  g_queue = q;
  static char args[TASKQ_SLOTS + 1];
  EXPECT_EQ(TaskQueueQueueItem(q, pending_task, &args[0], 60000, "first"), 1);
  EXPECT_EQ(TaskQueueQueueItem(q, pending_task, &args[0], 60000, "again"), 0);  // duplicate line
  for (int i = 1; i <= TASKQ_SLOTS; ++i) TaskQueueQueueItem(q, pending_task, &args[i], 60000, "fill");  // lack of slot
  g_queue = nullptr;
  TaskQueueDestroy(q);
}

void rtc_lines() {
  char saved[sizeof lurtc::_cfg.service_url];
  memcpy(saved, lurtc::_cfg.service_url, sizeof saved);
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, "ftp://127.0.0.1/"), LURTC_E_INVALID_PARAMETER);
  EXPECT_EQ(LuRtcSetOption(LURTC_OPT_SERVICE_URL, "http://127.0.0.1:1"), LURTC_OK);
  memcpy(lurtc::_cfg.service_url, saved, sizeof saved);
}

void http_lines() {
  // A TLS request whose CA bundle cannot be loaded: the loader reports it.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // the kernel completes the connect; nobody answers
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const std::string saved_ca = http_get_ca_file();
  http_set_ca_file("/nonexistent/ca-bundle.pem");
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  HttpConn conn;
  HttpConnInit(&conn);
  HttpResponse resp{};
  EXPECT_NE(http_get(&conn, url.c_str(), nullptr, 2000, &resp), 0);
  HttpCleanResponse(&resp);
  HttpConnClose(&conn);
  http_set_ca_file(saved_ca.c_str());
  close(listener);
}

void transport_lines() {
  votrp_set_log_callback(on_transport_log);
  votrp_set_log_level(7);
  EXPECT_EQ(votrp_listener_new(1), nullptr);  // not initialised: says so
  votrp_set_log_level(0);
  votrp_set_log_callback(nullptr);
}

void cloud_lines() {
  LuCloudStorageOptions opts{};
  opts.size = sizeof opts;
  opts.log_level = LUCS_LOG_TRACE;
  opts.on_log = on_cloud_log;
  const int level = LogfGetLevel();
  ASSERT_EQ(LuCloudStorageInit(&opts), LUCS_OK);
  EXPECT_EQ(LuCloudStorageUninit(), LUCS_OK);
  LogfSetLevel(level);
}

struct ModuleCase {
  const char *module;
  void (*make_lines)();
  void (*module_reentry)();
};

class LogReentry : public ::testing::TestWithParam<ModuleCase> {
 protected:
  void SetUp() override {
    LogfSetLevel(12);
    LogfConfig(0, nullptr, 0);  // no console: the callback is the sink under test
    LogfSetCallback(on_library_log);
  }
  void TearDown() override {
    g_module_reentry = nullptr;
    LogfSetCallback(nullptr);
    LogfConfig(LOG_OPT_CONSOLE, nullptr, 0);
    LogfSetLevel(4);
  }
};

TEST_P(LogReentry, CallbacksMayCallBackIntoTheLibrary) {
  const ModuleCase c = GetParam();
  const int before = g_reentries.load();
  g_module_reentry = c.module_reentry;
  // Run on a thread of its own so that a deadlock fails the case instead of hanging the suite.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([c, done] {
    c.make_lines();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(kDeadlockLimitS)) != std::future_status::ready) {
    worker.detach();  // stuck on a lock held across the callback; the process ends with the test
    FAIL() << c.module << ": a log callback that calls back into the library deadlocked";
  }
  worker.join();
  EXPECT_GT(g_reentries.load(), before) << c.module << ": no line reached a callback";
}

INSTANTIATE_TEST_SUITE_P(EveryModule, LogReentry,
                         ::testing::Values(ModuleCase{"platform", platform_lines, take_queue_lock},
                                           ModuleCase{"rtc", rtc_lines, nullptr},
                                           ModuleCase{"transport", transport_lines, nullptr},
                                           ModuleCase{"cloudstorage", cloud_lines, nullptr},
                                           ModuleCase{"http", http_lines, take_ca_lock}),
                         [](const ::testing::TestParamInfo<ModuleCase> &info) {
                           return std::string(info.param.module);
                         });
}  // namespace
