/*
 * Exercises secret keys through their public interface, with the SecretKeyTest cases run once for
 * each cipher. The ciphertext format is pinned in two ways: by fixed golden bytes and by
 * exchanging messages with libsodium in both directions. Further tests cover tampering, short
 * input, threads racing to the first use, new bytes in a used key, the stored encoding and exact
 * error texts. FIPSMode switches state shared by the whole process and restores it on destruction,
 * so whatever needs normal mode has to stay outside its scope.
 */
#include "key/secret_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/protobuf/key.pb.h"
#include "internal/testkit/hex.h"
#include "sdk/kms/error.h"

namespace ostrel::key {
namespace {

using internal::testkit::BytesOf;
using internal::testkit::Hex;
using internal::testkit::Unhex;

// The golden ciphertexts open only under these bytes. Tests that need a different key flip one bit
// in a copy.
const base::Bytes kKey = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

SecretKey mustKey(SecretKeyType t, const base::Bytes& b = kKey) {
  auto k = NewSecretKey(t, b);
  EXPECT_TRUE(k.has_value()) << k.error().Message();
  return *k;
}

// Checks every face of a refusal: the ErrInvalidCiphertext identity, the sdk error with status
// 400, and a text that does not tell which check failed. A failed ASSERT leaves only this helper,
// so the calling test goes on; what names the case.
void expectInvalidCiphertext(const base::Result<base::Bytes>& r, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_TRUE(base::Is(r.error(), sdk::kms::ErrInvalidCiphertext)) << what;
  ASSERT_NE(sdk::kms::AsError(r.error()), nullptr) << what;
  EXPECT_EQ(sdk::kms::AsError(r.error())->Status(), 400) << what;
  EXPECT_EQ(r.error().Message(), "invalid ciphertext") << what;
}

class SecretKeyTest : public ::testing::TestWithParam<SecretKeyType> {};

// The cipher name becomes the test suffix, as in Ciphers/SecretKeyTest.ShortCiphertexts/AES256.
// GoogleTest accepts only letters, digits and underscores there, which holds for the names of the
// two valid types.
INSTANTIATE_TEST_SUITE_P(Ciphers, SecretKeyTest,
                         ::testing::Values(SecretKeyType::AES256, SecretKeyType::ChaCha20),
                         [](const auto& info) { return String(info.param); });

// Made once, independently of this code, by testdata/golden.py: Python's hmac
// and a pure-Python HChaCha20 for the per-message key, libsodium through ctypes
// for the AEAD. Key bytes(range(32)), salt a0..af, nonce b0..bb.
TEST_P(SecretKeyTest, OpensGoldenCiphertexts) {
  const bool aes = GetParam() == SecretKeyType::AES256;
  // The first line of each literal is 16 sealed bytes and the 16-byte tag, the second the salt and
  // nonce: 60 bytes for a plaintext of 16.
  const base::Bytes golden =
      Unhex(aes ? "d3775161f3da2120c1baf588180666d34fab9c1e534319ece41d2f73f802e39f"
                  "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babb"
                : "ac05f8bb0fb5dffeaaa2f25163c23bbe6534cb86e1bf263c3a55c91b69949423"
                  "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babb");
  // With nothing to seal, the tag alone precedes the salt and nonce. This one was sealed without
  // associated data, so it is opened without any.
  const base::Bytes empty = Unhex(aes ? "832292083357ebeed8d503c5c69dccc0a0a1a2a3a4a5a6a7a8a9aaabac"
                                        "adaeafb0b1b2b3b4b5b6b7b8b9babb"
                                      : "c8ab971c3b4a3b968da12bd463139ce1a0a1a2a3a4a5a6a7a8a9aaabac"
                                        "adaeafb0b1b2b3b4b5b6b7b8b9babb");
  const SecretKey k = mustKey(GetParam());
  auto pt = k.Decrypt(golden, BytesOf("enclave/e1/key/k1"));
  ASSERT_TRUE(pt.has_value()) << pt.error().Message();
  EXPECT_EQ(*pt, BytesOf("golden plaintext"));
  // Associated data is authenticated but not stored, so a caller that names another key, or none,
  // must be refused although the ciphertext is intact.
  expectInvalidCiphertext(k.Decrypt(golden, BytesOf("enclave/e1/key/k2")), "other ad");
  expectInvalidCiphertext(k.Decrypt(golden), "no ad");

  ASSERT_EQ(empty.size(), 44u);
  auto none = k.Decrypt(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The layout checked against libsodium, an implementation independent of the
// OpenSSL code under test: ciphertext and tag, salt, nonce; the per-message
// key is libsodium's HMAC-SHA-256 of the salt (AES256) or HChaCha20 (ChaCha20).
TEST_P(SecretKeyTest, LayoutAgreesWithLibsodium) {
  // sodium_init returns 1 when it has already run, which is as good as 0; only a negative result
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  const bool aes = GetParam() == SecretKeyType::AES256;
  // libsodium offers AES-256-GCM only where the CPU supports it, which is known only at run time
  // and after sodium_init.
  if (aes && !crypto_aead_aes256gcm_is_available()) GTEST_SKIP() << "no AES-GCM in libsodium";
  // Writes 32 bytes to mk from the 16 bytes at salt. The null argument of HChaCha20 selects its
  // standard constant.
  auto deriveMK = [&](const uint8_t* salt, uint8_t* mk) {
    if (aes) {
      crypto_auth_hmacsha256(mk, salt, 16, kKey.data());
    } else {
      crypto_core_hchacha20(mk, salt, kKey.data(), nullptr);
    }
  };
  const SecretKey k = mustKey(GetParam());
  const base::Bytes ad = BytesOf("cluster/info");

  // 15, 16 and 17 straddle the AES block size: the output must be n + 44 each time, so nothing is
  // padded. Size 0 leaves a tag with no data before it.
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    base::Bytes pt(n);
    if (n > 0) randombytes_buf(pt.data(), n);
    auto ct = k.Encrypt(pt, ad);
    ASSERT_TRUE(ct.has_value());
    ASSERT_EQ(ct->size(), n + 44);
    const uint8_t* salt = ct->data() + n + 16;
    const uint8_t* nonce = ct->data() + n + 32;
    uint8_t mk[32];
    deriveMK(salt, mk);
    // The spare byte gives libsodium a real buffer even for n = 0; resizing to len drops it again.
    base::Bytes opened(n + 1);
    unsigned long long len = 0;
    const int rc =
        aes ? crypto_aead_aes256gcm_decrypt(opened.data(), &len, nullptr, ct->data(), n + 16,
                                            ad.data(), ad.size(), nonce, mk)
            : crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &len, nullptr, ct->data(),
                                                        n + 16, ad.data(), ad.size(), nonce, mk);
    ASSERT_EQ(rc, 0) << n;
    opened.resize(len);
    EXPECT_EQ(opened, pt);

    // And the other way round: libsodium seals, Decrypt opens.
    base::Bytes theirs(n + 44);
    // The tail is one 28-byte draw: salt at 0, nonce at 16. libsodium writes the data and its tag
    // into the n + 16 bytes before it, so the parts meet without a gap.
    uint8_t* tail = theirs.data() + n + 16;
    randombytes_buf(tail, 28);
    deriveMK(tail, mk);
    if (aes) {
      crypto_aead_aes256gcm_encrypt(theirs.data(), &len, pt.data(), n, ad.data(), ad.size(),
                                    nullptr, tail + 16, mk);
    } else {
      crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &len, pt.data(), n, ad.data(),
                                                ad.size(), nullptr, tail + 16, mk);
    }
    auto mine = k.Decrypt(theirs, ad);
    ASSERT_TRUE(mine.has_value()) << n;
    EXPECT_EQ(*mine, pt);
  }
}

TEST_P(SecretKeyTest, EveryChangedByteFails) {
  const SecretKey k = mustKey(GetParam());
  const base::Bytes ad = BytesOf("enclave/e1/key/k1");
  auto ct = k.Encrypt(BytesOf("twenty bytes of data"), ad);
  ASSERT_TRUE(ct.has_value());
  // 20 bytes of text and 44 of overhead.
  ASSERT_EQ(ct->size(), 64u);
  for (size_t i = 0; i < ct->size(); ++i) {
    // Flips the lowest and then the highest bit at each position: 0 to 19 are data, 20 to 35 tag,
    // 36 to 51 salt, 52 to 63 nonce. A changed salt is caught because it leads to another message
    // key, under which the tag does not match.
    for (uint8_t flip : {0x01, 0x80}) {
      base::Bytes bad = *ct;
      bad[i] ^= flip;
      expectInvalidCiphertext(k.Decrypt(bad, ad), "byte " + std::to_string(i));
    }
  }
  // Decrypt finds the tag, salt and nonce from the end, so a byte added or removed at the front
  // leaves those three intact and alters only the sealed data. The refusal then has to come from
  // the AEAD and not from a length check.
  base::Bytes longer = *ct;
  longer.insert(longer.begin(), 0);
  expectInvalidCiphertext(k.Decrypt(longer, ad), "prefixed");
  expectInvalidCiphertext(k.Decrypt(std::span(*ct).subspan(1), ad), "cut");
  expectInvalidCiphertext(k.Decrypt(*ct, BytesOf("enclave/e1/key/k2")), "other ad");

  // The same bytes under the other cipher, or another key, do not open it.
  const SecretKeyType other =
      GetParam() == SecretKeyType::AES256 ? SecretKeyType::ChaCha20 : SecretKeyType::AES256;
  expectInvalidCiphertext(mustKey(other).Decrypt(*ct, ad), "other cipher");
  base::Bytes otherBytes = kKey;
  otherBytes[31] ^= 1;
  expectInvalidCiphertext(mustKey(GetParam(), otherBytes).Decrypt(*ct, ad), "other key");

  // The control: the untouched ciphertext still opens, so the refusals above are due to the
  // changes.
  auto pt = k.Decrypt(*ct, ad);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(*pt, BytesOf("twenty bytes of data"));
}

TEST_P(SecretKeyTest, ShortCiphertexts) {
  const SecretKey k = mustKey(GetParam());
  // One byte below the minimum of 44. Lengths up to 28 leave no sealed part and 29 to 43 no whole
  // tag; callers see the same error for both.
  base::Bytes junk(43);
  randombytes_buf(junk.data(), junk.size());
  for (size_t n = 0; n <= 43; ++n)
    expectInvalidCiphertext(k.Decrypt(std::span(junk).first(n)), std::to_string(n) + " bytes");
}

TEST_P(SecretKeyTest, EmptyPlaintextAndFreshRandomness) {
  const SecretKey k = mustKey(GetParam());
  auto a = k.Encrypt({}, BytesOf("ad"));
  auto b = k.Encrypt({}, BytesOf("ad"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 44u);
  // Key, plaintext and associated data are the same, so the outputs can differ only through the
  // random salt and nonce.
  EXPECT_NE(*a, *b);
  for (const auto& ct : {*a, *b}) {
    auto pt = k.Decrypt(ct, BytesOf("ad"));
    ASSERT_TRUE(pt.has_value());
    EXPECT_TRUE(pt->empty());
  }
}

// One key shared by several threads, which race to its first use.
TEST_P(SecretKeyTest, ConcurrentUse) {
  // Sealed by a separate object with the same bytes, so that k is still unused when the threads
  // start and they meet at its first use.
  const auto shared = mustKey(GetParam()).Encrypt(BytesOf("shared"), BytesOf("ad"));
  ASSERT_TRUE(shared.has_value());
  const SecretKey k = mustKey(GetParam());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Length and fill byte depend on the thread, from 100 bytes of 0 to 103 bytes of 3, so that
      // a mix-up between threads shows.
      const base::Bytes pt(100 + t, static_cast<uint8_t>(t));
      for (int i = 0; i < 200; ++i) {
        auto ct = k.Encrypt(pt, BytesOf("ad"));
        // After a failed Encrypt, back is a default Result. It cannot match the non-empty pt, so
        // the round is counted as a failure.
        auto back = ct ? k.Decrypt(*ct, BytesOf("ad")) : base::Result<base::Bytes>();
        // Opens a ciphertext made elsewhere. A round trip alone would miss a message key that is
        // wrong in the same way on both sides.
        auto other = k.Decrypt(*shared, BytesOf("ad"));
        if (!back || *back != pt || !other || *other != BytesOf("shared")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// What a key derives from its bytes at first use must follow the bytes when
// they change, and travel with copies.
TEST_P(SecretKeyTest, UsedKeyTakesNewBytes) {
  const base::Bytes ad = BytesOf("ad");
  base::Bytes otherBytes = kKey;
  // One bit apart from kKey is enough for an unrelated message key.
  otherBytes[0] ^= 1;
  const SecretKey other = mustKey(GetParam(), otherBytes);
  pellmor::kms::SecretKey msg;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(other.MarshalPB(msg));
  const base::Bytes bin = other.MarshalBinary().value();

  const std::pair<const char*, std::function<void(SecretKey&)>> changes[] = {
      {"UnmarshalPB", [&](SecretKey& k) { ASSERT_FALSE(k.UnmarshalPB(msg)); }},
      {"UnmarshalBinary", [&](SecretKey& k) { ASSERT_FALSE(k.UnmarshalBinary(bin)); }},
      {"assigned", [&](SecretKey& k) { k = other; }},
      {"assigned a used key",
       [&](SecretKey& k) {
         // Encrypting once gives used its own pads where the cipher has them, so the assignment
         // has ready pads to copy along with the bytes.
         SecretKey used = mustKey(GetParam(), otherBytes);
         ASSERT_TRUE(used.Encrypt(BytesOf("x")).has_value());
         k = used;
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    SecretKey k = mustKey(GetParam());
    // This use makes k derive its pads from the old bytes, which is the state that the change has
    // to replace.
    const auto before = k.Encrypt(BytesOf("before"), ad).value();
    change(k);
    // Copied after the change but before k is used again, so the copy receives just what the
    // change left behind.
    const SecretKey copy = k;
    for (const SecretKey* key : {static_cast<const SecretKey*>(&k), &copy}) {
      // Pads left over from the old bytes would still open this ciphertext.
      expectInvalidCiphertext(key->Decrypt(before, ad), "old ciphertext");
      auto ct = key->Encrypt(BytesOf("after"), ad);
      ASSERT_TRUE(ct.has_value());
      // A separate key object with the new bytes must open the result. Had k opened it itself,
      // stale pads would have passed unnoticed.
      EXPECT_EQ(other.Decrypt(*ct, ad).value(), BytesOf("after"));
    }
  }
}

TEST(SecretKey, NewAndGenerate) {
  auto short16 = NewSecretKey(SecretKeyType::AES256, base::Bytes(16));
  ASSERT_FALSE(short16.has_value());
  EXPECT_EQ(short16.error().Message(), "key: invalid key length '16' for 'AES256'");
  auto long33 = NewSecretKey(SecretKeyType::ChaCha20, base::Bytes(33));
  ASSERT_FALSE(long33.has_value());
  EXPECT_EQ(long33.error().Message(), "key: invalid key length '33' for 'ChaCha20'");
  EXPECT_EQ(mustKey(SecretKeyType::ChaCha20).Type(), SecretKeyType::ChaCha20);
  EXPECT_EQ(SecretKey().Type(), SecretKeyType{});
  EXPECT_EQ(SecretKey::Overhead(), 44u);

  // The source is read for exactly 32 bytes; its failure comes back as it is.
  size_t asked = 0;
  auto fixed = GenerateSecretKey(SecretKeyType::AES256, [&](std::span<uint8_t> out) {
    asked = out.size();
    std::copy_n(kKey.begin(), out.size(), out.begin());
    return base::Error();
  });
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(asked, 32u);
  // SecretKey has no equality operator; equal encodings mean equal type and bytes.
  EXPECT_EQ(*fixed->MarshalBinary(), *mustKey(SecretKeyType::AES256).MarshalBinary());
  const base::Error boom = base::Error::New("boom");
  auto failed = GenerateSecretKey(SecretKeyType::AES256, [&](auto) { return boom; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(boom));

  // With no source given the default one supplies the bytes, and two keys must not come out the
  // same.
  auto a = GenerateSecretKey(SecretKeyType::AES256);
  auto b = GenerateSecretKey(SecretKeyType::AES256);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a->MarshalBinary(), *b->MarshalBinary());
}

TEST(SecretKey, StoredMessage) {
  pellmor::kms::SecretKey msg;
  ASSERT_FALSE(mustKey(SecretKeyType::ChaCha20).MarshalPB(msg));
  EXPECT_EQ(msg.key(), std::string(kKey.begin(), kKey.end()));
  EXPECT_EQ(msg.type(), 2u);
  EXPECT_EQ(SecretKey().MarshalPB(msg).Message(), "key: secret key is not initialized");
  // Outside FIPS mode NewSecretKey accepts an unknown type, so such a key can exist and MarshalPB
  // has to refuse to store it.
  auto odd = NewSecretKey(static_cast<SecretKeyType>(7), kKey);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->MarshalPB(msg).Message(), "key: invalid secret key type '7'");

  // An empty want means success. The row with length 33 and type 9 is wrong in both respects and
  // shows that the length is checked first.
  struct {
    size_t length;
    uint32_t type;
    std::string want;
  } cases[] = {
      {32, 1, ""},
      {32, 2, ""},
      {31, 1, "key: invalid secret key length '31'"},
      {0, 1, "key: invalid secret key length '0'"},
      {33, 9, "key: invalid secret key length '33'"},
      {32, 0, "key: invalid secret key type '0'"},
      {32, 3, "key: invalid secret key type '3'"},
  };
  for (const auto& c : cases) {
    pellmor::kms::SecretKey in;
    in.set_key(std::string(c.length, 'k'));
    in.set_type(c.type);
    // Starts as a valid AES256 key, so that a failed read can be seen to leave the type as it was.
    SecretKey k = mustKey(SecretKeyType::AES256);
    EXPECT_EQ(k.UnmarshalPB(in).Message(), c.want) << c.length << " " << c.type;
    EXPECT_EQ(k.Type(), c.want.empty() ? static_cast<SecretKeyType>(c.type)
                                       : SecretKeyType::AES256);  // unchanged on error
  }
  // A message without fields has an empty key, so it fails on length 0 before its type is looked
  // at.
  SecretKey k;
  EXPECT_EQ(k.UnmarshalPB(pellmor::kms::SecretKey()).Message(),
            "key: invalid secret key length '0'");

  // Binary round trip: field 1 bytes, field 2 varint.
  auto bin = mustKey(SecretKeyType::ChaCha20).MarshalBinary();
  ASSERT_TRUE(bin.has_value());
  // 0a is field 1 with a length, 20 is that length (32), and the key follows; 10 is field 2 as a
  // varint and 02 is ChaCha20. That makes 36 bytes in all.
  EXPECT_EQ(Hex(*bin), "0a20" + Hex(kKey) + "1002");
  ASSERT_FALSE(k.UnmarshalBinary(*bin));
  EXPECT_EQ(k.Type(), SecretKeyType::ChaCha20);
  // A field tag without its length is cut off, so decoding fails before UnmarshalPB sees the
  // message.
  EXPECT_EQ(k.UnmarshalBinary(Unhex("0a")).Message(),
            "protobuf: invalid binary encoding of pellmor.kms.SecretKey");
  EXPECT_EQ(SecretKey().MarshalBinary().error().Message(), "key: secret key is not initialized");
}

TEST(SecretKey, Strings) {
  EXPECT_EQ(String(SecretKeyType::AES256), "AES256");
  EXPECT_EQ(String(SecretKeyType::ChaCha20), "ChaCha20");
  // Values without a name still print, with their number, so error texts can show whatever was
  // stored.
  EXPECT_EQ(String(SecretKeyType{}), "!INVALID:0");
  EXPECT_EQ(String(static_cast<SecretKeyType>(7)), "!INVALID:7");
  EXPECT_EQ(String(Hash::SHA256), "SHA256");
  // The largest 32-bit value must print as unsigned and not as -1.
  EXPECT_EQ(String(static_cast<Hash>(4294967295u)), "!INVALID:4294967295");
}

TEST(SecretKeyDeathTest, UnsetKeyStops) {
  // The threadsafe style runs the test binary again for each death check instead of relying on a
  // bare fork, which is unreliable once a process has had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SecretKey unset;
  EXPECT_DEATH((void)unset.Encrypt({}), "key: usage of empty or uninitialized secret key");
  // 60 bytes is above the minimum of 44, so the length cannot be what stops it.
  EXPECT_DEATH((void)unset.Decrypt(base::Bytes(60)),
               "key: usage of empty or uninitialized secret key");
  // Type 3 is neither unset nor known. It passes the check for an unset key and CheckFIPS, then
  // stops in a later call with a different text.
  auto odd = NewSecretKey(static_cast<SecretKeyType>(3), kKey);
  ASSERT_TRUE(odd.has_value());
  EXPECT_DEATH((void)odd->Encrypt({}), "key: invalid secret key type");
}

// Switches the default library context into FIPS mode for one test. Only the
// refusals are tested in it: this build has no FIPS provider to serve
// approved algorithms.
class FIPSMode {
 public:
  FIPSMode() { EXPECT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1); }
  // Runs on an early return from a failed ASSERT as well, so later tests do not inherit FIPS mode.
  ~FIPSMode() { EVP_default_properties_enable_fips(nullptr, 0); }
};

TEST(SecretKey, FIPSRule) {
  const SecretKey chacha = mustKey(SecretKeyType::ChaCha20);
  // Sealed before the switch, so that Decrypt has a genuine ciphertext to refuse and only the mode
  // can be the reason.
  auto ct = chacha.Encrypt(BytesOf("x"));
  ASSERT_TRUE(ct.has_value());
  pellmor::kms::SecretKey msg;
  ASSERT_FALSE(chacha.MarshalPB(msg));
  {
    FIPSMode fips;
    const std::string refused = "key: cipher not available in FIPS mode";
    EXPECT_EQ(NewSecretKey(SecretKeyType::ChaCha20, kKey).error().Message(), refused);
    // The FIPS rule comes before the length check.
    EXPECT_EQ(NewSecretKey(SecretKeyType::ChaCha20, base::Bytes(3)).error().Message(), refused);
    // GenerateSecretKey reads its source before NewSecretKey applies the rule. The source
    // therefore has to succeed, or its own error would come back instead.
    EXPECT_EQ(GenerateSecretKey(SecretKeyType::ChaCha20,
                                [](std::span<uint8_t> b) {
                                  std::fill(b.begin(), b.end(), 1);
                                  return base::Error();
                                })
                  .error()
                  .Message(),
              refused);
    EXPECT_EQ(chacha.Encrypt(BytesOf("x")).error().Message(), refused);
    EXPECT_EQ(chacha.Decrypt(*ct).error().Message(), refused);
    // Empty input would otherwise be an invalid ciphertext; the FIPS rule is applied before the
    // length is looked at.
    EXPECT_EQ(chacha.Decrypt({}).error().Message(), refused);
    // Reading is not refused; using is.
    SecretKey read;
    EXPECT_FALSE(read.UnmarshalPB(msg));
    EXPECT_EQ(read.Type(), SecretKeyType::ChaCha20);
    EXPECT_TRUE(NewSecretKey(SecretKeyType::AES256, kKey).has_value());
  }
  // Back in normal mode the same key object opens its ciphertext again: the refusals left no trace
  // in it.
  EXPECT_TRUE(chacha.Decrypt(*ct).has_value());
}

}  // namespace
}  // namespace ostrel::key
