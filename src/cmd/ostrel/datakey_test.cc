// The versioned ciphertext text of keygen and decrypt, and how a plaintext
// is shown.
#include <gtest/gtest.h>

#include "cmd/ostrel/datakey.h"

namespace ostrel::cmd {
namespace {

TEST(DataKey, VersionedCiphertext) {
  // These bytes encode to text with "+", "/" and padding, so the URL-safe alphabet or a form
  // without padding would not match.
  const base::Bytes ct = {0xfb, 0xff, 0x00, 1};
  EXPECT_EQ(versionedCiphertext(3, ct), "v3:+/8AAQ==");
  auto back = parseCiphertext("v3:+/8AAQ==");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, 3);
  EXPECT_EQ(back->Ciphertext, ct);
  // An explicit plus sign is read as part of the number.
  auto signed_ = parseCiphertext("v+1:AA==");
  ASSERT_TRUE(signed_);
  EXPECT_EQ(signed_->Version, 1);

  struct {
    std::string text, want;
  } bad[] = {
      {"AAAA", "invalid ciphertext: missing key version prefix in 'AAAA'"},
      {"1:AA==", "invalid ciphertext: invalid key version prefix in '1:AA=='"},
      {":AA==", "invalid ciphertext: invalid key version prefix in ':AA=='"},
      {"v:AA==", "invalid ciphertext: invalid key version prefix in 'v:AA==': "},
      {"vx:AA==", "invalid ciphertext: invalid key version prefix in 'vx:AA==': "},
      {"v1:A", "invalid ciphertext 'v1:A': "},
      {"v1:AA-_", "invalid ciphertext 'v1:AA-_': "},
  };
  for (auto& c : bad) {
    auto got = parseCiphertext(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    // An expected text ending in ": " is followed by the cause from the number or base64 parser;
    // its presence is checked by length and its wording left open.
    if (c.want.ends_with(": ")) {
      EXPECT_GT(got.error().Message().size(), c.want.size());
    }
  }
}

TEST(DataKey, PlaintextText) {
  EXPECT_EQ(plaintextText(base::AsBytes("héllo")), "héllo");
  EXPECT_EQ(plaintextText({}), "");
  // The byte ff cannot occur in UTF-8, so this input must come out in base64: ff fe 61 is "//5h".
  const base::Bytes notUTF8 = {0xff, 0xfe, 'a'};
  EXPECT_EQ(plaintextText(notUTF8), "//5h");
  EXPECT_EQ(dataKeyText(2, base::AsBytes("k"), base::AsBytes("c")),
            "Plaintext    aw==\nCiphertext   v2:Yw==\n");
}

}  // namespace
}  // namespace ostrel::cmd
