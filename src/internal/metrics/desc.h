// What a metric family is: its name, unit, help text, type, labels and buckets.
#pragma once

#include <string>
#include <vector>

namespace ostrel::internal::metrics {

enum class Type { kCounter, kGauge, kHistogram, kInfo };

// The text of a type as the exposition writes it ("counter", ...).
const char* TypeName(Type t);

struct Desc {
  std::string name;
  std::string unit;  // empty: none; otherwise appended to the exposed name
  std::string help;
  std::vector<std::string> labels;
  std::vector<double> buckets;  // histograms: increasing upper bounds, +Inf implied
};

}  // namespace ostrel::internal::metrics
