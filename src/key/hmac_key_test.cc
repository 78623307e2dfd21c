/*
 * Checks HMACKey from creation through summing to its stored form, including the exact error
 * texts. The class does not expose its key bytes, so the tests compare keys through the sums they
 * produce or through the marshalled message.
 */
#include "key/hmac_key.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/protobuf/key.pb.h"
#include "internal/testkit/hex.h"

namespace ostrel::key {
namespace {

using internal::testkit::BytesOf;
using internal::testkit::Hex;
using internal::testkit::Unhex;

const base::Bytes kKey = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Expected sums from Python: hmac.new(bytes(range(32)), msg, hashlib.sha256).
TEST(HMACKey, Sum) {
  auto k = NewHMACKey(Hash::SHA256, kKey);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(Hex(k->Sum(BytesOf("message"))),
            "6297b77508a1a30ea4dfadd8f847c31b49aba45de10a79daf721d3f7ec112a24");
  // An empty message is valid input and has a sum of its own.
  EXPECT_EQ(Hex(k->Sum({})), "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
  HMACKey copy = *k;
  EXPECT_EQ(copy.Sum(BytesOf("message")), k->Sum(BytesOf("message")));
}

TEST(HMACKey, NewAndGenerate) {
  auto bad = NewHMACKey(Hash::SHA256, base::Bytes(16));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "key: invalid key length '16' for 'SHA256'");
  auto a = GenerateHMACKey(Hash::SHA256);
  auto b = GenerateHMACKey(Hash::SHA256);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Sum({}), b->Sum({}));
  const base::Error boom = base::Error::New("boom");
  // The source ignores the buffer and fails. SameAs checks that its error comes back as it was,
  // not wrapped in another.
  auto failed = GenerateHMACKey(Hash::SHA256, [&](auto) { return boom; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(boom));
}

TEST(HMACKey, StoredMessage) {
  pellmor::kms::HMACKey msg;
  EXPECT_EQ(HMACKey().MarshalPB(msg).Message(), "key: HMAC key is not initialized");
  // NewHMACKey accepts hash 2, so it is MarshalPB that has to refuse it.
  EXPECT_EQ(NewHMACKey(static_cast<Hash>(2), kKey)->MarshalPB(msg).Message(),
            "key: invalid HMAC key hash '2'");
  ASSERT_FALSE(NewHMACKey(Hash::SHA256, kKey)->MarshalPB(msg));
  EXPECT_EQ(msg.key(), std::string(kKey.begin(), kKey.end()));
  EXPECT_EQ(msg.hash(), 1u);

  // An empty want means success. The case {0, 0} is wrong in both fields and reports the length,
  // because that is checked first.
  struct {
    size_t length;
    uint32_t hash;
    std::string want;
  } cases[] = {
      {32, 1, ""},
      {64, 1, "key: invalid HMAC key length '64'"},
      {0, 0, "key: invalid HMAC key length '0'"},
      {32, 0, "key: invalid HMAC key hash '0'"},
      {32, 2, "key: invalid HMAC key hash '2'"},
  };
  for (const auto& c : cases) {
    pellmor::kms::HMACKey in;
    in.set_key(std::string(c.length, 'h'));
    in.set_hash(c.hash);
    HMACKey k = *NewHMACKey(Hash::SHA256, kKey);
    EXPECT_EQ(k.UnmarshalPB(in).Message(), c.want) << c.length << " " << c.hash;
    // Unchanged on error.
    const base::Bytes now = c.want.empty() ? base::Bytes(32, 'h') : kKey;
    // Equal sums of the empty message stand for equal keys: 32 bytes of 'h' after success, kKey
    // after an error.
    EXPECT_EQ(k.Sum({}), NewHMACKey(Hash::SHA256, now)->Sum({}));
  }
  HMACKey k;
  EXPECT_EQ(k.UnmarshalPB(pellmor::kms::HMACKey()).Message(), "key: invalid HMAC key length '0'");

  auto bin = NewHMACKey(Hash::SHA256, kKey)->MarshalBinary();
  ASSERT_TRUE(bin.has_value());
  // 0a is field 1 with a length, 20 is that length (32) in hex, then the key follows; 10 is field
  // 2 as a varint and 01 is SHA256. That makes 36 bytes in all.
  EXPECT_EQ(Hex(*bin), "0a20" + Hex(kKey) + "1001");
  // k is still unset after the failed UnmarshalPB above, so the sum below can only come from the
  // decoded bytes.
  ASSERT_FALSE(k.UnmarshalBinary(*bin));
  EXPECT_EQ(Hex(k.Sum(BytesOf("message"))),
            "6297b77508a1a30ea4dfadd8f847c31b49aba45de10a79daf721d3f7ec112a24");
}

TEST(HMACKeyDeathTest, UnsetOrUnknownHashStops) {
  // In this style the child process runs the test binary anew instead of continuing from a plain
  // fork, which is more robust when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)HMACKey().Sum({}), "key: usage of empty or uninitialized HMAC key detected");
  auto odd = NewHMACKey(static_cast<Hash>(5), kKey);
  ASSERT_TRUE(odd.has_value());
  EXPECT_DEATH((void)odd->Sum({}), "key: invalid HMAC key hash");
}

}  // namespace
}  // namespace ostrel::key
