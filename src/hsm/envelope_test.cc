/*
 * Seals and opens envelopes with a local secret key playing the part of the service. The fake
 * counts its calls and keeps the last associated data, which shows whether the service step was
 * reached and what it was given. Failure tests pair the returned error with the records captured
 * while it was made, because errors of the envelope code are logged and those of the service step
 * are only passed on or wrapped. The remaining tests pin the associated data, the encoded bytes
 * and the failure to encode.
 */
#include "hsm/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "hsm/error_log_test.h"
#include "internal/protobuf/hsm.pb.h"
#include "key/secret_key.h"
#include "sdk/kms/error.h"

namespace ostrel::hsm {
namespace {

using Bytes = base::Bytes;

// Expects lower-case hex without separators. Two digits make one byte, high half first: "ac" gives
// 10 << 4 | 12 = 172. The i + 1 bound drops a last odd digit.
Bytes unhex(std::string_view s) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return b;
}

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

const Bytes kAD = {1, 0, 0, 0};

// A stand-in for a service: wraps data keys under its own secret key, with
// the associated data it is given, and counts its calls.
struct FakeService {
  key::SecretKey key = key::GenerateSecretKey(key::SecretKeyType::AES256).value();
  int wraps = 0, unwraps = 0;
  Bytes lastAD;

  auto wrap() {
    return [this](std::span<const uint8_t, 32> dataKey, std::span<const uint8_t> ad,
                  pellmor::kms::HashicorpVaultCiphertext& env) -> base::Error {
      ++wraps;
      // Copied because the span points into an array local to the running seal or unseal, which is
      // gone when the test compares it.
      lastAD.assign(ad.begin(), ad.end());
      auto wrapped = key.Encrypt(dataKey, ad);
      if (!wrapped) return wrapped.error();
      env.set_datakey(str(*wrapped));
      return {};
    };
  }
  auto unwrap() {
    return [this](const pellmor::kms::HashicorpVaultCiphertext& env,
                  std::span<const uint8_t> ad) -> base::Result<Bytes> {
      ++unwraps;
      lastAD.assign(ad.begin(), ad.end());
      return key.Decrypt(base::AsBytes(env.datakey()), ad);
    };
  }
};

TEST(Envelope, AssociatedData) {
  EXPECT_EQ(str(envelopeAD(kEnvelopeCipher)), str(kAD));
  // Four different bytes show the whole order, lowest byte first. With cipher 1 alone, three of
  // the bytes are zero and could trade places unnoticed.
  EXPECT_EQ(str(envelopeAD(0x04030201)), "\x01\x02\x03\x04");
}

TEST(Envelope, SealOpenRoundTrip) {
  FakeService svc;
  const std::string plaintext = "the root key record";
  auto sealed =
      sealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(base::AsBytes(plaintext), svc.wrap());
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(svc.wraps, 1);
  EXPECT_EQ(svc.lastAD, kAD);

  pellmor::kms::HashicorpVaultCiphertext env;
  ASSERT_TRUE(env.ParseFromString(str(*sealed)));
  EXPECT_EQ(env.cipher(), 1u);
  EXPECT_EQ(env.ciphertext().size(), plaintext.size() + 44);
  // DataKey is the service's wrapping as it returned it: it unwraps to the
  // key that opens Ciphertext.
  auto dataKey = svc.key.Decrypt(base::AsBytes(env.datakey()), kAD);
  ASSERT_TRUE(dataKey.has_value());
  ASSERT_EQ(dataKey->size(), 32u);
  // Opened without associated data: that goes only into the wrapping of the data key, not into the
  // local sealing.
  auto local = key::NewSecretKey(key::SecretKeyType::AES256, *dataKey)
                   ->Decrypt(base::AsBytes(env.ciphertext()));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(str(*local), plaintext);

  // Cleared so that the value left over from the seal cannot satisfy the check made after the
  // unseal.
  svc.lastAD.clear();
  auto opened = unsealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(*sealed, svc.unwrap());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(str(*opened), plaintext);
  EXPECT_EQ(svc.lastAD, kAD);

  // Each seal draws a fresh data key.
  auto again =
      sealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(base::AsBytes(plaintext), svc.wrap());
  ASSERT_TRUE(again.has_value());
  pellmor::kms::HashicorpVaultCiphertext env2;
  ASSERT_TRUE(env2.ParseFromString(str(*again)));
  // Compares the unwrapped keys, since two different wrappings alone would not prove two different
  // keys if the wrapping itself is randomized.
  EXPECT_NE(svc.key.Decrypt(base::AsBytes(env2.datakey()), kAD).value(), *dataKey);
}

TEST(Envelope, WrapErrorIsReturnedUnchanged) {
  const base::Error boom = base::Error::New("vendor: failed to login");
  auto sealed = sealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(
      base::AsBytes("x"), [&](auto, auto, auto&) { return boom; });
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(sealed.error().SameAs(boom));
}

// Undecodable envelopes and other ciphers fail before the service is asked,
// with logged texts; service failures are wrapped, not logged here.
TEST(Envelope, UnsealFailures) {
  pellmor::kms::HashicorpVaultCiphertext cipher2;
  cipher2.set_cipher(2);
  cipher2.set_datakey("wrapped");
  cipher2.set_ciphertext(std::string(60, 'c'));
  pellmor::kms::HashicorpVaultCiphertext cipher0;
  cipher0.set_datakey("wrapped");
  // The undecodable bytes begin field 1 as length-delimited (0x0a = 1 << 3 | 2). Both bytes of the
  // length that follows have the continuation bit set, so the input ends in the middle of the
  // length.
  const struct {
    std::string name, sealed, want;
    bool logged;
  } cases[] = {
      {"cipher 2", cipher2.SerializeAsString(), "hsm: invalid ciphertext: cipher 2 not supported",
       true},
      {"no cipher", cipher0.SerializeAsString(), "hsm: invalid ciphertext: cipher 0 not supported",
       true},
      {"undecodable", "\x0a\xff\xff", "hsm: failed to decode ciphertext: ", true},
  };
  for (const auto& c : cases) {
    // Log and fake are made anew for each case, so the record and call counts both start at zero.
    testing::ErrorLog log;
    FakeService svc;
    auto r = unsealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(base::AsBytes(c.sealed),
                                                                    svc.unwrap());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(svc.unwraps, 0) << c.name;
    ASSERT_EQ(log.Messages().size(), 1u) << c.name;
    EXPECT_EQ(log.Messages()[0], r.error().Message()) << c.name;
  }
}

TEST(Envelope, ServiceAndLocalFailures) {
  FakeService svc;
  auto sealed =
      sealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(base::AsBytes("secret"), svc.wrap());
  ASSERT_TRUE(sealed.has_value());

  {
    testing::ErrorLog log;
    const base::Error cause = base::Error::New("vendor: failed to decrypt ciphertext: denied");
    auto r = unsealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(
        *sealed, [&](const auto&, auto) -> base::Result<Bytes> { return base::Fail(cause); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "hsm: failed to unseal: vendor: failed to decrypt ciphertext: denied");
    // The wrapping must keep its cause, so that a caller can still test for the vendor's error
    // behind the longer text.
    EXPECT_TRUE(base::Is(r.error(), cause));
    EXPECT_TRUE(log.Messages().empty());
  }
  {
    testing::ErrorLog log;
    // Sixteen bytes pass the service step; the failure comes only when the local AES256 key is
    // made from them.
    auto r = unsealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(
        *sealed, [](const auto&, auto) -> base::Result<Bytes> { return Bytes(16, 7); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "hsm: failed to create key: key: invalid key length '16' for 'AES256'");
    EXPECT_EQ(log.Messages().size(), 1u);
  }
  {
    // Another data key (or altered bytes) does not open the local ciphertext.
    testing::ErrorLog log;
    auto r = unsealEnvelope<pellmor::kms::HashicorpVaultCiphertext>(
        *sealed, [](const auto&, auto) -> base::Result<Bytes> { return Bytes(32, 7); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "hsm: failed to decrypt ciphertext: invalid ciphertext");
    // The SDK's error must stay findable, so that callers can tell bytes that do not open from
    // other failures.
    EXPECT_TRUE(base::Is(r.error(), sdk::kms::ErrInvalidCiphertext));
    EXPECT_EQ(log.Messages().size(), 1u);
  }
}

// The binary encodings of filled envelopes, written out by hand from the
// wire format: fields in number order, zero values left out.
TEST(Envelope, GoldenEncoding) {
  pellmor::kms::TavHSMCiphertext tav;
  tav.set_cipher(1);
  // 300 needs two varint bytes: its low seven bits, 44, with the continuation bit give 0xac, and
  // 300 >> 7 gives 0x02, hence "ac02" after the tag 10.
  tav.set_version(300);
  tav.set_datakey("wrapped");
  // The length is given because the value starts with a zero byte; read as a C string it would be
  // empty.
  tav.set_ciphertext("\x00\x01\xff", 3);
  pellmor::kms::FortanixDSMCiphertext dsm;
  dsm.set_cipher(1);
  dsm.set_keyid("k-1");
  dsm.set_iv("iv");
  dsm.set_datakey("d");
  dsm.set_ciphertext("c");
  const struct {
    const ::google::protobuf::Message& msg;
    std::string hex;
  } cases[] = {
      {tav,
       "0801"
       "10ac02"
       "1a07"
       "77726170706564"
       "2203"
       "0001ff"},
      {dsm,
       "0801"
       "1203"
       "6b2d31"
       "1a02"
       "6976"
       "2a01"
       "64"
       "3201"
       "63"},
  };
  for (const auto& c : cases) {
    auto encoded = encodeEnvelope(c.msg);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, unhex(c.hex)) << c.msg.GetTypeName();
  }
}

TEST(Envelope, EncodeFailureIsLogged) {
  testing::ErrorLog log;
  pellmor::kms::EntrustKeyControlCiphertext env;
  env.set_cipher(1);
  // The byte 0xff occurs nowhere in valid UTF-8, which a protobuf string field has to hold, so
  // encoding must fail.
  env.set_id("\xff");
  auto r = encodeEnvelope(env);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("hsm: failed to encode ciphertext: "));
  EXPECT_EQ(log.Messages().size(), 1u);
}

}  // namespace
}  // namespace ostrel::hsm
