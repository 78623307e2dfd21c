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
  bool toReaders;
  {
    std::lock_guard lk(mu_);
    held_ = false;
    // The readers that waited for this writer hold the lock now, before any
    // other writer; readers that come later queue behind waiting writers.
    toReaders = readersWaiting_ != 0;
    if (toReaders) {
      shared_ += readersWaiting_;
      readersWaiting_ = 0;
      handoffs_++;
    }
  }
  if (toReaders) {
    readers_.notify_all();
  } else {
    writers_.notify_one();
  }
}

void RWMutex::RLock() {
  std::unique_lock lk(mu_);
  if (!held_ && writersWaiting_ == 0) {
    shared_++;
    return;
  }
  Clock::time_point start = Clock::now();
  const uint64_t batch = handoffs_;
  readersWaiting_++;
  readers_.wait(lk, [&] { return handoffs_ != batch || (!held_ && writersWaiting_ == 0); });
  // A writer's hand-off has counted this reader already.
  if (handoffs_ == batch) {
    readersWaiting_--;
    shared_++;
  }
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
