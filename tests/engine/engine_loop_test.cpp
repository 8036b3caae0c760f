// The engine loop on its own: marshalled calls, timers, idle and urgent callbacks in their order,
// socket watches, and the UDP batch that flushes at the end of an iteration. Real UDP sockets on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/webrtc/we_loop.h"
#include "engine/webrtc/we_udp_batch.h"
#include "platform/net_udp.h"

namespace {

// Something the test thread waits for (bounded) while the loop works.
class Flag {
 public:
  void set() {
    std::lock_guard<std::mutex> hold(lock_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(int ms = 10000) {
    std::unique_lock<std::mutex> hold(lock_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct UdpSocket {
  SA_socket sock = SA_INVALID_SOCKET;
  NetAddr addr{};
  UdpSocket() {
    if (net_udp_open(net_addr_v4(127, 0, 0, 1, 0), &sock) == 0) net_udp_local_addr(sock, &addr);
  }
  ~UdpSocket() { SA_closesocket(sock); }
};

class EngineLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop_start()); }
  void TearDown() override { loop_stop(); }
};

TEST_F(EngineLoop, CallsRunOnTheLoopThreadAndReturnAfterRunning) {
  EXPECT_FALSE(loop_is_current());
  bool on_loop = false, nested_inline = false;
  ASSERT_TRUE(loop_call([&] {
    on_loop = loop_is_current();
    // A call from the loop thread runs at once.
    loop_call([&] { nested_inline = true; });
    EXPECT_TRUE(nested_inline);
  }));
  EXPECT_TRUE(on_loop);
  EXPECT_TRUE(nested_inline);

  // Many threads at once: every call runs exactly once.
  int count = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; i++) loop_call([&] { count++; });
    });
  }
  for (auto &c : callers) c.join();
  loop_call([] {});
  EXPECT_EQ(count, 800);
  // Sources belong to the loop thread.
  EXPECT_EQ(loop_add_idle([] {}), 0u);
  EXPECT_EQ(loop_add_timer(1, [] { return false; }), 0u);
}

TEST_F(EngineLoop, ClosedLoopRefusesCallsButTakesTheClosingOnes) {
  loop_close();
  bool ran = false;
  std::thread refused([&] { EXPECT_FALSE(loop_call([&] { ran = true; })); });
  bool closing_ran = false;
  EXPECT_TRUE(loop_call_closing([&] { closing_ran = true; }));
  EXPECT_TRUE(closing_ran);
  loop_stop();  // the refused call returns once the loop has stopped
  refused.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop_call([] {}));
  ASSERT_TRUE(loop_start());  // for TearDown
}

TEST_F(EngineLoop, TimersRepeatUntilTheyStopOrAreRemoved) {
  Flag done;
  std::atomic<int> counted{0}, removed_runs{0}, self_removed_runs{0};
  loop_call([&] {
    uint32_t victim = loop_add_timer(1, [&] {
      removed_runs++;
      return true;
    });
    static uint32_t self_id;
    self_id = loop_add_timer(1, [&] {
      self_removed_runs++;
      loop_remove(self_id);
      return true;  // ignored: removed already
    });
    loop_add_timer(2, [&, victim] {
      if (++counted == 1) loop_remove(victim);
      if (counted < 5) return true;
      done.set();
      return false;
    });
    EXPECT_NE(victim, 0u);
    EXPECT_NE(self_id, victim);
  });
  ASSERT_TRUE(done.wait());
  // A later timer fence: anything still armed would have run again meanwhile.
  Flag fence;
  loop_call([&] { loop_add_timer(30, [&] { fence.set(); return false; }); });
  ASSERT_TRUE(fence.wait());
  int removed_before = removed_runs;
  Flag fence2;
  loop_call([&] { loop_add_timer(30, [&] { fence2.set(); return false; }); });
  ASSERT_TRUE(fence2.wait());
  EXPECT_EQ(counted, 5);
  EXPECT_EQ(self_removed_runs, 1);
  EXPECT_EQ(removed_runs, removed_before);
  EXPECT_LE(removed_runs, 2);
}

// Urgent callbacks run before anything of normal priority; idle ones only when the iteration
// had no normal work ready, so a socket that stays readable holds them back.
TEST_F(EngineLoop, UrgentBeforeNormalWorkAndIdleAfterIt) {
  UdpSocket rx, tx;
  ASSERT_NE(rx.sock, SA_INVALID_SOCKET);
  for (int i = 0; i < 5; i++) ASSERT_EQ(net_udp_send_to(tx.sock, "d", 1, rx.addr), 1);
  NetPollEntry e{rx.sock, SA_POLL_READ, 0};
  ASSERT_EQ(net_poll(&e, 1, 5000), 1);

  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](const std::string &what) {
    std::lock_guard<std::mutex> hold(lock);
    order.push_back(what);
  };
  Flag done;
  uint32_t watch = 0;
  loop_call([&] {
    loop_add_idle([&] {
      note("idle");
      done.set();
    });
    loop_add_timer(0, [&] {
      note("timer");
      return false;
    });
    // One datagram per call: the socket stays readable for five iterations.
    watch = loop_watch(rx.sock, SA_POLL_READ, [&](int ready) {
      uint8_t b;
      NetAddr from;
      if ((ready & SA_POLL_READ) && net_udp_recv_from(rx.sock, &b, 1, &from) == 1) note("datagram");
    });
    loop_add_urgent([&] { note("urgent"); });
  });
  ASSERT_TRUE(done.wait());
  loop_call([&] { loop_remove(watch); });
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order.front(), "urgent");
  EXPECT_EQ(order.back(), "idle");
  EXPECT_EQ(std::count(order.begin(), order.end(), "datagram"), 5);
  EXPECT_EQ(std::count(order.begin(), order.end(), "timer"), 1);
}

// An urgent callback added by a socket's callback runs at the end of that iteration, before
// the socket's next call.
TEST_F(EngineLoop, UrgentFromAWatchRunsBeforeTheNextReadiness) {
  UdpSocket rx, tx;
  for (int i = 0; i < 3; i++) ASSERT_EQ(net_udp_send_to(tx.sock, "d", 1, rx.addr), 1);
  NetPollEntry e{rx.sock, SA_POLL_READ, 0};
  ASSERT_EQ(net_poll(&e, 1, 5000), 1);
  std::string order;  // loop thread only until done
  Flag done;
  uint32_t watch = 0;
  loop_call([&] {
    watch = loop_watch(rx.sock, SA_POLL_READ, [&](int) {
      uint8_t b;
      NetAddr from;
      if (net_udp_recv_from(rx.sock, &b, 1, &from) != 1) return;
      order += "w";
      loop_add_urgent([&] {
        order += "u";
        if (order.size() == 6) done.set();
      });
    });
  });
  ASSERT_TRUE(done.wait());
  loop_call([&] { loop_remove(watch); });
  EXPECT_EQ(order, "wuwuwu");
}

TEST_F(EngineLoop, WatchesPauseResumeAndStopWhenRemoved) {
  UdpSocket rx, tx;
  std::atomic<int> calls{0};
  std::atomic<int> last_ready{0};
  uint32_t watch = 0;
  loop_call([&] {
    watch = loop_watch(rx.sock, 0, [&](int ready) {
      last_ready = ready;
      calls++;
      uint8_t b[8];
      NetAddr from;
      while (net_udp_recv_from(rx.sock, b, sizeof b, &from) >= 0) {
      }
    });
  });
  ASSERT_NE(watch, 0u);
  ASSERT_EQ(net_udp_send_to(tx.sock, "x", 1, rx.addr), 1);
  // Paused: a timer well after the datagram arrived finds the watch not called.
  Flag fence;
  loop_call([&] { loop_add_timer(50, [&] { fence.set(); return false; }); });
  ASSERT_TRUE(fence.wait());
  EXPECT_EQ(calls, 0);

  loop_call([&] { loop_watch_set(watch, SA_POLL_READ); });
  for (int i = 0; i < 1000 && calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last_ready, SA_POLL_READ);

  // Writability is reported when asked for.
  loop_call([&] { loop_watch_set(watch, SA_POLL_WRITE); });
  for (int i = 0; i < 1000 && calls == 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(last_ready, SA_POLL_WRITE);

  loop_call([&] { loop_remove(watch); });
  int after_remove = calls;
  ASSERT_EQ(net_udp_send_to(tx.sock, "y", 1, rx.addr), 1);
  Flag fence2;
  loop_call([&] { loop_add_timer(50, [&] { fence2.set(); return false; }); });
  ASSERT_TRUE(fence2.wait());
  EXPECT_EQ(calls, after_remove);
  EXPECT_EQ(loop_watch(SA_INVALID_SOCKET, SA_POLL_READ, [](int) {}), 0u);
}

// Datagrams queued on the loop leave together once the iteration ends, complete and in order;
// nothing is sent once the socket's owner says it closed it.
TEST_F(EngineLoop, UdpBatchFlushesAtTheEndOfTheIteration) {
  UdpSocket rx, tx;
  UdpBatch batch;
  bool open = true;
  loop_call([&] {
    ASSERT_TRUE(udp_batch_attach(&batch, tx.sock, rx.addr, [&] { return open; }));
    for (int i = 0; i < 10; i++) {
      std::vector<uint8_t> d(i == 9 ? 300 : 1000, (uint8_t)i);
      EXPECT_EQ(udp_batch_queue(&batch, d.data(), d.size()), (int)d.size());
    }
    // Still queued while the iteration runs.
    NetAddr from;
    uint8_t b[8];
    EXPECT_EQ(net_udp_recv_from(rx.sock, b, sizeof b, &from), -SA_EWOULDBLOCK);
  });
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    NetPollEntry e{rx.sock, SA_POLL_READ, 0};
    ASSERT_EQ(net_poll(&e, 1, 5000), 1);
    uint8_t buf[2000];
    NetAddr from;
    int n = net_udp_recv_from(rx.sock, buf, sizeof buf, &from);
    ASSERT_EQ(n, i == 9 ? 300 : 1000);
    EXPECT_EQ(buf[0], (uint8_t)i);
    EXPECT_EQ(from, tx.addr);
  }
  loop_call([&] {
    EXPECT_EQ(batch.datagrams_sent, 10u);
    open = false;
    udp_batch_queue(&batch, "z", 1);
    udp_batch_flush(&batch);
    EXPECT_EQ(batch.datagrams_dropped, 1u);
    udp_batch_detach(&batch);
    EXPECT_FALSE(udp_batch_attached(&batch));
    EXPECT_EQ(udp_batch_queue(&batch, "z", 1), -1);
  });
  NetAddr from;
  uint8_t b[8];
  EXPECT_EQ(net_udp_recv_from(rx.sock, b, sizeof b, &from), -SA_EWOULDBLOCK);
}

}  // namespace
