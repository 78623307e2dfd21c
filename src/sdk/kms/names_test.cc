/*
 * Pins the printed names of privileges and key types, and the exact spellings the key type parser
 * accepts.
 */
#include <gtest/gtest.h>

#include "sdk/kms/key_type.h"
#include "sdk/kms/privilege.h"

namespace ostrel::sdk::kms {
namespace {

TEST(NamesTest, PrivilegeString) {
  EXPECT_EQ(String(Privilege::SysAdmin), "SysAdmin");
  EXPECT_EQ(String(Privilege::Admin), "Admin");
  EXPECT_EQ(String(Privilege::User), "User");
  // None takes the same fallback as an unlisted number.
  EXPECT_EQ(String(Privilege::None), "!INVALID:0");
  EXPECT_EQ(String(static_cast<Privilege>(4)), "!INVALID:4");
  // The largest 32-bit value must print unsigned, not as -1.
  EXPECT_EQ(String(static_cast<Privilege>(4294967295u)), "!INVALID:4294967295");
}

TEST(NamesTest, SecretKeyTypeString) {
  EXPECT_EQ(String(SecretKeyType::AES256), "AES256");
  EXPECT_EQ(String(SecretKeyType::ChaCha20), "ChaCha20");
  EXPECT_EQ(String(SecretKeyType::Unspecified), "!INVALID:0");
  EXPECT_EQ(String(static_cast<SecretKeyType>(7)), "!INVALID:7");
}

TEST(NamesTest, ParseSecretKeyType) {
  EXPECT_EQ(ParseSecretKeyType("AES256").value(), SecretKeyType::AES256);
  EXPECT_EQ(ParseSecretKeyType("ChaCha20").value(), SecretKeyType::ChaCha20);
  // Matching is exact: another case, a space at either end, a number and the text String gives for
  // an invalid type are all refused, and the error quotes the input unchanged.
  for (const char* bad :
       {"", "aes256", " AES256", "AES256 ", "CHACHA20", "chacha20", "1", "!INVALID:0"}) {
    auto r = ParseSecretKeyType(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("kms: key type '") + bad + "' is not supported");
  }
}

}  // namespace
}  // namespace ostrel::sdk::kms
