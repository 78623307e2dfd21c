#include "internal/sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::internal::sys {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Process, RecordsTheStart) {
  ASSERT_FALSE(Args().empty());
  EXPECT_FALSE(ExecutableError()) << ExecutableError().Message();
  EXPECT_EQ(fs::path(Executable()), fs::canonical("/proc/self/exe"));
  ::setenv("OSTREL_PROCESS_TEST_LATE", "1", 1);
  for (const std::string& e : Environ()) EXPECT_FALSE(e.starts_with("OSTREL_PROCESS_TEST_LATE="));
  ::unsetenv("OSTREL_PROCESS_TEST_LATE");
}

// Run by ExecSelfReplacesTheProcess in a child of this test binary: the first
// run leaves a descriptor open, a signal blocked and a changed environment,
// then runs itself again; the second run reports what it inherited.
TEST(Process, ExecSelfProbe) {
  const char* dir = std::getenv("OSTREL_EXEC_PROBE");
  if (!dir) GTEST_SKIP() << "run by ExecSelfReplacesTheProcess";
  fs::path first = fs::path(dir) / "first", second = fs::path(dir) / "second";
  if (!fs::exists(first)) {
    // No O_CLOEXEC on purpose; a high number the next run does not reuse.
    int fd = ::dup2(::open("/dev/null", O_RDONLY), 200);
    ASSERT_EQ(fd, 200);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    ::setenv("OSTREL_EXEC_LATE", "1", 1);
    std::ofstream(first) << ::getpid() << " " << fd << "\n";
    base::Error err = ExecSelf();
    FAIL() << "ExecSelf returned: " << err.Message();
  }
  std::istringstream in(readFile(first));
  long pid = 0;
  int fd = -1;
  in >> pid >> fd;
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  bool closed = ::fcntl(fd, F_GETFD) < 0;
  std::string args;
  for (const std::string& a : Args()) args += a + "|";
  std::ofstream(second) << ::getpid() << " " << pid << " " << closed << " "
                        << sigismember(&now, SIGUSR1) << " "
                        << (std::getenv("OSTREL_EXEC_LATE") != nullptr) << " " << args << "\n";
}

TEST(Process, ExecSelfReplacesTheProcess) {
  fs::path dir = fs::temp_directory_path() / ("ostrel-exec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string filter = "--gtest_filter=Process.ExecSelfProbe";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("OSTREL_EXEC_PROBE", dir.c_str(), 1);
    std::string exe = Executable();
    char* argv[] = {exe.data(), filter.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 200 && got == 0; ++i) {
    got = ::waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (got == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream in(readFile(dir / "second"));
  long pid = 0, firstPid = 0;
  int closed = 0, blocked = 1, late = 1;
  std::string args;
  in >> pid >> firstPid >> closed >> blocked >> late >> args;
  EXPECT_EQ(pid, child);  // the same process
  EXPECT_EQ(firstPid, child);
  EXPECT_EQ(closed, 1);   // the stray descriptor did not survive
  EXPECT_EQ(blocked, 0);  // nor the blocked signal
  EXPECT_EQ(late, 0);     // the environment is the one at start
  EXPECT_EQ(args, Executable() + "|" + filter + "|");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::internal::sys
