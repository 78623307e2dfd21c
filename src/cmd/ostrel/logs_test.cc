// The logs command's parsers against a fixed now, and the lines it prints
// for built records.
#include <gtest/gtest.h>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/logs.h"

namespace ostrel::cmd {
namespace {

// Each text is parsed and the number then named again, so rows such as 7 to WARN+3 check both
// directions of the mapping.
TEST(LogsParse, Levels) {
  struct {
    std::string text;
    int64_t want;
    std::string name;
  } cases[] = {
      {"WARN", 4, "WARN"}, {"warn", 4, "WARN"},    {"debug", -4, "DEBUG"}, {"Info", 0, "INFO"},
      {"error", 8, "ERROR"}, {"2", 2, "INFO+2"}, {"-6", -6, "DEBUG-2"},  {"12", 12, "ERROR+4"},
      {"7", 7, "WARN+3"},
  };
  for (auto& c : cases) {
    auto got = parseLevel(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(levelName(*got), c.name) << c.text;
  }
  // Hexadecimal, fractions and the empty string are refused, and the message repeats the text as
  // typed.
  for (std::string bad : {"loud", "", "0x4", "4.5"}) {
    auto got = parseLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid level '" + bad + "'");
  }
}

TEST(LogsParse, Since) {
  // 2024-03-10 14:30:00 UTC
  const base::Time now = base::Time::Unix(1710081000);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1710028800 is midnight UTC of the fixed day and 1704067200 that of 2024-01-01. In the last row
  // 10:00 at +02:00 is 08:00 UTC, hence 28800 seconds, and the .5 becomes 500000000 nanoseconds.
  struct {
    std::string text;
    base::Time want;
  } cases[] = {
      {"today", base::Time::Unix(1710028800)},
      {"yesterday", base::Time::Unix(1710028800 - 86400)},
      {"3 days ago", now.Add(-std::chrono::hours(72))},
      {"1 day ago", now.Add(-std::chrono::hours(24))},
      {"2 hours ago", now.Add(-std::chrono::hours(2))},
      {"5 min ago", now.Add(-std::chrono::minutes(5))},
      {"30 sec ago", now.Add(-std::chrono::seconds(30))},
      {"90m ago", now.Add(-std::chrono::minutes(90))},
      {"1h30m ago", now.Add(-std::chrono::minutes(90))},
      {"2024-01-01", base::Time::Unix(1704067200)},
      {"08:15:00", base::Time::Unix(1710028800 + 8 * 3600 + 15 * 60)},
      {"2024-01-01 10:00:00", base::Time::Unix(1704067200 + 36000)},
      {"2024-01-01T10:00:00Z", base::Time::Unix(1704067200 + 36000)},
      {"2024-01-01T10:00:00.5+02:00", base::Time::Unix(1704067200 + 28800, 500000000)},
  };
  for (auto& c : cases) {
    auto got = parseSince(c.text, now);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text << " " << got->FormatRFC3339();
  }
  // A clock time is that clock in UTC on the local date, here already the
  // next day.
  ::setenv("TZ", "XYZ-14", 1);
  ::tzset();
  // In POSIX notation XYZ-14 lies 14 hours ahead of UTC, so 14:30 on March 10 is already 04:30 on
  // March 11 there. That explains the extra 86400 in the expected value.
  auto clock = parseSince("08:15:00", now);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Asserted only after the zone is set back, because a failing ASSERT returns at once and would
  // leave the odd zone to later tests.
  ASSERT_TRUE(clock);
  EXPECT_EQ(*clock, base::Time::Unix(1710028800 + 86400 + 8 * 3600 + 15 * 60));

  // Each text fails for its own reason: an unknown unit, wrong case, a count that is no number, a
  // month, hour or day out of range, an unknown word, and a T form without a zone.
  for (std::string bad : {"5 minutes ago", "Today", "x days ago", "2024-13-01", "25:00:00",
                          "2024-02-30", "soon", "2024-01-01T10:00:00"}) {
    auto got = parseSince(bad, now);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid '--since " + bad + "'");
  }
}

// Covers both ends of the 32-bit range: the lowest value is accepted as a number, and one step
// past either end is refused.
TEST(LogsParse, TraceLevels) {
  struct {
    std::string text;
    int64_t want;
  } cases[] = {{"never", 2147483647}, {"NEVER", 2147483647}, {"ALWAYS", -2147483648LL},
               {"always", -2147483648LL}, {"error", 8}, {"Debug", -4}, {"5", 5},
               {"-2147483648", -2147483648LL}};
  for (auto& c : cases) {
    auto got = parseTraceLevel(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (std::string bad : {"2147483648", "-2147483649", "sometimes"}) {
    auto got = parseTraceLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid trace level '" + bad + "'");
  }
}

TEST(LogsRecord, Lines) {
  // With styles on, the expected strings below contain the terminal escape codes.
  SetStyles(true, false);
  sdk::kms::LogRecord rec;
  rec.Level = 8;
  rec.Message = "boom";
  // Fields are function, file and line. The function names already end in parentheses and the
  // printed frame adds another pair, hence the doubled "()()" below.
  rec.Trace = {{"ostrel::kms::dbHandler::write()", std::string(kOwnSourcePrefix) + "ostrel/src/kms/db.cc", 42},
               {"std::function<void ()>::operator()() const", "/usr/include/c++/12/bits/std_function.h", 591}};
  const std::string own = std::string(26, ' ') + std::string(kOwnSourcePrefix) +
                          "ostrel/src/kms/db.cc:42:ostrel::kms::dbHandler::write()()\n";
  // Only the frame text is dimmed; the indent and the newline stay outside the escape codes.
  const std::string other = std::string(26, ' ') + "\x1b[2m/usr/include/c++/12/bits/std_function.h:591:"
                            "std::function<void ()>::operator()() const()\x1b[0m\n";
  // The record has no time, so blanks stand where the timestamp would be.
  EXPECT_EQ(recordText(rec, false), std::string(19, ' ') + " \x1b[31mERROR\x1b[0m boom\n" + own + other);
  EXPECT_EQ(recordText(rec, true), std::string(21, ' ') + " \x1b[31mERROR\x1b[0m boom\n");

  SetStyles(false, false);
  rec.Level = 2;
  rec.Trace.clear();
  // The 999 nanoseconds must not show up in the printed time.
  rec.Time = base::Time::Unix(1704067200 + 36000, 999);
  EXPECT_EQ(recordText(rec, false), "2024-01-01 10:00:00 INFO  boom\n");
  // Levels between the named ones: -5 prints as DEBUG and 7 as WARN, padded to five columns and
  // without the offset that levelName would add.
  rec.Level = -5;
  EXPECT_EQ(recordText(rec, true), "2024-01-01 10:00:00 DEBUG boom\n");
  rec.Level = 7;
  EXPECT_EQ(recordText(rec, true), "2024-01-01 10:00:00 WARN  boom\n");
  EXPECT_EQ(kOwnSourcePrefix.size(), 18u);
}

}  // namespace
}  // namespace ostrel::cmd
