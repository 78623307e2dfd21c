/*
 * Checks how fan-outs start, await and cancel their calls. Atomics count the calls that ran or saw
 * a cancellation, and they are read after the fan-out has returned. Timing carries much of the
 * proof: a barrier needs all calls alive at once, staggered sleeps fix the order of failures, and
 * long waits end early if cancellation arrives.
 */
#include "base/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

// Every call waits until all n have started: only one thread per call lets
// the round finish.
class Barrier {
 public:
  explicit Barrier(size_t n) : n_(n) {}
  bool ArriveAndWait() {
    std::unique_lock lk(mu_);
    if (++arrived_ == n_) cv_.notify_all();
    // The timeout turns a fan-out that runs its calls one after another into a failed test instead
    // of a hang.
    return cv_.wait_for(lk, 10s, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_, arrived_ = 0;
};

TEST(FanOut, OneThreadEachAllAwaited) {
  constexpr size_t n = 16;
  Barrier barrier(n);
  std::atomic<int> done{0};
  Error err = FanOut(n, [&](size_t) {
    bool ok = barrier.ArriveAndWait();
    // A fan-out that returned without awaiting its calls would be caught here with done below 16.
    std::this_thread::sleep_for(2ms);
    done++;
    return ok ? Error() : Error::New("not concurrent");
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(done.load(), n);
  // With n = 0 the callback must not run, since its error would surface.
  EXPECT_FALSE(FanOut(0, [](size_t) { return Error::New("never"); }));
}

TEST(FanOut, FirstFailureInTime) {
  std::atomic<int> done{0};
  Error err = FanOut(3, [&](size_t i) {
    // Call 2 fails first, call 0 later; call 1 succeeds.
    std::this_thread::sleep_for(i == 2 ? 0ms : 30ms);
    done++;
    return i == 1 ? Error() : Errorf("call {}", i);
  });
  EXPECT_EQ(err.Message(), "call 2");
  EXPECT_EQ(done.load(), 3);
}

TEST(FanOut, CancelOnErrorEndsTheOthers) {
  std::atomic<int> canceled{0};
  // Concurrent calls write seen, hence the mutex; the test reads it once they have all returned.
  Context seen;
  std::mutex mu;
  auto start = std::chrono::steady_clock::now();
  Error err = FanOutCancelOnError(Context::Background(), 4, [&](const Context& ctx, size_t i) {
    {
      std::lock_guard lk(mu);
      seen = ctx;
    }
    if (i == 3) return Error::New("refused");
    if (ctx.WaitFor(10s)) {
      canceled++;
      return ctx.Err();
    }
    return Error();
  });
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(canceled.load(), 3);
  // The waits last 10s, so finishing within 5s shows that cancellation cut them short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The child is cancelled after a round without failures, too; the parent is
  // not.
  Context parent = Context::WithCancel(Context::Background());
  EXPECT_FALSE(FanOutCancelOnError(parent, 2, [&](const Context& ctx, size_t) {
    std::lock_guard lk(mu);
    seen = ctx;
    return Error();
  }));
  EXPECT_TRUE(seen.Done());
  EXPECT_FALSE(parent.Done());

  // A cancelled parent reaches every call.
  parent.Cancel();
  err = FanOutCancelOnError(parent, 3, [&](const Context& ctx, size_t) {
    return ctx.WaitFor(10s) ? ctx.Err() : Error();
  });
  EXPECT_TRUE(Is(err, Canceled()));
}

}  // namespace
}  // namespace ostrel::base
