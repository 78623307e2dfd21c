// A point in time that can also be the "zero time" (January 1, year 1 UTC),
// which std::chrono nanoseconds cannot hold.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "base/gofmt.h"

namespace ostrel::base {

class Time {
 public:
  // Seconds from year 1 to the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;  // the zero time
  static Time Now();
  // sec and nsec since the Unix epoch; nsec outside [0, 1e9) is normalised.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1000000); }

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch, saturating at the int64 range.
  int64_t UnixNano() const;
  int64_t UnixMilliseconds() const;

  Time Add(Duration d) const;
  // t - u, saturating.
  Duration Sub(Time u) const;

  // RFC 3339 in UTC with nanoseconds trimmed ("2006-01-02T15:04:05.123Z").
  std::string FormatRFC3339() const;
  // "2006-01-02 15:04:05" in UTC.
  std::string FormatDateTime() const;

  auto operator<=>(const Time&) const = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// Time elapsed since t.
inline Duration Since(Time t) { return Time::Now().Sub(t); }

}  // namespace ostrel::base
