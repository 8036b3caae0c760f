#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/net_basic.h"
#include "platform/sync.h"
#include "platform/vesk_compat.h"

namespace {
// A connected TCP pair on 127.0.0.1.
struct LoopbackPair {
  int client = -1, server = -1;
  LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~LoopbackPair() {
    SA_closesocket(client);
    SA_closesocket(server);
  }
};

TEST(SocketWait, ReportsOnlyTheConditionsThatHold) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  int flags = SA_POLL_READ | SA_POLL_WRITE;
  EXPECT_EQ(SA_pollfd(pair.client, &flags, 1000), 1);
  EXPECT_EQ(flags, SA_POLL_WRITE);

  flags = SA_POLL_READ;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SA_pollfd(pair.client, &flags, 0), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  EXPECT_EQ(SA_wait_timed(pair.client, 20), 0);
  ASSERT_EQ(send(pair.server, "x", 1, 0), 1);
  EXPECT_EQ(SA_wait_timed(pair.client, 1000), 1);
  EXPECT_EQ(SA_wait_timed_w(pair.client, 1000), 1);

  flags = SA_POLL_READ;
  EXPECT_LT(SA_pollfd(-1, &flags, 0), 0);
  EXPECT_EQ(flags, 0);
}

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
  fcntl(pair.client, F_SETFL, O_NONBLOCK);
  char block[65536] = {};
  while (send(pair.client, block, sizeof block, MSG_NOSIGNAL) > 0) {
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

TEST(SocketWait, NonBlockingSwitch) {
  LoopbackPair pair;
  char c;
  ASSERT_EQ(SA_SocketSetNBlk(pair.client, 1), 0);
  EXPECT_EQ(recv(pair.client, &c, 1, 0), -1);
  EXPECT_EQ(SA_socket_errno(), SA_EWOULDBLOCK);
  ASSERT_EQ(SA_setnblk(pair.client, 0), 0);
  send(pair.server, "y", 1, 0);
  EXPECT_EQ(recv(pair.client, &c, 1, 0), 1);
  EXPECT_EQ(SA_SocketSetNBlk(-1, 1), -1);
}

int return_arg(void *arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

TEST(Threads, JoinReturnsTheExitCodeAndEventsResetThemselves) {
  SA_Thread *t = SA_ThreadCreate(return_arg, reinterpret_cast<void *>(intptr_t{42}), 65536);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(SA_ThreadWaitUntilTerminate(t), 42);
  SA_ThreadRelease(t);

  SA_Event *e = SA_EventCreate();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SA_EventWait(e, 10), SA_WAIT_TIMEOUT);
  SA_EventSignal(e);
  SA_EventSignal(e);  // signals do not count up
  EXPECT_EQ(SA_EventWait(e, 0), SA_WAIT_SIGNALED);
  EXPECT_EQ(SA_EventWait(e, 10), SA_WAIT_TIMEOUT) << "the event reset itself";
  SA_EventDestroy(e);
}

TEST(VeskCompat, GmtimeAndTruncate) {
  struct tm out;
  int64_t secs = 1700000000;  // 2023-11-14 22:13:20 UTC
  ASSERT_EQ(lurtc_vesk_gmtime_r(&secs, &out), &out);
  EXPECT_EQ(out.tm_year, 123);
  EXPECT_EQ(out.tm_mon, 10);
  EXPECT_EQ(out.tm_mday, 14);
  EXPECT_EQ(out.tm_hour, 22);
  EXPECT_EQ(lurtc_vesk_gmtime_r(nullptr, &out), nullptr);
  EXPECT_EQ(lurtc_vesk_gmtime_r(&secs, nullptr), nullptr);
  int64_t absurd = INT64_MAX;
  EXPECT_EQ(lurtc_vesk_gmtime_r(&absurd, &out), nullptr);

  char path[] = "/tmp/lu_trunc_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  EXPECT_EQ(lurtc_vesk_ftruncate(fd, 4), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 4);
  EXPECT_EQ(lurtc_vesk_ftruncate(-1, 4), -1);
  close(fd);
  unlink(path);
}
}  // namespace
