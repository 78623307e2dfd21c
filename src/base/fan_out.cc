/*
 * Runs fn for the indexes 0 to n-1 on a thread each, joins them and returns the error that arrived
 * first, which need not be the one with the lowest index. The workers share one FirstError, whose
 * hook lets the cancelling variant end a child context on the first failure.
 */
#include "base/fan_out.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::base {

namespace {

// The first failure of a round, and what to do when it arrives.
class FirstError {
 public:
  explicit FirstError(std::function<void()> onFirst = {}) : onFirst_(std::move(onFirst)) {}

  void Set(Error err) {
    if (!err) return;
    {
      std::lock_guard lk(mu_);
      if (first_) return;
      first_ = std::move(err);
    }
    // Runs outside the lock and at most once, as later errors return above.
    if (onFirst_) onFirst_();
  }
  Error Get() {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  Error first_;
  std::function<void()> onFirst_;
};

void runAll(size_t n, const std::function<Error(size_t)>& fn, FirstError& first) {
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (size_t i = 0; i < n; i++) {
    try {
      // The references stay valid because the threads are joined before this function returns; i
      // changes, so it is copied.
      workers.emplace_back([&fn, &first, i] { first.Set(fn(i)); });
    } catch (const std::system_error& e) {
      // A thread that fails to start counts as a failed call, and the loop goes on with the next
      // index.
      first.Set(Errorf("base: failed to start worker: {}", e.what()));
    }
  }
  for (auto& w : workers) w.join();
}

}  // namespace

Error FanOut(size_t n, const std::function<Error(size_t)>& fn) {
  FirstError first;
  runAll(n, fn, first);
  return first.Get();
}

Error FanOutCancelOnError(const Context& ctx, size_t n,
                          const std::function<Error(const Context&, size_t)>& fn) {
  Context child = Context::WithCancel(ctx);
  FirstError first([&child] { child.Cancel(); });
  runAll(
      n, [&](size_t i) { return fn(child, i); }, first);
  child.Cancel();
  return first.Get();
}

}  // namespace ostrel::base
