/*
 * Checks the command table against independently written expectations and exercises the text forms
 * and the parser. The table test walks the declared rows, while the code sweep covers the whole
 * 16-bit range to show that nothing else is accepted. Parsing is tested first with chosen strings
 * and then with a sweep of non-ASCII characters placed inside command names, because upper-casing
 * can turn a few of them into ASCII letters.
 */
#include "sdk/kms/cmds/command.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::sdk::kms::cmds {
namespace {

TEST(CommandTable, CountsSubsetsAndTextForms) {
  // Both sets are spelled out here rather than derived from the table, so a changed flag there
  // fails until it is repeated here.
  const std::set<uint16_t> write = {1,   2,   4,   5,   6,   101, 102, 201,
                                    202, 203, 211, 301, 302, 303, 401, 402};
  const std::set<uint16_t> cluster = {1, 2, 3, 4, 5, 6, 101, 102, 103, 104};
  std::set<uint16_t> codes;
  std::set<std::string_view> names;
  int writes = 0, clusters = 0;
  for (const CommandInfo& c : Commands()) {
    SCOPED_TRACE(c.name);
    codes.insert(c.cmd.Code());
    names.insert(c.name);
    // A bool adds 0 or 1, which makes these sums counts of the flagged rows.
    writes += c.write;
    clusters += c.cluster;
    EXPECT_EQ(c.cmd.IsWrite(), write.contains(c.cmd.Code()));
    EXPECT_EQ(c.cmd.IsCluster(), cluster.contains(c.cmd.Code()));
    EXPECT_EQ(c.cmd.IsWrite(), c.write);
    EXPECT_EQ(c.cmd.IsCluster(), c.cluster);
    EXPECT_EQ(c.cmd.String(), c.name);
    EXPECT_EQ(fmt::format("{}", c.cmd), c.name);
    ASSERT_TRUE(c.cmd.MarshalText().has_value());
    EXPECT_EQ(*c.cmd.MarshalText(), c.name);
    base::Result<Command> parsed = Parse(c.name);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(*parsed, c.cmd);
    // The group is the part before the colon; cluster commands are exactly
    // the CLUSTER and ENCLAVE groups.
    std::string_view group = c.name.substr(0, c.name.find(':'));
    EXPECT_EQ(c.cluster, group == "CLUSTER" || group == "ENCLAVE");
  }
  EXPECT_EQ(Commands().size(), 31u);
  // Sets drop duplicates, so a size equal to the row count proves that no code and no name occurs
  // twice.
  EXPECT_EQ(codes.size(), 31u);
  EXPECT_EQ(names.size(), 31u);
  EXPECT_EQ(writes, 16);
  EXPECT_EQ(clusters, 10);
  // Declared order: KEY:IMPORTRING stands between 203 and 204.
  EXPECT_EQ(Commands()[12].cmd, Command(203));
  EXPECT_EQ(Commands()[13].cmd, kKeyImportRing);
  EXPECT_EQ(Commands()[14].cmd, Command(204));
  EXPECT_EQ(kKeyEncrypt.String(), "KEY:ENCRYPT");
  EXPECT_EQ(kClusterRemoveHSM.String(), "CLUSTER:REMOVEHSM");
}

TEST(CommandTable, EveryOtherCodeIsInvalid) {
  int valid = 0;
  // The counter is wider than a code on purpose: a uint16_t would wrap from 65535 to 0 and the
  // loop would never end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    Command c(static_cast<uint16_t>(code));
    if (c.MarshalText()) {
      ++valid;
      continue;
    }
    ASSERT_EQ(c.String(), "!INVALID:" + std::to_string(code));
    ASSERT_EQ(c.MarshalText().error().Message(), "kms: invalid cmd '" + std::to_string(code) + "'");
    ASSERT_FALSE(c.IsWrite());
    ASSERT_FALSE(c.IsCluster());
  }
  // Together with the 31 distinct codes found in the table, this shows that no code outside it is
  // valid.
  EXPECT_EQ(valid, 31);
}

TEST(Command, TextForms) {
  EXPECT_EQ(Command(7).String(), "!INVALID:7");
  EXPECT_EQ(Command().String(), "!INVALID:0");
  EXPECT_EQ(fmt::format("[{}]", Command(65535)), "[!INVALID:65535]");
  EXPECT_EQ(Command(7).MarshalText().error().Message(), "kms: invalid cmd '7'");

  std::string buf = "x";
  // An Error converts to true when it holds an error, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(kKeyMAC.AppendText(buf));
  EXPECT_EQ(buf, "xKEY:MAC");
  base::Error err = Command(7).AppendText(buf);
  EXPECT_EQ(err.Message(), "kms: invalid cmd '7'");
  EXPECT_EQ(buf, "xKEY:MAC");

  Command c = kKeyList;
  EXPECT_FALSE(c.UnmarshalText("policy:get"));
  EXPECT_EQ(c, kPolicyGet);
  // The failed parse must leave c at the value set by the previous call.
  EXPECT_EQ(c.UnmarshalText("policy:foo").Message(), "kms: invalid cmd 'policy:foo'");
  EXPECT_EQ(c, kPolicyGet);
}

TEST(Parse, Cases) {
  struct Case {
    std::string text;
    int want;  // code, or -1 for an error
  };
  // These sequences are joined at run time because a hex escape swallows all hex digits after it:
  // in "\xC4\xB0DENTITY" the letters D and E would become part of the escape.
  const std::string kSt = "\xEF\xAC\x86";
  const std::string kKelvin = "\xE2\x84\xAA";
  const std::string kDottedI = "\xC4\xB0";
  const std::string kFullwidthK = "\xEF\xBC\xAB";
  // The NUL case passes its length explicitly; otherwise the string would end at the NUL and be
  // the valid "KEY:MAC". The tripled name has 33 characters, well beyond the 18 of the longest
  // command name, "CLUSTER:REMOVENODE".
  const Case cases[] = {
      {"KEY:ENCRYPT", 205},
      {"key:encrypt", 205},
      {"Key:Encrypt", 205},
      {"kEy:iMpOrTrInG", 211},
      {"cluster:addhsm", 5},
      {"key:foo", -1},
      {"", -1},
      {":", -1},
      {"KEY", -1},
      {"KEY:", -1},
      {" KEY:ENCRYPT", -1},
      {"KEY:ENCRYPT ", -1},
      {"KEY_ENCRYPT", -1},
      {std::string("KEY:MAC\0", 8), -1},
      {"KEY:ENCRYPTKEY:ENCRYPTKEY:ENCRYPT", -1},
      {"KEY:LIST\xFF", -1},                        // invalid UTF-8
      {"KEY:LIST\xC4", -1},                        // truncated sequence
      {"KEY:L\xC4\xB1ST", 208},                    // U+0131 dotless i
      {"clu\xC5\xBFter:\xC5\xBFtatu\xC5\xBF", 3},  // U+017F long s
      {"policy:a\xC3\x9Fign", 303},                // U+00DF sharp s -> SS
      {"CLU" + kSt + "ER:STATUS", 3},              // U+FB06 st ligature -> ST
      {"key:li\xEF\xAC\x85versions", 209},         // U+FB05 long s t ligature -> ST
      {kKelvin + "EY:LIST", -1},                   // U+212A Kelvin sign stays itself
      {kDottedI + "DENTITY:LIST", -1},             // U+0130 capital I with dot
      {kFullwidthK + "EY:LIST", -1},               // U+FF2B fullwidth K
      {"KEY:L\xC3\x8DST", -1},                     // U+00CD I with acute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Command> got = Parse(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value());
      // The error quotes the text as given, not its upper-case form.
      EXPECT_EQ(got.error().Message(), "kms: invalid cmd '" + c.text + "'");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Code(), c.want);
    }
  }
}

// Encodes one code point as UTF-8. U+0131 takes the two-byte branch: 0x131 >> 6 is 4, giving 0xC4,
// and the low six bits 0x31 give 0xB1. Surrogates are not rejected here, so the caller has to skip
// them.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The only non-ASCII characters whose full upper case is ASCII (Unicode 14
// UnicodeData and SpecialCasing, as Python's str.upper computes it): every
// other one, put in the place of letters of a name, must not match. Planes 0
// and 1 hold every cased letter outside the private-use planes.
TEST(Parse, NonASCIIUpperCaseSweep) {
  // A command name with a gap between before and after. In "KEY:L" + "ST", dotless i fills the gap
  // and must parse; in "KEY:LI" + "T" it would give "KEY:LIIT" and must not.
  struct Slot {
    const char* before;
    const char* after;
    std::string_view needs;  // the upper case that completes the name
  };
  // No listed character upper-cases to K or L, so those two slots must never match; the K slot
  // would expose a Kelvin sign folded to K. The last slot adds a character to a name that is
  // already complete.
  const Slot slots[] = {
      {"KEY:L", "ST", "I"},       {"KEY:LI", "T", "S"}, {"POLICY:A", "IGN", "SS"},
      {"CLU", "ER:STATUS", "ST"}, {"", "EY:LIST", "K"}, {"KEY:", "IST", "L"},
      {"KEY:LIST", "", ""},
  };
  const std::pair<char32_t, std::string_view> special[] = {
      {0xDF, "SS"},   {0x131, "I"},    {0x17F, "S"},    {0xFB00, "FF"}, {0xFB01, "FI"},
      {0xFB02, "FL"}, {0xFB03, "FFI"}, {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"},
  };
  std::string text;
  for (char32_t cp = 0x80; cp <= 0x1FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string_view upper;
    for (const auto& [c, u] : special)
      if (c == cp) upper = u;
    const std::string ch = utf8(cp);
    for (const Slot& s : slots) {
      // The empty check matters for the last slot: its needs is empty too, so an ordinary
      // character would otherwise be expected to match.
      const bool want = !upper.empty() && upper == s.needs;
      text.assign(s.before).append(ch).append(s.after);
      // A plain comparison keeps the roughly 900,000 parses cheap; a failure message is built just
      // for the first mismatch, which ends the test.
      if (Parse(text).has_value() != want) {
        FAIL() << "U+" << std::hex << static_cast<uint32_t>(cp) << " in " << s.before << "_"
               << s.after;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::sdk::kms::cmds
