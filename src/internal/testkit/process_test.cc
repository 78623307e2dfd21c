/*
 * Checks Ostrel against the real executable and against small shell scripts, covering the exit
 * code, captured output, a handled signal and a forced kill. The scripts print a line once their
 * trap is set, and the tests wait for it before they send a signal.
 */
#include "internal/testkit/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace ostrel::internal::testkit {
namespace {

TEST(Ostrel, RunsTheExecutable) {
  Ostrel p;
  p.Start({"--version"});
  ExitStatus s = p.Wait();
  ASSERT_FALSE(s.TimedOut);
  EXPECT_TRUE(s.Exited);
  EXPECT_EQ(s.Code, 0) << p.Stderr();
  EXPECT_FALSE(p.Stdout().empty());
}

TEST(Ostrel, OwnHomeCapturedStderrStoppedBySignal) {
  std::string home;
  {
    Ostrel p;
    home = p.Home();
    EXPECT_TRUE(std::filesystem::is_directory(p.DataDir()));
    EXPECT_EQ(std::filesystem::path(p.DataDir()).parent_path(), home);
    // The trap is set before the line that the test waits for.
    p.Start({"-c", "trap 'echo bye >&2; exit 3' TERM; echo \"home=$HOME x=$X\" >&2; "
                   "while :; do sleep 0.05; done"},
            {{"X", "1"}}, "/bin/sh");
    ASSERT_TRUE(p.WaitForStderr("home=" + home + " x=1")) << p.Stderr();
    ExitStatus s = p.Stop(SIGTERM);
    EXPECT_FALSE(s.TimedOut);
    EXPECT_TRUE(s.Exited);
    EXPECT_EQ(s.Code, 3);
    // Stop has joined the pump threads by now, so text written just before the exit is already in
    // Stderr.
    EXPECT_NE(p.Stderr().find("bye"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(home)) << "the home directory is removed";
}

TEST(Ostrel, KillsWhatIgnoresTheSignal) {
  Ostrel p;
  p.Start({"-c", "trap '' TERM; echo ready >&2; while :; do sleep 0.05; done"}, {}, "/bin/sh");
  ASSERT_TRUE(p.WaitForStderr("ready"));
  // The script ignores SIGTERM, so the 200 ms run out and Stop turns to SIGKILL.
  ExitStatus s = p.Stop(SIGTERM, std::chrono::milliseconds(200));
  EXPECT_TRUE(s.TimedOut);
  EXPECT_EQ(s.Signal, SIGKILL);
  // Signal 0 only probes: a zombie would still give 0, a reaped pid gives -1.
  EXPECT_EQ(::kill(p.Pid(), 0), -1) << "reaped";
}

}  // namespace
}  // namespace ostrel::internal::testkit
