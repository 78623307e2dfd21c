#include "hsm/derivation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "internal/testkit/hex.h"

namespace ostrel::hsm {
namespace {

using internal::testkit::Hex;

std::string sha256Hex(std::string_view text, size_t n) {
  uint8_t d[32];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  return Hex(std::span<const uint8_t>(d, n));
}

base::Bytes counting(uint8_t first, size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The constants are frozen: every derived key depends on them.
TEST(Derivation, ConstantsAreFrozen) {
  EXPECT_EQ(kInternodeLabel, "ostrel:internode");
  EXPECT_EQ(kAPIKeyPrefix, "ostrel:hsm:apikey");
  EXPECT_EQ(kEntrustLabel, "ostrel:hsm:entrust");
  EXPECT_EQ(kThalesLabel, "ostrel:hsm:thales");
  EXPECT_EQ(kFortanixLabel, "ostrel:hsm:fortanix");
  // From testdata/golden.py, and as their comment says they were made.
  const struct {
    std::span<const uint8_t> block;
    std::string word, golden;
  } blocks[] = {
      {kEntrustBlock, "entrust", "511234b42cda8a501415734157955d71"},
      {kThalesBlock, "thales", "bd4bbda4fa8331c355d6b923d330d5be"},
      {kFortanixBlock, "fortanix",
       "9819ee6b33813f631ef062a8539b43ed8bd6af2228f662f644467eaa7bf34054"},
      {kFortanixIV, "fortanix-iv", "df5c400eb03ff0f734151e2ff2f970a3"},
  };
  for (const auto& b : blocks) {
    EXPECT_EQ(Hex(b.block), b.golden) << b.word;
    EXPECT_EQ(Hex(b.block), sha256Hex("ostrel:hsm:block:" + b.word, b.block.size())) << b.word;
  }
  EXPECT_NE(Hex(kFortanixIV), Hex(std::span(kFortanixBlock).first(16)));
}

TEST(Derivation, PrefixSeed) {
  EXPECT_EQ(prefixSeed({}), base::Bytes(kAPIKeyPrefix.begin(), kAPIKeyPrefix.end()));
  const std::string ctx = "ctx\0x";
  const std::string want = std::string(kAPIKeyPrefix) + ctx;
  EXPECT_EQ(prefixSeed(base::AsBytes(ctx)), base::Bytes(want.begin(), want.end()));
}

// Seeds and key texts from testdata/golden.py (K counts up from 0x80, as long
// as the kind's K); the identities are frozen from the first run.
TEST(Derivation, GoldenSeeds) {
  const struct {
    std::string_view label;
    size_t kLen;
    std::string context, seed, text, identity;
  } cases[] = {
      {kEntrustLabel, 16, "", "9ad628cb14b38e0d0e8cc31a094df5df95188003cb2ee3bfe01fb29132139f98",
       "k4:4JrWKMsUs44NDozDGglN9d-VGIADyy7jv-AfspEyE5-Y",
       "h1:Lt5JlbQoRTv5Wilhr9zQfH7cwK9KFxEDM255SnH44V0"},
      {kEntrustLabel, 16, "ostrel:internode",
       "f14285361e618caf92746f2c1a7c54a204e102a60afa6afe98d30bf60cb8026a",
       "k4:4PFChTYeYYyvknRvLBp8VKIE4QKmCvpq_pjTC_YMuAJq",
       "h1:ZTUYGR87AQ2az-MI5aKI4o_jR2OFaN3hNjipDNXtO1U"},
      {kEntrustLabel, 16, "node-7",
       "9f5316e55795151872fcee89e7423b84a94d5744a79ae0a844e3de81793ee78e",
       "k4:4J9TFuVXlRUYcvzuiedCO4SpTVdEp5rgqETj3oF5PueO",
       "h1:a-YuCTgBhkRD3V4UYBwhXpGIL2XdY2_6MH-GKQaIiqM"},
      {kThalesLabel, 16, "", "85e54c23c762e8e53fad91a52116c9de22510266a54ba01fc4fc40f7d3a5ce81",
       "k4:4IXlTCPHYujlP62RpSEWyd4iUQJmpUugH8T8QPfTpc6B",
       "h1:SiafULM-Ge7Fv7-y2Sdj6UC3GduxuoFDVIczyEulBXo"},
      {kThalesLabel, 16, "ostrel:internode",
       "6440a4c31c463c03434169b9c152ac8eb7b2e0b245c2e952767d92d5bbcf583f",
       "k4:4GRApMMcRjwDQ0FpucFSrI63suCyRcLpUnZ9ktW7z1g_",
       "h1:meRD8C8JCDNIAMI_JLJlfij3wMY8P5bL9LnltKFuuEo"},
      {kThalesLabel, 16, "node-7",
       "085e8bb1134ade380c6902429a71b2701f9ac01b26737f48585136b77f54b4c2",
       "k4:4Ahei7ETSt44DGkCQppxsnAfmsAbJnN_SFhRNrd_VLTC",
       "h1:TuZ-IZ4OFex493Q819UAgKiAID5c76bGpJGXV8xr-Oo"},
      {kFortanixLabel, 32, "", "605fba39c7229a7997490fbb82801c481582dbe5fa6f967f6434feb8bf44fe94",
       "k4:4GBfujnHIpp5l0kPu4KAHEgVgtvl-m-Wf2Q0_ri_RP6U",
       "h1:wHYGw7hoGlXo7x1xLb5TC2zu4baX3Xymm7s02I-gCdw"},
      {kFortanixLabel, 32, "ostrel:internode",
       "99bd514511e7c938d5dd3f086b92a7ce01659b0bed90bd0a3046943e6075069f",
       "k4:4Jm9UUUR58k41d0_CGuSp84BZZsL7ZC9CjBGlD5gdQaf",
       "h1:RWog9cMJrlpRJ17Khz1TDB6Q0U7H-qQzeMFX9lxEmFM"},
      {kFortanixLabel, 32, "node-7",
       "fa102c5799a266190b6f9078b1067a69a17deb67be3e3995b2f649748ee8b98a",
       "k4:4PoQLFeZomYZC2-QeLEGemmhfetnvj45lbL2SXSO6LmK",
       "h1:ZL5_jM8Fk65eeHyLuJpzRcJ9xQVURPbs8FKw7VORE8U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " [" + c.context + "]");
    const base::Bytes k = counting(0x80, c.kLen);
    std::array<uint8_t, 32> seed{};
    deriveSeed(k, c.label, base::AsBytes(c.context), seed);
    EXPECT_EQ(Hex(seed), c.seed);
    auto key = derivePrivateKey(k, c.label, base::AsBytes(c.context));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(key->String(), c.text);
    EXPECT_EQ(key->Identity().String(), c.identity);
  }
}

}  // namespace
}  // namespace ostrel::hsm
