#include "sdk/kms/internal/pool/pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::sdk::kms::internal::pool {
namespace {

TEST(Pool, GetChoosesClassBySize) {
  struct Case {
    size_t n;
    size_t capacity;
  };
  for (Case c : std::vector<Case>{{0, 128},
                                  {1, 128},
                                  {128, 128},
                                  {129, 1024},
                                  {1024, 1024},
                                  {1025, 8192},
                                  {8192, 8192},
                                  {65536, 65536},
                                  {65537, 1048576},
                                  {1048576, 1048576},
                                  {1048577, 1048577}}) {
    base::Bytes b = Get(c.n);
    EXPECT_EQ(b.capacity(), c.capacity) << "n=" << c.n;
    Put(std::move(b));
  }
}

TEST(Pool, PutReturnsBuffersForReuse) {
  base::Bytes b = Get(5000);
  b.resize(5000, 7);
  const uint8_t* p = b.data();
  Put(std::move(b));
  base::Bytes again = Get(2000);
  // This thread put one 8192 buffer back; other tests do not run concurrently.
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again.capacity(), 8192u);
  EXPECT_TRUE(again.empty());
  Put(std::move(again));
}

TEST(Pool, OversizedAndForeignBuffersAreDropped) {
  base::Bytes big = Get(1048577);
  EXPECT_EQ(big.capacity(), 1048577u);
  Put(std::move(big));
  // Not filed into the largest class, where it would be handed out again.
  EXPECT_EQ(Get(1048576).capacity(), 1048576u);

  // A buffer that is not a class size would hand out less than promised.
  base::Bytes odd;
  odd.reserve(200);
  Put(std::move(odd));
  EXPECT_GE(Get(1024).capacity(), 1024u);
  Put(base::Bytes{});  // capacity 0: nothing happens
}

TEST(Pool, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        size_t n = static_cast<size_t>((i * 997 + t * 31) % 70000);
        Buffer b(n);
        ASSERT_GE(b->capacity(), n);
        b->resize(n, static_cast<uint8_t>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace ostrel::sdk::kms::internal::pool
