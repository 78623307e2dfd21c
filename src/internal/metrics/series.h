// The time series of counter, gauge and info families. Every operation is
// thread-safe; updates are single atomic operations.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>

#include "base/time.h"
#include "internal/metrics/shard.h"

namespace ostrel::internal::metrics {

// The state that every series shares: its family's name (for error texts) and
// its creation time.
class Series {
 public:
  explicit Series(const std::string* family) : family_(family), created_(base::Time::Now()) {}
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;
  const base::Time& Created() const { return created_; }

 protected:
  const std::string* family_;

 private:
  base::Time created_;
};

// Only increases. Whole increments go to a per-CPU shard and stay exact;
// fractional ones are added to one shared floating-point word.
class Counter : public Series {
 public:
  explicit Counter(const std::string* family);

  void Inc() { shard().fetch_add(1, std::memory_order_relaxed); }
  // A negative (or NaN) increment is logged at WARN and ignored.
  void Add(double v) {
    if (v >= 0 && v < 0x1p64 && v == static_cast<double>(static_cast<uint64_t>(v))) {
      shard().fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    } else {
      addSlow(v);
    }
  }

  // The whole part (exact, wrapping at 2^64) and the fractional remainder.
  uint64_t Whole() const;
  double Fraction() const { return LoadDouble(fraction_); }
  double Value() const { return static_cast<double>(Whole()) + Fraction(); }

 private:
  std::atomic<uint64_t>& shard() { return words_[ShardIndex() * kWordsPerLine]; }
  void addSlow(double v);

  AlignedWords words_;  // one cache line per shard, the count in its first word
  std::atomic<uint64_t> fraction_{0};
};

// Set or moved up and down; one atomic word holding a double.
class Gauge : public Series {
 public:
  explicit Gauge(const std::string* family) : Series(family) {}

  void Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void Add(double v) { AddDouble(bits_, v); }
  void Sub(double v) { AddDouble(bits_, -v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return LoadDouble(bits_); }

 private:
  std::atomic<uint64_t> bits_{0};
};

// The one series of an info family: its labels say everything, its value is 1.
class Info : public Series {
 public:
  explicit Info(const std::string* family) : Series(family) {}
};

}  // namespace ostrel::internal::metrics
