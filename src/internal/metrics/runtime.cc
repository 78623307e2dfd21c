#include "internal/metrics/runtime.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/build_info.h"
#include "internal/sys/platform.h"

// tcmalloc's own figures, when it is the allocator: the C library's
// statistics then no longer see the heap.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace ostrel::internal::metrics {
namespace {

// Reads a small /proc file whole; empty on failure.
std::string readProc(const char* path) {
  std::string out;
  FILE* f = std::fopen(path, "re");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The n-th field (0-based) of s, fields being separated by spaces or line feeds.
std::string_view field(std::string_view s, size_t n) {
  auto sep = [](char c) { return c == ' ' || c == '\n'; };
  size_t i = 0;
  for (size_t k = 0;; k++) {
    while (i < s.size() && sep(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !sep(s[j])) j++;
    if (k == n) return s.substr(i, j - i);
    if (j >= s.size()) return {};
    i = j;
  }
}

double number(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return static_cast<double>(v);
}

size_t defaultStackSize() {
  static const size_t size = [] {
    size_t n = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &n);
      pthread_attr_destroy(&attr);
    }
    return n;
  }();
  return size;
}

}  // namespace

void ReadRuntime(RuntimeFigures& f) {
  f = RuntimeFigures{};
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) f.procs = CPU_COUNT(&set);

  // /proc/self/stat: the fields after the command name in parentheses begin
  // with the state (field 3); threads are field 20, the start time field 22.
  std::string stat = readProc("/proc/self/stat");
  if (size_t close = stat.rfind(')'); close != std::string::npos && close + 2 <= stat.size()) {
    std::string_view rest = std::string_view(stat).substr(close + 2);
    f.threads = number(field(rest, 20 - 3));
    double started = number(field(rest, 22 - 3)) / tick;
    timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) == 0 && tick > 0) {
      double up = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
      f.cpuTotal = f.procs * std::max(0.0, up - started);
    }
  }

  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    auto sec = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    f.cpuUser = sec(ru.ru_utime) + sec(ru.ru_stime);
  }
  f.cpuIdle = std::max(0.0, f.cpuTotal - f.cpuUser);

  // /proc/self/statm: size resident shared text lib data dt, in pages; data
  // counts the private writable mappings with the stack.
  std::string statm = readProc("/proc/self/statm");
  f.mem = number(field(statm, 5)) * page;

  size_t allocated = 0, unused = 0;
  if (MallocExtension_GetNumericProperty &&
      MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &allocated)) {
    MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &unused);
    f.heapInUse = static_cast<double>(allocated);
    f.heapFree = static_cast<double>(unused);
  } else {
    struct mallinfo2 mi = mallinfo2();
    f.heapInUse = static_cast<double>(mi.uordblks + mi.hblkhd);
    f.heapFree = static_cast<double>(mi.fordblks);
  }

  std::string status = readProc("/proc/self/status");
  if (size_t at = status.find("\nVmStk:"); at != std::string::npos) {
    size_t i = at + 7;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) i++;
    size_t j = i;
    while (j < status.size() && std::isdigit(static_cast<unsigned char>(status[j]))) j++;
    f.mainStack = number(std::string_view(status).substr(i, j - i)) * 1024;
  }
  if (f.threads > 1) f.threadStacks = (f.threads - 1) * static_cast<double>(defaultStackSize());
}

RuntimeInfo ReadRuntimeInfo() {
  RuntimeInfo info;
  info.version = std::string(base::Build().runtime);
  info.os = std::string(sys::OS());
  info.arch = std::string(sys::Arch());
  info.compiler = std::string(sys::Compiler());
  return info;
}

}  // namespace ostrel::internal::metrics
