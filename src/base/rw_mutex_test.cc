#include "base/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

// Waits until cond holds, at most 10 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A writer and a reader that wait for the lock, each noting its turn.
struct waiters {
  explicit waiters(RWMutex& m) : mu(m) {}
  RWMutex& mu;
  std::atomic<int> step{0}, writerAt{0}, readerAt{0};
  std::thread writer, reader;

  void startWriter() {
    writer = std::thread([this] {
      mu.Lock();
      writerAt = ++step;
      mu.Unlock();
    });
  }
  void startReader() {
    reader = std::thread([this] {
      mu.RLock();
      readerAt = ++step;
      mu.RUnlock();
    });
  }
  void join() {
    writer.join();
    reader.join();
  }
};

TEST(RWMutex, ExcludesWritersFromEveryone) {
  RWMutex mu;
  int value = 0;  // written only under the exclusive side
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        if ((i + t) % 4 == 0) {
          std::unique_lock lk(mu);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
          value++;
          writers.fetch_sub(1);
        } else {
          std::shared_lock lk(mu);
          readers.fetch_add(1);
          if (writers.load() != 0) bad = true;
          (void)value;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(value, 8 * 2000 / 4);
}

TEST(RWMutex, TryForms) {
  RWMutex mu;
  ASSERT_TRUE(mu.TryRLock());
  EXPECT_TRUE(mu.TryRLock());  // readers share
  EXPECT_FALSE(mu.TryLock());
  mu.RUnlock();
  mu.RUnlock();
  ASSERT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryLock());
  EXPECT_FALSE(mu.TryRLock());
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

// A writer that waits keeps new readers out, TryRLock included; they get the
// lock after the writer is done.
TEST(RWMutex, WaitingWriterGoesFirst) {
  RWMutex mu;
  mu.RLock();
  waiters w{mu};
  w.startWriter();
  // The writer is waiting once the lock refuses TryRLock.
  ASSERT_TRUE(eventually([&] {
    if (!mu.TryRLock()) return true;
    mu.RUnlock();
    return false;
  }));
  w.startReader();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.step.load(), 0);
  mu.RUnlock();  // released by the thread that took it; any thread may
  w.join();
  EXPECT_EQ(w.writerAt.load(), 1);
  EXPECT_EQ(w.readerAt.load(), 2);
}

// Writers in a row do not starve a reader: the writer that releases the lock
// lets the readers that waited for it in before the next writer.
TEST(RWMutex, ReleasingWriterLetsWaitingReadersInFirst) {
  RWMutex mu;
  mu.Lock();
  waiters w{mu};
  w.startWriter();
  w.startReader();
  // Both wait for the lock by then.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.step.load(), 0);
  mu.Unlock();
  w.join();
  EXPECT_EQ(w.readerAt.load(), 1);
  EXPECT_EQ(w.writerAt.load(), 2);
}

TEST(RWMutex, ReleasedByAnotherThread) {
  RWMutex mu;
  mu.Lock();
  std::thread([&] { mu.Unlock(); }).join();
  ASSERT_TRUE(mu.TryRLock());
  std::thread([&] { mu.RUnlock(); }).join();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

std::atomic<int> exclusiveWaits{0}, sharedWaits{0};
std::atomic<int64_t> longestWait{0};

void countWait(std::chrono::nanoseconds waited, bool exclusive) {
  (exclusive ? exclusiveWaits : sharedWaits).fetch_add(1);
  int64_t n = waited.count();
  int64_t cur = longestWait.load();
  while (n > cur && !longestWait.compare_exchange_weak(cur, n)) {
  }
}

TEST(RWMutex, ContentionHookSeesOnlyWaits) {
  // The counters are global: a repeated run starts from zero too.
  exclusiveWaits = 0;
  sharedWaits = 0;
  longestWait = 0;
  SetContentionHook(countWait);
  RWMutex mu;
  mu.Lock();  // free: no report
  mu.Unlock();
  mu.RLock();
  mu.RUnlock();
  EXPECT_EQ(exclusiveWaits.load() + sharedWaits.load(), 0);

  mu.Lock();
  waiters w{mu};
  w.startReader();
  w.startWriter();
  std::this_thread::sleep_for(30ms);
  mu.Unlock();
  w.join();
  SetContentionHook(nullptr);
  EXPECT_EQ(exclusiveWaits.load(), 1);
  EXPECT_EQ(sharedWaits.load(), 1);
  EXPECT_GE(longestWait.load(), std::chrono::nanoseconds(20ms).count());
}

}  // namespace
}  // namespace ostrel::base
