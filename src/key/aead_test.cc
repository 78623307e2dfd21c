/*
 * Checks the AEAD, message-key and HMAC primitives against fixed answers kept as hex. The table
 * test works in both directions: it seals each plaintext and compares the result, then opens the
 * expected bytes rather than the ones just produced, so matching mistakes in sealing and opening
 * cannot cancel out. The AES vectors run one after another on one thread, so they also exercise
 * the reuse of its cached cipher context. The message-key tests call the HMAC and derivation
 * functions directly and check that pad states computed from a key give the same sums as the key.
 */
#include "key/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "internal/testkit/hex.h"
#include "key/hmac_pads.h"

namespace ostrel::key {
namespace {

using internal::testkit::BytesOf;
using internal::testkit::Hex;
using internal::testkit::Unhex;

// Everything but name and cipher is hex: 64 digits make the 32-byte key and 24 the 12-byte nonce.
// sealed is 32 digits longer than plaintext, which is the 16-byte tag.
struct Vector {
  const char* name;
  SecretKeyType cipher;
  std::string key, nonce, ad, plaintext, sealed;
};

// Published vectors: test cases 13, 14 and 16 (AES-256) of McGrew and Viega's GCM paper
// and RFC 8439 section 2.8.2 (ChaCha20-Poly1305); sealed = ciphertext || tag.
const Vector kVectors[] = {
    {"gcm-13", SecretKeyType::AES256, std::string(64, '0'), std::string(24, '0'), "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"gcm-14", SecretKeyType::AES256, std::string(64, '0'), std::string(24, '0'), "",
     std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"gcm-16", SecretKeyType::AES256,
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"rfc8439", SecretKeyType::ChaCha20,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     Hex(base::AsBytes("Ladies and Gentlemen of the class of '99: If I could offer you only "
                       "one tip for the future, sunscreen would be it.")),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
     "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
     "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
};

TEST(AEAD, PublishedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    // The key must decode to 32 bytes and the nonce to 12: the fixed-size spans built below take
    // those lengths as given.
    const base::Bytes key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.ad),
                      pt = Unhex(v.plaintext), want = Unhex(v.sealed);
    // sealAEAD gets a bare pointer and cannot check the room behind it. For gcm-14, 16 bytes of
    // plaintext need 32 here.
    base::Bytes sealed(pt.size() + kTagSize);
    // An error converts to true, so ASSERT_FALSE means that sealing succeeded.
    ASSERT_FALSE(sealAEAD(v.cipher, KeyBytes(key.data(), 32), std::span<const uint8_t, 12>(nonce),
                          pt, ad, sealed.data()));
    EXPECT_EQ(Hex(sealed), v.sealed);

    // Filled with 0xff because the plaintext of gcm-14 is all zeros: a zeroed buffer would match
    // it even if openAEAD wrote nothing.
    base::Bytes opened(pt.size(), 0xff);
    ASSERT_TRUE(openAEAD(v.cipher, KeyBytes(key.data(), 32), std::span<const uint8_t, 12>(nonce),
                         want, ad, opened.data()));
    EXPECT_EQ(opened, pt);

    // A changed tag fails, and what was written is wiped.
    base::Bytes bad = want;
    // Only the tag changes, so the ciphertext still decrypts to the right plaintext in opened
    // before the final step rejects it. The zeros expected below therefore come from the wipe;
    // gcm-16 and rfc8439 show this, as their plaintexts are not zeros.
    bad.back() ^= 1;
    ASSERT_FALSE(openAEAD(v.cipher, KeyBytes(key.data(), 32), std::span<const uint8_t, 12>(nonce),
                          bad, ad, opened.data()));
    EXPECT_EQ(opened, base::Bytes(pt.size(), 0));
  }
}

TEST(AEAD, ShorterThanTagDoesNotOpen) {
  const std::array<uint8_t, 32> key{};
  const std::array<uint8_t, 12> nonce{};
  // One byte less than a tag. The length check has to come first, since sealed.size() - kTagSize
  // would wrap around to a huge size_t.
  const base::Bytes sealed(15);
  // One byte is enough, as openAEAD returns before it writes anything.
  uint8_t out[1];
  EXPECT_FALSE(openAEAD(SecretKeyType::AES256, key, nonce, sealed, {}, out));
  EXPECT_FALSE(openAEAD(SecretKeyType::ChaCha20, key, nonce, sealed, {}, out));
}

// draft-irtf-cfrg-xchacha, section 2.2.1.
TEST(MessageKey, HChaCha20Vector) {
  const base::Bytes key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // These 16 bytes take the place of the salt, which deriveMessageKey hands to HChaCha20 as its
  // input block.
  const base::Bytes input = Unhex("000000090000004a0000000031415927");
  std::array<uint8_t, 32> out;
  deriveMessageKey(SecretKeyType::ChaCha20, KeyBytes(key.data(), 32),
                   std::span<const uint8_t, 16>(input), out);
  EXPECT_EQ(Hex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// RFC 4231 test cases 1, 2 and 6, and a 32-byte key checked with Python's hmac
// module (hmac.new(bytes(range(32)), b"message", hashlib.sha256)).
TEST(MessageKey, HMACSHA256Vectors) {
  // The key lengths are 20, 4, 131 and 32 bytes. HMAC pads keys shorter than SHA-256's 64-byte
  // block with zeros and hashes longer ones first, so the 131-byte key takes the other path.
  struct {
    base::Bytes key;
    std::string msg, want;
  } cases[] = {
      {base::Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {BytesOf("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {base::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), "message",
       "6297b77508a1a30ea4dfadd8f847c31b49aba45de10a79daf721d3f7ec112a24"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> out;
    hmacSHA256(c.key, base::AsBytes(c.msg), out);
    EXPECT_EQ(Hex(out), c.want) << c.msg;
  }
}

TEST(MessageKey, AES256IsHMACOfSalt) {
  // Python: hmac.new(bytes(range(32)), bytes(range(0xa0, 0xb0)), hashlib.sha256)
  const base::Bytes key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const base::Bytes salt = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  std::array<uint8_t, 32> out;
  deriveMessageKey(SecretKeyType::AES256, KeyBytes(key.data(), 32),
                   std::span<const uint8_t, 16>(salt), out);
  EXPECT_EQ(Hex(out), "b1489727b2602a0e047cb237580a4c795aaf9023c5bc6b0b865c7fa17e0a2367");

  // The same from the key's pad states.
  ASSERT_TRUE(hmacPadsUsable());
  HMACPads pads;
  makeHMACPads(KeyBytes(key.data(), 32), pads);
  // Cleared so that the sum left by deriveMessageKey cannot pass for the result of hmacWithPads.
  out.fill(0);
  hmacWithPads(pads, salt, out);
  EXPECT_EQ(Hex(out), "b1489727b2602a0e047cb237580a4c795aaf9023c5bc6b0b865c7fa17e0a2367");
  // A second message from the same pads: the sum would differ if the first call had altered them.
  // The expected value is that of the 32-byte key in HMACSHA256Vectors.
  hmacWithPads(pads, base::AsBytes("message"), out);
  EXPECT_EQ(Hex(out), "6297b77508a1a30ea4dfadd8f847c31b49aba45de10a79daf721d3f7ec112a24");
}

}  // namespace
}  // namespace ostrel::key
