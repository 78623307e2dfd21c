/*
 * Compares the block modes with fixed ciphertexts and, where possible, with the openssl command's
 * own output. GCM draws a new IV for each seal, so it has no fixed answer and is tested by a round
 * trip and by input that must be refused.
 */
#include "internal/testkit/aes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/testkit/hex.h"
#include "internal/testkit/tools.h"

namespace ostrel::internal::testkit {
namespace {

// What the openssl command's enc makes of in (no padding), as hex; "" when
// the command is not there.
std::string opensslEnc(const std::string& cipher, const std::string& key, const std::string& iv,
                       const base::Bytes& in) {
  const std::string cmd = OpenSSLCommand();
  if (cmd.empty()) return "";
  // The raw bytes reach enc through a pipe from printf. The -iv option is left out when iv is
  // empty, as in the ECB case.
  const std::string line = "printf '" + PrintfEscaped(in) + "' | " + cmd + " enc -" + cipher +
                           " -nopad -K " + key + (iv.empty() ? "" : " -iv " + iv);
  std::string out;
  if (RunCommand(line, &out) < 0) return "";
  return Hex(base::AsBytes(out));
}

const base::Bytes kKey = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The answers were made with the openssl command's enc; the test asks it
// again where it is installed.
TEST(AES, NoPaddingModesAgreeWithOpenSSL) {
  // The CBC input is 32 bytes, two blocks, so the second block also tests the chaining; the ECB
  // input is one block.
  struct Case {
    std::string cipher, iv, in, want;
  } cases[] = {
      {"aes-256-cbc", "df5c400eb03ff0f734151e2ff2f970a3",
       "9819ee6b33813f631ef062a8539b43ed8bd6af2228f662f644467eaa7bf34054",
       "5e5aaff567d7c83b71d701ef3236da6de183b438a98988b3b69144439c3b518c"},
      {"aes-256-ecb", "", "bd4bbda4fa8331c355d6b923d330d5be", "964e7bef068f846a61f4a76423677093"},
  };
  for (const Case& c : cases) {
    const base::Bytes in = Unhex(c.in);
    const std::string got =
        Hex(c.cipher == "aes-256-cbc" ? AESCBCNoPad(kKey, Unhex(c.iv), in) : AESECBNoPad(kKey, in));
    EXPECT_EQ(got, c.want) << c.cipher;
    const std::string tool = opensslEnc(c.cipher, Hex(kKey), c.iv, in);
    if (!tool.empty()) {
      EXPECT_EQ(tool, c.want) << c.cipher;
    }
  }
}

TEST(AES, GCMSealOpens) {
  const base::Bytes ad = {1, 0, 0, 0}, plain(32, 7);
  GCMSealed s = AESGCMSeal(kKey, plain, ad);
  EXPECT_EQ(s.IV.size(), 12u);
  EXPECT_EQ(s.Tag.size(), 16u);
  EXPECT_EQ(AESGCMOpen(kKey, s.IV, s.Ciphertext, s.Tag, ad), plain);
  // The tag covers the additional data, so leaving it out must fail even with ciphertext and tag
  // intact.
  EXPECT_FALSE(AESGCMOpen(kKey, s.IV, s.Ciphertext, s.Tag, {}));
  // One flipped bit is enough to fail. This comes last because it spoils s for further use.
  s.Tag[0] ^= 1;
  EXPECT_FALSE(AESGCMOpen(kKey, s.IV, s.Ciphertext, s.Tag, ad));
}

}  // namespace
}  // namespace ostrel::internal::testkit
