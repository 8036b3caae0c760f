/*
 * Runs the socket waits, the timed connect, threads, events and the time and truncate helpers
 * against the real system. The socket tests work over loopback, where what one end sends decides
 * what the other end's waits report. Within a test the order of calls matters, since pending
 * bytes, signals and blocking modes last from one call to the next.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>

#include "platform/net_basic.h"
#include "platform/sync.h"
#include "platform/vesk_compat.h"
#include "tests/support/loopback_pair.h"

namespace {

TEST(SocketWait, ReportsOnlyTheConditionsThatHold) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  // The variable goes in as the conditions asked for and comes out as those that hold, so it is
  // set anew before each poll.
  int flags = SA_POLL_READ | SA_POLL_WRITE;
  EXPECT_EQ(SA_pollfd(pair.client, &flags, 1000), 1);
  EXPECT_EQ(flags, SA_POLL_WRITE);

  flags = SA_POLL_READ;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SA_pollfd(pair.client, &flags, 0), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  EXPECT_EQ(SA_wait_timed(pair.client, 20), 0);
  ASSERT_EQ(SA_send(pair.server, "x", 1), 1);
  EXPECT_EQ(SA_wait_timed(pair.client, 1000), 1);
  EXPECT_EQ(SA_wait_timed_w(pair.client, 1000), 1);

  flags = SA_POLL_READ;
  // A bad socket gives a negative result and also clears flags, so code that looks only at flags
  // sees nothing ready.
  EXPECT_LT(SA_pollfd(-1, &flags, 0), 0);
  EXPECT_EQ(flags, 0);
}

TEST(SocketWait, NonBlockingSwitch) {
  LoopbackPair pair;
  char c;
  ASSERT_EQ(SA_SocketSetNBlk(pair.client, 1), 0);
  EXPECT_EQ(SA_recv(pair.client, &c, 1), -1);
  EXPECT_EQ(SA_socket_errno(), SA_EWOULDBLOCK);
  ASSERT_EQ(SA_setnblk(pair.client, 0), 0);
  SA_send(pair.server, "y", 1);
  // Blocking again, the receive waits for the byte; in non-blocking mode it could fail before the
  // byte has arrived.
  EXPECT_EQ(SA_recv(pair.client, &c, 1), 1);
  EXPECT_EQ(SA_SocketSetNBlk(-1, 1), -1);
}

// A timed connect reaches a listener, reports a closed port as refused, and leaves the socket
// blocking either way.
TEST(SocketConnect, TimedConnectReportsItsOutcome) {
  LoopbackListener open_port;
  ASSERT_TRUE(open_port.ok());
  sockaddr_in closed = loopback_address(0);
  {
    LoopbackListener taken;  // a port that was just free and is closed again
    ASSERT_TRUE(taken.ok());
    closed = taken.address();
  }
  struct {
    const char *name;
    sockaddr_in target;
    int expected;
  } cases[] = {{"listening", open_port.address(), 0}, {"closed", closed, SA_ECONNREFUSED}};
  for (auto &c : cases) {
    SA_socket s = SA_tcp_socket();
    ASSERT_NE(s, SA_INVALID_SOCKET) << c.name;
    EXPECT_EQ(SA_connect_timed(s, &c.target, sizeof c.target, 5000), c.expected) << c.name;
    char byte;
    if (c.expected == 0) {
      // Nothing is sent to this socket, so without the limit a blocking read would hang the test.
      EXPECT_EQ(SA_socket_set_io_limits(s, 50), 0) << c.name;
      EXPECT_EQ(SA_recv(s, &byte, 1), -1) << c.name << ": a blocking read ends at the limit";
    }
    SA_closesocket(s);
  }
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
  // The year counts from 1900 and the month from 0, so 123 and 10 mean November 2023.
  EXPECT_EQ(out.tm_year, 123);
  EXPECT_EQ(out.tm_mon, 10);
  EXPECT_EQ(out.tm_mday, 14);
  EXPECT_EQ(out.tm_hour, 22);
  EXPECT_EQ(lurtc_vesk_gmtime_r(nullptr, &out), nullptr);
  EXPECT_EQ(lurtc_vesk_gmtime_r(&secs, nullptr), nullptr);
  // The year this leads to does not fit the int in tm_year, so the conversion fails.
  int64_t absurd = INT64_MAX;
  EXPECT_EQ(lurtc_vesk_gmtime_r(&absurd, &out), nullptr);

  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite("0123456789", 1, 10, f), 10u);
  // The truncation works on the descriptor, below the buffer of stdio. Without the flush the ten
  // bytes could still be in that buffer and be written after the cut, bringing the size back to
  // ten.
  ASSERT_EQ(fflush(f), 0);
  EXPECT_EQ(lurtc_vesk_ftruncate(lurtc_vesk_file_descriptor(f), 4), 0);
  ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
  EXPECT_EQ(ftell(f), 4);
  EXPECT_EQ(lurtc_vesk_ftruncate(-1, 4), -1);
  fclose(f);
}
}  // namespace
