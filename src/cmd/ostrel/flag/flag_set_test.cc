/*
 * Checks flag parsing through a Vars struct that registers flags of each Kind, as a command would.
 * The larger tests are tables: each case gets a fresh Vars and FlagSet, parses its arguments, and
 * then compares either the stored values and positional arguments or the exact error text. Fresh
 * objects matter because a FlagSet remembers which flags were set. Vars has to be declared before
 * its FlagSet, since the set keeps pointers into it.
 */
#include "cmd/ostrel/flag/flag_set.h"

#include <gtest/gtest.h>

namespace ostrel::cmd::flag {
namespace {

// A flag set like a command's: booleans with and without shorthands, a text,
// integers, a duration and lists.
struct Vars {
  // cpu starts as true so that the cases can tell an explicit false from a flag that was not
  // given.
  bool version = false, insecure = false, quiet = false, cpu = true, help = false;
  std::string apiKey;
  int64_t n = 0;
  uint64_t slot = 0;
  base::Duration since{};
  std::vector<std::string> tags;
  std::vector<int64_t> ids;
  // Counts runs of the usage callback, so tests can require exactly one for "-h" and none for
  // ordinary errors.
  int usageCalls = 0;

  void define(FlagSet& fs) {
    fs.Bool(&version, "version", 'v', false, "Print version information");
    fs.Bool(&insecure, "insecure", 'k', false, "Skip server certificate verification");
    fs.Bool(&quiet, "quiet", 'q', false, "");
    fs.Bool(&cpu, "cpu", 0, true, "");
    // The default is not empty, so "--api-key=" can be seen to replace it with an empty text.
    fs.String(&apiKey, "api-key", 'a', "k4:default", "API key");
    fs.Int(&n, "number", 'n', 0, "");
    fs.Uint(&slot, "slot", 0, 0, "");
    fs.Duration(&since, "since", 0, {}, "");
    fs.StringList(&tags, "tag", 't', {"default"}, "");
    fs.IntList(&ids, "id", 0, {}, "");
    // Registered without a shorthand, because add aborts on 'h'. It shows that "--help" is an
    // ordinary boolean, unlike "-h".
    fs.Bool(&help, "help", 0, false, "");
    // Captures this, so the Vars object must stay in place for as long as the set may call its
    // usage function.
    fs.SetUsage([this] { ++usageCalls; });
  }
};

TEST(FlagSet, ParsesEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Vars&, const FlagSet&)> check;
  } cases[] = {
      {{"a", "--insecure", "b", "-q", "c"},  // flags and arguments mixed
       [](const Vars& v, const FlagSet& fs) {
         EXPECT_TRUE(v.insecure && v.quiet);
         EXPECT_EQ(fs.Args(), (std::vector<std::string>{"a", "b", "c"}));
       }},
      {{"--", "-k", "--x", "y"},  // "--" ends the flags
       [](const Vars& v, const FlagSet& fs) {
         EXPECT_FALSE(v.insecure);
         EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-k", "--x", "y"}));
       }},
      {{"--api-key=k1:x"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.apiKey, "k1:x"); }},
      {{"--api-key", "k1:y", "z"},
       [](const Vars& v, const FlagSet& fs) {
         // The value comes from the next argument, which must then be missing from the positional
         // ones.
         EXPECT_EQ(v.apiKey, "k1:y");
         EXPECT_EQ(fs.Args(), std::vector<std::string>{"z"});
       }},
      {{"--api-key="}, [](const Vars& v, const FlagSet& fs) {
         // An empty inline value still counts as given: it overrides the default and marks the
         // flag as changed.
         EXPECT_EQ(v.apiKey, "");
         EXPECT_TRUE(fs.Changed("api-key"));
       }},
      {{"-kq"}, [](const Vars& v, const FlagSet&) { EXPECT_TRUE(v.insecure && v.quiet); }},
      {{"-n5"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, 5); }},
      {{"-n=5"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, 5); }},
      {{"-n", "-5"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, -5); }},
      {{"-kn7"}, [](const Vars& v, const FlagSet&) { EXPECT_TRUE(v.insecure); EXPECT_EQ(v.n, 7); }},
      {{"-kan", "x"},  // the rest of a group after a text flag is its value
       [](const Vars& v, const FlagSet& fs) {
         // k is a boolean, so scanning goes on to a, which takes the remaining "n" as its text
         // although n is a shorthand too.
         EXPECT_EQ(v.apiKey, "n");
         EXPECT_EQ(fs.Args(), std::vector<std::string>{"x"});
       }},
      // A boolean takes no separate value: "false" stays an argument.
      {{"--cpu", "false"},
       [](const Vars& v, const FlagSet& fs) {
         EXPECT_TRUE(v.cpu);
         EXPECT_EQ(fs.Args(), std::vector<std::string>{"false"});
       }},
      {{"--cpu=false"}, [](const Vars& v, const FlagSet&) { EXPECT_FALSE(v.cpu); }},
      {{"-k=false"}, [](const Vars& v, const FlagSet&) { EXPECT_FALSE(v.insecure); }},
      {{"--number=0x10"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, 16); }},
      {{"--number=-0o17"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, -15); }},
      {{"--number=0b101"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, 5); }},
      {{"--number=010"}, [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, 8); }},
      {{"--number=-9223372036854775808"},
       [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.n, INT64_MIN); }},
      {{"--slot=18446744073709551615"},
       [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.slot, UINT64_MAX); }},
      {{"--since=1h30m"},
       [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.since, std::chrono::minutes(90)); }},
      // The first use of a list replaces the default, later ones append.
      {{"--tag=a,b", "-t", "c"},
       [](const Vars& v, const FlagSet&) {
         // Both spellings share one Entry: "--tag=a,b" drops the default, and "-t c" then finds
         // the flag changed and appends.
         EXPECT_EQ(v.tags, (std::vector<std::string>{"a", "b", "c"}));
       }},
      {{}, [](const Vars& v, const FlagSet&) {
         // With no arguments, the defaults stored at registration remain.
         EXPECT_EQ(v.tags, std::vector<std::string>{"default"});
         EXPECT_EQ(v.apiKey, "k4:default");
       }},
      {{"--id=1,2", "--id=010"},
       [](const Vars& v, const FlagSet&) { EXPECT_EQ(v.ids, (std::vector<int64_t>{1, 2, 10})); }},
      {{"", "-", "x"},  // an empty argument and a lone dash are arguments
       [](const Vars&, const FlagSet& fs) {
         EXPECT_EQ(fs.Args(), (std::vector<std::string>{"", "-", "x"}));
       }},
      {{"--help"}, [](const Vars& v, const FlagSet&) { EXPECT_TRUE(v.help); }},
  };
  for (auto& c : cases) {
    // Adds the arguments to each failure message, since all cases fail at the same source lines.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Vars v;
    FlagSet fs("test");
    v.define(fs);
    // Parse returns an error that tests true on failure. ASSERT ends the test there, because check
    // would otherwise look at partly parsed values.
    ASSERT_FALSE(fs.Parse(c.args)) << fs.Parse(c.args).Message();
    c.check(v, fs);
  }
}

TEST(FlagSet, BooleanTexts) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t).value(), true) << t;
  for (std::string t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(t).value(), false) << t;
  // Matching is by exact spelling, not by ignoring case, so "tRUE" is refused along with the empty
  // text.
  for (std::string t : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(t)) << t;
}

// Compares whole messages, so a change of wording, quoting or the order of the checks in the
// parser shows up here. Cases such as "-kxq" fail in the middle of a group, and the message must
// name the bad letter together with the full group.
TEST(FlagSet, Messages) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-kxq"}, "unknown shorthand flag: 'x' in -kxq"},
      {{"-é"}, "unknown shorthand flag: 'é' in -é"},
      {{"-'"}, R"(unknown shorthand flag: '\'' in -')"},
      {{"--api-key"}, "flag needs an argument: --api-key"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-kn"}, "flag needs an argument: 'n' in -kn"},
      {{"--version=x"}, R"(invalid argument "x" for "-v, --version" flag: parsing "x": invalid syntax)"},
      {{"--cpu=yes"}, R"(invalid argument "yes" for "--cpu" flag: parsing "yes": invalid syntax)"},
      {{"-n", "abc"}, R"(invalid argument "abc" for "-n, --number" flag: parsing "abc": invalid syntax)"},
      {{"-n=08"}, R"(invalid argument "08" for "-n, --number" flag: parsing "08": invalid syntax)"},
      {{"--number=0x"}, R"(invalid argument "0x" for "-n, --number" flag: parsing "0x": invalid syntax)"},
      {{"--number=9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "-n, --number" flag: parsing "9223372036854775808": value out of range)"},
      {{"--slot=-1"}, R"(invalid argument "-1" for "--slot" flag: parsing "-1": invalid syntax)"},
      {{"--slot=18446744073709551616"},
       R"(invalid argument "18446744073709551616" for "--slot" flag: parsing "18446744073709551616": value out of range)"},
      // List elements are decimal only.
      {{"--id=1,0x2"}, R"(invalid argument "1,0x2" for "--id" flag: parsing "0x2": invalid syntax)"},
      {{"--since=5"}, R"(invalid argument "5" for "--since" flag: time: missing unit in duration "5")"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (auto& c : cases) {
    Vars v;
    FlagSet fs("test");
    v.define(fs);
    base::Error err = fs.Parse(c.args);
    EXPECT_EQ(err.Message(), c.want) << testing::PrintToString(c.args);
    // A bad argument only returns an error; showing the usage is left to "-h".
    EXPECT_EQ(v.usageCalls, 0);
  }
}

TEST(FlagSet, ShortHelpCallsUsageAndStops) {
  // Covers "-h" alone and at the end of a group. In the second case the unknown "--nope" follows,
  // and getting ErrHelp rather than its error proves that parsing stopped at h.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"a", "-kh", "--nope"}, {"-qh"}}) {
    Vars v;
    FlagSet fs("test");
    v.define(fs);
    EXPECT_TRUE(base::Is(fs.Parse(args), ErrHelp())) << testing::PrintToString(args);
    EXPECT_EQ(v.usageCalls, 1);
    // help belongs to the long flag; "-h" ends parsing without writing to it.
    EXPECT_FALSE(v.help);
  }
  // "--h" is a long flag like any other.
  Vars v;
  FlagSet fs("test");
  v.define(fs);
  EXPECT_EQ(fs.Parse({"--h"}).Message(), "unknown flag: --h");
}

TEST(FlagSet, VisitAllListsFlagsInOrder) {
  Vars v;
  FlagSet fs("test");
  v.define(fs);
  std::vector<std::string> names;
  // Turns each flag into "v,version", or just "cpu" when there is no shorthand, so one list checks
  // names, shorthands and order together.
  fs.VisitAll([&](const Flag& f) { names.push_back(f.Shorthand ? std::string(1, f.Shorthand) + "," + f.Name : f.Name); });
  EXPECT_EQ(names, (std::vector<std::string>{"v,version", "k,insecure", "q,quiet", "cpu", "a,api-key",
                                             "n,number", "slot", "since", "t,tag", "id", "help"}));
  // Registering a flag and storing its default must not count as a change; only Parse does that.
  EXPECT_FALSE(fs.Changed("insecure"));
  ASSERT_FALSE(fs.Parse({"-k"}));
  EXPECT_TRUE(fs.Changed("insecure"));
}

}  // namespace
}  // namespace ostrel::cmd::flag
