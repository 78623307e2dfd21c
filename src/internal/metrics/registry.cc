/*
 * Decides whether a family may join the registry, and writes out those that did. add runs check
 * under the lock before it builds the family, so a refused one leaves the registry unchanged.
 */
#include "internal/metrics/registry.h"

#include <cmath>

#include "base/gofmt.h"
#include "internal/metrics/text.h"

namespace ostrel::internal::metrics {

base::Error Registry::check(Type type, Desc& d) const {
  const std::string q = base::Quote(d.name);
  if (!ValidMetricName(d.name)) return base::Errorf("metrics: invalid metric name {}", q);
  if (!d.unit.empty() && !ValidMetricName(d.unit))
    return base::Errorf("metrics: invalid unit {} of {}", base::Quote(d.unit), q);
  if (!ValidUTF8(d.help)) return base::Errorf("metrics: help text of {} is not valid UTF-8", q);
  for (size_t i = 0; i < d.labels.size(); i++) {
    const std::string& l = d.labels[i];
    if (!ValidLabelName(l) || (type == Type::kHistogram && l == "le"))
      return base::Errorf("metrics: invalid label name {} of {}", base::Quote(l), q);
    for (size_t j = 0; j < i; j++)
      if (d.labels[j] == l)
        return base::Errorf("metrics: label {} of {} repeated", base::Quote(l), q);
  }
  if (type == Type::kHistogram) {
    // {1, +Inf} is stored as {1}, as the +Inf bucket is implied. This edits add's own copy of the
    // descriptor, which then goes into the family.
    if (!d.buckets.empty() && d.buckets.back() == INFINITY) d.buckets.pop_back();
    for (size_t i = 0; i < d.buckets.size(); i++) {
      // The negated comparison refuses equal bounds too; isnan is needed for a first bound, which
      // has no predecessor.
      if (std::isnan(d.buckets[i]) || (i > 0 && !(d.buckets[i - 1] < d.buckets[i])))
        return base::Errorf("metrics: bucket bounds of {} are not strictly increasing", q);
    }
  } else if (!d.buckets.empty()) {
    return base::Errorf("metrics: bucket bounds given for {}, which is not a histogram", q);
  }
  // Names must differ as exposed: "taken_by" with unit "unit" collides with a plain
  // "taken_by_unit".
  const std::string exposed = d.unit.empty() ? d.name : d.name + "_" + d.unit;
  for (const auto& f : families_)
    if (f->Exposed() == exposed)
      return base::Errorf("metrics: a family named {} is already registered", base::Quote(exposed));
  return {};
}

void Registry::Write(std::string& out) const {
  // Keeps add from growing families_ during the loop.
  std::lock_guard lk(mu_);
  for (const auto& f : families_) f->Write(out);
  out += "# EOF\n";
}

}  // namespace ostrel::internal::metrics
