// The handle's locks. Both may be released by another thread than the one that
// took them: a transaction can be ended on a different thread than it began.
#pragma once

#include <condition_variable>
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

// A reader-writer lock in which a waiting writer keeps new readers out, so that
// a remap is not starved by readers that keep arriving. Thread-safe.
class RWLock {
 public:
  void lock_shared() {
    std::unique_lock lk(mu_);
    readersCv_.wait(lk, [&] { return !writer_ && waitingWriters_ == 0; });
    readers_++;
  }
  void unlock_shared() {
    std::lock_guard lk(mu_);
    if (--readers_ == 0 && waitingWriters_ > 0) writersCv_.notify_one();
  }
  void lock() {
    std::unique_lock lk(mu_);
    waitingWriters_++;
    writersCv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
    waitingWriters_--;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard lk(mu_);
    writer_ = false;
    if (waitingWriters_ > 0) {
      writersCv_.notify_one();
    } else {
      readersCv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable readersCv_, writersCv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace ostrel::lodestack
