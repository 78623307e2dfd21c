/*
 * Table tests that compare escaped text with the exact bytes wanted, for whole strings and for the
 * form cut at a byte limit.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::base {
namespace {

TEST(Escape, ControlsAndInvalidBytesOnly) {
  // The input with a NUL is given its length, 7, since a plain literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"key-1", "key-1"},
      {"", ""},
      {"it's \"x\"", "it's \"x\""},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x7f", "\\x7f"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"back\\slash", "back\\\\slash"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xc2\x9b", "\\u009b"},
      {"\\\"", "\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(Escape, ShortFormCutsLongTexts) {
  // max counts input bytes before escaping: two control bytes under a limit of 2 give eight
  // characters plus the dots.
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"a\n" + std::string(5, 'x'), 2, "a\\n..."},
      {"\x01\x02\x03", 2, "\\x01\\x02..."},
      {"\xc3\xbc\xc3\xbc", 3, "\xc3\xbc..."},  // not inside the second character
      {std::string(100000, 'k'), 128, std::string(128, 'k') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeShort(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::base
