/*
 * Records observations in per-shard atomic words and reads them back as one snapshot without
 * stopping the observers. Observe registers and picks its half in a single atomic step. Read flips
 * the hot bit, waits for the cold half and folds it into the other.
 */
#include "internal/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace ostrel::internal::metrics {

Histogram::Histogram(const std::string* family, const std::vector<double>* bounds)
    : Series(family),
      bounds_(bounds),
      half_(2 + bounds->size() + 1),
      stride_(LineWords(1 + 2 * half_)),
      words_(ShardCount() * stride_) {}

size_t Histogram::bucket(double v) const {
  // NaN compares false with each bound, so lower_bound would put it in bucket 0.
  if (std::isnan(v)) return bounds_->size();
  return std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin();
}

void Histogram::Observe(double v) {
  size_t b = bucket(v);
  size_t s = ShardIndex();
  uint64_t begun = words_[s * stride_].fetch_add(1, std::memory_order_acquire);
  std::atomic<uint64_t>* h = half(s, begun >> 63);
  h[2 + b].fetch_add(1, std::memory_order_relaxed);
  AddDouble(h[1], v);
  // Comes last: its release publishes the bucket and sum to the reader's acquire.
  h[0].fetch_add(1, std::memory_order_release);
}

Histogram::Snapshot Histogram::Read() const {
  std::lock_guard lk(readMu_);
  const size_t nb = bounds_->size() + 1;
  Snapshot out;
  out.buckets.assign(nb, 0);
  for (size_t s = 0, n = ShardCount(); s < n; s++) {
    // Adding 2^63 flips the top bit and leaves the lower 63, the begun count, as they were.
    uint64_t before = words_[s * stride_].fetch_add(kHot, std::memory_order_acq_rel);
    uint64_t begun = before & ~kHot;
    std::atomic<uint64_t>* cold = half(s, before >> 63);
    std::atomic<uint64_t>* hot = half(s, (before >> 63) ^ 1);
    // Observers that began in the cold half finish within a few instructions.
    while (cold[0].load(std::memory_order_acquire) != begun) std::this_thread::yield();

    double sum = LoadDouble(cold[1]);
    out.count += begun;
    out.sum += sum;
    for (size_t i = 0; i < nb; i++) {
      uint64_t c = cold[2 + i].load(std::memory_order_relaxed);
      out.buckets[i] += c;
      hot[2 + i].fetch_add(c, std::memory_order_relaxed);
      cold[2 + i].store(0, std::memory_order_relaxed);
    }
    AddDouble(hot[1], sum);
    cold[1].store(0, std::memory_order_relaxed);
    cold[0].store(0, std::memory_order_relaxed);
    // Carries the total over, so the hot half's count can again match begun, which is never reset.
    hot[0].fetch_add(begun, std::memory_order_release);
  }
  return out;
}

}  // namespace ostrel::internal::metrics
