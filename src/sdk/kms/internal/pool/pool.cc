#include "sdk/kms/internal/pool/pool.h"

#include <mutex>
#include <vector>

namespace ostrel::sdk::kms::internal::pool {
namespace {

// Idle buffers kept per class, so that a burst of large replies does not pin
// memory for the life of the process.
constexpr size_t kClassBudget = 8 << 20;

struct FreeList {
  std::mutex mu;
  std::vector<base::Bytes> bufs;
};

FreeList* freeLists() {
  // Never destroyed: threads may still use the pool while the process exits.
  static FreeList* lists = new FreeList[std::size(kClassSizes)];
  return lists;
}

// The first class whose size is at least n; n must be at most kMaxClassSize.
size_t classFor(size_t n) {
  size_t i = 0;
  while (kClassSizes[i] < n) ++i;
  return i;
}

}  // namespace

base::Bytes Get(size_t n) {
  base::Bytes b;
  if (n > kMaxClassSize) {
    b.reserve(n);
    return b;
  }
  size_t c = classFor(n);
  FreeList& fl = freeLists()[c];
  {
    std::lock_guard lock(fl.mu);
    if (!fl.bufs.empty()) {
      b = std::move(fl.bufs.back());
      fl.bufs.pop_back();
      b.clear();
      return b;
    }
  }
  b.reserve(kClassSizes[c]);
  return b;
}

void Put(base::Bytes b) {
  size_t cap = b.capacity();
  if (cap == 0 || cap > kMaxClassSize) return;
  size_t c = classFor(cap);
  // A buffer smaller than its class size would break Get's promise.
  if (cap != kClassSizes[c]) return;
  FreeList& fl = freeLists()[c];
  std::lock_guard lock(fl.mu);
  if ((fl.bufs.size() + 1) * kClassSizes[c] > kClassBudget) return;
  fl.bufs.push_back(std::move(b));
}

}  // namespace ostrel::sdk::kms::internal::pool
