// A reader-writer lock that lets a waiting writer go first, with try forms and
// a process-wide hook that sees every wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel::base {

// Writer-preferring: once a writer waits, new shared holders wait behind it,
// so a stream of readers never starves a write. The price: a thread that
// already holds the shared side and asks for it again deadlocks as soon as a
// writer waits in between. Never take the shared side twice on one thread.
// A writer that releases the lock hands it to the readers waiting at that
// moment before the next writer, so a stream of writers never starves reads
// either.
//
// Any thread may release the lock, not only the one that took it. Not
// recursive in either mode. Thread-safe.
class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock();
  void Unlock();
  void RLock();
  void RUnlock();
  // Take the lock only when it is free at once; never wait.
  bool TryLock();
  // Fails while a writer holds the lock or waits for it.
  bool TryRLock();

  // The standard names, so that std::unique_lock and std::shared_lock work.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
  bool try_lock_shared() { return TryRLock(); }

 private:
  std::mutex mu_;
  std::condition_variable readers_;
  std::condition_variable writers_;
  uint32_t shared_ = 0;          // shared holders
  uint32_t writersWaiting_ = 0;  // writers in Lock, not yet holding
  uint32_t readersWaiting_ = 0;  // readers in RLock, not yet holding
  uint64_t handoffs_ = 0;        // counts the batches of readers a writer let in
  bool held_ = false;            // a writer holds the lock
};

// What a lock that had to wait reports: how long the wait took and whether it
// was for the exclusive side. Called on the thread that waited, right after it
// took the lock, so a sampler may capture that thread's stack. It must not
// take the lock that reported it.
using ContentionHook = void (*)(std::chrono::nanoseconds waited, bool exclusive);

// Installs the hook for every RWMutex (nullptr: none, the default). Waits that
// are in progress may still report to the previous hook.
void SetContentionHook(ContentionHook hook);

}  // namespace ostrel::base
