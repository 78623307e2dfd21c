// A set of metric families in registration order and their exposition in the
// OpenMetrics 1.0 text format.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/metrics/desc.h"
#include "internal/metrics/family.h"

namespace ostrel::internal::metrics {

// The content type of the exposition.
inline constexpr std::string_view kContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Thread-safe. Families live as long as the registry; the returned pointers
// stay valid until it is destroyed.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each fails on an invalid name, unit, help text or label name, a repeated
  // label, an exposed name already registered, or (histograms) bounds that
  // are not strictly increasing or a label named "le".
  base::Result<Family<Counter>*> NewCounter(Desc d) { return add<Counter>(std::move(d)); }
  base::Result<Family<Gauge>*> NewGauge(Desc d) { return add<Gauge>(std::move(d)); }
  base::Result<Family<Histogram>*> NewHistogram(Desc d) { return add<Histogram>(std::move(d)); }
  base::Result<Family<Info>*> NewInfo(Desc d) { return add<Info>(std::move(d)); }

  // Appends every family in registration order, then "# EOF\n", all under
  // the registry's lock.
  void Write(std::string& out) const;

 private:
  template <class S>
  base::Result<Family<S>*> add(Desc d) {
    std::lock_guard lk(mu_);
    if (base::Error err = check(Family<S>::kType, d)) return base::Fail(err);
    auto f = std::make_unique<Family<S>>(std::move(d));
    Family<S>* p = f.get();
    families_.push_back(std::move(f));
    return p;
  }
  base::Error check(Type type, Desc& d) const;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

}  // namespace ostrel::internal::metrics
