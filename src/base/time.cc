/*
 * Keeps a time as whole seconds since the Unix epoch plus nanoseconds in [0, 1e9), so a time
 * before the epoch counts its nanoseconds forward from the earlier second. Unix builds this form,
 * and Now and Add go through it. Results beyond int64 saturate. Formatting splits the seconds into
 * days and a time of day, then turns the days into a civil date.
 */
#include "base/time.h"

#include <chrono>
#include <ctime>
#include <limits>

namespace ostrel::base {

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Carry whole seconds out of nsec, saturating at the ends of the range.
  int64_t carry = nsec / 1000000000;
  nsec -= carry * 1000000000;
  // Division truncates toward zero, so a negative remainder borrows a second: sec 0 with nsec -1
  // becomes sec -1 with nsec 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    --carry;
  }
  if (__builtin_add_overflow(sec, carry, &sec)) {
    sec = carry > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

namespace {

// sec * unit + frac, saturating at the int64 range.
int64_t scaled(int64_t sec, int64_t unit, int64_t frac) {
  __int128 v = static_cast<__int128>(sec) * unit + frac;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t Time::UnixNano() const { return scaled(sec_, 1000000000, nsec_); }

// As nsec_ is not negative, dropping what is below a millisecond rounds toward the past: 1 ns
// before the epoch is -1 s and 999999999 ns, which gives -1000 + 999 = -1.
int64_t Time::UnixMilliseconds() const { return scaled(sec_, 1000, nsec_ / 1000000); }

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  int64_t sec;
  // Seconds and remainder are added apart, because sec_ as nanoseconds may not fit in int64. The
  // remainder has the sign of d, and Unix borrows for a negative one.
  if (__builtin_add_overflow(sec_, ns / 1000000000, &sec)) {
    sec = ns > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Unix(sec, int64_t{nsec_} + ns % 1000000000);
}

Duration Time::Sub(Time u) const {
  __int128 a = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  __int128 b = static_cast<__int128>(u.sec_) * 1000000000 + u.nsec_;
  __int128 d = a - b;
  if (d > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (d < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Civil date from days since the epoch (proleptic Gregorian).
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from March 1 of year 0, which puts the leap day at the end of a counted year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306 and mp 10, so January 1 of 1969 + 1.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string dateTime(int64_t sec, char sep) {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // One second before the epoch gives day 0 and rem -1, corrected to day -1 and 86399, or
  // 1969-12-31 23:59:59.
  if (rem < 0) {
    --days;
    rem += 86400;
  }
  int64_t y;
  unsigned mo, d;
  civil(days, y, mo, d);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", y, mo, d, sep, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

}  // namespace

std::string Time::FormatRFC3339() const {
  std::string out = dateTime(sec_, 'T');
  if (nsec_) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes 005000000 and is trimmed
    // to .005.
    std::string f = fmt::format("{:09}", nsec_);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::string Time::FormatDateTime() const { return dateTime(sec_, ' '); }

}  // namespace ostrel::base
