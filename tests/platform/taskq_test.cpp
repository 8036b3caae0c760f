#include "platform/taskq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "tests/support/log_capture.h"

namespace {
using Clock = std::chrono::steady_clock;

// Records every call a task receives.
struct Probe {
  std::mutex lock;
  std::vector<int> calls;  // the released flag of each call
  std::vector<Clock::time_point> ran_at;

  static void callback(void *arg, int released) {
    Probe *p = static_cast<Probe *>(arg);
    std::lock_guard<std::mutex> hold(p->lock);
    p->calls.push_back(released);
    if (!released) p->ran_at.push_back(Clock::now());
  }
  size_t runs() {
    std::lock_guard<std::mutex> hold(lock);
    return ran_at.size();
  }
  size_t releases() {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (int c : calls) n += c == 1;
    return n;
  }
};

void other_callback(void *arg, int released) { Probe::callback(arg, released); }

bool wait_until(const std::function<bool()> &cond, int ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

long ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = TaskQueueCreate(65536);
    ASSERT_NE(q, nullptr);
  }
  void TearDown() override { TaskQueueDestroy(q); }
  TaskQueue *q = nullptr;
};

TEST_F(TaskQueueTest, ThirtyThirdTaskIsReleasedAtOnce) {
  LogCapture capture;
  std::vector<Probe> probes(TASKQ_SLOTS + 1);
  for (int i = 0; i < TASKQ_SLOTS; ++i) {
    EXPECT_EQ(TaskQueueQueueItem(q, Probe::callback, &probes[i], 60000, "long"), 1);
  }
  EXPECT_EQ(TaskQueueQueueItem(q, Probe::callback, &probes[TASKQ_SLOTS], 60000, "extra"), 0);
  EXPECT_EQ(probes[TASKQ_SLOTS].calls, std::vector<int>{1});
  EXPECT_TRUE(capture.contains("queueServiceItem lack of slot. release task."));
  // Pending tasks are dropped by destroy without their callbacks.
  TaskQueueDestroy(q);
  q = TaskQueueCreate(0);
  for (int i = 0; i < TASKQ_SLOTS; ++i) EXPECT_TRUE(probes[i].calls.empty());
}

TEST_F(TaskQueueTest, DuplicateIsRefusedAndNamesTheTruncatedLabel) {
  LogCapture capture;
  Probe p;
  EXPECT_EQ(TaskQueueQueueItem(q, Probe::callback, &p, 60000, "ABCDEFGHIJKLMNOP"), 1);
  EXPECT_EQ(TaskQueueQueueItem(q, Probe::callback, &p, 10, "second"), 0);
  EXPECT_TRUE(capture.contains("queueServiceItem discard duplicated (ABCDEFGHIJKLMNO).")) << capture.text();
  EXPECT_TRUE(p.calls.empty()) << "a refused duplicate is not released";
  // The same callback with another argument is a different task.
  Probe other;
  EXPECT_EQ(TaskQueueQueueItem(q, Probe::callback, &other, 60000, nullptr), 1);
}

TEST_F(TaskQueueTest, OneShotTasksRunOnceInDueOrder) {
  Probe early, late, now;
  auto queued = Clock::now();
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &late, 300, "late"), 1);
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &early, 100, "early"), 1);
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &now, 0, "now"), 1);
  ASSERT_TRUE(wait_until([&] { return late.runs() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(early.runs(), 1u);
  EXPECT_EQ(now.runs(), 1u);
  EXPECT_EQ(late.runs(), 1u);
  EXPECT_LE(now.ran_at[0], early.ran_at[0]);
  EXPECT_LE(early.ran_at[0], late.ran_at[0]);
  EXPECT_GE(ms_between(queued, early.ran_at[0]), 90);
  EXPECT_GE(ms_between(queued, late.ran_at[0]), 290);
  // A finished one-shot task frees its slot: the same task may be queued again.
  EXPECT_EQ(TaskQueueQueueItem(q, Probe::callback, &late, 0, "late"), 1);
  EXPECT_TRUE(wait_until([&] { return late.runs() == 2; }));
}

TEST_F(TaskQueueTest, PeriodicTaskRepeatsUntilDequeued) {
  Probe p;
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &p, -100, "tick"), 1);
  ASSERT_TRUE(wait_until([&] { return p.runs() >= 3; }));
  EXPECT_EQ(TaskQueueDequeueItem(q, Probe::callback, &p, 0), 1);
  EXPECT_EQ(p.releases(), 1u);
  size_t runs = p.runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(p.runs(), runs) << "no run after the dequeue";
  std::lock_guard<std::mutex> hold(p.lock);
  for (size_t i = 1; i < p.ran_at.size(); ++i) EXPECT_GE(ms_between(p.ran_at[i - 1], p.ran_at[i]), 90);
  EXPECT_EQ(TaskQueueDequeueItem(q, Probe::callback, &p, 0), 0);
}

TEST_F(TaskQueueTest, DequeueByCallbackOnlyTakesTheFirstWhateverItsArgument) {
  Probe a, b, c;
  ASSERT_EQ(TaskQueueQueueItem(q, other_callback, &c, 60000, "c"), 1);
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &a, 60000, "a"), 1);
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &b, 60000, "b"), 1);
  EXPECT_EQ(TaskQueueDequeueItem(q, Probe::callback, nullptr, 1), 1);
  EXPECT_EQ(a.calls, std::vector<int>{1});
  EXPECT_TRUE(b.calls.empty());
  EXPECT_TRUE(c.calls.empty());
  EXPECT_EQ(TaskQueueDequeueItem(q, Probe::callback, &a, 0), 0) << "already gone";
}

TEST_F(TaskQueueTest, TimeBeforeQueuingIsNotChargedToANewTask) {
  Probe waiting, added;
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &waiting, 1000, "waiting"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto queued = Clock::now();
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &added, 500, "added"), 1);
  ASSERT_TRUE(wait_until([&] { return added.runs() == 1; }));
  EXPECT_GE(ms_between(queued, added.ran_at[0]), 450);
}

TEST(TaskQueueWrap, DelaysSurviveTheTickCounterWrapping) {
  // Start the counter 150 ms before it wraps; a 400 ms task queued just before the wrap must
  // still wait its 400 ms. The guard puts the counter back even when an assertion stops the test.
  struct ShiftGuard {
    ~ShiftGuard() { SA_TickCountShiftForTest(0); }
  } guard;
  SA_TickCountShiftForTest(0);
  SA_TickCountShiftForTest(0u - SA_GetTickCount() - 150u);
  TaskQueue *q = TaskQueueCreate(65536);
  ASSERT_NE(q, nullptr);
  Probe p;
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &p, 50, "before"), 1);
  ASSERT_TRUE(wait_until([&] { return p.runs() == 1; }));
  const auto queued = Clock::now();
  ASSERT_EQ(TaskQueueQueueItem(q, Probe::callback, &p, 400, "across"), 1);
  ASSERT_TRUE(wait_until([&] { return p.runs() == 2; }));
  EXPECT_GE(ms_between(queued, p.ran_at[1]), 390);
  EXPECT_LT(SA_GetTickCount(), 100000u) << "the counter did wrap during the test";
  TaskQueueDestroy(q);
}
}  // namespace

namespace {
// A periodic task cancelled while its callback runs is released only after that run ends, so
// the release never frees an argument the run still uses.
struct SlowTask {
  std::atomic<int> runs{0};
  std::atomic<bool> in_run{false};
  std::atomic<bool> released_during_run{false};
  std::atomic<int> releases{0};
  static void callback(void *arg, int released) {
    SlowTask *t = static_cast<SlowTask *>(arg);
    if (released) {
      if (t->in_run) t->released_during_run = true;
      ++t->releases;
      return;
    }
    t->in_run = true;
    ++t->runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t->in_run = false;
  }
};

TEST_F(TaskQueueTest, CancellingARunningPeriodicTaskWaitsForTheRun) {
  SlowTask task;
  ASSERT_EQ(TaskQueueQueueItem(q, SlowTask::callback, &task, -50, "slow"), 1);
  ASSERT_TRUE(wait_until([&] { return task.in_run.load(); }));
  EXPECT_EQ(TaskQueueDequeueItem(q, SlowTask::callback, &task, 0), 1);
  EXPECT_EQ(TaskQueueDequeueItem(q, SlowTask::callback, &task, 0), 0) << "already being released";
  ASSERT_TRUE(wait_until([&] { return task.releases.load() == 1; }));
  EXPECT_FALSE(task.released_during_run.load());
  const int runs = task.runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(task.runs.load(), runs) << "no run after the release";
  EXPECT_EQ(task.releases.load(), 1);
}
}  // namespace
