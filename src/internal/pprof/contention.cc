#include "internal/pprof/contention.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "base/rw_mutex.h"
#include "internal/sys/stack.h"

namespace ostrel::internal::pprof {
namespace {

struct Stat {
  uint64_t count = 0;
  uint64_t nanos = 0;
};

// The samples of one kind. std::mutex, not RWMutex: the hook must not take
// the kind of lock that reports to it.
struct Samples {
  std::mutex mu;
  std::map<std::vector<uintptr_t>, Stat> stacks;

  void add(std::vector<uintptr_t> pcs, uint64_t nanos) {
    std::lock_guard lock(mu);
    Stat& s = stacks[std::move(pcs)];
    s.count++;
    s.nanos += nanos;
  }
  void clear() {
    std::lock_guard lock(mu);
    stacks.clear();
  }
};

std::atomic<uint32_t> blockRate{0}, mutexFraction{0};
// The fraction of the last run, which scales its samples after it ended.
std::atomic<uint32_t> mutexPeriod{1};
Samples blocks, mutexes;

double uniform() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_real_distribution<double>(0, 1)(gen);
}

// Not inlined, so that the frames it skips are always the same two.
__attribute__((noinline)) std::vector<uintptr_t> stack() {
  std::array<uintptr_t, 32> pcs;
  // Leave out this function and the hook; the lock's own frame stays.
  size_t n = sys::Callers(2, pcs);
  return {pcs.begin(), pcs.begin() + static_cast<ptrdiff_t>(n)};
}

void hook(std::chrono::nanoseconds waited, bool) {
  uint64_t d = waited.count() > 0 ? static_cast<uint64_t>(waited.count()) : 0;
  if (uint32_t rate = blockRate.load(std::memory_order_relaxed)) {
    if (d >= rate || uniform() < static_cast<double>(d) / rate) blocks.add(stack(), d);
  }
  if (uint32_t frac = mutexFraction.load(std::memory_order_relaxed)) {
    if (frac == 1 || uniform() * frac < 1) mutexes.add(stack(), d);
  }
}

void updateHook() {
  bool on = blockRate.load() != 0 || mutexFraction.load() != 0;
  base::SetContentionHook(on ? hook : nullptr);
}

std::string profile(Samples& s, uint64_t period) {
  std::string out =
      fmt::format("--- contention\ncycles/second = 1000000000\nsampling period = {}\n", period);
  {
    std::lock_guard lock(s.mu);
    for (const auto& [pcs, st] : s.stacks) {
      out += fmt::format("{} {} @", st.nanos, st.count);
      for (uintptr_t pc : pcs) out += fmt::format(" 0x{:x}", pc);
      out += "\n";
    }
  }
  // The map lets the tool find the executable's symbols at any load address.
  std::ifstream maps("/proc/self/maps");
  out.append(std::istreambuf_iterator<char>(maps), {});
  return out;
}

}  // namespace

void SetBlockRate(uint32_t rate) {
  if (rate > 0) blocks.clear();
  blockRate.store(rate);
  updateHook();
}

void SetMutexFraction(uint32_t fraction) {
  if (fraction > 0) {
    mutexes.clear();
    mutexPeriod.store(fraction);
  }
  mutexFraction.store(fraction);
  updateHook();
}

std::string BlockProfile() { return profile(blocks, 1); }
std::string MutexProfile() { return profile(mutexes, mutexPeriod.load()); }

}  // namespace ostrel::internal::pprof
