// Reusable byte buffers in size classes, so that request bodies, replies and
// log lines do not allocate per use. Get and Put are thread-safe and never
// wait for a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/base64.h"

namespace ostrel::internal::pool {

// The class sizes; a class buffer's capacity is exactly its class size.
inline constexpr size_t kClassSizes[] = {128, 1024, 8192, 65536, 524288};
inline constexpr size_t kMaxClassSize = 524288;
// Larger buffers are kept in a queue of at most kMaxLarge, each of at most
// kMaxLargeSize bytes.
inline constexpr size_t kMaxLarge = 25;
inline constexpr size_t kMaxLargeSize = 8 << 20;

// A buffer whose capacity is at least n and whose length is 0.
base::Bytes Get(size_t n);

// Gives b back for reuse. Only buffers taken with Get, capacity unchanged,
// are worth giving back; a buffer whose capacity is not a class size (and not
// a large one) is dropped, so Get never hands out less than it promises.
void Put(base::Bytes b);

// Overwrites the whole capacity of b with zeros and empties it.
void Wipe(base::Bytes& b);

// A pooled buffer that goes back to the pool when it goes out of scope.
class Buffer {
 public:
  // A buffer for secrets (wipe) is overwritten with zeros, up to its
  // capacity, before it goes back.
  explicit Buffer(size_t n, bool wipe = false) : b_(Get(n)), wipe_(wipe) {}
  ~Buffer() {
    if (wipe_) Wipe(b_);
    Put(std::move(b_));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  base::Bytes& operator*() { return b_; }
  base::Bytes* operator->() { return &b_; }

 private:
  base::Bytes b_;
  bool wipe_;
};

}  // namespace ostrel::internal::pool
