#include "internal/testkit/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/testkit/process.h"

namespace ostrel::internal::testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, WritesAndRemoves) {
  std::string path;
  {
    TempDir d("probe");
    path = d.path();
    std::string f = d.Write("a/b.txt", "hello", 0640);
    EXPECT_EQ(ReadFile(f), "hello");
    EXPECT_EQ(fs::status(f).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::path(path).parent_path(), ScratchDir());
  }
  EXPECT_FALSE(fs::exists(path));
}

// The child of a "threadsafe" death test runs the test again and dies
// before any destructor: its directory must be where the parent cleans up.
TEST(TempDir, DeathTestChildMakesItsDirectoryInTheParentsScratch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TempDir d("child");
        d.Write("db", "x");
        std::fprintf(stderr, "dir=%s\n", d.path().c_str());
        std::abort();
      },
      "dir=" + ScratchDir() + "/child-");
}

// Run in a child process by the next test.
TEST(TempDir, ScratchProbe) {
  if (!std::getenv("OSTREL_TESTKIT_PROBE")) GTEST_SKIP() << "run by ScratchGoesAtExit";
  TempDir d;
  d.Write("f", "x");
  std::fprintf(stderr, "scratch=%s\n", ScratchDir().c_str());
}

TEST(TempDir, ScratchGoesAtExit) {
  Ostrel p;
  p.Start({"--gtest_filter=TempDir.ScratchProbe"},
          {{"OSTREL_TESTKIT_PROBE", "1"}, {"OSTREL_TEST_SCRATCH", ""}},
          fs::read_symlink("/proc/self/exe"));
  ExitStatus s = p.Wait();
  ASSERT_TRUE(s.Exited) << p.Stderr();
  EXPECT_EQ(s.Code, 0) << p.Stderr();
  std::string err = p.Stderr();
  size_t at = err.find("scratch=");
  ASSERT_NE(at, std::string::npos) << err;
  std::string scratch = err.substr(at + 8, err.find('\n', at) - at - 8);
  EXPECT_NE(scratch, ScratchDir()) << "a scratch directory of its own";
  EXPECT_FALSE(fs::exists(scratch));
}

}  // namespace
}  // namespace ostrel::internal::testkit
