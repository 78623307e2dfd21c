/*
 * Pins the conversions at their edges: zero values, negative fractions, nanos outside the usual
 * range and both ends of int64. The two tests that start from base values also convert back and
 * expect the same value, while the two that start from messages include inputs that normalize or
 * saturate and so compare the result alone. Those also read an unset message field, to fix what
 * absence means.
 */
#include "sdk/kms/protobuf/well_known.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::sdk::kms::protobuf {
namespace {

namespace gp = ::google::protobuf;
using BTime = base::Time;
using std::chrono::nanoseconds;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(WellKnown, TimeToTimestamp) {
  struct {
    BTime t;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {BTime(), -62135596800, 0},  // the zero time is written, not left out
      {BTime::Unix(0), 0, 0},
      {BTime::Unix(1700000000, 123456789), 1700000000, 123456789},
      {BTime::Unix(-1, 999999999), -1, 999999999},
      {BTime::Unix(0, -1), -1, 999999999},  // rounded down before 1970
      {BTime::Unix(-62135596800, 1), -62135596800, 1},
      {BTime::Unix(253402300799, 999999999), 253402300799, 999999999},
  };
  for (const auto& c : cases) {
    gp::Timestamp ts = Time(c.t);
    EXPECT_EQ(ts.seconds(), c.seconds);
    EXPECT_EQ(ts.nanos(), c.nanos);
    // The way back must be lossless, which also holds before 1970, where seconds are rounded down
    // and nanos stay positive.
    EXPECT_EQ(ToTime(ts), c.t) << c.seconds;
  }
}

TEST(WellKnown, TimestampToTime) {
  // Builds the message field by field, so that nanos can take values Time never produces.
  auto ts = [](int64_t s, int32_t n) {
    gp::Timestamp t;
    t.set_seconds(s);
    t.set_nanos(n);
    return t;
  };
  struct {
    gp::Timestamp ts;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {ts(5, 1500000000), 6, 500000000},  // nanos carried into the seconds
      {ts(5, -1), 4, 999999999},
      {ts(0, std::numeric_limits<int32_t>::min()), -3, 852516352},
      {ts(kMax, 0), kMax, 0},  // no range check beyond what a Time holds
      {ts(kMin, 999999999), kMin, 999999999},
      {ts(kMax, 1500000000), kMax, 999999999},  // saturated, not wrapped
      {ts(kMin, -1), kMin, 0},
  };
  // Seconds and nanos are compared apart: for 5 s and -1 ns the borrow gives 4 and 999999999.
  for (const auto& c : cases) {
    BTime t = ToTime(c.ts);
    EXPECT_EQ(t.UnixSeconds(), c.seconds) << c.ts.ShortDebugString();
    EXPECT_EQ(t.Nanosecond(), c.nanos) << c.ts.ShortDebugString();
  }

  // An absent Timestamp is the Unix epoch, not the zero time.
  varrok::kms::LogRequest req;
  // The getter of an unset field returns the default instance, so the conversion sees 0 and 0.
  ASSERT_FALSE(req.has_since());
  EXPECT_EQ(ToTime(req.since()), BTime::Unix(0));
  EXPECT_FALSE(ToTime(req.since()).IsZero());
}

// Seconds and nanos share the sign of the count, unlike in a Timestamp: -1500000000 splits into -1
// and -500000000, not -2 and 500000000.
TEST(WellKnown, DurationToMessage) {
  struct {
    int64_t d;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {0, 0, 0},
      {-1500000000, -1, -500000000},
      {1500000000, 1, 500000000},
      {-1, 0, -1},
      {999999999, 0, 999999999},
      {kMax, 9223372036, 854775807},
      {kMin, -9223372036, -854775808},
  };
  for (const auto& c : cases) {
    gp::Duration m = Duration(nanoseconds(c.d));
    EXPECT_EQ(m.seconds(), c.seconds) << c.d;
    EXPECT_EQ(m.nanos(), c.nanos) << c.d;
    EXPECT_EQ(ToDuration(m).count(), c.d);
  }
}

TEST(WellKnown, MessageToDuration) {
  auto dur = [](int64_t s, int32_t n) {
    gp::Duration d;
    d.set_seconds(s);
    d.set_nanos(n);
    return d;
  };
  // The lowest count is -9223372037 s plus 145224192 ns, that is -9223372036854775808; one
  // nanosecond less is out of range and stays at kMin.
  struct {
    gp::Duration d;
    int64_t want;
  } cases[] = {
      {dur(2, -500000000), 1500000000},  // mixed signs are added as given
      {dur(9223372036, 854775807), kMax},
      {dur(9223372036, 854775808), kMax},  // one past: saturated
      {dur(-9223372036, -854775809), kMin},
      {dur(kMax, 999999999), kMax},
      {dur(kMin, -999999999), kMin},
      {dur(kMax, -999999999), kMax},
      {dur(-9223372037, 145224192), kMin},  // exactly the lowest count
      {dur(-9223372037, 145224191), kMin},
      {dur(0, std::numeric_limits<int32_t>::max()), 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(ToDuration(c.d).count(), c.want) << c.d.ShortDebugString();

  // An absent Duration is 0.
  varrok::kms::ServerStatusResponse status;
  ASSERT_FALSE(status.has_uptime());
  EXPECT_EQ(ToDuration(status.uptime()).count(), 0);
}

}  // namespace
}  // namespace ostrel::sdk::kms::protobuf
