#include "internal/db/layout.h"

#include <gtest/gtest.h>

#include "internal/db/fakes_test.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::db {
namespace {

using testing::TempDir;
using testing::WithStore;

TEST(Join, Parts) {
  EXPECT_EQ(join({}), "");
  EXPECT_EQ(join({"cluster"}), "cluster");
  EXPECT_EQ(join({"cluster", "info"}), "cluster/info");
  EXPECT_EQ(join({"cluster", "info"}).size(), 12u);
  EXPECT_EQ(join({"a", "", "b"}), "a//b");
}

TEST(AssociatedData, BindsValueToItsPlace) {
  std::string ad = join({kEnclaveBucket, "e1", kKeyBucket, "k1"});
  EXPECT_EQ(ad, "enclave/e1/key/k1");
  EXPECT_EQ(ad.size(), 17u);

  auto k = key::GenerateSecretKey(key::SecretKeyType::AES256).value();
  auto ct = k.Encrypt(base::AsBytes("ring"), base::AsBytes(ad)).value();
  EXPECT_TRUE(k.Decrypt(ct, base::AsBytes(ad)).has_value());
  for (std::string other : {join({kEnclaveBucket, "e1", kKeyBucket, "k2"}),
                            join({kEnclaveBucket, "e2", kKeyBucket, "k1"})}) {
    auto pt = k.Decrypt(ct, base::AsBytes(other));
    ASSERT_FALSE(pt.has_value()) << other;
    EXPECT_TRUE(base::Is(pt.error(), sdk::kms::ErrInvalidCiphertext));
  }
}

TEST(SealedRootKey, TombstoneSurvivesEncoding) {
  pellmor::kms::SealedRootKey r;
  (*r.mutable_keys())["hsm:a:b"] = "";
  auto data = sdk::kms::protobuf::EncodeBinary(r).value();
  pellmor::kms::SealedRootKey back;
  ASSERT_FALSE(sdk::kms::protobuf::DecodeBinary(data, back));
  ASSERT_EQ(back.keys().size(), 1u);
  EXPECT_TRUE(back.keys().contains("hsm:a:b"));
  EXPECT_TRUE(back.keys().at("hsm:a:b").empty());
}

TEST(SealedRootKey, ReadErrorsAndRoundTrip) {
  TempDir dir;
  std::string path = dir.File("kms.db");
  auto read = [&]() {
    base::Result<pellmor::kms::SealedRootKey> r;
    EXPECT_FALSE(WithStore(path, true, [&](lodestack::Tx& tx) -> base::Error {
      r = readSealedRootKey(tx);
      return {};
    }));
    return r;
  };

  auto r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "db: no cluster information found");

  ASSERT_FALSE(WithStore(path, true, [](lodestack::Tx& tx) -> base::Error {
    auto b = tx.CreateBucketIfNotExists(kClusterBucket);
    return b ? base::Error{} : b.error();
  }));
  r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "db: no sealed root encryption keys found");

  ASSERT_FALSE(WithStore(path, true, [](lodestack::Tx& tx) -> base::Error {
    return tx.Bucket(kClusterBucket)->Put(kRootKey, "\xff");
  }));
  r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().Message().starts_with("db: failed to unmarshal sealed root encryption keys: "));
  EXPECT_TRUE(r.error().Unwrap());

  pellmor::kms::SealedRootKey want;
  (*want.mutable_keys())["hsm:x:y"] = std::string("\x00\x01", 2);
  (*want.mutable_keys())["hsm:gone"] = "";
  ASSERT_FALSE(
      WithStore(path, true, [&](lodestack::Tx& tx) { return writeSealedRootKey(tx, want); }));
  r = read();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->keys().size(), 2u);
  EXPECT_EQ(r->keys().at("hsm:x:y"), std::string("\x00\x01", 2));
}

TEST(Seek, StartPositions) {
  TempDir dir;
  std::string path = dir.File("kms.db");
  ASSERT_FALSE(WithStore(path, true, [](lodestack::Tx& tx) -> base::Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (const char* k : {"a", "b1", "c"})
      if (base::Error err = (*b)->Put(k, "v")) return err;
    return {};
  }));
  ASSERT_FALSE(WithStore(path, false, [](lodestack::Tx& tx) -> base::Error {
    lodestack::Cursor c = tx.Bucket("b")->Cursor();
    auto it = seek(c, "");
    EXPECT_EQ(it.key, "a");
    it = seek(c, "b");
    EXPECT_EQ(it.key, "b1");
    EXPECT_EQ(c.Next().key, "c");
    EXPECT_FALSE(seek(c, "d"));
    return {};
  }));
}

}  // namespace
}  // namespace ostrel::internal::db
