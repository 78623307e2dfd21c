#include "sdk/kms/protobuf/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::sdk::kms::protobuf {
namespace {

TEST(UTF8, Valid) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\x7f", true},
      {"\xc2\x80", true},          // U+0080
      {"\xdf\xbf", true},          // U+07FF
      {"\xe0\xa0\x80", true},      // U+0800
      {"\xed\x9f\xbf", true},      // U+D7FF
      {"\xee\x80\x80", true},      // U+E000
      {"\xef\xbf\xbf", true},      // U+FFFF
      {"\xf0\x90\x80\x80", true},  // U+10000
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"gr\xc3\xbc\xc3\x9f"
       "e",
       true},
      {"\x80", false},              // lone continuation
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},  // cut short
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xc3\x28", false},  // bad continuation
      {"\xe2\x28\xa1", false},
      {"\xf0\x9f\x98\x28", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.ok) << testing::PrintToString(c.s);
}

}  // namespace
}  // namespace ostrel::sdk::kms::protobuf
