/*
 * Checks errors, Go-style formatting, times, base64 and contexts through their public calls.
 * Formatting and time tests run tables of inputs and wanted results, with extra weight on the ends
 * of the 64-bit ranges, where a careless step would overflow. The context tests cover cancellation
 * passing from parent to child, callbacks and their registrations, memory held by a long-lived
 * parent, and deadlines on the real clock.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/time.h"

namespace ostrel::base {
namespace {

// Lets Is match two separately made errors by status. The cast gives null for a payload of another
// type, which then counts as no match.
struct StatusPayload : ErrorPayload {
  explicit StatusPayload(int s) : status(s) {}
  int status;
  bool Matches(const ErrorPayload& o) const override {
    auto* p = dynamic_cast<const StatusPayload*>(&o);
    return p && p->status == status;
  }
};

TEST(Error, IsWalksWrapsAndJoins) {
  Error sentinel = Error::New("not found");
  // Wrapf records its first argument as the cause and uses the rest for the text, so the sentinel
  // is passed twice.
  Error wrapped = Wrapf(sentinel, "db: {}", sentinel);
  Error unrelated = Errorf("db: {}", sentinel);  // %v drops the cause
  EXPECT_EQ(wrapped.Message(), "db: not found");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(unrelated, sentinel));
  EXPECT_FALSE(Is(Error::New("not found"), sentinel));  // equal text, other node

  // The empty error in the middle must vanish without leaving a blank line in the message.
  Error joined = Join(std::vector<Error>{Error::New("a"), {}, wrapped});
  EXPECT_EQ(joined.Message(), "a\ndb: not found");
  EXPECT_TRUE(Is(joined, sentinel));
  EXPECT_FALSE(Join(std::vector<Error>{{}, {}}));

  // Two distinct nodes with equal payloads: Is has to match them through Matches, whereas the
  // payload-free pair above with equal text must not match.
  Error api = Error::WithPayload("forbidden", std::make_shared<StatusPayload>(403));
  Error same = Error::WithPayload("forbidden", std::make_shared<StatusPayload>(403));
  EXPECT_TRUE(Is(Wrapf(api, "x: {}", api), same));
  EXPECT_EQ(Wrapf(api, "x").As<StatusPayload>()->status, 403);
}

TEST(GoFormat, Quote) {
  struct { std::string in, want; } cases[] = {
      {"", R"("")"},
      {"key:foo", R"("key:foo")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"héllo", "\"héllo\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      // Spaces other than U+0020, format characters (bidi overrides among
      // them), private use and noncharacters are escaped.
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u1680\u3000\u202f", R"("\u1680\u3000\u202f")"},
      {"x\u202ey\u2066z\u200b", R"("x\u202ey\u2066z\u200b")"},
      {"\u180e\ufeff\ufffe", R"("\u180e\ufeff\ufffe")"},
      {"\U000110bd\U000e0041", R"("\U000110bd\U000e0041")"},
      {"\U000f0000\U0010ffff", R"("\U000f0000\U0010ffff")"},
      // Graphic characters next to those stay as they are.
      {"\u00a1\u2010\u2030\u205e\u4e2d\U0001f600", "\"\u00a1\u2010\u2030\u205e\u4e2d\U0001f600\""},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(GoFormat, QuoteRune) {
  // Here the single quote is escaped and the double quote is not, the reverse of Quote. A
  // surrogate and a value above 0x10FFFF are no valid characters and turn into U+FFFD.
  struct { char32_t in; std::string want; } cases[] = {
      {U'x', "'x'"},     {U'\'', R"('\'')"},   {U'"', R"('"')"},     {U'\\', R"('\\')"},
      {U'\n', R"('\n')"}, {U'\x01', R"('\x01')"}, {U'é', "'é'"},        {0x2028, R"('\u2028')"},
      {0xD800, "'\uFFFD'"}, {0x110000, "'\uFFFD'"},
  };
  for (auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << static_cast<uint32_t>(c.in);
}

TEST(GoFormat, PaddingCountsCharactersNotBytes) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("µs", 4), "µs  ");  // 3 bytes, 2 characters
  EXPECT_EQ(PadLeft("日本", 3), " 日本");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  // The literal is split because a \x escape takes in every hex digit that follows, and 'b' is
  // one.
  EXPECT_EQ(RuneCount("a\xff" "b"), 3u);  // an invalid byte counts once
}

// Being joined depends on how the error was made, not on its shape: Join of a single error counts,
// while WithCauses with the same text and the same two causes does not, nor does a wrap around a
// joined error.
TEST(Error, JoinedIsToldFromWrapped) {
  Error a = Error::New("a"), b = Error::New("b");
  Error both[] = {a, b};
  Error joined = Join(both);
  EXPECT_TRUE(joined.IsJoined());
  EXPECT_EQ(joined.Causes().size(), 2u);
  Error one[] = {a};
  EXPECT_TRUE(Join(one).IsJoined());
  EXPECT_FALSE(Wrapf(joined, "x: {}", joined).IsJoined());
  EXPECT_FALSE(Error::WithCauses("a\nb", {a, b}).IsJoined());
  EXPECT_FALSE(a.IsJoined());
  EXPECT_FALSE(Error().IsJoined());
}

TEST(GoFormat, Bytes) {
  const uint8_t b[] = {0, 205, 0, 0, 0, 9};
  EXPECT_EQ(FormatBytes(b), "[0 205 0 0 0 9]");
  EXPECT_EQ(FormatBytes(std::string_view()), "[]");
}

TEST(GoFormat, Durations) {
  using namespace std::chrono;
  // Each row is checked both ways, formatted and parsed back. Duration::min() is there because its
  // magnitude is one more than max() can hold, so code that negates first would overflow.
  struct { Duration d; std::string text; } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(2), "2ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(90), "1h30m0s"},
      {seconds(61) + milliseconds(1), "1m1.001s"},
      {-seconds(5), "-5s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.d) << c.text;
  }
  // Forms that are accepted but never printed: zero units left out, and "us" for "µs".
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("3us"), microseconds(3));
  // Values that land exactly on a limit must parse. In the fourth row neither part is at the
  // limit, but 9223372036 s plus 854775807 ns adds up to max().
  struct { std::string text; Duration d; } exact[] = {
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-9223372036854775807ns", Duration::min() + nanoseconds(1)},
      {"9223372036s854775807ns", Duration::max()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (auto& c : exact) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.d) << c.text;
  }
  // Covers missing numbers or units, one nanosecond past either limit, and digits that overflow 64
  // bits before the unit is applied.
  for (const char* bad : {"", "1", "s", "1x", "1.s5", "-", "99999999999h", "9223372036854775808ns",
                          "-9223372036854775809ns", "92233720368547758070ns"})
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(ParseDuration("1x").error().Message(), R"(time: unknown unit "x" in duration "1x")");
}

TEST(Time, ZeroIsYearOneNotEpoch) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(0).FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(1700000000, 120000000).FormatRFC3339(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::Unix(-1, 0).FormatDateTime(), "1969-12-31 23:59:59");
  // Nanoseconds outside 0 to 999999999 are carried into the seconds: 5 s less 1 ns is stored as 4
  // s and 999999999 ns.
  EXPECT_EQ(Time::Unix(5, -1), Time::Unix(4, 999999999));
  EXPECT_EQ(Time::Unix(10).Sub(Time::Unix(4, 500000000)), std::chrono::milliseconds(5500));
  // One second less 1.5 s is -0.5 s, held as -1 s plus 500000000 ns, as the fraction always counts
  // upwards.
  EXPECT_EQ(Time::Unix(1).Add(std::chrono::milliseconds(-1500)), Time::Unix(-1, 500000000));
  // Year 1 lies almost two thousand years before 1970, while a 64-bit count of nanoseconds spans
  // only about 292 years each way.
  EXPECT_EQ(zero.Sub(Time::Unix(0)), Duration::min());  // saturates
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The 1.5e9 ns would carry one second past the maximum, so the seconds stay there.
  EXPECT_EQ(Time::Unix(kMax, 1500000000).UnixSeconds(), kMax);
  EXPECT_EQ(Time::Unix(kMax).Add(Duration::max()).UnixSeconds(), kMax);
  EXPECT_EQ(Time::Unix(kMax).UnixMilliseconds(), kMax);
}

TEST(Time, ConversionsSaturateNearTheEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Rows come in pairs around a limit: the first hits it exactly, the next is one unit beyond and
  // must saturate. Division truncates towards zero, so the negative rows subtract one second and
  // add a positive fraction. The last row, 1 ns before the epoch, shows that milliseconds round
  // down to -1, not to 0.
  struct {
    Time t;
    int64_t nano, milli;
  } cases[] = {
      {Time::Unix(kMax / 1000000000, 854775807), kMax, (kMax / 1000000000) * 1000 + 854},
      {Time::Unix(kMax / 1000000000, 854775808), kMax, (kMax / 1000000000) * 1000 + 854},
      {Time::Unix(kMax / 1000000000, 999999999), kMax, (kMax / 1000000000) * 1000 + 999},
      {Time::Unix(kMax / 1000, 807000000), kMax, kMax},
      {Time::Unix(kMax / 1000, 808000000), kMax, kMax},
      {Time::Unix(kMin / 1000000000 - 1, 145224192), kMin, (kMin / 1000000000 - 1) * 1000 + 145},
      {Time::Unix(kMin / 1000000000 - 1, 145224191), kMin, (kMin / 1000000000 - 1) * 1000 + 145},
      {Time::Unix(kMin / 1000 - 1, 192000000), kMin, kMin},
      {Time::Unix(kMin / 1000 - 1, 191000000), kMin, kMin},
      {Time::Unix(-1, 999999999), -1, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.t.UnixSeconds());
    EXPECT_EQ(c.t.UnixNano(), c.nano);
    EXPECT_EQ(c.t.UnixMilliseconds(), c.milli);
  }
  // Dates at the ends of the seconds range are printed without overflow.
  EXPECT_EQ(Time::Unix(kMin).FormatRFC3339(), "-292277022657-01-27T08:29:52Z");
  EXPECT_EQ(Time::Unix(kMax).FormatDateTime(), "292277026596-12-04 15:30:07");
}

TEST(Base64, URLDecodingRules) {
  // "-_" alphabet, no padding, spare low bits ignored.
  const uint8_t raw[] = {0xfb, 0xff};
  // The 16 bits 11111011 11111111 split into 62, 63 and 60, the last padded with two zero bits:
  // "-_8". '9' is 61 and differs only in those spare bits, so it decodes to the same bytes.
  EXPECT_EQ(EncodeBase64URL(raw), "-_8");
  auto a = DecodeBase64URL("-_8");
  auto b = DecodeBase64URL("-_9");  // non-canonical final character
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // 43 characters are ten full groups and three more: 30 + 18/8 = 32 bytes.
  EXPECT_EQ(Base64URLDecodedLen(43), 32u);
  EXPECT_EQ(Base64URLDecodedLen(44), 33u);
  auto bad = DecodeBase64URL("ab+d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 2");
  EXPECT_FALSE(DecodeBase64URL("abc="));
  EXPECT_FALSE(DecodeBase64URL("abcde"));  // 5 characters cannot end a group
}

TEST(Base64, StdRoundTripAndPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0 to 7 cover each remainder modulo 3. The slices end just below byte 250, so they hold
  // high values that would expose signed arithmetic.
  for (size_t n = 0; n < 8; ++n) {
    auto in = AsBytes(std::string_view(all).substr(250 - n, n));
    auto enc = EncodeBase64(in);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = DecodeBase64(enc);
    ASSERT_TRUE(dec);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), dec->begin(), dec->end()));
  }
  EXPECT_EQ(EncodeBase64(AsBytes("\xfb\xff")), "+/8=");
  // In turn: length not a multiple of four, nonzero spare bits, too much padding, padding inside
  // the text, and a character outside the alphabet.
  for (const char* bad : {"+/8", "+/9=", "a===", "ab=c", "*AAA"})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

TEST(Context, CancelPropagatesAndRunsCallbacks) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  std::atomic<int> calls = 0;
  // The registration is kept in a variable because releasing it, as done with dropped below,
  // withdraws the callback.
  auto reg = child.OnDone([&] { ++calls; });
  // Adds 100 rather than 1, so a callback that ran despite its release would stand out in the
  // count.
  auto dropped = child.OnDone([&] { calls += 100; });
  dropped.Release();
  EXPECT_FALSE(child.Err());
  parent.Cancel();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_EQ(calls, 1);
  parent.Cancel();
  EXPECT_EQ(calls, 1);
  auto late = child.OnDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(Is(Context::WithCancel(parent).Err(), Canceled()));
}

// Bytes of heap in use: the sanitizer's count in sanitized builds, malloc's
// otherwise.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t heapInUse() {
  // The weak declaration leaves a null address when no sanitizer is linked in, so the choice needs
  // no build flag.
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

TEST(Context, LongLivedParentDoesNotKeepEndedChildren) {
  Context parent = Context::WithCancel(Context::Background());
  auto churn = [&] {
    for (int i = 0; i < 20000; ++i) {
      Context child = Context::WithCancel(parent);
      // Half of the children end by Cancel, the others simply go out of scope; the parent must let
      // go of both kinds.
      if (i % 2) child.Cancel();
    }
  };
  // The first round lets allocator and containers reach their steady size, so the second should
  // add next to nothing. The 256 KiB allowance is about 13 bytes for each of the 20000 children,
  // less than a kept record would take.
  churn();
  const size_t before = heapInUse();
  churn();
  EXPECT_LT(heapInUse(), before + 256 * 1024);
  EXPECT_FALSE(parent.Err());
}

TEST(Context, DeadlineFiresCallbacksOnTime) {
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  std::atomic<bool> fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  // The callback may run slightly after the context reports done, so the test polls, for 500
  // sleeps of 1 ms at least, instead of checking once.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fired);
  // A child cannot outlive its parent's deadline.
  Context child = Context::WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace ostrel::base
