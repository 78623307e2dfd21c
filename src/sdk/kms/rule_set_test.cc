/*
 * Checks RuleSet's JSON and protobuf conversions in both directions. Written JSON is compared with
 * exact text and then read back; reading is tried on accepted inputs and on refused ones. Sets
 * that receive a result start with a member such as "old" or "junk", so a reader that merged
 * instead of replacing would be caught.
 */
#include "sdk/kms/rule_set.h"

#include <gtest/gtest.h>

namespace ostrel::sdk::kms {
namespace {

TEST(RuleSetTest, MarshalJSON) {
  struct Case {
    RuleSet set;
    std::string want;
  };
  // Shorter patterns come first, then byte order: "a", "b" and "z" precede the five-byte ones, and
  // "key-*" precedes "key-1" because '*' is 0x2A and '1' is 0x31. Length is counted before
  // escaping.
  const Case cases[] = {
      {{}, "[]"},
      {{"x"}, "\"x\""},
      {{""}, "\"\""},  // members are written as they are
      {{"ab", "b", "a*c"}, "[\"b\",\"ab\",\"a*c\"]"},
      {{"key-*", "a", "z", "key-1", "b"}, "[\"a\",\"b\",\"z\",\"key-*\",\"key-1\"]"},
      {{"q\"uote", "back\\slash", "nl\n"}, "[\"nl\\n\",\"q\\\"uote\",\"back\\\\slash\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set.MarshalJSON(), c.want);
}

TEST(RuleSetTest, MarshalJSONRoundTrips) {
  for (RuleSet s : {RuleSet{}, RuleSet{"x"}, RuleSet{"ab", "b", "a*c"},
                    RuleSet{"\xc3\xa9t\xc3\xa9*", "<&>", "tab\there"}}) {
    RuleSet back{"junk"};
    ASSERT_FALSE(back.UnmarshalJSON(s.MarshalJSON())) << s.MarshalJSON();
    EXPECT_EQ(back, s) << s.MarshalJSON();
  }
}

// {"a": {"a": ... {} ... }} nested depth levels below the top.
std::string nestedObject(int depth) {
  std::string s;
  // Runs depth + 1 times: depth 1 gives {"a": {"a": {}}}.
  for (int i = 0; i <= depth; ++i) s += R"({"a": )";
  s += "{}";
  s.append(depth + 1, '}');
  return s;
}

TEST(RuleSetTest, UnmarshalJSON) {
  struct Case {
    std::string json;
    RuleSet want;
  };
  const Case cases[] = {
      {R"("x")", {"x"}},
      {R"("")", {}},
      {R"([])", {}},
      {R"({})", {}},
      {"null", {}},
      {R"(["a", "", "a"])", {"a"}},
      {R"(["a", null, "b*"])", {"a", "b*"}},
      {R"({"a*": {}})", {"a*"}},
      {R"({"a*": {"ignored": 1}, "": {}, "b": null})", {"a*", "b"}},
      {R"( {"c": {}} )", {"c"}},
      {R"("\u00e9")", {"\xc3\xa9"}},
      {nestedObject(100000), {"a"}},  // the content of a Rule is not walked
  };
  for (const Case& c : cases) {
    RuleSet s{"old"};
    ASSERT_FALSE(s.UnmarshalJSON(c.json)) << c.json.substr(0, 60);
    EXPECT_EQ(s, c.want) << c.json.substr(0, 60);
  }
}

// A padded string is refused though a padded object is read: the form is chosen by the first and
// last byte, and anything not framed by quotes or brackets must be an object or null.
TEST(RuleSetTest, UnmarshalJSONErrorsLeaveSetUnchanged) {
  for (const char* bad :
       {"1", "true", "[1]", R"(["a", 2])", R"(["a", {}])", R"({"a": 1})", R"({"a": "b"})",
        R"({"a": []})", "", "\"", "[", R"("a" "b")", R"( "x" )", "{", "[\"a\"] x"}) {
    RuleSet s{"old"};
    base::Error err = s.UnmarshalJSON(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_FALSE(err.Message().empty()) << bad;
    // The parser's internal tag means nothing to the user who wrote the file.
    EXPECT_EQ(err.Message().find("json.exception"), std::string::npos) << err.Message();
    EXPECT_EQ(s, RuleSet{"old"}) << bad;
  }
}

TEST(RuleSetTest, MessageDropsEmptyPattern) {
  ::varrok::kms::RuleSet msg;
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  ASSERT_FALSE((RuleSet{"", "a", "b*"}.MarshalPB(msg)));
  ASSERT_EQ(msg.rules_size(), 2);
  EXPECT_TRUE(msg.rules().contains("a"));
  EXPECT_TRUE(msg.rules().contains("b*"));

  (*msg.mutable_rules())[""];
  RuleSet back{"old"};
  ASSERT_FALSE(back.UnmarshalPB(msg));
  EXPECT_EQ(back, (RuleSet{"a", "b*"}));

  ASSERT_FALSE(back.UnmarshalPB(::varrok::kms::RuleSet()));
  EXPECT_TRUE(back.empty());
}

}  // namespace
}  // namespace ostrel::sdk::kms
