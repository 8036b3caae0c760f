// The process-wide random generator across fork: a child starts with a copy of its parent's
// generator, and the two must not hand out the same bytes (nonces, IVs, WHIP random texts).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/random.h"

namespace {

constexpr size_t kDraw = 32;

// Writes the whole buffer; false on a failed write.
bool write_all(int fd, const uint8_t *data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= (size_t)w;
  }
  return true;
}

bool read_all(int fd, uint8_t *data, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, data, n);
    if (r <= 0) return false;
    data += r;
    n -= (size_t)r;
  }
  return true;
}

// The generator is seeded in the parent before the fork; then parent and child each draw and the
// child sends its bytes over a pipe. Two children in turn: the second forks from a parent whose
// stream has moved on, and must not repeat it either.
TEST(RandomFork, ParentAndChildDrawDifferentBytes) {
  uint8_t before[kDraw];
  ASSERT_EQ(lu_random_bytes(before, sizeof before), 0);
  for (int round = 0; round < 2; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      uint8_t drawn[kDraw];
      const bool ok = lu_random_bytes(drawn, sizeof drawn) == 0 && write_all(fds[1], drawn, sizeof drawn);
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    uint8_t parent[kDraw], from_child[kDraw];
    ASSERT_EQ(lu_random_bytes(parent, sizeof parent), 0);
    const bool got = read_all(fds[0], from_child, sizeof from_child);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    ASSERT_TRUE(got) << "round " << round;
    EXPECT_NE(memcmp(parent, from_child, kDraw), 0) << "round " << round << ": the child repeated the parent's bytes";
    EXPECT_NE(memcmp(before, from_child, kDraw), 0) << "round " << round;
  }
}

}  // namespace
