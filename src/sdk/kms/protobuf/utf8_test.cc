/*
 * Checks the UTF-8 validator and the walk over encoded messages with tables of bytes and expected
 * results. One table calls ValidUTF8 directly. The other passes hand-written protobuf bytes to
 * CheckUTF8Encoded together with the descriptor of a generated request type, and compares the
 * whole error text, so the reported field path is pinned too.
 */
#include "sdk/kms/protobuf/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms::protobuf {
namespace {

// Many sequences sit on either side of a second-byte limit: after 0xE0 the lower limit is 0xA0, so
// e0 a0 80 passes and e0 9f bf fails; after 0xED the upper limit is 0x9F, so ed 9f bf passes and
// ed a0 80 fails.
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

// The walk over an encoding: text fields at any depth are checked, bytes and
// unknown fields are not, and an encoding that does not parse is refused.
TEST(UTF8, Encoded) {
  // A tag is the field number times 8 plus the wire type: 0x22 is field 4, length-delimited, here
  // a tags entry whose key is 0x0a and value 0x12. In the group case 0x63 opens group 12, 0x65 is
  // a fixed32, 0x6b and 0x6c open and close group 13, and 0x64 closes group 12.
  const auto& type = *::varrok::kms::CreateIdentityRequest::descriptor();
  struct {
    const char* name;
    // The explicit lengths keep NUL bytes, which would end a plain literal early.
    std::string data;
    std::string err;
  } cases[] = {
      {"empty", "", ""},
      {"unknown text field", std::string("\xfa\x01\x01\xff", 4), ""},
      {"tag key", std::string("\x22\x05\x0a\x01\xff\x12\x00", 7),
       "protobuf: string field varrok.kms.CreateIdentityRequest.TagsEntry.key holds invalid "
       "UTF-8"},
      {"tag value", std::string("\x22\x05\x0a\x00\x12\x01\xc3", 7),
       "protobuf: string field varrok.kms.CreateIdentityRequest.TagsEntry.value holds invalid "
       "UTF-8"},
      {"length past the end", std::string("\x22\x09\x0a\x00", 4),
       "protobuf: malformed encoding of varrok.kms.CreateIdentityRequest"},
      {"cut varint", std::string("\x08\x80", 2),
       "protobuf: malformed encoding of varrok.kms.CreateIdentityRequest"},
      {"unknown group", std::string("\x63\x65\x01\x02\x03\x04\x6b\x6c\x64\x08\x01", 11), ""},
      {"group without its end", std::string("\x63\x08\x01", 3),
       "protobuf: malformed encoding of varrok.kms.CreateIdentityRequest"},
      {"end of another group", std::string("\x63\x6c", 2),
       "protobuf: malformed encoding of varrok.kms.CreateIdentityRequest"},
      {"stray end group", std::string("\x0c", 1),
       "protobuf: malformed encoding of varrok.kms.CreateIdentityRequest"},
      {"fixed64 cut", std::string("\x09\x01\x02", 3),
       "protobuf: malformed encoding of varrok.kms.CreateIdentityRequest"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckUTF8Encoded(
        type, std::span(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()));
    // No error is compared as the empty string, so accepted input has an empty err.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::sdk::kms::protobuf
