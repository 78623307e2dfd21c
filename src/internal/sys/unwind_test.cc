#include "internal/sys/unwind.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "internal/sys/stack.h"

namespace unwind_probe {

struct Walks {
  std::vector<uintptr_t> fast, slow;
  bool ok = false;
};

// Both walks from one frame; skip 1 starts both at this function's caller.
__attribute__((noinline)) Walks walkBoth(size_t n) {
  Walks w;
  w.fast.resize(n);
  w.slow.resize(n);
  w.fast.resize(ostrel::internal::sys::detail::unwindFast(1, w.fast, w.ok));
  w.slow.resize(ostrel::internal::sys::detail::unwindSlow(1, w.slow));
  asm volatile("" ::: "memory");
  return w;
}

using Leaf = std::function<void()>;

__attribute__((noinline)) void nest(int depth, const Leaf& leaf);

// Three kinds of frame: a CFA from rsp, a CFA from rbp (alloca needs a
// frame pointer), and a frame of 100 KB.
__attribute__((noinline)) void plain(int depth, const Leaf& leaf) {
  nest(depth - 1, leaf);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void framed(int depth, const Leaf& leaf) {
  volatile char* p = static_cast<char*>(alloca(16 + depth));
  p[0] = static_cast<char>(depth);
  nest(depth - 1, leaf);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void large(int depth, const Leaf& leaf) {
  volatile char buf[100000];
  buf[depth] = 1;
  nest(depth - 1, leaf);
  asm volatile("" ::: "memory");
  buf[0] = buf[depth];
}
void nest(int depth, const Leaf& leaf) {
  if (depth <= 0) {
    leaf();
  } else if (depth % 3 == 0) {
    framed(depth, leaf);
  } else if (depth % 3 == 1) {
    plain(depth, leaf);
  } else {
    large(depth, leaf);
  }
  asm volatile("" ::: "memory");
}

// Nothing that allocates in the handler.
uintptr_t g_sigFast[64], g_sigSlow[64];
size_t g_sigFastN = 0, g_sigSlowN = 0;
bool g_sigOk = true;
void onSignal(int) {
  g_sigFastN = ostrel::internal::sys::detail::unwindFast(0, g_sigFast, g_sigOk);
  g_sigSlowN = ostrel::internal::sys::detail::unwindSlow(0, g_sigSlow);
}

}  // namespace unwind_probe

namespace ostrel::internal::sys::detail {
namespace {

using unwind_probe::Walks;

TEST(Unwind, FastWalkMatchesTheRunTimesUnwinder) {
  for (int depth : {0, 1, 2, 3, 7, 20, 40}) {
    Walks w;
    unwind_probe::nest(depth, [&] { w = unwind_probe::walkBoth(128); });
    EXPECT_TRUE(w.ok) << depth;
    EXPECT_EQ(w.fast, w.slow) << depth;
    EXPECT_GE(w.slow.size(), static_cast<size_t>(depth + 3)) << depth;
  }
}

TEST(Unwind, StopsWhenFull) {
  Walks w;
  unwind_probe::nest(20, [&] { w = unwind_probe::walkBoth(6); });
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.fast.size(), 6u);
  EXPECT_EQ(w.fast, w.slow);
}

TEST(Unwind, ThroughCodeOfOtherObjects) {
  // qsort is in the C library, the thread's entry in the C++ run time's.
  static Walks inSort;
  int v[] = {3, 1, 2};
  ::qsort(v, 3, sizeof v[0], [](const void* a, const void* b) {
    inSort = unwind_probe::walkBoth(64);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  });
  EXPECT_TRUE(inSort.ok);
  EXPECT_EQ(inSort.fast, inSort.slow);

  Walks inThread;
  std::thread([&] {
    unwind_probe::nest(5, [&] { inThread = unwind_probe::walkBoth(64); });
  }).join();
  EXPECT_TRUE(inThread.ok);
  EXPECT_EQ(inThread.fast, inThread.slow);
}

TEST(Unwind, SignalFramesFallBack) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = unwind_probe::onSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  unwind_probe::walkBoth(1);  // the thread's stack bounds are read outside the handler
  ::raise(SIGUSR1);
  ::sigaction(SIGUSR1, &old, nullptr);
  // The signal frame stops the fast walk; the run time's unwinder goes on
  // through it into this test.
  EXPECT_FALSE(unwind_probe::g_sigOk);
  EXPECT_GE(unwind_probe::g_sigSlowN, 3u);
}

TEST(Unwind, SkipPassesOverCallers) {
  uintptr_t all[16], skipped[16];
  bool ok1 = false, ok2 = false;
  size_t n = unwindFast(0, all, ok1);
  size_t m = unwindFast(2, skipped, ok2);
  ASSERT_TRUE(ok1 && ok2);
  ASSERT_GE(n, 4u);
  // The first frame is this test at two different calls; the rest agree.
  EXPECT_EQ(std::vector<uintptr_t>(all + 2, all + n), std::vector<uintptr_t>(skipped, skipped + m));
}

TEST(Unwind, ConcurrentWalksAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0}, slowWalks{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        unwind_probe::nest(t + i % 7, [&] {
          Walks w = unwind_probe::walkBoth(32);
          if (w.fast != w.slow) ++mismatches;
          if (!w.ok) ++slowWalks;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(slowWalks.load(), 0);
}

}  // namespace
}  // namespace ostrel::internal::sys::detail
