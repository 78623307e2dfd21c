#include "internal/pool/pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::internal::pool {
namespace {

void drainLarge() {
  while (Get(0).capacity() > 0) {
  }
}

base::Bytes sized(size_t cap) {
  base::Bytes b;
  b.reserve(cap);
  return b;
}

TEST(Pool, ClassSizes) {
  struct {
    size_t n, cap;
  } cases[] = {{1, 128},     {128, 128},      {129, 1024},     {1024, 1024},
               {1025, 8192}, {65537, 524288}, {524288, 524288}};
  for (auto c : cases) {
    base::Bytes b = Get(c.n);
    EXPECT_EQ(b.capacity(), c.cap) << c.n;
    EXPECT_TRUE(b.empty());
    Put(std::move(b));
  }
}

TEST(Pool, ReusesClassBuffers) {
  base::Bytes b = Get(100);
  b.assign({1, 2, 3});
  const uint8_t* p = b.data();
  Put(std::move(b));
  base::Bytes again = Get(50);
  EXPECT_EQ(again.data(), p);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.capacity(), 128u);
}

TEST(Pool, DropsBuffersThatAreNotClassSized) {
  // Filing a 200-byte buffer with the 1024 class would hand it out for 1000.
  for (int i = 0; i < 64; ++i) Put(sized(200));
  for (int i = 0; i < 64; ++i) EXPECT_GE(Get(1000).capacity(), 1000u);
}

TEST(Pool, LargeQueue) {
  drainLarge();
  base::Bytes fresh = Get(524289);
  EXPECT_EQ(fresh.capacity(), 524289u);
  EXPECT_EQ(Get(0).capacity(), 0u);

  base::Bytes mib = sized(1 << 20);
  const uint8_t* p = mib.data();
  Put(std::move(mib));
  base::Bytes small = Get(400000);  // from the 524288 class
  EXPECT_EQ(small.capacity(), 524288u);
  base::Bytes got = Get(600000);  // not more than twice the request
  EXPECT_EQ(got.data(), p);
  Put(std::move(got));
  EXPECT_EQ(Get(0).data(), p);  // n = 0 takes whatever is queued

  Put(sized(kMaxLargeSize + 1));
  EXPECT_EQ(Get(0).capacity(), 0u);

  // A queued buffer below the request is replaced by one of exactly n.
  Put(sized(600000));
  EXPECT_EQ(Get(700000).capacity(), 700000u);
  EXPECT_EQ(Get(0).capacity(), 0u);
}

TEST(Pool, LargeQueueIsBounded) {
  drainLarge();
  for (size_t i = 0; i <= kMaxLarge; ++i) Put(sized(600000 + i));
  size_t n = 0;
  while (Get(0).capacity() > 0) ++n;
  EXPECT_EQ(n, kMaxLarge);
}

TEST(Pool, OversizedHandOutsAreLimited) {
  drainLarge();
  Put(sized(4 << 20));
  // Counting hand-outs of a buffer more than twice the request: the first 25
  // get the big buffer, the next one a buffer of the size asked for.
  int big = 0;
  for (;;) {
    base::Bytes b = Get(600000);
    if (b.capacity() != (4u << 20)) {
      EXPECT_EQ(b.capacity(), 600000u);
      break;
    }
    ++big;
    Put(std::move(b));
    ASSERT_LE(big, 100);
  }
  EXPECT_GE(big, 1);
  EXPECT_LE(big, static_cast<int>(kMaxLarge));
  drainLarge();
}

TEST(Pool, ConcurrentUse) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        size_t n = static_cast<size_t>((i * 977 + t * 131) % 700000);
        Buffer b(n);
        ASSERT_GE(b->capacity(), n);
        b->push_back(1);
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace ostrel::internal::pool
