// Signals exist only on POSIX systems: these waits are checked there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net_basic.h"
#include "tests/support/loopback_pair.h"

namespace {
// Interrupts one thread with a signal every 20 ms for at most two seconds. poll() is never
// restarted by the system, so every signal ends a wait early with EINTR.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &saved_);
    sender_ = std::thread([this, target] {
      for (int i = 0; i < 100 && !stop_; ++i) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    sender_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
  }

 private:
  struct sigaction saved_ {};
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// A signal does not end a timed wait, and does not restart it either: the wait ends when its
// own time is up. A restarted full wait would last as long as the signals keep coming (2 s).
TEST(SocketWait, SignalsNeitherEndNorStretchATimedWait) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  // The client cannot write: its send buffer and the peer's receive buffer are full.
  ASSERT_EQ(SA_SocketSetNBlk(pair.client, 1), 0);
  static char block[65536];
  while (SA_send(pair.client, block, sizeof block) > 0) {
  }
  struct {
    const char *name;
    int (*wait)(SA_socket, int);
  } cases[] = {{"read", SA_wait_timed}, {"write", SA_wait_timed_w}};
  for (auto &c : cases) {
    int rc = -1;
    long long took = 0;
    {
      SignalStorm storm(pthread_self());
      auto t0 = std::chrono::steady_clock::now();
      rc = c.wait(pair.client, 300);
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_LT(took, 1500) << c.name;
  }
}

}  // namespace
