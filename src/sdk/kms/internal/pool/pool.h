// The client library's reusable reply and request buffers, in five size
// classes up to 1 MiB. Get and Put are thread-safe and never wait for a buffer;
// a buffer belongs to one user between Get and Put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/base64.h"

namespace ostrel::sdk::kms::internal::pool {

// The class sizes: a new class buffer has exactly this capacity.
inline constexpr size_t kClassSizes[] = {128, 1024, 8192, 65536, 1048576};
inline constexpr size_t kMaxClassSize = 1048576;

// A buffer whose capacity is at least n. Its length carries no meaning; callers
// resize it to what they need. Above kMaxClassSize it is a fresh buffer of
// exactly n bytes' capacity.
base::Bytes Get(size_t n);

// Gives b back for reuse. Callers give back only buffers taken with Get, with
// their capacity unchanged. Buffers of capacity 0 or above kMaxClassSize are
// dropped.
void Put(base::Bytes b);

// A pooled buffer that goes back to the pool when it goes out of scope.
class Buffer {
 public:
  explicit Buffer(size_t n) : b_(Get(n)) {}
  ~Buffer() { Put(std::move(b_)); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  base::Bytes& operator*() { return b_; }
  base::Bytes* operator->() { return &b_; }

 private:
  base::Bytes b_;
};

}  // namespace ostrel::sdk::kms::internal::pool
