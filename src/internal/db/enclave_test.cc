/*
 * Exercises creating, reading, deleting and listing enclaves, mostly by comparing exact names and
 * error texts. Ordinary steps apply changes, while Behind writes to the buckets directly to
 * produce states that no change would leave. Names turns a listing into strings, an error being
 * marked with a leading "!". Within a test the steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "internal/db/objects_fixture_test.h"

namespace ostrel::internal::db {
namespace {

using testing::DropEnclave;
using testing::NewEnclave;
using testing::NewKey;
using testing::Refusal;

class EnclaveTest : public testing::ObjectsTest {};

TEST_F(EnclaveTest, CreateGetDelete) {
  EXPECT_EQ(Names(db->ListEnclaves("")), std::vector<std::string>{});
  auto missing = db->GetEnclave("e1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "enclave does not exist");
  EXPECT_TRUE(base::Is(missing.error(), sdk::kms::ErrEnclaveNotFound));

  auto create = NewEnclave("e1");
  MustApply(create);
  auto got = db->GetEnclave("e1");
  ASSERT_TRUE(got) << got.error().Message();
  const auto& want = static_cast<const CreateEnclave&>(*create).Msg.enclave();
  // Comparing serialized bytes covers the whole record, its key included.
  EXPECT_EQ(got->SerializeAsString(), want.SerializeAsString());
  EXPECT_TRUE(State().contains("enclave/e1/.meta"));
  // This overload dumps a copy made by WriteTo, so it checks that the enclave is in the copy as
  // well.
  EXPECT_TRUE(testing::DumpState(*db, dir.File("copy.db")).contains("enclave/e1/.meta"));

  // Deleting takes the objects along; the name starts empty again.
  MustApply(NewKey("e1", "k1"));
  MustApply(DropEnclave("e1"));
  EXPECT_EQ(Names(db->ListSecretKeys("e1", "")),
            std::vector<std::string>{"!enclave does not exist"});
  MustApply(NewEnclave("e1", 'f'));
  EXPECT_TRUE(Names(db->ListSecretKeys("e1", "")).empty());
  // The fill byte 'f' shows that the key comes from the second creation and not from the first.
  EXPECT_EQ(db->GetEnclave("e1")->key().key(), std::string(32, 'f'));
}

TEST_F(EnclaveTest, RefusalsInOrder) {
  std::vector<Refusal> cases;
  // With no enclave made yet, the refusal comes from the missing top bucket. Deleting e2 further
  // down gives the same text by the other route, where the top bucket exists but the name does
  // not.
  cases.push_back({"delete without any enclave", DropEnclave("e1"), "enclave does not exist", 404});
  ExpectRefusals(cases);
  MustApply(NewEnclave("e1"));
  // The first case no longer holds once e1 exists, so the list starts afresh.
  cases.clear();
  cases.push_back({"create again", NewEnclave("e1", 'z'), "enclave already exists", 409});
  cases.push_back({"delete a missing one", DropEnclave("e2"), "enclave does not exist", 404});
  ExpectRefusals(cases);

  // A plain value where an enclave bucket would go.
  Behind([](lodestack::Tx& tx, const key::SecretKey&) {
    ASSERT_FALSE(tx.Bucket(kEnclaveBucket)->Put("plain", "v"));
  });
  cases.clear();
  // The store's error is neither "bucket exists" nor "bucket not found", so both operations pass
  // its text on instead of turning it into a KMS error.
  cases.push_back({"create over a plain value", NewEnclave("plain"),
                   "db: failed to create bucket plain: incompatible value"});
  cases.push_back({"delete a plain value", DropEnclave("plain"),
                   "db: failed to delete bucket plain: incompatible value"});
  ExpectRefusals(cases);
}

TEST_F(EnclaveTest, MissingOrDamagedMetadata) {
  MustApply(NewEnclave("a"));
  MustApply(NewEnclave("c"));
  MustApply(NewEnclave("d"));
  Behind([](lodestack::Tx& tx, const key::SecretKey&) {
    lodestack::Bucket* top = tx.Bucket(kEnclaveBucket);
    // "b" and "bb" sort between "a" and "c", so a listing has to step over both to reach the later
    // enclaves.
    ASSERT_TRUE(top->CreateBucket("b"));  // no .meta
    ASSERT_FALSE(top->Put("bb", "a plain value"));
  });

  EXPECT_EQ(Names(db->ListEnclaves("")), (std::vector<std::string>{"a", "c", "d"}));
  // A listing skips the bucket without .meta, but asking for it by name reports it.
  auto b = db->GetEnclave("b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "db: no metadata for enclave b found: enclave does not exist");
  EXPECT_TRUE(base::Is(b.error(), sdk::kms::ErrEnclaveNotFound));
  // Listing the objects of an enclave needs the key in its .meta, so this fails although b has no
  // policies.
  EXPECT_EQ(Names(db->ListPolicies("b", "")),
            std::vector<std::string>{"!db: no metadata for enclave b found"});
  EXPECT_FALSE(db->GetEnclave("bb"));

  // A .meta that fails authentication (c's record under d's path).
  Behind([](lodestack::Tx& tx, const key::SecretKey&) {
    lodestack::Bucket* top = tx.Bucket(kEnclaveBucket);
    // Copied out of the store before the Put below changes it.
    std::string d(*top->NestedBucket("d")->Get(kMetaKey));
    // The bytes were sealed for enclave/d/.meta and now lie at enclave/c/.meta, so reading them as
    // c fails authentication.
    ASSERT_FALSE(top->NestedBucket("c")->Put(kMetaKey, d));
  });
  auto c = db->GetEnclave("c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "db: failed to decrypt enclave c: invalid ciphertext");
  EXPECT_TRUE(base::Is(c.error(), sdk::kms::ErrInvalidCiphertext));
  // The pass ends at the first error: d is intact but is not reached.
  EXPECT_EQ(
      Names(db->ListEnclaves("")),
      (std::vector<std::string>{"a", "!db: failed to decrypt enclave c: invalid ciphertext"}));
  EXPECT_EQ(Names(db->ListSecretKeys("c", "")),
            std::vector<std::string>{"!db: failed to decrypt enclave c: invalid ciphertext"});
  // A new key is encrypted under the enclave's key, so creating one fails when that key cannot be
  // read.
  auto k = db->Apply(*NewKey("c", "k1"));
  EXPECT_EQ(k.Message(), "db: failed to decrypt enclave c: invalid ciphertext");
  // It can still be deleted.
  MustApply(DropEnclave("c"));

  // A .meta that authenticates but does not decode.
  Behind([](lodestack::Tx& tx, const key::SecretKey& root) {
    // A lone 0xff byte announces a continuation that never comes, so it cannot be decoded. Sealing
    // it with the right path lets decryption succeed first.
    auto sealed = root.Encrypt(base::AsBytes("\xff"), base::AsBytes("enclave/d/.meta"));
    ASSERT_FALSE(tx.Bucket(kEnclaveBucket)
                     ->NestedBucket("d")
                     ->Put(kMetaKey, base::AsString(sealed.value())));
  });
  EXPECT_EQ(db->GetEnclave("d").error().Message(),
            "db: failed to unmarshal enclave d: protobuf: invalid binary encoding of "
            "pellmor.kms.Enclave");
  // From "b" on, b has no .meta, bb is a plain value and c is gone, which leaves the error for d
  // as the only result.
  EXPECT_EQ(Names(db->ListEnclaves("b")),
            (std::vector<std::string>{"!db: failed to unmarshal enclave d: protobuf: invalid "
                                      "binary encoding of pellmor.kms.Enclave"}));
}

TEST_F(EnclaveTest, ListFromStartAndStop) {
  for (const char* name : {"a", "b1", "c"}) MustApply(NewEnclave(name));
  // The start need not exist: "b1" is the first name not less than "b". Likewise "c0" sorts after
  // "c", so starting there finds nothing.
  EXPECT_EQ(Names(db->ListEnclaves("b")), (std::vector<std::string>{"b1", "c"}));
  EXPECT_EQ(Names(db->ListEnclaves("b"), 1), std::vector<std::string>{"b1"});
  EXPECT_EQ(Names(db->ListEnclaves("c")), std::vector<std::string>{"c"});
  EXPECT_EQ(Names(db->ListEnclaves("c0")), std::vector<std::string>{});

  // One Entry for the pass, refilled: nothing of the first item remains.
  std::vector<const Entry<pellmor::kms::Enclave>*> seen;
  // The visitor marks the first item's creator; if refilling kept old fields, the mark would show
  // up in the second.
  db->ListEnclaves("")([&](Entry<pellmor::kms::Enclave>* e, const base::Error& err) {
    EXPECT_FALSE(err);
    if (seen.empty())
      e->Value.set_createdby("left by the visitor");
    else
      EXPECT_EQ(e->Value.createdby(), testing::IdentText(9));
    seen.push_back(e);
    return true;
  });
  ASSERT_EQ(seen.size(), 3u);
  // Only addresses are compared. The Entry is local to the pass and no longer exists here, so
  // these pointers must not be followed.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

}  // namespace
}  // namespace ostrel::internal::db
