// The handle's locks under many threads.
#include "lodestack/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel::lodestack {
namespace {

TEST(ShortLock, ExcludesUnderContention) {
  ShortLock mu;
  int64_t counter = 0;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; i++) {
        std::lock_guard lk(mu);
        counter++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800000);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

// Readers never overlap a writer, writers never overlap each other, and a
// lock taken on one thread may be released on another.
TEST(RWLock, ReadersAndWritersExclude) {
  RWLock lock;
  std::atomic<int> readers{0}, writers{0}, bad{0};
  std::atomic<int64_t> reads{0}, writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; i++) {
        lock.lock_shared();
        readers++;
        if (writers.load() != 0) bad++;
        readers--;
        lock.unlock_shared();
        reads++;
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        lock.lock();
        if (writers.fetch_add(1) != 0 || readers.load() != 0) bad++;
        writers--;
        lock.unlock();
        writes++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(reads.load(), 300000);
  EXPECT_EQ(writes.load(), 4000);

  lock.lock_shared();
  std::thread([&] { lock.unlock_shared(); }).join();
  lock.lock();
  std::thread([&] { lock.unlock(); }).join();
  lock.lock_shared();
  lock.unlock_shared();
}

}  // namespace
}  // namespace ostrel::lodestack
