// The handle's locks. Both may be released by another thread than the one that
// took them: a transaction can be ended on a different thread than it began.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel::lodestack {

// Mutual exclusion. Thread-safe.
class Gate {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Mutual exclusion for sections of a few hundred nanoseconds that threads take
// all the time (every transaction takes the meta lock twice): a waiter spins
// a little before it sleeps, since sleeping and waking cost far more than the
// section. Thread-safe.
class ShortLock {
 public:
  void lock() {
    int s = kFree;
    if (state_.compare_exchange_strong(s, kHeld, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; i++) {
      Pause();
      s = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire)) {
        return;
      }
    }
    // From now on the unlocker must wake someone.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    int s = kFree;
    return state_.compare_exchange_strong(s, kHeld, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kContended = 2;
  static constexpr int kSpins = 200;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<int> state_{kFree};
};

// A reader-writer lock in which a waiting writer keeps new readers out, so that
// a remap is not starved by readers that keep arriving. While no writer holds
// or waits for it, readers take and drop it with one atomic operation each:
// every read transaction does, from many threads. Thread-safe.
class RWLock {
 public:
  void lock_shared() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriterBits) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
    }
    std::unique_lock lk(mu_);
    for (;;) {
      s = state_.load(std::memory_order_relaxed);
      if ((s & kWriterBits) != 0) {
        // Writers change those bits only under mu_, so the wake-up is not lost.
        readersCv_.wait(lk);
      } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) {
        return;
      }
    }
  }
  void unlock_shared() {
    uint64_t prev = state_.fetch_sub(1, std::memory_order_release);
    if ((prev & kReaders) == 1 && (prev & kWaiting) != 0) {
      // Taking mu_ orders this after a writer's check of the readers.
      std::lock_guard lk(mu_);
      writersCv_.notify_one();
    }
  }
  void lock() {
    std::unique_lock lk(mu_);
    state_.fetch_add(kOneWaiting);
    for (;;) {
      uint64_t s = state_.load();
      if ((s & (kHeld | kReaders)) != 0) {
        writersCv_.wait(lk);
      } else if (state_.compare_exchange_weak(s, s - kOneWaiting + kHeld)) {
        return;
      }
    }
  }
  void unlock() {
    std::lock_guard lk(mu_);
    uint64_t s = state_.fetch_sub(kHeld) - kHeld;
    if ((s & kWaiting) != 0) {
      writersCv_.notify_one();
    } else {
      readersCv_.notify_all();
    }
  }

 private:
  // The number of readers, a bit for the writer holding the lock, and the
  // number of writers waiting for it.
  static constexpr uint64_t kReaders = 0xFFFFFFFF;
  static constexpr uint64_t kHeld = uint64_t{1} << 32;
  static constexpr uint64_t kOneWaiting = uint64_t{1} << 33;
  static constexpr uint64_t kWaiting = ~(kReaders | kHeld);
  static constexpr uint64_t kWriterBits = kHeld | kWaiting;

  std::atomic<uint64_t> state_{0};
  std::mutex mu_;
  std::condition_variable readersCv_, writersCv_;
};

}  // namespace ostrel::lodestack
