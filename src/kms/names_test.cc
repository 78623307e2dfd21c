/*
 * Tables of inputs at and just past the limits are run through validName, validPrefix and
 * verifyTags. The name and prefix tables expect a bool; the tag table expects the exact message,
 * which also pins down the order of the tests inside verifyTags. One further test passes the text
 * form of identities to validName, so a change on either side that parts the two shows up here.
 */
#include "kms/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mtls/identity.h"

namespace ostrel::kms {
namespace {

TEST(ValidName, Cases) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The name with a NUL inside needs its explicit length of 3: a plain literal would end at "a",
  // which is valid. The accented letter fails because both of its UTF-8 bytes lie outside ASCII.
  const std::vector<Case> cases = {
      {"a", true},
      {"a-b", true},
      {"_a", true},
      {"a:b", true},
      {"__", true},
      {"::", true},
      {"A_9:z", true},
      {std::string(80, 'x'), true},
      {"", false},
      {std::string(81, 'x'), false},
      {"-a", false},
      {"a-", false},
      {"-", false},
      {"_", false},
      {":", false},
      {"a b", false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"%2F", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a*", false},
  };
  // The quotes make an empty name or a blank visible in the failure output.
  for (const Case& c : cases) EXPECT_EQ(validName(c.name), c.valid) << "'" << c.name << "'";
}

TEST(ValidName, IdentityTextsPass) {
  mtls::Identity id;
  // Constant fills, so a text that fails comes back on the next run.
  for (int fill : {0x00, 0xff, 0xfb, 0x3e}) {
    id.hash.fill(static_cast<uint8_t>(fill));
    std::string text = id.MarshalText();
    // 46 bytes is well within the 80 of a name, which leaves the alphabet and the "-" rule for
    // validName to confirm.
    EXPECT_EQ(text.size(), 46u);
    EXPECT_TRUE(validName(text)) << text;
  }
}

TEST(ValidPrefix, Cases) {
  struct Case {
    std::string prefix;
    bool valid;
  };
  // A prefix may be cut anywhere in a valid name, so the rules on "-" at the ends and on a lone
  // "_" or ":" do not apply: "a-" begins the valid name "a-b".
  const std::vector<Case> cases = {
      {"", true},
      {"-", true},
      {"a-", true},
      {"-a", true},
      {"_", true},
      {":", true},
      {"ab", true},
      {std::string(80, 'p'), true},
      {std::string(81, 'p'), false},
      {"a.b", false},
      {".", false},
      {"a/", false},
      {"a b", false},
      {"a*", false},
      {"\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validPrefix(c.prefix), c.valid) << "'" << c.prefix << "'";
}

TEST(VerifyTags, Cases) {
  using Tags = std::map<std::string, std::string>;
  Tags many;
  // The keys k0 to k31 make exactly 32 tags, the most allowed; k32 below is the 33rd.
  for (int i = 0; i < 32; ++i) many["k" + std::to_string(i)] = "v";
  Tags tooMany = many;
  tooMany["k32"] = "v";

  struct Case {
    std::string name;
    Tags tags;
    std::string err;  // empty: valid
  };
  const std::string key64(64, 'k'), key65(65, 'k');
  const std::string val256(256, 'v'), val257(257, 'v');
  // The messages hold a 257-byte value in full, which works because verifyTags gives EscapeShort a
  // limit of 512.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"32 tags", many, ""},
      {"33 tags", tooMany, "too many tags"},
      {"64-byte key", {{key64, "v"}}, ""},
      {"65-byte key", {{key65, "v"}}, "tag " + key65 + " is too long"},
      {"256-byte value", {{"k", val256}}, ""},
      {"257-byte value", {{"k", val257}}, "tag value " + val257 + " is too long"},
      {"alphabet", {{"a-Z_0./9", "Az09.-_/x"}}, ""},
      {"empty key", {{"", "v"}}, "tags contain an empty key"},
      {"empty value", {{"env", ""}}, "value for tag env is empty"},
      {"key blank", {{"a b", "v"}}, "tag a b contains invalid characters"},
      {"value blank", {{"env", "prod 1"}}, "tag value prod 1 contains invalid characters"},
      {"value colon", {{"env", "a:b"}}, "tag value a:b contains invalid characters"},
      {"key multibyte", {{"caf\xc3\xa9", "v"}}, "tag caf\xc3\xa9 contains invalid characters"},
      // The tests of one tag run in order: length before alphabet, key before value.
      {"long bad key", {{key65 + " ", "v"}}, "tag " + key65 + " " + " is too long"},
      {"bad key, empty value", {{"a b", ""}}, "value for tag a b is empty"},
      {"bad key, bad value", {{"a b", "c d"}}, "tag a b contains invalid characters"},
  };
  for (const Case& c : cases) {
    base::Error err = verifyTags(c.tags);
    // An empty text stands for success here, so the error itself is tested instead of its message.
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel::kms
