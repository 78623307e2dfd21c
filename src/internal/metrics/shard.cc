/*
 * Picks a shard by masking a CPU number, allocates the zeroed words behind the shards, and adds to
 * doubles stored as bits.
 */
#include "internal/metrics/shard.h"

#include <sched.h>

#include <bit>
#include <cstring>
#include <thread>

namespace ostrel::internal::metrics {

size_t ShardCount() {
  static const size_t n = [] {
    size_t cpus = std::thread::hardware_concurrency();
    if (cpus == 0) cpus = 1;
    // Rounding up keeps the mask ShardCount() - 1 valid: 6 CPUs give 8 shards, 100 give 64.
    return std::min<size_t>(std::bit_ceil(cpus), 64);
  }();
  return n;
}

size_t shardIndexSlow() {
  int cpu = sched_getcpu();
  // Without a CPU number, each thread draws a ticket once and keeps that shard.
  if (cpu < 0) {
    static std::atomic<size_t> next{0};
    thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine & (ShardCount() - 1);
  }
  return static_cast<size_t>(cpu) & (ShardCount() - 1);
}

AlignedWords::AlignedWords(size_t n) {
  // Must pair with the aligned delete in Free.
  auto* p = static_cast<std::atomic<uint64_t>*>(
      ::operator new[](n * sizeof(uint64_t), std::align_val_t(kCacheLine)));
  for (size_t i = 0; i < n; i++) new (p + i) std::atomic<uint64_t>(0);
  words_.reset(p);
}

void AddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  for (;;) {
    double sum = std::bit_cast<double>(old) + v;
    // On failure old receives the current bits, so the sum is recomputed and no concurrent add is
    // lost.
    if (bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(sum), std::memory_order_relaxed))
      return;
  }
}

double LoadDouble(const std::atomic<uint64_t>& bits) {
  return std::bit_cast<double>(bits.load(std::memory_order_relaxed));
}

}  // namespace ostrel::internal::metrics
