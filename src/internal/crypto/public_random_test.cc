#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include "internal/crypto/random.h"

namespace ostrel::internal::crypto {
namespace {

using Draw = std::array<uint8_t, 28>;

Draw draw() {
  Draw d{};
  EXPECT_FALSE(ReadPublicRandom(d));
  return d;
}

// Reads that run through several refills never repeat bytes.
TEST(ReadPublicRandom, NoDrawRepeats) {
  std::set<Draw> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(draw()).second) << i;
  std::vector<uint8_t> longer(4096 * 3);
  ASSERT_FALSE(ReadPublicRandom(longer));
  EXPECT_NE(std::vector<uint8_t>(4096),
            std::vector<uint8_t>(longer.begin(), longer.begin() + 4096));
}

// A forked child must not hand out what its parent hands out next.
TEST(ReadPublicRandom, ForkedChildDrawsAfresh) {
  draw();  // the parent has bytes drawn ahead
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Draw d{};
    const bool ok = !ReadPublicRandom(d) && write(fds[1], d.data(), d.size()) == 28;
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  Draw child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 28);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(draw(), child);
}

}  // namespace
}  // namespace ostrel::internal::crypto
