#include "base/rw_mutex.h"

#include <atomic>

namespace ostrel::base {

namespace {

std::atomic<ContentionHook> contentionHook{nullptr};

using Clock = std::chrono::steady_clock;

void report(Clock::time_point since, bool exclusive) {
  if (ContentionHook hook = contentionHook.load(std::memory_order_acquire))
    hook(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since), exclusive);
}

}  // namespace

void SetContentionHook(ContentionHook hook) {
  contentionHook.store(hook, std::memory_order_release);
}

void RWMutex::Lock() {
  std::unique_lock lk(mu_);
  // A writer that arrives does not overtake one that already waits.
  if (!held_ && shared_ == 0 && writersWaiting_ == 0) {
    held_ = true;
    return;
  }
  Clock::time_point start = Clock::now();
  writersWaiting_++;
  writers_.wait(lk, [&] { return !held_ && shared_ == 0; });
  writersWaiting_--;
  held_ = true;
  lk.unlock();
  report(start, true);
}

bool RWMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (held_ || shared_ != 0) return false;
  held_ = true;
  return true;
}

void RWMutex::Unlock() {
  bool toWriter;
  {
    std::lock_guard lk(mu_);
    held_ = false;
    toWriter = writersWaiting_ != 0;
  }
  // A waiting writer goes before the readers that queued behind it.
  if (toWriter) {
    writers_.notify_one();
  } else {
    readers_.notify_all();
  }
}

void RWMutex::RLock() {
  std::unique_lock lk(mu_);
  if (!held_ && writersWaiting_ == 0) {
    shared_++;
    return;
  }
  Clock::time_point start = Clock::now();
  readers_.wait(lk, [&] { return !held_ && writersWaiting_ == 0; });
  shared_++;
  lk.unlock();
  report(start, false);
}

bool RWMutex::TryRLock() {
  std::lock_guard lk(mu_);
  if (held_ || writersWaiting_ != 0) return false;
  shared_++;
  return true;
}

void RWMutex::RUnlock() {
  bool last;
  {
    std::lock_guard lk(mu_);
    shared_--;
    last = shared_ == 0 && writersWaiting_ != 0;
  }
  if (last) writers_.notify_one();
}

}  // namespace ostrel::base
