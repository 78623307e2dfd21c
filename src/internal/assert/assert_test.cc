/*
 * Checks the abort report from outside: each death test breaks an invariant in a child process and
 * matches its standard error and exit status, while the plain tests cover holding invariants and
 * path shortening. The assert_probe functions stand outside the project's namespace and are kept
 * out of line, so the expected stacks can name them.
 */
#include "internal/assert/assert.h"

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "internal/assert/report.h"
#include "internal/sys/binary_info.h"

namespace assert_probe {

__attribute__((noinline)) int deep(int n, bool holds) {
  if (n == 0) {
    ostrel::internal::assert::Always(holds);
    return 0;
  }
  int r = deep(n - 1, holds) + 1;
  asm volatile("" ::: "memory");  // keep every level a real frame
  return r;
}

__attribute__((noinline)) void never(bool b) {
  ostrel::internal::assert::Never(b);
  asm volatile("" ::: "memory");
}

}  // namespace assert_probe

namespace ostrel::internal::assert {
namespace {

class AssertDeathTest : public ::testing::Test {
 protected:
  // Threads may exist when the child starts; this style runs the test binary afresh instead of
  // continuing after a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The four information lines at the end of every report.
std::string infoLines() {
  std::string modified = base::Build().modified ? ", modified" : "";
  return "ostrel:  [^\n]+ \\(commit [0-9a-f<>a-z]{1,12}" + modified +
         "\\)\nruntime: [^\n]+ linux/amd64(  ?\\(fips140\\))?\n"
         "process: pid [0-9]+, [0-9]+ threads?, [0-9]+ usable CPUs, [0-9]+ logical CPUs\n"
         "time:    [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n$";
}

// deep(40) makes 41 nested frames, more than the 32 the report prints, so the dots must follow the
// 32nd line and main is not reached.
TEST_F(AssertDeathTest, DeepStackPrints32FramesThenDots) {
  std::string frame = "\tinternal/assert/assert_test\\.cc:[0-9]+ assert_probe::deep\\(\\)\n";
  std::string want = "^assertion violated: false\n";
  for (int i = 0; i < 32; ++i) want += frame;
  want += "\t\\.\\.\\.\n\n" + infoLines();
  EXPECT_EXIT(assert_probe::deep(40, false), ::testing::ExitedWithCode(137), want);
}

TEST_F(AssertDeathTest, ShallowStackEndsAtMain) {
  std::string want =
      "^assertion violated: true\n"
      "\tinternal/assert/assert_test\\.cc:[0-9]+ assert_probe::never\\(\\)\n"
      "(\t[^\n]+\n)*"
      "\t[^\n]+ main\\(\\)\n\n" +
      infoLines();
  EXPECT_EXIT(assert_probe::never(true), ::testing::ExitedWithCode(137), want);
}

TEST(Assert, HoldingInvariantsReturn) {
  Always(true);
  Never(false);
  EXPECT_EQ(assert_probe::deep(3, true), 3);
}

TEST(Assert, ShortPath) {
  // Cutting this file's relative path off __FILE__ leaves the source root, the same one that
  // ShortPath derives from the path of report.cc.
  std::string root = __FILE__;
  root.resize(root.size() - std::string("internal/assert/assert_test.cc").size());
  struct {
    std::string in, want;
  } cases[] = {
      {root + "internal/db/db.cc", "internal/db/db.cc"},
      {"/home/u/other/src/lib/x.cc", "lib/x.cc"},
      {"/usr/include/c++/12/bits/std_function.h", "/usr/include/c++/12/bits/std_function.h"},
      {"relative.cc", "relative.cc"},
  };
  for (auto& c : cases) EXPECT_EQ(detail::ShortPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::internal::assert
