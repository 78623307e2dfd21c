/*
 * Checks that private keys keep their identity and text through writing and parsing, that their
 * signatures verify, and that malformed texts and unfit key objects are refused with the expected
 * messages. Expected values are taken from OpenSSL directly: opensslIdentity hashes its public key
 * encoding, bn reads single parameters and EVP_DigestVerify judges the signatures. Some helpers
 * assemble key objects a generator would not give, such as RSA keys from chosen parts or an EC
 * scalar without its point. The PrivateKeyKinds tests run once per case of testing::AllKinds.
 * Several RSA tests share the one key from rsaKey, so they must leave it unmodified.
 */
#include "mtls/private_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "internal/testkit/certs.h"
#include "mtls/test_keys.h"

namespace ostrel::mtls {
namespace {

using base::Bytes;
using testing::KeyKindCase;

std::string b64(const Bytes& b) { return base::EncodeBase64URL(b); }
// Takes the expected wording from the decoder itself, so the tests do not fix it twice. The text
// must be one the decoder refuses, as there is no error to read otherwise.
std::string decoderError(std::string_view text) {
  return base::DecodeBase64URL(text).error().Message();
}
// The letter A stands for six zero bits in base64, so these texts decode to zero bytes: 43
// characters are 258 bits, which is 32 bytes and two spare bits; 42 give 31 bytes and 44 give 33.
std::string repeat(size_t n) { return std::string(n, 'A'); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Identity sha256(std::span<const uint8_t> data) {
  Identity id;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), id.hash.data(), &len, EVP_sha256(), nullptr);
  return id;
}

// The identity of a key as OpenSSL's own X.509 encoder writes the key.
Identity opensslIdentity(EVP_PKEY* key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer, which is freed once it has been hashed.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  EXPECT_GT(len, 0);
  Identity id = sha256({der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  return id;
}

// Big-endian and without leading zero bytes. An absent parameter gives an empty result, which
// RSAWithoutCRTValuesIsPrecomputed relies on to show that a value is missing.
Bytes bn(EVP_PKEY* key, const char* name) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &v) != 1) return {};
  Bytes b(BN_num_bytes(v));
  BN_bn2bin(v, b.data());
  BN_free(v);
  return b;
}

// Generated at the first call and kept for the whole run, because making an RSA key is slow.
const PKeyPtr& rsaKey() {
  static PKeyPtr key = testing::GenerateRSA();
  return key;
}

// The kit's shared key as a key of these tests' own.
PKeyPtr own(const internal::testkit::KeyPtr& k) {
  if (!k) return nullptr;
  // Both the kit's pointer and the returned one release a reference, so a second one is needed.
  EVP_PKEY_up_ref(k.get());
  return PKeyPtr(k.get());
}

// An RSA key object from raw parts, built without OpenSSL's checks.
PKeyPtr rsaFromParts(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p,
                     const Bytes& q) {
  // The parameter builder keeps pointers to the numbers rather than copies, so they are freed only
  // after KeyFromParams has returned.
  std::vector<BIGNUM*> owned;
  auto key = internal::testkit::KeyFromParams("RSA", [&](OSSL_PARAM_BLD* bld) {
    auto push = [&](const char* name, const Bytes& v) {
      // An empty part is left out of the key altogether; RSAKeysTheTextCannotHold omits the primes
      // this way.
      if (v.empty()) return;
      owned.push_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
      OSSL_PARAM_BLD_push_BN(bld, name, owned.back());
    };
    push(OSSL_PKEY_PARAM_RSA_N, n);
    push(OSSL_PKEY_PARAM_RSA_E, e);
    push(OSSL_PKEY_PARAM_RSA_D, d);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  });
  for (BIGNUM* b : owned) BN_free(b);
  return own(key);
}

// A P-256 key object holding the scalar 12345 but no public point.
PKeyPtr ecWithoutPoint() {
  BIGNUM* d = BN_new();
  // A small nonzero scalar is valid on P-256, which leaves the missing point as the only reason to
  // refuse the key.
  BN_set_word(d, 12345);
  auto key = internal::testkit::KeyFromParams("EC", [&](OSSL_PARAM_BLD* bld) {
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  });
  BN_free(d);
  return own(key);
}

// A key object holding only the public half of key.
PKeyPtr publicOnly(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  // d2i_PUBKEY moves p forward; der keeps the start of the buffer for OPENSSL_free.
  const unsigned char* p = der;
  PKeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  return pub;
}

// Runs each malformed text through UnmarshalText on a key that already holds something, then
// through ParsePrivateKey, and expects the same message from both.
TEST(PrivateKeyText, BadInputs) {
  auto k3 = [](const Bytes& payload) { return "k3:" + b64(payload); };
  // An RSA payload holds E, P, Q and D in this order, each as a two-byte big-endian length
  // followed by the value. Here the length is 4 and the value 00 01 00 01, which is 65537.
  const Bytes e = {0, 4, 0, 1, 0, 1};
  // P, Q and D are tiny: 251 in one byte, 257 in two and 7 in one. They serve the rows about the
  // framing, which fail before the numbers matter.
  const Bytes p = {0, 1, 0xfb};
  const Bytes q = {0, 2, 0x01, 0x01};
  const Bytes d = {0, 1, 0x07};
  // Two such factors make a modulus beyond what OpenSSL can use.
  Bytes big_prime = cat({{0x04, 0x01}, Bytes(0x401, 0xff)});
  Bytes p256_order(32);
  EC_GROUP* p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  // A scalar must be below the group order, so the order itself is the smallest value that is too
  // large. It fills all 32 bytes, so no padding is needed.
  BN_bn2bin(EC_GROUP_get0_order(p256), p256_order.data());
  EC_GROUP_free(p256);
  Bytes mldsa_payload(33);

  // The rows go by tag and, within a tag, roughly in the order a parser meets the trouble: length,
  // encoding, then content. For k2, 43 letters A give the scalar zero, and 66 bytes of 0xff are
  // 528 set bits, too many for P-521. For k3, the length bytes 1, 4 read as 256 + 4 = 260 and 1,
  // 44 as 256 + 44 = 300. For k4, 44 characters carry one parameter set byte and 32 more bytes.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "mtls: invalid private key"},
      {"k1", "mtls: invalid private key"},
      {"k0:" + repeat(43), "mtls: invalid private key"},
      {"K1:" + repeat(43), "mtls: invalid private key"},
      {"h1:" + repeat(43), "mtls: invalid private key"},

      {"k1:", "mtls: invalid EdDSA private key length 0"},
      {"k1:" + repeat(42), "mtls: invalid EdDSA private key length 31"},
      {"k1:" + repeat(44), "mtls: invalid EdDSA private key length 33"},
      {"k1:" + repeat(42) + "!", decoderError(repeat(42) + "!")},

      {"k2:", "mtls: invalid ECDSA private key length 0"},
      {"k2:" + repeat(50), "mtls: invalid ECDSA private key length 37"},
      {"k2:" + repeat(44), "mtls: invalid ECDSA private key length 33"},
      {"k2:" + repeat(42) + "!",
       "mtls: invalid ECDSA private key: " + decoderError(repeat(42) + "!")},
      {"k2:" + repeat(43), "mtls: invalid ECDSA private key: invalid private key"},
      {"k2:" + b64(p256_order), "mtls: invalid ECDSA private key: invalid private key"},
      {"k2:" + b64(Bytes(66, 0xff)), "mtls: invalid ECDSA private key: invalid private key"},

      {"k3:!!!!", decoderError("!!!!")},
      {"k3:", "mtls: invalid RSA private key parameter E"},
      {k3({0, 4, 0, 1, 0}), "mtls: invalid RSA private key parameter E"},
      {k3({0, 3, 0, 1, 0, 1}),
       "mtls: invalid RSA private key parameter E: invalid encoding length 3"},
      {k3({1, 4, 0, 1, 0, 1}),
       "mtls: invalid RSA private key parameter E: invalid encoding length 260"},
      {k3(e), "mtls: invalid RSA private key parameter P: invalid length encoding"},
      {k3(cat({e, {0}})), "mtls: invalid RSA private key parameter P: invalid length encoding"},
      {k3(cat({e, {0, 0}})), "mtls: invalid RSA private key parameter P: parameter length is zero"},
      {k3(cat({e, {0, 5, 1, 2, 3}})),
       "mtls: invalid RSA private key parameter P: parameter length 5 exceeds data"},
      {k3(cat({e, p, {1, 44, 9}})),
       "mtls: invalid RSA private key parameter Q: parameter length 300 exceeds data"},
      {k3(cat({e, p, q})), "mtls: invalid RSA private key parameter D: invalid length encoding"},
      {k3(cat({e, p, q, {0, 0}})),
       "mtls: invalid RSA private key parameter D: parameter length is zero"},
      {k3(cat({e, p, q, d, {0}})),
       "mtls: invalid RSA private key: private key contains additional data"},
      {k3(cat({e, big_prime, big_prime, d})), "mtls: invalid RSA private key: modulus too large"},

      {"k4:", "mtls: invalid ML-DSA private key length 0 characters, want 44"},
      {"k4:" + repeat(43), "mtls: invalid ML-DSA private key length 43 characters, want 44"},
      {"k4:" + repeat(45), "mtls: invalid ML-DSA private key length 45 characters, want 44"},
      {"k4:" + repeat(43) + "!",
       "mtls: invalid ML-DSA private key: " + decoderError(repeat(43) + "!")},
      {"k4:" + b64(cat({{0x01}, Bytes(32)})), "mtls: invalid ML-DSA parameter set 0x01"},
      {"k4:" + b64(cat({{0x00}, Bytes(32)})), "mtls: invalid ML-DSA parameter set 0x00"},
      {"k4:" + b64(cat({{0xe1}, Bytes(32)})), "mtls: invalid ML-DSA parameter set 0xe1"},
  };
  // Any valid key would do; this one has a seed of 32 zero bytes.
  auto good = ParsePrivateKey("k1:" + repeat(43));
  ASSERT_TRUE(good) << good.error().Message();
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case from affecting the next.
    PrivateKey key = *good;
    base::Error err = key.UnmarshalText(c.text);
    EXPECT_EQ(err.Message(), c.message) << c.text;
    // The identity is still that of the first key, so the failed parse did not replace the state.
    EXPECT_EQ(key.Identity(), good->Identity()) << "changed by a failed parse of " << c.text;
    EXPECT_EQ(ParsePrivateKey(c.text).error().Message(), c.message);
  }
}

// BadInputs compares whole messages; here the inner error must also be reachable through Unwrap.
TEST(PrivateKeyText, CausesStayAttached) {
  // A valid E of 65537 is followed by a P whose length is zero.
  auto zero_p = ParsePrivateKey("k3:" + b64({0, 4, 0, 1, 0, 1, 0, 0}));
  ASSERT_FALSE(zero_p);
  EXPECT_EQ(zero_p.error().Unwrap().Message(), "parameter length is zero");

  // With 44 characters the text passes the length check, so the failure comes from the decoder.
  std::string bad = repeat(43) + "!";
  auto mldsa = ParsePrivateKey("k4:" + bad);
  ASSERT_FALSE(mldsa);
  EXPECT_EQ(mldsa.error().Unwrap().Message(), decoderError(bad));
}

TEST(PrivateKeyText, RSAKeyCheck) {
  auto key = NewPrivateKey(rsaKey().get());
  ASSERT_TRUE(key) << key.error().Message();
  std::string text = key->MarshalText().value();
  Bytes payload = base::DecodeBase64URL(std::string_view(text).substr(3)).value();
  // D is the last field, so this changes its lowest byte. Flipping bit 1 keeps D odd and its
  // length the same, so the framing stays valid and only the check of the key's numbers can fail.
  payload.back() ^= 0x02;  // D no longer inverts E
  auto broken = ParsePrivateKey("k3:" + b64(payload));
  ASSERT_FALSE(broken);
  // Only the prefix is fixed; the rest of the message is the cause, which must be attached as
  // well.
  EXPECT_TRUE(broken.error().Message().starts_with("mtls: invalid RSA private key: "))
      << broken.error().Message();
  EXPECT_TRUE(broken.error().Unwrap());
}

// The scalar 7 is valid on all three curves, so the number of bytes alone must select the curve.
// Unpadded base64 needs 43 characters for 32 bytes (256 / 6, rounded up), 64 for 48 and 88 for 66.
TEST(PrivateKeyText, ECDSACurveFromLength) {
  struct Case {
    size_t bytes;
    size_t chars;
    int bits;
  } cases[] = {{32, 43, 256}, {48, 64, 384}, {66, 88, 521}};
  for (const Case& c : cases) {
    Bytes scalar(c.bytes);
    scalar.back() = 7;
    std::string payload = b64(scalar);
    ASSERT_EQ(payload.size(), c.chars);
    auto key = ParsePrivateKey("k2:" + payload);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(EVP_PKEY_get_bits(key->Private()), c.bits);
    // The leading zero bytes must be written back: 7 cut down to one byte would no longer tell
    // which curve it belongs to.
    EXPECT_EQ(key->MarshalText().value(), "k2:" + payload);
  }
}

TEST(PrivateKey, GeneratedAPIKey) {
  auto key = GenerateKey();
  ASSERT_TRUE(key) << key.error().Message();
  std::string text = key->MarshalText().value();
  // Three characters of tag and 44 for 33 bytes, the parameter set byte and the 32-byte seed.
  EXPECT_EQ(text.size(), 47u);
  // The first payload byte is 0xe0, or 11100000 in bits. Its upper six bits are 56, which base64
  // writes as the digit 4.
  EXPECT_TRUE(text.starts_with("k4:4")) << text.substr(0, 4);
  EXPECT_EQ(key->String(), text);
  EXPECT_STREQ(EVP_PKEY_get0_type_name(key->Private()), "ML-DSA-44");
  EXPECT_EQ(key->Identity(), opensslIdentity(key->Private()));

  auto back = ParsePrivateKey(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Identity(), key->Identity());
  EXPECT_EQ(back->MarshalText().value(), text);

  auto other = GenerateKey();
  ASSERT_TRUE(other);
  // Two generated keys must differ, which would fail if the seed were not filled with fresh random
  // bytes.
  EXPECT_NE(other->Identity(), key->Identity());
}

// A default PrivateKey must answer all of these calls without a state to read from.
TEST(PrivateKey, Empty) {
  PrivateKey key;
  EXPECT_TRUE(key.Identity().IsZero());
  EXPECT_EQ(key.Private(), nullptr);
  EXPECT_EQ(key.Public(), nullptr);
  EXPECT_EQ(key.MarshalText().error().Message(), "mtls: unsupported private key type: <nil>");
  EXPECT_EQ(key.String(), "");
  EXPECT_FALSE(key.Sign(base::AsBytes("x"), {}));
}

// The parameter supplies a name and a generator, so the tests below choose what to expect by name.
class PrivateKeyKinds : public ::testing::TestWithParam<KeyKindCase> {};

TEST_P(PrivateKeyKinds, TextRoundTrip) {
  PKeyPtr raw = GetParam().generate();
  ASSERT_TRUE(raw);
  auto key = NewPrivateKey(raw.get());
  ASSERT_TRUE(key) << key.error().Message();
  // The comparison includes RSA keys, so precomputeRSA has to hand back the same object when given
  // a generated key.
  EXPECT_EQ(key->Private(), raw.get()) << "the key object is wrapped, not copied";
  // The identity is that of OpenSSL's X.509 encoding of the key, so it is the
  // identity of any certificate made for it.
  EXPECT_EQ(key->Identity(), opensslIdentity(raw.get()));
  // Public decodes the stored encoding, so encoding its result again must lead to the same
  // identity.
  EXPECT_EQ(opensslIdentity(key->Public().get()), key->Identity());

  std::string text = key->MarshalText().value();
  const std::string& name = GetParam().name;
  struct Form {
    const char* name;
    const char* prefix;
    // The sizes are the three-character tag plus the payload: 3 + 43 for 32 bytes, 3 + 64 for
    // P-384, 3 + 88 for P-521 and 3 + 44 for ML-DSA. RSA has no fixed size, since its numbers are
    // written without leading zeros.
    size_t size;  // 0: any
  } forms[] = {{"Ed25519", "k1:", 46},  {"P256", "k2:", 46},    {"P384", "k2:", 67},
               {"P521", "k2:", 91},     {"RSA2048", "k3:", 0},  {"MLDSA44", "k4:4", 47},
               {"MLDSA65", "k4:6", 47}, {"MLDSA87", "k4:8", 47}};
  for (const Form& f : forms) {
    // A kind whose name is not in the table passes without a check of its form, so a new kind
    // needs a row here.
    if (name != f.name) continue;
    EXPECT_TRUE(text.starts_with(f.prefix)) << text.substr(0, 4);
    if (f.size) {
      EXPECT_EQ(text.size(), f.size);
    }
  }

  auto back = ParsePrivateKey(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Identity(), key->Identity());
  EXPECT_EQ(back->MarshalText().value(), text);
  // EVP_PKEY_eq compares the public halves; the private half is covered by the equal texts above.
  EXPECT_EQ(EVP_PKEY_eq(back->Private(), raw.get()), 1);
}

// Signs with the private key and verifies through OpenSSL with the object from Public, which also
// shows that the two halves belong together.
TEST_P(PrivateKeyKinds, SignaturesVerify) {
  PKeyPtr raw = GetParam().generate();
  auto key = NewPrivateKey(raw.get());
  ASSERT_TRUE(key) << key.error().Message();
  PKeyPtr pub = key->Public();
  ASSERT_TRUE(pub);
  const std::string msg = "attack at dawn";
  uint8_t digest[32];
  unsigned dlen = 0;
  EVP_Digest(msg.data(), msg.size(), digest, &dlen, EVP_sha256(), nullptr);

  const std::string& name = GetParam().name;
  // These schemes take the message itself; the others receive its SHA-256 digest.
  bool whole_message = name == "Ed25519" || name.starts_with("MLDSA");
  std::vector<SignerOpts> option_sets;
  if (whole_message) {
    option_sets.push_back({});
  } else {
    option_sets.push_back({Hash::kSHA256, false});
    // RSA is tried with both paddings, PKCS #1 v1.5 and PSS.
    if (name.starts_with("RSA")) option_sets.push_back({Hash::kSHA256, true});
  }
  for (const SignerOpts& opts : option_sets) {
    std::span<const uint8_t> input =
        whole_message ? base::AsBytes(msg) : std::span<const uint8_t>(digest, dlen);
    // For ECDSA and RSA, Sign gets the finished digest, while the verifier below gets the message
    // and hashes it itself. The two agree only if Sign does not hash a second time.
    auto sig = key->Sign(input, opts);
    ASSERT_TRUE(sig) << sig.error().Message();

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestVerifyInit_ex(ctx, &pctx, whole_message ? nullptr : "SHA256", nullptr,
                                      nullptr, pub.get(), nullptr),
              1);
    // The verifier must be told of PSS and the salt length, here 32 bytes for SHA-256, as its
    // default is PKCS #1 v1.5. The context pctx belongs to ctx and is not freed separately.
    if (opts.pss) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    EXPECT_EQ(EVP_DigestVerify(ctx, sig->data(), sig->size(),
                               reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
              1)
        << "pss=" << opts.pss;
    EVP_MD_CTX_free(ctx);
  }
  if (whole_message) {
    // Naming a hash must be refused here even though the same key has just signed this message.
    auto refused = key->Sign(base::AsBytes(msg), {Hash::kSHA256, false});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().ends_with(" signs the message itself, not a digest"));
  }
}

INSTANTIATE_TEST_SUITE_P(All, PrivateKeyKinds, ::testing::ValuesIn(testing::AllKinds()),
                         testing::KindName);

TEST(PrivateKey, RSAText) {
  auto key = NewPrivateKey(rsaKey().get());
  ASSERT_TRUE(key) << key.error().Message();
  std::string text = key->MarshalText().value();
  Bytes payload = base::DecodeBase64URL(std::string_view(text).substr(3)).value();
  EVP_PKEY* raw = rsaKey().get();
  // E takes four bytes in the text even though 65537 fits in three, so this prefix is the same for
  // a generated key with that exponent.
  Bytes expected = cat({{0, 4, 0, 1, 0, 1}});
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_D}) {
    Bytes v = bn(raw, name);
    // The length is split into a high and a low byte: 128 bytes of a 1024-bit factor give 0, 128
    // and a D of 256 bytes gives 1, 0.
    expected =
        cat({expected, {static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())}, v});
  }
  EXPECT_EQ(payload, expected);

  auto back = ParsePrivateKey(text);
  ASSERT_TRUE(back) << back.error().Message();
  // The text carries only E, P, Q and D, so the modulus and the CRT values compared here had to be
  // computed again while parsing.
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
    EXPECT_EQ(bn(back->Private(), name), bn(raw, name)) << name;
}

TEST(PrivateKey, RSAExponentLimit) {
  EVP_PKEY* raw = rsaKey().get();
  Bytes n = bn(raw, OSSL_PKEY_PARAM_RSA_N), d = bn(raw, OSSL_PKEY_PARAM_RSA_D);
  Bytes p = bn(raw, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bn(raw, OSSL_PKEY_PARAM_RSA_FACTOR2);

  // The bytes 1, 0, 0, 0, 0 are 2^32 = 4294967296, the smallest exponent beyond the limit. The
  // other parts come from a working key, leaving the exponent as the only cause.
  PKeyPtr too_large = rsaFromParts(n, {1, 0, 0, 0, 0}, d, p, q);
  ASSERT_TRUE(too_large);
  auto refused = NewPrivateKey(too_large.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "mtls: public RSA exponent 4294967296 is too large");

  // Nothing but the exponent's size is checked when wrapping a key.
  PKeyPtr largest = rsaFromParts(n, {0xff, 0xff, 0xff, 0xff}, d, p, q);
  auto accepted = NewPrivateKey(largest.get());
  ASSERT_TRUE(accepted) << accepted.error().Message();
  std::string text = accepted->MarshalText().value();
  // The payload begins with 00 04 ff ff ff ff. These 48 bits make eight characters: two of value 0
  // (A), one of value 19 (T) and five of value 63 (underscore).
  EXPECT_TRUE(text.starts_with("k3:AAT_____")) << text.substr(0, 11);
}

TEST(PrivateKey, RSAWithoutCRTValuesIsPrecomputed) {
  EVP_PKEY* raw = rsaKey().get();
  PKeyPtr bare = rsaFromParts(bn(raw, OSSL_PKEY_PARAM_RSA_N), bn(raw, OSSL_PKEY_PARAM_RSA_E),
                              bn(raw, OSSL_PKEY_PARAM_RSA_D), bn(raw, OSSL_PKEY_PARAM_RSA_FACTOR1),
                              bn(raw, OSSL_PKEY_PARAM_RSA_FACTOR2));
  ASSERT_TRUE(bare);
  // Makes sure the key really starts without CRT values; the comparisons below would prove nothing
  // otherwise.
  ASSERT_TRUE(bn(bare.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1).empty());
  auto key = NewPrivateKey(bare.get());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(bn(key->Private(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
            bn(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  EXPECT_EQ(bn(key->Private(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
            bn(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  // The identity depends on the public half alone, so it equals that of the complete key.
  EXPECT_EQ(key->Identity(), opensslIdentity(raw));
}

TEST(PrivateKey, RSAKeysTheTextCannotHold) {
  EVP_PKEY* raw = rsaKey().get();
  // N, E and D are enough for RSA itself, but the text form needs P and Q.
  PKeyPtr no_primes = rsaFromParts(bn(raw, OSSL_PKEY_PARAM_RSA_N), bn(raw, OSSL_PKEY_PARAM_RSA_E),
                                   bn(raw, OSSL_PKEY_PARAM_RSA_D), {}, {});
  ASSERT_TRUE(no_primes);
  EXPECT_EQ(NewPrivateKey(no_primes.get()).error().Message(),
            "mtls: unsupported RSA private key: missing primes");

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* three = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3);
  ASSERT_EQ(EVP_PKEY_keygen(ctx, &three), 1);
  EVP_PKEY_CTX_free(ctx);
  // NewPrivateKey does not take over the caller's reference, so this pointer frees the key at the
  // end of the test.
  PKeyPtr owned(three);
  EXPECT_EQ(NewPrivateKey(three).error().Message(),
            "mtls: unsupported RSA private key: more than two primes");
}

TEST(PrivateKey, NewPrivateKeyRefuses) {
  struct Case {
    const char* what;
    PKeyPtr key;
    std::string message;
  };
  // These stay alive as named variables because publicOnly borrows the raw pointers while the
  // table is built.
  PKeyPtr ed = testing::GenerateEd25519();
  PKeyPtr ec = testing::GenerateP256();
  PKeyPtr mldsa = testing::GenerateMLDSA44();
  // Gives an object that has an algorithm but no key data. It therefore gets past the check of the
  // kind and must be stopped by its size, unlike a plain EVP_PKEY_new object, which has no
  // algorithm either.
  auto empty = [](const char* alg) {
    PKeyPtr key(EVP_PKEY_new());
    EVP_KEYMGMT* mgmt = EVP_KEYMGMT_fetch(nullptr, alg, nullptr);
    EXPECT_EQ(EVP_PKEY_set_type_by_keymgmt(key.get(), mgmt), 1);
    EVP_KEYMGMT_free(mgmt);
    return key;
  };
  // The rows cover the stages of NewPrivateKey: an unknown kind, an object with no size, a missing
  // private half and a public half that cannot be encoded, as with the lost point or an
  // unsupported curve. The RSA-PSS size is cast to size_t because EVP_PKEY_Q_keygen reads it as a
  // variadic argument of that type.
  Case cases[] = {
      {"nil", nullptr, "mtls: unsupported private key type: <nil>"},
      {"empty object", PKeyPtr(EVP_PKEY_new()), "mtls: unsupported private key type: EVP_PKEY"},
      {"empty ML-DSA", empty("ML-DSA-44"), "mtls: invalid ML-DSA private key"},
      {"empty Ed25519", empty("ED25519"), "mtls: invalid EdDSA private key"},
      {"empty EC", empty("EC"), "mtls: invalid ECDSA private key"},
      {"empty RSA", empty("RSA"), "mtls: invalid RSA private key"},
      {"X25519", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")),
       "mtls: unsupported private key type: X25519"},
      {"Ed448", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")),
       "mtls: unsupported private key type: ED448"},
      {"RSA-PSS", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA-PSS", size_t{2048})),
       "mtls: unsupported private key type: RSA-PSS"},
      {"public RSA", publicOnly(rsaKey().get()),
       "mtls: unsupported private key type: RSA public key"},
      {"public Ed25519", publicOnly(ed.get()),
       "mtls: unsupported private key type: ED25519 public key"},
      {"public EC", publicOnly(ec.get()), "mtls: unsupported private key type: EC public key"},
      {"public ML-DSA", publicOnly(mldsa.get()),
       "mtls: unsupported private key type: ML-DSA-44 public key"},
      {"EC without a point", ecWithoutPoint(), "mtls: invalid ECDSA public key for curve"},
      {"P-224", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224")),
       "mtls: curve P-224 is not supported"},
      {"secp256k1", PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1")),
       "mtls: curve secp256k1 is not supported"},
  };
  for (const Case& c : cases) {
    auto key = NewPrivateKey(c.key.get());
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().Message(), c.message) << c.what;
  }
}

// The same point can be written in full, 97 bytes on P-384, or compressed to 49. The identity must
// come from the full form whichever one the key object is set to.
TEST(PrivateKey, ECDSAIdentityIgnoresPointFormat) {
  PKeyPtr raw = testing::GenerateP384();
  Identity uncompressed = opensslIdentity(raw.get());
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(raw.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "compressed"),
            1);
  // Confirms that the setting changes what OpenSSL writes; without that, the last comparison would
  // pass trivially.
  ASSERT_NE(opensslIdentity(raw.get()), uncompressed);
  auto key = NewPrivateKey(raw.get());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->Identity(), uncompressed);
}

}  // namespace
}  // namespace ostrel::mtls
