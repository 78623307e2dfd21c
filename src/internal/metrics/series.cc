/*
 * Sums a counter's shards on reading and takes the increments that the inline fast path turns
 * away, such as 0.5 or -1.
 */
#include "internal/metrics/series.h"

#include "base/gofmt.h"
#include "internal/log/logger.h"

namespace ostrel::internal::metrics {

Counter::Counter(const std::string* family)
    : Series(family), words_(ShardCount() * kWordsPerLine) {}

uint64_t Counter::Whole() const {
  uint64_t sum = 0;
  for (size_t i = 0, n = ShardCount(); i < n; i++)
    sum += words_[i * kWordsPerLine].load(std::memory_order_relaxed);
  return sum;
}

void Counter::addSlow(double v) {
  // Negated so that NaN, for which each comparison is false, is rejected too.
  if (!(v >= 0)) {
    log::Warnf("metrics: counter {} cannot decrease in value (increment {})", base::Quote(*family_),
               v);
    return;
  }
  AddDouble(fraction_, v);
}

}  // namespace ostrel::internal::metrics
