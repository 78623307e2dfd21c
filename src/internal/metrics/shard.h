// Per-CPU shards of atomic words: the hot updates of counters and histograms go
// to the shard of the CPU that runs them, so threads on different CPUs do not
// fight over one cache line.
#pragma once

#include <sys/rseq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace ostrel::internal::metrics {

inline constexpr size_t kCacheLine = 64;
inline constexpr size_t kWordsPerLine = kCacheLine / sizeof(uint64_t);

// The number of shards: a power of two at least the CPU count, at most 64.
size_t ShardCount();

size_t shardIndexSlow();

// The shard of the calling thread's current CPU. A thread that moves to
// another CPU merely updates another shard; every update stays atomic.
inline size_t ShardIndex() {
  // The C library registers a restartable-sequence area per thread, in which
  // the kernel keeps the current CPU; reading it costs a load.
  if (__rseq_size > 0) {
    const auto* r = reinterpret_cast<const volatile struct rseq*>(
        static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
    int32_t cpu = static_cast<int32_t>(r->cpu_id);
    if (cpu >= 0) return static_cast<size_t>(cpu) & (ShardCount() - 1);
  }
  return shardIndexSlow();
}

// A zeroed array of atomic 64-bit words aligned to a cache line. Not copyable.
class AlignedWords {
 public:
  AlignedWords() = default;
  explicit AlignedWords(size_t n);
  std::atomic<uint64_t>& operator[](size_t i) const { return words_.get()[i]; }

 private:
  struct Free {
    void operator()(std::atomic<uint64_t>* p) const {
      ::operator delete[](p, std::align_val_t(kCacheLine));
    }
  };
  std::unique_ptr<std::atomic<uint64_t>[], Free> words_;
};

// Words rounded up to whole cache lines.
constexpr size_t LineWords(size_t words) {
  return (words + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
}

// Atomic add to a double kept as its bit pattern.
void AddDouble(std::atomic<uint64_t>& bits, double v);
double LoadDouble(const std::atomic<uint64_t>& bits);

}  // namespace ostrel::internal::metrics
