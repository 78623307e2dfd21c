#include "internal/pprof/threads.h"

#include <dirent.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/sys/stack.h"

namespace ostrel::internal::pprof {
namespace {

constexpr int kMaxFrames = 64;

// The one stack being collected. States: 0 idle, 1 asked, 2 being written,
// 3 written. A handler that comes too late finds 0 and leaves it alone.
struct Slot {
  std::atomic<int> state{0};
  void* pcs[kMaxFrames];
  int n = 0;
};
Slot slot;
std::mutex dumpMu;

void onSignal(int, siginfo_t*, void*) {
  int saved = errno;
  int asked = 1;
  if (slot.state.compare_exchange_strong(asked, 2)) {
    slot.n = backtrace(slot.pcs, kMaxFrames);
    slot.state.store(3);
  }
  errno = saved;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first call loads the unwinder, which a signal handler must not do.
    void* warm[1];
    backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(StackSignal(), &sa, nullptr);
  });
}

std::vector<pid_t> tasks() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') out.push_back(static_cast<pid_t>(id));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct Task {
  std::string name;
  char state = '?';
  double user = 0, system = 0;
};

Task readTask(pid_t tid) {
  Task t;
  std::ifstream f(fmt::format("/proc/self/task/{}/stat", tid));
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // "tid (name) S ..."; the name may hold blanks and parentheses.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return t;
  t.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  // After the name: state is field 3 of stat, utime 14, stime 15.
  if (!fields.empty()) t.state = fields[0][0];
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (fields.size() > 12) {
    t.user = std::strtod(fields[11].c_str(), nullptr) / tick;
    t.system = std::strtod(fields[12].c_str(), nullptr) / tick;
  }
  return t;
}

// The stack of another thread, by the signal; empty when it does not answer.
std::vector<void*> askStack(pid_t tid) {
  slot.state.store(1);
  if (syscall(SYS_tgkill, getpid(), tid, StackSignal()) != 0) {
    slot.state.store(0);
    return {};
  }
  for (int i = 0; i < 200; ++i) {
    if (slot.state.load() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int asked = 1;
  if (slot.state.compare_exchange_strong(asked, 0)) return {};  // gave up
  while (slot.state.load() != 3) std::this_thread::yield();     // being written
  std::vector<void*> pcs(slot.pcs, slot.pcs + slot.n);
  slot.state.store(0);
  return pcs;
}

void writeFrames(std::string& out, const std::vector<void*>& pcs, size_t skip) {
  if (pcs.size() <= skip) {
    out += "(no stack)\n";
    return;
  }
  for (size_t i = skip; i < pcs.size(); ++i) {
    // Return addresses point after the call: look up the call itself.
    auto pc = reinterpret_cast<uintptr_t>(pcs[i]);
    const sys::Symbol& s = sys::Symbolize(i == skip ? pc : pc - 1);
    out += s.function.empty() ? fmt::format("0x{:x}", pc) : s.function;
    out += "\n";
    if (!s.file.empty()) out += fmt::format("\t{}:{}\n", s.file, s.line);
    if (s.entry) break;
  }
}

}  // namespace

int StackSignal() { return SIGRTMIN + 5; }

std::string ThreadStacks() {
  std::lock_guard lock(dumpMu);
  install();
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out;
  for (pid_t tid : tasks()) {
    Task t = readTask(tid);
    out += fmt::format("thread {} [{}] {}:\n", tid, t.state, t.name);
    std::vector<void*> pcs;
    size_t skip = 0;
    if (tid == self) {
      pcs.resize(kMaxFrames);
      pcs.resize(static_cast<size_t>(backtrace(pcs.data(), kMaxFrames)));
    } else {
      pcs = askStack(tid);
      skip = 2;  // the handler and the signal trampoline
    }
    writeFrames(out, pcs, skip);
    out += "\n";
  }
  return out;
}

std::string ThreadList() {
  std::vector<pid_t> ids = tasks();
  std::string out = fmt::format("threads: {}\n{:>8} {:<16} {:>5} {:>10} {:>10}\n", ids.size(), "id",
                                "name", "state", "user", "system");
  for (pid_t tid : ids) {
    Task t = readTask(tid);
    out += fmt::format("{:>8} {:<16} {:>5} {:>10.2f} {:>10.2f}\n", tid, t.name, t.state, t.user,
                       t.system);
  }
  return out;
}

}  // namespace ostrel::internal::pprof
