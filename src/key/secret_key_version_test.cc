/*
 * Checks that key versions survive encoding, that a failed read changes nothing, and that a key
 * ring read from such versions finds them by number. The tests build versions with sampleVersion,
 * turn them into messages, spoil or trim the messages where an error is wanted, and read them
 * back. The ring tests stamp or number versions so that a lookup shows which one it returned.
 */
#include "key/secret_key_version.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/protobuf/key.pb.h"
#include "internal/testkit/hex.h"
#include "key/secret_key_ring.h"

namespace ostrel::key {
namespace {

using internal::testkit::BytesOf;
using internal::testkit::Unhex;

const base::Bytes kKey = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The values differ from those of a default version (a time with nanoseconds, IsImported true), so
// a field lost on the way shows up. Only the creator defaults to the zero identity.
SecretKeyVersion sampleVersion(mtls::Identity by = {}) {
  SecretKeyVersion v;
  v.Key = *NewSecretKey(SecretKeyType::AES256, kKey);
  v.HMACKey = *NewHMACKey(Hash::SHA256, base::Bytes(32, 7));
  v.CreatedAt = base::Time::Unix(1700000000, 123456789);
  v.CreatedBy = by;
  v.IsImported = true;
  return v;
}

mtls::Identity someIdentity() {
  mtls::Identity id;
  // Bytes 1, 2, 3 and so on, so that the result is not the zero identity.
  for (size_t i = 0; i < id.hash.size(); ++i) id.hash[i] = static_cast<uint8_t>(i + 1);
  return id;
}

// The version's keys are compared through what they compute.
void expectSameKeys(const SecretKeyVersion& a, const SecretKeyVersion& b) {
  // Secret keys are compared by their encoding, HMAC keys by the sum each gives for one message.
  EXPECT_EQ(*a.Key.MarshalBinary(), *b.Key.MarshalBinary());
  EXPECT_EQ(a.HMACKey.Sum(BytesOf("m")), b.HMACKey.Sum(BytesOf("m")));
}

TEST(SecretKeyVersion, RoundTrip) {
  // Both forms of the creator are run, since the zero identity is stored as empty text and must
  // read back as zero.
  for (const mtls::Identity& by : {mtls::Identity(), someIdentity()}) {
    const SecretKeyVersion v = sampleVersion(by);
    pellmor::kms::SecretKeyVersion msg;
    ASSERT_FALSE(v.MarshalPB(msg));
    EXPECT_EQ(msg.createdby(), by.IsZero() ? "" : by.MarshalText());
    EXPECT_EQ(msg.createdat().seconds(), 1700000000);
    EXPECT_EQ(msg.createdat().nanos(), 123456789);
    EXPECT_TRUE(msg.imported());
    // The stored numbers are those of the enums: 1 is AES256 here and SHA256 below.
    EXPECT_EQ(msg.key().type(), 1u);
    EXPECT_EQ(msg.hmackey().hash(), 1u);

    auto bin = v.MarshalBinary();
    ASSERT_TRUE(bin.has_value());
    SecretKeyVersion back;
    ASSERT_FALSE(back.UnmarshalBinary(*bin));
    expectSameKeys(back, v);
    EXPECT_EQ(back.CreatedAt, v.CreatedAt);
    EXPECT_EQ(back.CreatedBy, by);
    EXPECT_TRUE(back.IsImported);
  }
}

TEST(SecretKeyVersion, TimesAndErrors) {
  // A zero time is written as it is; an absent Timestamp reads as the epoch.
  SecretKeyVersion v = sampleVersion();
  v.CreatedAt = base::Time();
  pellmor::kms::SecretKeyVersion msg;
  ASSERT_FALSE(v.MarshalPB(msg));
  EXPECT_TRUE(msg.has_createdat());
  EXPECT_EQ(msg.createdat().seconds(), base::Time::kZeroUnix);
  // Removing the field gives a different time from the zero time written above: absence reads as
  // Unix second 0, not as kZeroUnix.
  msg.clear_createdat();
  SecretKeyVersion back;
  ASSERT_FALSE(back.UnmarshalPB(msg));
  EXPECT_EQ(back.CreatedAt, base::Time::Unix(0));

  // Marshal reports the first key's error.
  SecretKeyVersion unset;
  EXPECT_EQ(unset.MarshalPB(msg).Message(), "key: secret key is not initialized");
  // With the secret key set, marshalling gets past the first check and reaches the HMAC key's
  // error.
  unset.Key = v.Key;
  EXPECT_EQ(unset.MarshalPB(msg).Message(), "key: HMAC key is not initialized");

  // Unmarshal checks key, HMAC key, then the creator, and changes nothing on error.
  const std::string badIdentity = "h1:short";
  // The expected text is taken from the parser itself. The "creator" case repeats the literal
  // because a lambda that converts to a function pointer cannot capture badIdentity.
  auto parseErr = mtls::ParseIdentity(badIdentity);
  ASSERT_FALSE(parseErr.has_value());
  struct {
    const char* name;
    void (*spoil)(pellmor::kms::SecretKeyVersion&);
    std::string want;
  } cases[] = {
      {"absent key", [](auto& m) { m.clear_key(); }, "key: invalid secret key length '0'"},
      {"bad type", [](auto& m) { m.mutable_key()->set_type(5); },
       "key: invalid secret key type '5'"},
      {"absent hmac", [](auto& m) { m.clear_hmackey(); }, "key: invalid HMAC key length '0'"},
      {"key first", [](auto& m) { m.clear_key(), m.clear_hmackey(); },
       "key: invalid secret key length '0'"},
      {"creator", [](auto& m) { m.set_createdby("h1:short"); }, parseErr.error().Message()},
  };
  for (const auto& c : cases) {
    pellmor::kms::SecretKeyVersion in;
    ASSERT_FALSE(sampleVersion().MarshalPB(in));
    c.spoil(in);
    // The target differs from the input in creator and in IsImported (false against true), so a
    // field assigned before the failing check would be noticed.
    SecretKeyVersion target = sampleVersion(someIdentity());
    target.IsImported = false;
    EXPECT_EQ(target.UnmarshalPB(in).Message(), c.want) << c.name;
    EXPECT_EQ(target.CreatedBy, someIdentity()) << c.name;
    EXPECT_FALSE(target.IsImported) << c.name;
  }
}

// Builds a ring message whose total and latest are free of the version numbers, so that
// inconsistent rings can be made too. Version n is created at Unix second n, which lets a test
// tell from CreatedAt which version it got.
pellmor::kms::SecretKeyRing ringMessage(std::initializer_list<uint32_t> numbers, uint32_t total,
                                        uint32_t latest) {
  pellmor::kms::SecretKeyRing msg;
  for (uint32_t n : numbers) {
    SecretKeyVersion v = sampleVersion();
    v.CreatedAt = base::Time::Unix(n);
    // Indexing the map inserts the entry, and MarshalPB fills it in place.
    EXPECT_FALSE(v.MarshalPB((*msg.mutable_versions())[n]));
  }
  msg.set_total(total);
  msg.set_latest(latest);
  return msg;
}

TEST(SecretKeyRing, ReadsVersionsWithGaps) {
  SecretKeyRing ring;
  // Total is 3 although just two versions exist: it bounds the numbers and does not count the
  // entries, so the gap at 2 is accepted.
  ASSERT_FALSE(ring.UnmarshalPB(ringMessage({1, 3}, 3, 3)));
  EXPECT_EQ(ring.Total(), 3u);
  EXPECT_EQ(ring.All().size(), 2u);
  auto [n, latest] = ring.Latest();
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(latest.CreatedAt, base::Time::Unix(3));
  // Number 0 asks for the latest version, here 3. Numbers 2 (a gap) and 4 (above the total) give
  // errors.
  EXPECT_EQ(ring.Get(0)->CreatedAt, base::Time::Unix(3));
  EXPECT_EQ(ring.Get(1)->CreatedAt, base::Time::Unix(1));
  EXPECT_FALSE(ring.Get(2).has_value());
  EXPECT_FALSE(ring.Get(4).has_value());

  // Errors leave the ring as it was.
  EXPECT_EQ(ring.UnmarshalPB(ringMessage({1, 3}, 2, 3)).Message(),
            "key: secret key version '3' exceeds the key ring total");
  auto broken = ringMessage({1, 2}, 2, 2);
  (*broken.mutable_versions())[2].mutable_hmackey()->set_hash(9);
  EXPECT_EQ(ring.UnmarshalPB(broken).Message(), "key: invalid HMAC key hash '9'");
  // Both rejected messages had a total of 2, so 3 shows that the earlier ring is still in place.
  // In the second one version 1 was valid, yet nothing of it was taken over.
  EXPECT_EQ(ring.Total(), 3u);
  EXPECT_EQ(ring.Get(0)->CreatedAt, base::Time::Unix(3));

  // Latest is not checked against the versions.
  ASSERT_FALSE(ring.UnmarshalPB(ringMessage({1}, 5, 4)));
  // With latest 4 and just version 1 present, Latest() still returns the number 4, paired with a
  // default version whose key type is 0. Get(0) reports the same state as an error.
  EXPECT_EQ(ring.Latest().first, 4u);
  EXPECT_EQ(ring.Latest().second.Key.Type(), SecretKeyType{});
  EXPECT_FALSE(ring.Get(0).has_value());

  SecretKeyRing empty;
  // An empty message is a valid ring: latest is 0, and Get(0) fails because there is no version to
  // stand for it.
  ASSERT_FALSE(empty.UnmarshalPB(pellmor::kms::SecretKeyRing()));
  EXPECT_EQ(empty.Latest().first, 0u);
  EXPECT_EQ(empty.Latest().second.Key.Type(), SecretKeyType{});
  EXPECT_FALSE(empty.Get(0).has_value());
}

TEST(SecretKeyRing, TenThousandVersions) {
  // Versions 6..10005: five earlier ones were deleted and their numbers are
  // not given again.
  pellmor::kms::SecretKeyRing msg;
  // Marshalled once and copied into each entry, as the test is about numbering and not about the
  // contents.
  pellmor::kms::SecretKeyVersion one;
  ASSERT_FALSE(sampleVersion().MarshalPB(one));
  for (uint32_t n = 6; n <= 10005; ++n) (*msg.mutable_versions())[n] = one;
  msg.set_total(10005);
  msg.set_latest(10005);
  SecretKeyRing ring;
  ASSERT_FALSE(ring.UnmarshalPB(msg));
  EXPECT_EQ(ring.All().size(), 10000u);
  EXPECT_TRUE(ring.Get(6).has_value());
  EXPECT_TRUE(ring.Get(10005).has_value());
  // 5 is below the total of 10005 but has no entry, so it fails like any gap.
  EXPECT_FALSE(ring.Get(5).has_value());
  EXPECT_EQ(ring.Latest().first, 10005u);
}

}  // namespace
}  // namespace ostrel::key
