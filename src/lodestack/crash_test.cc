// Killing a process in the middle of its commits: the file must then hold
// exactly the last acknowledged commit or the one in flight.
//
// The test binary doubles as the driver: started again with
// LODESTACK_CRASH_DRIVER=<file>, it commits the workload's sequence from the
// commit stored in the file onwards and reports each acknowledged commit on
// descriptor 3. LODESTACK_CRASH_ARM="write:K", "sync:K", "truncate:K" or
// "torn:K:L" makes it stop before its K-th write, flush or length change (or
// after the first L bytes of the K-th write, half of it for L = 0) and report
// "point"; the test then kills it. LODESTACK_SOAK_CYCLES sets the number of
// kill cycles (default: a short run).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lodestack/test_peer.h"
#include "lodestack/test_workload.h"

extern char** environ;

namespace ostrel::lodestack {
namespace {

constexpr int kReportFd = 3;

void Report(const std::string& line) {
  std::string l = line + "\n";
  // One small write: the line arrives whole or not at all.
  (void)!::write(kReportFd, l.data(), l.size());
}

[[noreturn]] void StopHere() {
  Report("point");
  for (;;) ::pause();
}

// The driver's file operations: the system calls, with one stop armed.
FileOps ArmedOps(const char* arm) {
  FileOps def = DefaultFileOps();
  if (arm == nullptr || *arm == 0) return def;
  std::string armed(arm);
  std::string kind = armed.substr(0, armed.find(':'));
  std::string rest = armed.substr(kind.size() + 1);
  long k = std::stol(rest);
  long torn = rest.find(':') == std::string::npos ? 0 : std::stol(rest.substr(rest.find(':') + 1));
  auto writes = std::make_shared<std::atomic<long>>(0);
  auto syncs = std::make_shared<std::atomic<long>>(0);
  auto truncates = std::make_shared<std::atomic<long>>(0);
  FileOps ops = def;
  ops.WriteAt = [=](int fd, std::span<const uint8_t> data, int64_t off) {
    if (kind == "write" && ++*writes == k) StopHere();
    if (kind == "torn" && ++*writes == k) {
      size_t n = torn > 0 ? std::min<size_t>(size_t(torn), data.size() - 1) : data.size() / 2;
      (void)def.WriteAt(fd, data.first(n), off);
      StopHere();
    }
    return def.WriteAt(fd, data, off);
  };
  ops.Sync = [=](int fd) {
    if (kind == "sync" && ++*syncs == k) StopHere();
    return def.Sync(fd);
  };
  ops.Truncate = [=](int fd, int64_t size) {
    if (kind == "truncate" && ++*truncates == k) StopHere();
    return def.Truncate(fd, size);
  };
  return ops;
}

int RunDriver(const char* path) {
  Options o = WorkloadOptions();
  o.Ops = ArmedOps(std::getenv("LODESTACK_CRASH_ARM"));
  auto db = DB::Open(path, 0640, &o);
  if (!db) {
    Report("error open: " + db.error().Message());
    return 3;
  }
  auto state = Dump(**db);
  if (!state) {
    Report("error dump: " + state.error().Message());
    return 3;
  }
  uint64_t start = CommitOf(*state);
  Report(fmt::format("open {}", start));
  for (uint64_t i = start + 1; i < start + 1000000; i++) {
    if (base::Error err = Commit(**db, i)) {
      Report(fmt::format("error commit {}: {}", i, err.Message()));
      return 4;
    }
    Report(fmt::format("ack {}", i));
  }
  return 0;
}

// In the driver process this runs before main and never returns.
const bool kDriver = [] {
  const char* path = std::getenv("LODESTACK_CRASH_DRIVER");
  if (path == nullptr) return false;
  std::_Exit(RunDriver(path));
}();

struct Driver {
  pid_t pid = -1;
  int fd = -1;  // the read end of the report pipe
};

Driver Spawn(const std::string& dbPath, const std::string& arm) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "LODESTACK_CRASH_", 16) != 0) env.emplace_back(*e);
  }
  env.push_back("LODESTACK_CRASH_DRIVER=" + dbPath);
  env.push_back("LODESTACK_CRASH_ARM=" + arm);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], kReportFd);  // dup2 clears close-on-exec on the copy
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

// Lines from the driver until a line equal to until (empty: until the end),
// or until the deadline.
std::vector<std::string> ReadLines(int fd, std::string& buf, const std::string& until,
                                   std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      if (!until.empty() && lines.back() == until) return lines;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return lines;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return lines;
    buf.append(chunk, size_t(n));
  }
}

int SoakCycles(int fallback) {
  const char* v = std::getenv("LODESTACK_SOAK_CYCLES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

class CrashTest : public ::testing::Test {
 protected:
  // Runs the driver once, kills it (after delay, or at its armed point) and
  // checks the file. Returns false after a failure.
  bool Cycle(const std::string& arm, std::chrono::microseconds delay) {
    SCOPED_TRACE("arm \"" + arm + "\"");
    Driver run = Spawn(path_, arm);
    if (run.pid <= 0) {
      ADD_FAILURE() << "cannot start the driver";
      return false;
    }
    std::string buf;
    std::vector<std::string> lines;
    if (arm.empty()) {
      std::this_thread::sleep_for(delay);
    } else {
      // Only a growing file changes its length: such a point may never come.
      bool optional = arm.rfind("truncate", 0) == 0;
      lines = ReadLines(run.fd, buf, "point",
                        optional ? std::chrono::milliseconds(300) : std::chrono::seconds(20));
      if (lines.empty() || lines.back() != "point") {
        if (!optional) ADD_FAILURE() << "the driver never reached its point";
      } else {
        points_++;
      }
    }
    ::kill(run.pid, SIGKILL);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    for (std::string& l : ReadLines(run.fd, buf, "", std::chrono::seconds(10))) {
      lines.push_back(std::move(l));
    }
    ::close(run.fd);

    uint64_t acked = recovered_;
    for (const std::string& l : lines) {
      if (l.rfind("error", 0) == 0) {
        ADD_FAILURE() << "driver: " << l;
        return false;
      }
      if (l.rfind("open ", 0) == 0 && std::stoull(l.substr(5)) != recovered_) {
        ADD_FAILURE() << "driver opened at " << l << ", expected " << recovered_;
        return false;
      }
      if (l.rfind("ack ", 0) == 0) acked = std::stoull(l.substr(4));
    }
    if (WIFEXITED(status)) {
      ADD_FAILURE() << "driver exited with " << WEXITSTATUS(status);
      return false;
    }

    Options o = WorkloadOptions();
    auto db = DB::Open(path_, 0640, &o);
    if (!db) {
      ADD_FAILURE() << "reopen: " << db.error().Message();
      return false;
    }
    auto pages = CheckPages(**db);
    if (!pages) {
      ADD_FAILURE() << "after ack " << acked << ": " << pages.message();
      return false;
    }
    auto state = Dump(**db);
    if (!state) {
      ADD_FAILURE() << state.error().Message();
      return false;
    }
    uint64_t got = CommitOf(*state);
    if (got != acked && got != acked + 1) {
      ADD_FAILURE() << "state of commit " << got << " after ack " << acked;
      return false;
    }
    if (*state != model_.At(got)) {
      ADD_FAILURE() << "state named " << got << " differs from that commit's";
      return false;
    }
    (got == acked ? atAck_ : inFlight_)++;
    recovered_ = got;
    return true;
  }

  TempDir dir_;
  std::string path_ = dir_.File("crash.db");
  Model model_;
  uint64_t recovered_ = 0;
  int atAck_ = 0, inFlight_ = 0, points_ = 0;
};

TEST_F(CrashTest, KilledDriverLeavesTheLastOrTheInFlightCommit) {
  std::mt19937_64 rng(std::random_device{}());
  // Length changes first: only a young file still grows often.
  const char* kinds[] = {"truncate", "write", "sync", "torn"};
  int cycles = SoakCycles(0);
  int done = 0;
  if (cycles == 0) {
    // Every early point of each kind, then kills at random moments.
    for (const char* kind : kinds) {
      for (int k = 1; k <= (std::string(kind) == "truncate" ? 2 : 12); k++) {
        std::string arm = fmt::format("{}:{}", kind, k);
        if (std::string(kind) == "torn") arm += fmt::format(":{}", k % 2 ? 0 : 1 + rng() % 80);
        ASSERT_TRUE(Cycle(arm, {}));
        done++;
      }
    }
    for (int i = 0; i < 40; i++, done++) {
      ASSERT_TRUE(Cycle("", std::chrono::microseconds(rng() % 60000)));
    }
  } else {
    for (; done < cycles; done++) {
      std::string arm;
      if (rng() % 2) {
        const char* kind = kinds[rng() % 4];
        long k = 1 + long(rng() % (std::string(kind) == "truncate" ? 4 : 80));
        arm = fmt::format("{}:{}", kind, k);
        if (std::string(kind) == "torn") arm += fmt::format(":{}", rng() % 2 ? 0 : 1 + rng() % 80);
      }
      ASSERT_TRUE(Cycle(arm, std::chrono::microseconds(rng() % 40000))) << "cycle " << done;
    }
  }
  std::printf(
      "crash cycles: %d (%d stopped at a chosen point); state at the last acknowledged commit: "
      "%d, at the one in flight: %d; commits: %llu\n",
      done, points_, atAck_, inFlight_, static_cast<unsigned long long>(recovered_));
  EXPECT_GT(recovered_, 0u);
}

}  // namespace
}  // namespace ostrel::lodestack
