/*
 * Tests the registry and the series kinds below it: the exact text they write, the descriptors
 * they refuse, how they treat bad values, and whether totals hold under many threads.
 * Single-threaded tests compare complete texts or snapshots, with creation times masked by
 * stripCreated. Misuse of a series is not returned as an error but logged as a warning, so those
 * tests put a Reports handler on the default logger, provoke the warnings, take the handler off
 * again and look at what it gathered. The concurrency tests choose their loop counts so that the
 * expected totals can be worked out exactly.
 */
#include "internal/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/logger.h"

namespace ostrel::internal::metrics {
namespace {

// Collects the warnings of the default logger while it lives.
class Reports final : public log::Handler {
 public:
  // A test that installs the handler must also call Uninstall. The destructor does not do it, and
  // a handler left behind would go on gathering the warnings of later tests.
  static std::shared_ptr<Reports> Install() {
    auto r = std::make_shared<Reports>();
    log::Default().Add(r);
    return r;
  }
  ~Reports() override = default;
  // Takes the warning level alone, so messages of other levels cannot upset the exact lists the
  // tests compare with.
  bool Enabled(log::Level level) const override { return level == log::LevelWarn; }
  base::Error Handle(const log::Record& r) override {
    std::lock_guard lk(mu_);
    got_.push_back(r.Message);
    return {};
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so the caller can inspect it while Handle goes on
    // appending.
    return got_;
  }
  void Uninstall() { log::Default().Remove(this); }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// The creation times vary; the tests compare them as "T".
std::string stripCreated(const std::string& s) {
  // $1 keeps the name and the label block, so only the number is replaced: "c_created
  // 1700000000.123" becomes "c_created T". The pattern asks for exactly three decimals, so a time
  // in another format stays in the text and fails the comparison. A label block ends at the first
  // closing brace, so label values used with this must not contain one.
  return std::regex_replace(s, std::regex(R"((_created(\{[^}]*\})?) \d+\.\d{3}\n)"), "$1 T\n");
}

TEST(Registry, WritesEveryKindInRegistrationOrder) {
  Registry r;
  auto info = r.NewInfo({"build", "", "Build facts.", {"version"}, {}});
  auto c = r.NewCounter({"req", "", "Requests \"served\"\\\nsecond line", {"api", "status"}, {}});
  auto g = r.NewGauge({"temp", "celsius", "", {}, {}});
  auto h = r.NewHistogram({"lat", "seconds", "Latency.", {"api"}, {0.5, 1, 2.5}});
  auto empty = r.NewCounter({"unused", "", "Never used.", {"io"}, {}});
  ASSERT_TRUE(info && c && g && h && empty);

  (*info)->With({"1.2"});
  (*c)->With({"/v1/kms", "200"}).Add(3);
  (*c)->With({"/v1/kms", "200"}).Inc();
  (*c)->With({"a\"b\\c\nd", "500"}).Add(0.5);
  (*g)->With({}).Set(-2.25);
  auto& lat = (*h)->With({"x"});
  // Two values are at most 0.5, four at most 1 and still four at most 2.5, and 3.0 is left for
  // +Inf, which gives the cumulative counts 2, 4, 4, 5. The sum is 0.1 + 0.5 + 0.75 + 1 + 3 =
  // 5.35.
  for (double v : {0.1, 0.5, 0.75, 1.0, 3.0}) lat.Observe(v);

  std::string out;
  r.Write(out);
  // The first counter shows 3 + 1 = 4, as both calls with the same labels reach one series. The
  // gauge has an empty help text and so no HELP line, and the unused counter has a label but no
  // series, so it ends after its header lines.
  EXPECT_EQ(stripCreated(out),
            "# TYPE build info\n"
            "# HELP build Build facts.\n"
            "build_info{version=\"1.2\"} 1\n"
            "# TYPE req counter\n"
            "# HELP req Requests \\\"served\\\"\\\\\\nsecond line\n"
            "req_total{api=\"/v1/kms\",status=\"200\"} 4\n"
            "req_created{api=\"/v1/kms\",status=\"200\"} T\n"
            "req_total{api=\"a\\\"b\\\\c\\nd\",status=\"500\"} 0.5\n"
            "req_created{api=\"a\\\"b\\\\c\\nd\",status=\"500\"} T\n"
            "# TYPE temp_celsius gauge\n"
            "# UNIT temp_celsius celsius\n"
            "temp_celsius -2.25\n"
            "# TYPE lat_seconds histogram\n"
            "# UNIT lat_seconds seconds\n"
            "# HELP lat_seconds Latency.\n"
            "lat_seconds_bucket{api=\"x\",le=\"0.5\"} 2\n"
            "lat_seconds_bucket{api=\"x\",le=\"1.0\"} 4\n"
            "lat_seconds_bucket{api=\"x\",le=\"2.5\"} 4\n"
            "lat_seconds_bucket{api=\"x\",le=\"+Inf\"} 5\n"
            "lat_seconds_count{api=\"x\"} 5\n"
            "lat_seconds_sum{api=\"x\"} 5.35\n"
            "lat_seconds_created{api=\"x\"} T\n"
            "# TYPE unused counter\n"
            "# HELP unused Never used.\n"
            "# EOF\n");
}

TEST(Registry, CreatedIsTheSeriesCreationTime) {
  Registry r;
  auto c = r.NewCounter({"c", "", "", {}, {}});
  ASSERT_TRUE(c);
  std::string out;
  r.Write(out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(c_created (\d+)\.\d{3}\n)")));
  // Group 1 holds the whole seconds without the milliseconds, to compare like with like. The clock
  // is read after the series was made, so created cannot be later unless the clock is set back;
  // the 60 seconds leave room for a slow run.
  int64_t created = std::stoll(m[1]);
  int64_t now = base::Time::Now().UnixSeconds();
  EXPECT_LE(created, now);
  EXPECT_GE(created, now - 60);
}

TEST(Registry, RefusesInvalidFamilies) {
  struct Case {
    const char* what;
    Type type;
    Desc desc;
    const char* error;
  };
  // Each descriptor breaks one rule only, so the expected message does not depend on the order in
  // which the registry checks the rules. The last two cases need the families registered in the
  // loop below.
  const std::vector<Case> cases = {
      {"empty name", Type::kGauge, {"", "", "", {}, {}}, "invalid metric name"},
      {"name with a dash", Type::kGauge, {"a-b", "", "", {}, {}}, "invalid metric name"},
      {"name beginning with a digit", Type::kGauge, {"1a", "", "", {}, {}}, "invalid metric name"},
      {"unit with a space", Type::kGauge, {"a", "b c", "", {}, {}}, "invalid unit"},
      {"help not UTF-8", Type::kGauge, {"a", "", "\xff", {}, {}}, "not valid UTF-8"},
      {"label with a dash", Type::kCounter, {"a", "", "", {"x-y"}, {}}, "invalid label name"},
      {"reserved label", Type::kCounter, {"a", "", "", {"__x"}, {}}, "invalid label name"},
      {"repeated label", Type::kCounter, {"a", "", "", {"x", "x"}, {}}, "repeated"},
      {"le on a histogram", Type::kHistogram, {"a", "", "", {"le"}, {1}}, "invalid label name"},
      {"equal bounds", Type::kHistogram, {"a", "", "", {}, {1, 1}}, "strictly increasing"},
      {"falling bounds", Type::kHistogram, {"a", "", "", {}, {2, 1}}, "strictly increasing"},
      {"NaN bound", Type::kHistogram, {"a", "", "", {}, {NAN}}, "strictly increasing"},
      {"bounds on a gauge", Type::kGauge, {"a", "", "", {}, {1}}, "not a histogram"},
      {"name taken", Type::kGauge, {"taken", "", "", {}, {}}, "already registered"},
      {"exposed name taken", Type::kGauge, {"taken_by", "unit", "", {}, {}}, "already registered"},
  };
  for (const Case& c : cases) {
    // A new registry for each case keeps the name "a", which many cases share, from being refused
    // as a duplicate.
    Registry r;
    ASSERT_TRUE(r.NewGauge({"taken", "", "", {}, {}}));
    ASSERT_TRUE(r.NewGauge({"taken_by_unit", "", "", {}, {}}));
    base::Error err;
    // The four functions return different result types, so each branch reduces its own to the
    // common error.
    switch (c.type) {
      case Type::kCounter:
        err = r.NewCounter(c.desc).error();
        break;
      case Type::kGauge:
        err = r.NewGauge(c.desc).error();
        break;
      case Type::kHistogram:
        err = r.NewHistogram(c.desc).error();
        break;
      case Type::kInfo:
        err = r.NewInfo(c.desc).error();
        break;
    }
    // If a bad descriptor were accepted, the message would lack the expected part, so this one
    // check covers both a missing and a wrong error.
    EXPECT_THAT(err.Message(), testing::HasSubstr(c.error)) << c.what;
  }
}

TEST(Registry, TrailingInfinityBoundIsImplied) {
  Registry r;
  auto h = r.NewHistogram({"h", "", "", {}, {1, INFINITY}});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->desc().buckets, std::vector<double>{1});
}

// With gives back a counter that can be used even when it refuses the label values, so callers may
// chain Inc without a check. The increment then goes nowhere visible: the family writes its TYPE
// line and no sample.
TEST(Registry, BadLabelValuesAreLoggedAndNotExposed) {
  auto reports = Reports::Install();
  Registry r;
  auto c = r.NewCounter({"c", "", "", {"a", "b"}, {}});
  ASSERT_TRUE(c);
  (*c)->With({"only one"}).Inc();
  (*c)->With({"x", "\xc3\x28"}).Inc();      // invalid UTF-8
  (*c)->With({"x", "\xed\xa0\x80"}).Inc();  // a surrogate
  std::string out;
  r.Write(out);
  EXPECT_EQ(out, "# TYPE c counter\n# EOF\n");
  reports->Uninstall();
  // Three bad calls give three warnings in call order. The number of values is reported for the
  // first, the encoding for the other two.
  EXPECT_THAT(reports->Get(),
              testing::ElementsAre(testing::HasSubstr("takes 2 label values, got 1"),
                                   testing::HasSubstr("not valid UTF-8"),
                                   testing::HasSubstr("not valid UTF-8")));
}

TEST(Counter, NegativeIncrementIsLoggedAndIgnored) {
  auto reports = Reports::Install();
  Registry r;
  auto& c = (*r.NewCounter({"c", "", "", {}, {}}))->With({});
  c.Add(2);
  c.Add(-1);
  // NaN is not below zero, yet it must be refused as well, since adding it once would make the
  // total NaN for good.
  c.Add(NAN);
  c.Add(0.25);
  // The refused calls leave no trace: 2 + 0.25 = 2.25. Whole still gives 2, without the fraction.
  EXPECT_EQ(c.Whole(), 2u);
  EXPECT_EQ(c.Value(), 2.25);
  reports->Uninstall();
  EXPECT_THAT(reports->Get(), testing::ElementsAre(testing::HasSubstr("\"c\" cannot decrease"),
                                                   testing::HasSubstr("\"c\" cannot decrease")));
}

TEST(Histogram, ValueEqualToABoundCountsInThatBucket) {
  const std::vector<double> bounds = {1, 256, 512, 1024, 4096, 16384, 65536, 524288, 1048576};
  const std::vector<double> rpc = {1, 256, 512, 1024, 4096, 16384, 65536, 524288};
  struct Case {
    const std::vector<double>* bounds;
    double v;
    size_t bucket;  // index into the buckets, bounds.size() being +Inf
  };
  // Index 8 means different things for 600000: in the longer list it is the bucket of bound
  // 1048576, in the RPC list, which has eight bounds, it is +Inf. Negative values fall into the
  // first bucket, and NaN is counted in +Inf, not dropped.
  const std::vector<Case> cases = {
      {&bounds, -5, 0},      {&bounds, 0, 0},        {&bounds, 1, 0},      {&bounds, 1.0000001, 1},
      {&bounds, 256, 1},     {&bounds, 257, 2},      {&bounds, 600000, 8}, {&bounds, 1048576, 8},
      {&bounds, 1048577, 9}, {&bounds, INFINITY, 9}, {&bounds, NAN, 9},    {&rpc, 600000, 8},
      {&rpc, 524288, 7},     {&rpc, -INFINITY, 0},
  };
  for (const Case& c : cases) {
    std::string name = "h";
    Histogram h(&name, c.bounds);
    h.Observe(c.v);
    Histogram::Snapshot s = h.Read();
    // One slot more than there are bounds, for +Inf. Snapshot buckets are not cumulative, unlike
    // the exposed ones, so a single observation sets a single slot.
    std::vector<uint64_t> want(c.bounds->size() + 1, 0);
    want[c.bucket] = 1;
    EXPECT_EQ(s.buckets, want) << c.v << " with " << c.bounds->size() << " bounds";
    EXPECT_EQ(s.count, 1u);
  }
}

TEST(Histogram, ReadsSwapHalvesWithoutLosingObservations) {
  std::string name = "h";
  std::vector<double> bounds = {1};
  Histogram h(&name, &bounds);
  h.Observe(0.5);
  h.Observe(2);
  // Every pass reads first and then adds a 1, which lands in the first bucket. The pass with i = 3
  // thus expects buckets {4, 1}, count 5 and sum 5.5. Repeated reads use both halves more than
  // once, so counts left behind in either would show.
  for (uint64_t i = 0; i < 4; i++) {
    Histogram::Snapshot s = h.Read();
    EXPECT_EQ(s.buckets, (std::vector<uint64_t>{1 + i, 1}));
    EXPECT_EQ(s.count, 2 + i);
    EXPECT_EQ(s.sum, 2.5 + i);
    h.Observe(1);  // into the half that the read made hot
  }
}

// Many threads update one series each of a counter, a gauge and a histogram
// while another thread keeps reading; the totals come out exact and every
// snapshot holds whole observations only.
TEST(Concurrency, UpdatesFromManyThreadsGiveExactTotals) {
  Registry r;
  // The counter and gauge series are looked up once, before the threads start. The histogram
  // series is looked up inside the threads, so its first creation is part of the race between
  // reader and writers.
  auto& c = (*r.NewCounter({"c", "", "", {"k"}, {}}))->With({"x"});
  auto& g = (*r.NewGauge({"g", "", "", {}, {}}))->With({});
  auto hf = *r.NewHistogram({"h", "", "", {"k"}, {0.5, 1.5}});
  const int threads = 16, per = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> badSnapshots{0};
  std::thread reader([&] {
    while (!done.load()) {
      Histogram::Snapshot s = hf->With({"x"}).Read();
      uint64_t inBuckets = s.buckets[0] + s.buckets[1] + s.buckets[2];
      // Each observation adds 1 to the sum, so sum, count and buckets agree
      // exactly unless an observation was split.
      if (inBuckets != s.count || s.sum != static_cast<double>(s.count)) badSnapshots++;
      std::string out;
      r.Write(out);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      auto& h = hf->With({"x"});
      for (int i = 0; i < per; i++) {
        c.Inc();
        c.Add(2);
        g.Inc();
        // Odd steps undo their increment, so each thread leaves the gauge 20000 - 10000 = 10000
        // higher, and 16 threads leave 160000.
        if (i % 2) g.Dec();
        h.Observe(1);
        // The eight threads with an odd t each register one gauge halfway through. The names g1,
        // g3 up to g15 differ from each other and from "g", so none may be refused.
        if (t % 2 && i == per / 2) {
          // Registration races with the writer too.
          EXPECT_TRUE(r.NewGauge({"g" + std::to_string(t), "", "", {}, {}}));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // Set after the writers are joined, so the reader is not told to stop while updates are still
  // running. Joining it as well makes badSnapshots final before it is checked.
  done = true;
  reader.join();
  // Each step adds 1 and then 2, so the total is 3 * 16 * 20000 = 960000.
  EXPECT_EQ(c.Whole(), uint64_t{3} * threads * per);
  EXPECT_EQ(g.Value(), static_cast<double>(threads) * per / 2);
  Histogram::Snapshot s = hf->With({"x"}).Read();
  EXPECT_EQ(s.count, uint64_t{threads} * per);
  // The observed 1 lies between the bounds 0.5 and 1.5, so all 320000 observations belong in the
  // middle bucket.
  EXPECT_EQ(s.buckets, (std::vector<uint64_t>{0, uint64_t{threads} * per, 0}));
  EXPECT_EQ(s.sum, static_cast<double>(threads) * per);
  EXPECT_EQ(badSnapshots.load(), 0);
}

TEST(Concurrency, SeriesMadeFromManyThreadsAreOne) {
  Registry r;
  auto f = *r.NewCounter({"c", "", "", {"k"}, {}});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      // The lookup is repeated at every step, and the shift by t lets threads ask for different
      // keys at the same step. A thread meets each of the ten keys 100 times in its 1000 steps, so
      // 8 threads give 800 per key. If two threads each made a series for one key, increments
      // would be missing from the one found later.
      for (int i = 0; i < 1000; i++) f->With({std::to_string((i + t) % 10)}).Inc();
    });
  for (auto& t : ts) t.join();
  for (int k = 0; k < 10; k++) EXPECT_EQ(f->With({std::to_string(k)}).Whole(), 800u) << k;
}

}  // namespace
}  // namespace ostrel::internal::metrics
