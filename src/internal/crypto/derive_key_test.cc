#include "internal/crypto/derive_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "internal/crypto/random.h"

namespace ostrel::internal::crypto {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

base::Bytes key32() {
  base::Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Expected outputs computed independently with Python's standard library:
//   def dk(h, key, n, label, ctx):
//     out, i = b"", 1
//     while len(out) < n:
//       out += hmac.new(key, struct.pack("<I", i) + label + b"\0" + ctx +
//                       struct.pack("<I", n), h).digest(); i += 1
//     return out[:n]
// with key = bytes(range(32)).
TEST(DeriveKey, MatchesIndependentComputation) {
  struct {
    const EVP_MD* md;
    uint32_t length;
    std::string label, context, want;
  } cases[] = {
      {EVP_sha256(), 0, "ostrel:api-key:1", "ctx", ""},
      {EVP_sha256(), 32, "ostrel:api-key:1", "ctx",
       "495b028cb0a62f02b95a613956a7c69bb543b099da15ec9131ea4253ca606095"},
      {EVP_sha256(), 33, "ostrel:api-key:1", "ctx",
       "6dfc94ef8d13d1a1cf0ff9d5da7dce6625a6036d0ffd3d33a4e224955b7c05b5e3"},
      {EVP_sha256(), 64, "ostrel:api-key:1", "ctx",
       "8723935e7e933f215bde9da604ab43ae2fa5db309ff3fcb09c649d83a0b7ff09"
       "13ee079390eb26eea3235765f1dd8ce50f2e34fdc18efca0c71d746d92b578a6"},
      {EVP_sha256(), 32, "", "",
       "e2a695cc6e068622905918fc03704e8bbccf970ad0954f3c56f288df46911dfe"},
      {EVP_sha256(), 100, "ostrel:root-key:1", "",
       "3d42d63caa0b1f31886e06591296961789183359cd8b63267ffff0aed2af3abf"
       "23b6158db7b53337893961e87f0d5ed32ccc955a8a18c1a5ba0f1969f0792c1e"
       "d677f2756b2a167ef57f26ebf9466e5582f278c2fcb7696bad6e6c489eab1d14"
       "3a6ce1df"},
      // The block size follows the hash.
      {EVP_sha512(), 70, "l", "c",
       "3fa62f7c3d9d7257a54e228015062502d95b9659cf8dc6d0bffd9feb0c2cf8e7"
       "8b7e3069691ca29e95e07ffee48bc1f82399a58011bf84ce425cd3c7fff170a2"
       "4871ae4c3573"},
  };
  const base::Bytes key = key32();
  for (const auto& c : cases) {
    base::Bytes got =
        DeriveKey(c.md, key, c.length, base::AsBytes(c.label), base::AsBytes(c.context));
    ASSERT_EQ(got.size(), c.length);
    EXPECT_EQ(hex(got), c.want) << c.length << " " << c.label;
  }
}

// An empty key is a valid HMAC key; an empty vector has no data pointer.
// Expected outputs from the same Python function with key = b"".
TEST(DeriveKey, EmptyKeyDerives) {
  struct {
    uint32_t length;
    std::string label, context, want;
  } cases[] = {
      {32, "ostrel:api-key:1", "ctx",
       "55552675679be586294a8aa601a06ad75990ea128ae1202f9d1d3265bd21b1ca"},
      {40, "", "",
       "9bd89e42f9113d00f8cbafc9362db7fa7ed0fa3a10af961a631ada433d9030d60a4119f6e4936ba9"},
  };
  const base::Bytes empty;
  ASSERT_EQ(empty.data(), nullptr);
  const uint8_t one = 0;
  for (const auto& c : cases) {
    base::Bytes got =
        DeriveKey(EVP_sha256(), empty, c.length, base::AsBytes(c.label), base::AsBytes(c.context));
    EXPECT_EQ(hex(got), c.want) << c.length;
    // A zero-length key at a real address gives the same bytes.
    base::Bytes same(c.length);
    DeriveKey(EVP_sha256(), std::span<const uint8_t>(&one, 0), base::AsBytes(c.label),
              base::AsBytes(c.context), same);
    EXPECT_EQ(same, got);
  }
}

TEST(DeriveKey, LengthIsPartOfEveryBlock) {
  const base::Bytes key = key32();
  const auto label = base::AsBytes("ostrel:api-key:1");
  base::Bytes a = DeriveKey(EVP_sha256(), key, 32, label, {});
  base::Bytes b = DeriveKey(EVP_sha256(), key, 33, label, {});
  EXPECT_NE(hex(std::span(b).first(32)), hex(a));
  // Deterministic, and the span form agrees.
  base::Bytes again(33);
  DeriveKey(EVP_sha256(), key, label, {}, again);
  EXPECT_EQ(again, b);
  // The context and the label separate outputs.
  EXPECT_NE(DeriveKey(EVP_sha256(), key, 32, label, base::AsBytes("x")), a);
  EXPECT_NE(DeriveKey(EVP_sha256(), key, 32, base::AsBytes("ostrel:root-key:1"), {}), a);
}

TEST(Random, SourceOrPlatform) {
  uint8_t buf[64] = {};
  ASSERT_FALSE(ReadRandom(buf));
  int zeros = 0;
  for (uint8_t c : buf) zeros += c == 0;
  EXPECT_LT(zeros, 16);

  RandomSource failing = [](std::span<uint8_t>) { return base::Error::New("boom"); };
  EXPECT_EQ(ReadRandom(failing, buf).Message(), "boom");
}

}  // namespace
}  // namespace ostrel::internal::crypto
