// A metric family: its description and its time series, one per combination of
// label values. Thread-safe: series are found under a shared lock and made
// under an exclusive one; a series, once made, lives as long as its family.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "internal/metrics/desc.h"
#include "internal/metrics/histogram.h"
#include "internal/metrics/series.h"

namespace ostrel::internal::metrics {

class FamilyBase {
 public:
  FamilyBase(Type type, Desc desc);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  Type type() const { return type_; }
  const Desc& desc() const { return desc_; }
  // The name plus "_" and the unit when there is one.
  const std::string& Exposed() const { return exposed_; }

  // Appends the family's metadata lines and samples.
  void Write(std::string& out) const;

 protected:
  // Whether the values fit the label names; logs a warning when not.
  bool checkValues(std::span<const std::string_view> values) const;
  virtual void writeSamples(std::string& out) const = 0;

 private:
  Type type_;
  Desc desc_;
  std::string exposed_;
};

// Sample writers, one per kind of series.
void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Counter& s);
void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Gauge& s);
void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Histogram& s);
void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Info& s);

// Orders label-value keys; finds stored keys by string_view spans without
// building a key.
struct KeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

template <class S>
class Family final : public FamilyBase {
 public:
  static constexpr Type kType = std::is_same_v<S, Counter>     ? Type::kCounter
                                : std::is_same_v<S, Gauge>     ? Type::kGauge
                                : std::is_same_v<S, Histogram> ? Type::kHistogram
                                                               : Type::kInfo;

  explicit Family(Desc desc) : FamilyBase(kType, std::move(desc)) {
    if (this->desc().labels.empty()) With({});  // always exposed, from the start
  }

  // The series for these label values, in the order of the label names, made
  // on first use. Values that do not fit (a wrong count, invalid UTF-8) are
  // logged at WARN and give a series that is never exposed.
  S& With(std::initializer_list<std::string_view> values) {
    return With(std::span<const std::string_view>(values.begin(), values.size()));
  }
  S& With(std::span<const std::string_view> values) {
    {
      std::shared_lock lk(mu_);
      auto it = series_.find(values);
      if (it != series_.end()) return *it->second;
    }
    if (!checkValues(values)) return discard();
    std::unique_lock lk(mu_);
    auto it = series_.find(values);
    if (it == series_.end())
      it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), make()).first;
    return *it->second;
  }

 private:
  std::unique_ptr<S> make() const {
    if constexpr (std::is_same_v<S, Histogram>) {
      return std::make_unique<S>(&desc().name, &desc().buckets);
    } else {
      return std::make_unique<S>(&desc().name);
    }
  }
  S& discard() {
    std::call_once(discardOnce_, [this] { discard_ = make(); });
    return *discard_;
  }
  void writeSamples(std::string& out) const override {
    std::shared_lock lk(mu_);
    for (const auto& [values, s] : series_) WriteSamples(out, *this, values, *s);
  }

  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<S>, KeyLess> series_;
  std::once_flag discardOnce_;
  std::unique_ptr<S> discard_;
};

}  // namespace ostrel::internal::metrics
