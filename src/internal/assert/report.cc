/*
 * Builds the abort report as one string, for the caller to write out. Report turns each program
 * counter into a frame line with a shortened path, then appends build, run-time, process and time
 * lines from the binary's own data and the running system. The thread and CPU counts have
 * fallbacks for when the system gives no answer.
 */
#include "internal/assert/report.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include "base/build_info.h"
#include "base/time.h"
#include "internal/sys/binary_info.h"
#include "internal/sys/stack.h"

namespace ostrel::internal::assert::detail {
namespace {

constexpr size_t kMaxFrames = 32;

// The project's source root, from this file's own path.
std::string_view sourceRoot() {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view rel = "internal/assert/report.cc";
  // Without the expected ending the root is unknown; the empty result makes ShortPath skip its
  // first rule.
  if (!self.ends_with(rel)) return {};
  return self.substr(0, self.size() - rel.size());
}

// Counts the entries of /proc/self/task, one per thread, leaving out "." and "..". If the
// directory can't be opened the answer is 1, as the caller itself is a thread.
int liveThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n < 1 ? 1 : n;
}

// Counts the CPUs in the affinity mask, which can be fewer than the online ones; the online count
// stands in when the mask can't be read.
int usableCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0)
    return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

std::string osArch() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#else
  return os + "/unknown";
#endif
}

}  // namespace

std::string ShortPath(std::string_view path) {
  std::string_view root = sourceRoot();
  if (!root.empty() && path.starts_with(root)) return std::string(path.substr(root.size()));
  // The last match counts: "/a/src/b/src/c.cc" gives "c.cc". The 5 is the length of "/src/".
  if (size_t i = path.rfind("/src/"); i != std::string_view::npos)
    return std::string(path.substr(i + 5));
  return std::string(path);
}

std::string Report(std::string_view message, std::span<const uintptr_t> pcs) {
  std::string out(message);
  out += '\n';
  size_t printed = 0;
  for (uintptr_t pc : pcs) {
    const sys::Symbol& s = sys::Symbolize(pc);
    if (s.entry) break;
    // Tested before a 33rd frame is printed, so a stack of exactly 32 gets no dots.
    if (printed == kMaxFrames) {
      out += "\t...\n";
      break;
    }
    out += fmt::format("\t{}:{} {}()\n", s.file.empty() ? "?" : ShortPath(s.file), s.line,
                       sys::BaseName(s.function));
    ++printed;
    if (s.function == "main") break;  // what lies below is the C library
  }
  out += '\n';

  const auto& [info, err] = sys::ReadBinaryInfo();
  const base::BuildInfo& b = base::Build();
  std::string commit = info.CommitID.substr(0, 12);
  out += fmt::format("{:<8} {} (commit {}{})\n", "ostrel:", info.Version, commit,
                     b.modified ? ", modified" : "");
  out += fmt::format("{:<8} {} {} {}{}\n", "runtime:", info.Runtime, info.Compiler, osArch(),
                     info.FIPS140 ? " (fips140)" : "");
  int threads = liveThreads();
  out += fmt::format("{:<8} pid {}, {} {}, {} usable CPUs, {} logical CPUs\n",
                     "process:", ::getpid(), threads, threads < 2 ? "thread" : "threads",
                     usableCPUs(), ::sysconf(_SC_NPROCESSORS_ONLN));
  out += fmt::format("{:<8} {} UTC\n", "time:", base::Time::Now().FormatDateTime());
  return out;
}

}  // namespace ostrel::internal::assert::detail
