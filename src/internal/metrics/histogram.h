// The time series of a histogram family. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/metrics/series.h"
#include "internal/metrics/shard.h"

namespace ostrel::internal::metrics {

// Counts observations into buckets by upper bound: a value goes into the first
// bucket whose bound is at least the value (a value equal to a bound counts in
// that bound's bucket), or into the +Inf bucket; NaN goes to +Inf.
//
// Each CPU shard keeps two halves, hot and cold, as the count of observations
// begun and the completed count, sum and buckets of each half. An observation
// picks the hot half when it begins and completes there; a reader swaps the
// halves, waits until the now cold half has completed every observation that
// began in it, reads it, then folds it into the hot one. So every observation
// is wholly in a snapshot or wholly out of it, and the count always equals the
// +Inf bucket.
class Histogram : public Series {
 public:
  // bounds must outlive the series.
  Histogram(const std::string* family, const std::vector<double>* bounds);

  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> buckets;  // per bound (not cumulative), then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  // A consistent snapshot. Readers take turns; observers never wait.
  Snapshot Read() const;

  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  static constexpr uint64_t kHot = uint64_t{1} << 63;

  size_t bucket(double v) const;
  // A half: completed count, sum, then the buckets.
  std::atomic<uint64_t>* half(size_t shard, uint64_t which) const {
    return &words_[shard * stride_ + 1 + which * half_];
  }

  const std::vector<double>* bounds_;
  size_t half_;
  size_t stride_;
  AlignedWords words_;  // per shard: begun count with the hot bit, two halves
  mutable std::mutex readMu_;
};

}  // namespace ostrel::internal::metrics
