/*
 * Converts in both directions between the base time types and the protobuf messages, splitting
 * into or joining seconds and nanoseconds. Input from a message may hold any field values, so that
 * direction saturates instead of overflowing.
 */
#include "sdk/kms/protobuf/well_known.h"

#include <cstdint>
#include <limits>

namespace ostrel::sdk::kms::protobuf {

namespace gp = ::google::protobuf;

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

gp::Timestamp Time(base::Time t) {
  gp::Timestamp ts;
  ts.set_seconds(t.UnixSeconds());
  ts.set_nanos(t.Nanosecond());
  return ts;
}

base::Time ToTime(const gp::Timestamp& ts) {
  int64_t sec = ts.seconds();
  int64_t nsec = ts.nanos();
  if (nsec >= 0 && nsec < kNanosPerSecond) return base::Time::Unix(sec, nsec);
  // Carry whole seconds out of nanos here, where the sum can be checked.
  int64_t carry = nsec / kNanosPerSecond;
  nsec %= kNanosPerSecond;
  // C++ division truncates toward zero, so a negative remainder borrows a second: -2147483648
  // gives carry -2 and rest -147483648, which become -3 and 852516352.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --carry;
  }
  int64_t out;
  if (__builtin_add_overflow(sec, carry, &out)) {
    // The sum overflows only in the direction of carry, so its sign picks the limit.
    return carry > 0 ? base::Time::Unix(std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1)
                     : base::Time::Unix(std::numeric_limits<int64_t>::min(), 0);
  }
  return base::Time::Unix(out, nsec);
}

gp::Duration Duration(base::Duration d) {
  gp::Duration out;
  int64_t n = d.count();
  out.set_seconds(n / kNanosPerSecond);
  out.set_nanos(static_cast<int32_t>(n % kNanosPerSecond));
  return out;
}

base::Duration ToDuration(const gp::Duration& d) {
  // 128 bits hold the product of any int64 seconds, so the range checks see the exact sum.
  __int128 n = static_cast<__int128>(d.seconds()) * kNanosPerSecond + d.nanos();
  if (n > std::numeric_limits<int64_t>::max()) return base::Duration::max();
  if (n < std::numeric_limits<int64_t>::min()) return base::Duration::min();
  return base::Duration(static_cast<int64_t>(n));
}

}  // namespace ostrel::sdk::kms::protobuf
