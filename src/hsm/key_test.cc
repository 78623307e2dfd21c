/*
 * Checks the software HSM key from its text form to its derived and sealed output. Fixed texts
 * with known results pin the stored format, so a change to a label, the derivation or the sealing
 * layout shows up as a failure here. Further tests cover agreement between two nodes holding the
 * same secret, refusal of altered or foreign ciphertexts, key generation, the FIPS rule and the
 * stop on an unset key. Most tests build their keys through mustParse. FIPS mode is global to the
 * process, so the test that needs it turns it on for one scope only.
 */
#include "hsm/key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/base64.h"
#include "internal/sys/cpu.h"
#include "internal/testkit/hex.h"
#include "sdk/kms/error.h"

namespace ostrel::hsm {
namespace {

using internal::testkit::BytesOf;
using internal::testkit::Unhex;

// Both texts carry the same 32 bytes and differ only in the cipher, which lets tests tell the
// effect of the cipher from that of the secret. The Generate test rebuilds these bytes as 0, 1, 2
// up to 31.
const std::string kAESText = "hsm:aes256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kChaChaText = "hsm:chacha20:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const base::Context kCtx;

Key mustParse(const std::string& text) {
  auto k = ParseKey(text);
  EXPECT_TRUE(k.has_value()) << k.error().Message();
  // After a failed parse this gives an unset key, so a test that goes on to use it stops the
  // process instead of passing by chance.
  return k.value_or(Key());
}

void expectInvalidCiphertext(const base::Result<base::Bytes>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), sdk::kms::ErrInvalidCiphertext)) << r.error().Message();
}

TEST(Key, TextRoundTrip) {
  const Key aes = mustParse(kAESText);
  EXPECT_EQ(aes.String(), kAESText);
  EXPECT_EQ(aes.String().size(), 55u);
  EXPECT_EQ(aes.Cipher(), key::SecretKeyType::AES256);
  const Key chacha = mustParse(kChaChaText);
  EXPECT_EQ(chacha.String(), kChaChaText);
  EXPECT_EQ(chacha.String().size(), 57u);
  EXPECT_EQ(chacha.Cipher(), key::SecretKeyType::ChaCha20);
  EXPECT_EQ(aes.Name(), "hsm:varrok:soft");
  // A copy is a full key of its own, and Close leaves it usable because it does nothing for this
  // kind.
  Key copy = aes;
  EXPECT_FALSE(copy.Close());
  EXPECT_EQ(copy.String(), kAESText);
}

TEST(Key, ParseErrors) {
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Drops the single "=" from the 44 characters; unpadded base64 has to be refused.
  const std::string unpadded = b64.substr(0, 43);
  // The expected text comes from the decoder itself, so these cases check that ParseKey passes its
  // error on unchanged without pinning the wording.
  auto b64Error = [](const std::string& s) { return base::DecodeBase64(s).error().Message(); };
  struct {
    std::string text, want;
  } cases[] = {
      {"", "hsm: invalid key: missing 'hsm:' prefix"},
      {"aes256:" + b64, "hsm: invalid key: missing 'hsm:' prefix"},
      {"HSM:aes256:" + b64, "hsm: invalid key: missing 'hsm:' prefix"},
      {"hsm:", "hsm: invalid key: cipher not supported"},
      {"hsm:AES256:" + b64, "hsm: invalid key: cipher not supported"},
      {"hsm:ChaCha20:" + b64, "hsm: invalid key: cipher not supported"},
      {"hsm:aes128:" + b64, "hsm: invalid key: cipher not supported"},
      {"hsm:aes256" + b64, "hsm: invalid key: cipher not supported"},
      {"hsm:aes256:" + unpadded, b64Error(unpadded)},
      {"hsm:aes256:" + b64 + "\n", b64Error(b64 + "\n")},
      {"hsm:chacha20:*" + b64.substr(1), b64Error("*" + b64.substr(1))},
      // Well-formed base64 of 31 and 33 bytes, and of nothing.
      {"hsm:aes256:" + base::EncodeBase64(base::Bytes(31)), "hsm: invalid key length"},
      {"hsm:chacha20:" + base::EncodeBase64(base::Bytes(33)), "hsm: invalid key length"},
      {"hsm:aes256:", "hsm: invalid key length"},
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.text);
    ASSERT_FALSE(k.has_value()) << c.text;
    EXPECT_EQ(k.error().Message(), c.want) << c.text;
    // Decoder errors must not repeat the secret.
    EXPECT_EQ(k.error().Message().find(b64.substr(4, 20)), std::string::npos);
  }
}

// The expected values come from testdata/golden.py, which computes the
// derivation and the sealing with Python's hmac, a pure-Python HChaCha20 and
// libsodium.
TEST(Key, PrivateKeyIsTheDerivedSeed) {
  Key aes = mustParse(kAESText);
  Key chacha = mustParse(kChaChaText);
  struct {
    std::string context, want;
  } cases[] = {
      {"", "k4:4It5q_aW0cjR-ziTikFzSy_l5VZ6XDTsJ4FTAKKWE67Q"},
      {"node", "k4:4Ihdg15mSTaM0lXRDO_qti-cSstMaXXLGVIpuYK7WwiU"},
  };
  for (const auto& c : cases) {
    auto pk = aes.PrivateKey(kCtx, base::AsBytes(c.context));
    ASSERT_TRUE(pk.has_value()) << pk.error().Message();
    EXPECT_EQ(pk->String(), c.want);
    EXPECT_EQ(pk->String().size(), 47u);
    // The cipher takes no part in the derivation.
    auto other = chacha.PrivateKey(kCtx, base::AsBytes(c.context));
    ASSERT_TRUE(other.has_value());
    // Both keys hold the same secret, so equal identities show that only the secret and the
    // context count.
    EXPECT_EQ(other->Identity(), pk->Identity());
  }
}

TEST(Key, TwoNodesAgree) {
  Key a = mustParse(kAESText);
  Key b = mustParse(kAESText);
  auto pa = a.PrivateKey(kCtx, BytesOf("internode label!"));
  auto pb = b.PrivateKey(kCtx, BytesOf("internode label!"));
  auto admin = a.PrivateKey(kCtx, {});
  ASSERT_TRUE(pa && pb && admin);
  // The two objects share nothing but their text, as two nodes would.
  EXPECT_EQ(pa->Identity(), pb->Identity());
  EXPECT_FALSE(pa->Identity().IsZero());
  EXPECT_NE(pa->Identity(), admin->Identity());

  const base::Bytes root = BytesOf("encoded root key");
  auto sa = a.Seal(kCtx, root);
  auto sb = b.Seal(kCtx, root);
  ASSERT_TRUE(sa && sb);
  // Sealing adds 44 bytes whatever the plaintext: the 16 bytes here become 60.
  EXPECT_EQ(sa->size(), root.size() + 44);
  // Each seal draws fresh randomness, so equal plaintexts under one key still give different
  // bytes; compare the opened text, never the sealed one.
  EXPECT_NE(*sa, *sb);
  EXPECT_EQ(*b.Unseal(kCtx, *sa), root);
  EXPECT_EQ(*a.Unseal(kCtx, *sb), root);

  // Another key, or the same bytes under the other cipher, cannot unseal it.
  auto other = GenerateKey();
  ASSERT_TRUE(other.has_value());
  expectInvalidCiphertext(other->Unseal(kCtx, *sa));
  // The derivation ignores the cipher, so both keys derive the same sealing bytes, and the refusal
  // comes from the cipher alone.
  Key chacha = mustParse(kChaChaText);
  expectInvalidCiphertext(chacha.Unseal(kCtx, *sa));
  EXPECT_NE(chacha.String(), a.String());
}

TEST(Key, SealFormat) {
  const base::Bytes plaintext = BytesOf("root key plaintext");
  struct {
    std::string text, sealed;
  } cases[] = {
      {kAESText,
       "ff8e402b4dc8f279b153cbf80b7a8578b58e904965c55b34713dab4d7fc3e68d4d19"
       "404142434445464748494a4b4c4d4e4f505152535455565758595a5b"},
      {kChaChaText,
       "b9bb230f2d423e11f688505046acbcc075f6682d5a5e07ddcf984d634fdbafa8f22b"
       "404142434445464748494a4b4c4d4e4f505152535455565758595a5b"},
  };
  for (const auto& c : cases) {
    Key k = mustParse(c.text);
    // Sealed bytes are random, so the format is pinned by opening a stored value: 18 bytes of
    // plaintext plus 44 make 62.
    const base::Bytes golden = Unhex(c.sealed);
    auto opened = k.Unseal(kCtx, golden);
    ASSERT_TRUE(opened.has_value()) << c.text;
    EXPECT_EQ(*opened, plaintext);
    // Flips one bit in each of the 62 bytes in turn, so a part of the format that was not
    // authenticated would be found.
    for (size_t i = 0; i < golden.size(); ++i) {
      base::Bytes bad = golden;
      bad[i] ^= 0x20;
      expectInvalidCiphertext(k.Unseal(kCtx, bad));
    }
    // Input shorter than the 44 added bytes must give the same error as altered input, not a
    // different one or a stop.
    expectInvalidCiphertext(k.Unseal(kCtx, {}));
    // An empty plaintext is allowed and still seals to a non-empty value, as the HSM contract
    // demands.
    auto empty = k.Seal(kCtx, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 44u);
    EXPECT_TRUE(k.Unseal(kCtx, *empty)->empty());
  }
}

TEST(Key, Generate) {
  size_t asked = 0;
  // A counting source makes the key predictable and records how many bytes were requested.
  auto fixed = GenerateKey([&](std::span<uint8_t> out) {
    asked = out.size();
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return base::Error();
  });
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(asked, 32u);
  // The bytes are fixed but the cipher depends on the processor, so the expected text is chosen by
  // the same test GenerateKey makes outside FIPS mode.
  EXPECT_EQ(fixed->String(), internal::sys::SupportsAES() ? kAESText : kChaChaText);
  const base::Error boom = base::Error::New("boom");
  auto failed = GenerateKey([&](auto) { return boom; });
  ASSERT_FALSE(failed.has_value());
  // The source's own error must come back, not a new one with the same text.
  EXPECT_TRUE(failed.error().SameAs(boom));
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->String(), b->String());
  EXPECT_EQ(mustParse(a->String()).String(), a->String());
}

// FIPS mode of the default library context, for the refusals only: this build
// has no FIPS provider to serve approved algorithms.
class FIPSMode {
 public:
  // The null argument selects OpenSSL's default library context, so the setting reaches every user
  // of it until the destructor turns it off again.
  FIPSMode() { EXPECT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1); }
  ~FIPSMode() { EVP_default_properties_enable_fips(nullptr, 0); }
};

TEST(Key, FIPSRule) {
  // Parsed and used for sealing before the mode goes on, because ParseKey would refuse this text
  // afterwards.
  Key chacha = mustParse(kChaChaText);
  auto sealed = chacha.Seal(kCtx, BytesOf("x"));
  ASSERT_TRUE(sealed.has_value());
  {
    FIPSMode fips;
    EXPECT_EQ(ParseKey(kChaChaText).error().Message(),
              "hsm: invalid key: cipher not supported by FIPS module");
    EXPECT_TRUE(ParseKey(kAESText).has_value());
    // A key that is already in memory is refused as well, for sealing here and for unsealing
    // below.
    EXPECT_EQ(chacha.Seal(kCtx, BytesOf("x")).error().Message(),
              "key: cipher not available in FIPS mode");
    EXPECT_EQ(chacha.Unseal(kCtx, *sealed).error().Message(),
              "key: cipher not available in FIPS mode");
    // The test supplies the bytes, so generation does not depend on the library's random source
    // while the mode is on.
    auto generated = GenerateKey([](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), 0);
      return base::Error();
    });
    ASSERT_TRUE(generated.has_value());
    // FIPS mode forces AES256 even on a processor without AES instructions.
    EXPECT_EQ(generated->Cipher(), key::SecretKeyType::AES256);
  }
  // The refusal leaves no trace in the key: once the scope ends, the same object opens the earlier
  // ciphertext.
  EXPECT_TRUE(chacha.Unseal(kCtx, *sealed).has_value());
}

TEST(KeyDeathTest, UnsetKeyStops) {
  // This style runs each death test in a freshly started process, which avoids forking one that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Key unset;
  EXPECT_DEATH((void)unset.String(), "hsm: usage of empty or uninitialized key");
  // The empty arguments do not matter, since the check comes before the input is looked at.
  EXPECT_DEATH((void)unset.Seal(kCtx, {}), "hsm: usage of empty or uninitialized key");
  EXPECT_DEATH((void)unset.Unseal(kCtx, {}), "hsm: usage of empty or uninitialized key");
  EXPECT_DEATH((void)unset.PrivateKey(kCtx, {}), "hsm: usage of empty or uninitialized key");
}

}  // namespace
}  // namespace ostrel::hsm
