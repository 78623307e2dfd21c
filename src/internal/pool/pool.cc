#include "internal/pool/pool.h"

#include <cstring>

#include <atomic>
#include <deque>
#include <mutex>

namespace ostrel::internal::pool {
namespace {

// Each class keeps at most this many bytes of idle buffers.
constexpr size_t kClassBudget = 4 << 20;

struct FreeList {
  std::mutex mu;
  std::vector<base::Bytes> bufs;
};

struct State {
  FreeList classes[std::size(kClassSizes)];
  std::mutex largeMu;
  std::deque<base::Bytes> large;
  std::atomic<int> oversized{0};
};

State& state() {
  // Never destroyed: threads may still use the pool while the process exits.
  static State* s = new State;
  return *s;
}

size_t classFor(size_t n) {
  size_t i = 0;
  while (kClassSizes[i] < n) ++i;
  return i;
}

base::Bytes withCapacity(size_t n) {
  base::Bytes b;
  b.reserve(n);
  return b;
}

}  // namespace

base::Bytes Get(size_t n) {
  State& s = state();
  if (n > 0 && n <= kMaxClassSize) {
    size_t c = classFor(n);
    FreeList& fl = s.classes[c];
    {
      std::lock_guard lock(fl.mu);
      if (!fl.bufs.empty()) {
        base::Bytes b = std::move(fl.bufs.back());
        fl.bufs.pop_back();
        b.clear();
        return b;
      }
    }
    return withCapacity(kClassSizes[c]);
  }

  base::Bytes b;
  {
    std::lock_guard lock(s.largeMu);
    if (s.large.empty()) return withCapacity(n);
    b = std::move(s.large.front());
    s.large.pop_front();
  }
  b.clear();
  if (b.capacity() < n) {
    s.oversized.store(0);
    return withCapacity(n);
  }
  // A few huge buffers must not serve small requests forever.
  if (n > 0 && b.capacity() > 2 * n && s.oversized.fetch_add(1) + 1 > static_cast<int>(kMaxLarge)) {
    s.oversized.store(0);
    return withCapacity(n);
  }
  return b;
}

void Put(base::Bytes b) {
  size_t c = b.capacity();
  if (c == 0 || c > kMaxLargeSize) return;
  State& s = state();
  if (c <= kMaxClassSize) {
    size_t i = classFor(c);
    if (kClassSizes[i] != c) return;  // not a class buffer
    FreeList& fl = s.classes[i];
    std::lock_guard lock(fl.mu);
    if (fl.bufs.size() * c < kClassBudget) fl.bufs.push_back(std::move(b));
    return;
  }
  std::lock_guard lock(s.largeMu);
  if (s.large.size() < kMaxLarge) s.large.push_back(std::move(b));
}

void Wipe(base::Bytes& b) {
  // Bytes past the length may hold what an earlier use left.
  b.resize(b.capacity());
  if (!b.empty()) explicit_bzero(b.data(), b.size());
  b.clear();
}

}  // namespace ostrel::internal::pool
