/*
 * Runs key ring commands against a database and checks the stored rings, the refusals and the
 * listings. Most refusal tests start from Populate, which makes sound enclaves and rings and then
 * spoils some of them. Many cases have more than one fault, so the expected message shows which
 * check runs first. The other tests build rings with MustApply and compare version numbers, total
 * and latest after the steps, since these three can drift apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "internal/db/objects_fixture_test.h"

namespace ostrel::internal::db {
namespace {

using testing::DropKey;
using testing::ImportRing;
using testing::NewEnclave;
using testing::NewKey;
using testing::Refusal;

// The largest uint32_t, and so the last number a version can have.
constexpr uint32_t kMaxTotal = 4294967295u;

class KeyRingTest : public testing::ObjectsTest {
 protected:
  // A failed read fails the test but still returns an empty ring, so the checks that follow run
  // and report too.
  pellmor::kms::SecretKeyRing Ring(const std::string& enclave, const std::string& name) {
    auto r = db->GetSecretKeyRing(enclave, name);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : pellmor::kms::SecretKeyRing();
  }
  // Protobuf maps iterate in no fixed order, so the numbers are sorted before they are compared.
  static std::vector<uint32_t> Numbers(const pellmor::kms::SecretKeyRing& r) {
    std::vector<uint32_t> out;
    for (const auto& [n, v] : r.versions()) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Both ends are included: Range(0, 10000) has 10001 numbers. The upper end must not be below the
  // lower, or the unsigned size is wrong.
  static std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out(to - from + 1);
    std::iota(out.begin(), out.end(), from);
    return out;
  }
  // Reads from enclave e1 only, and numbers must be given in ascending order. Total and latest are
  // separate because deleting the latest version lowers one and not the other.
  void ExpectRing(const std::string& name, std::vector<uint32_t> numbers, uint32_t total,
                  uint32_t latest) {
    SCOPED_TRACE(name);
    auto r = Ring("e1", name);
    EXPECT_EQ(Numbers(r), numbers);
    EXPECT_EQ(r.total(), total);
    EXPECT_EQ(r.latest(), latest);
  }

  // e1 holds k1 and a sound ring "damaged" that tests spoil. e2 holds k1 and
  // its .meta fails authentication. e3 has no "key" bucket; in "plain",
  // "key" is a plain value.
  void Populate() {
    for (const char* e : {"e1", "e2", "e3", "plain"}) MustApply(NewEnclave(e));
    MustApply(NewKey("e1", "k1"));
    MustApply(NewKey("e1", "undecryptable"));
    MustApply(NewKey("e1", "undecodable"));
    MustApply(NewKey("e2", "k1"));
    // Written straight into the buckets, past the commands. "plain" must not be given a key before
    // this, because its "key" entry would then be a bucket and the Put would fail.
    Behind([](lodestack::Tx& tx, const key::SecretKey&) {
      ASSERT_FALSE(enclaveBucket(tx, "plain")->Put(kKeyBucket, "v"));
      ASSERT_TRUE(enclaveBucket(tx, "e1")->NestedBucket(kKeyBucket)->CreateBucket("nested"));
    });
    // Damage comes last: adding k1 to e2 needs an enclave key that still decrypts.
    DamageMeta("e2", "e3");
    Damage("e1", kKeyBucket, "undecryptable");
    // With the extra true the record still decrypts but no longer decodes, so the two damaged
    // rings fail at different steps.
    Damage("e1", kKeyBucket, "undecodable", true);
  }
};

TEST_F(KeyRingTest, CreateRefusalsInOrder) {
  std::vector<Refusal> cases;
  cases.push_back({"no enclave at all", NewKey("e1", "k1", true), "enclave does not exist", 404});
  // Runs before Populate because e1 and its k1 exist afterwards, and the same command would then
  // be refused with "key already exists".
  ExpectRefusals(cases);
  Populate();
  cases.clear();
  cases.push_back({"missing enclave", NewKey("e9", "k1", true), "enclave does not exist", 404});
  cases.push_back({"key bucket not creatable", NewKey("plain", "k1", true),
                   "db: failed to create bucket key: incompatible value"});
  // The name is looked up before the enclave key is read.
  cases.push_back(
      {"must not exist, enclave key broken", NewKey("e2", "k1", true), "key already exists", 409});
  cases.push_back({"must not exist", NewKey("e1", "k1", true), "key already exists", 409});
  // k2 is not in e2, so the name check passes and the enclave key is reached.
  cases.push_back({"enclave key broken", NewKey("e2", "k2"),
                   "db: failed to decrypt enclave e2: invalid ciphertext"});
  // This case and the next leave mustNotExist off; with it the name would be refused before the
  // ring is read.
  cases.push_back({"ring fails authentication", NewKey("e1", "undecryptable"),
                   "db: failed to decrypt secret key undecryptable: invalid ciphertext"});
  cases.push_back({"ring does not decode", NewKey("e1", "undecodable"),
                   "db: failed to unmarshal secret key undecodable: protobuf: invalid binary "
                   "encoding of pellmor.kms.SecretKeyRing"});
  // Looking up the name finds no value, since it belongs to a bucket, so the command goes on as if
  // the name were free and fails only when it stores the ring.
  cases.push_back({"a nested bucket of the name", NewKey("e1", "nested"),
                   "db: failed to store secret key nested: incompatible value"});
  ExpectRefusals(cases);
}

TEST_F(KeyRingTest, ImportRefusalsInOrder) {
  Populate();
  std::vector<Refusal> cases;
  // The versions are checked before the database is looked at.
  cases.push_back(
      {"no versions", ImportRing("e9", "k", {}), "secret key ring has no key versions", 400});
  // Has two faults, 10001 versions and a version 0; the count is checked first. The enclave e9
  // does not exist either, which would show if the database were consulted earlier.
  auto tooMany = Range(0, 10000);
  cases.push_back({"10001 versions, one of them 0", ImportRing("e9", "k", tooMany),
                   "too many secret key versions", 400});
  cases.push_back({"version 0", ImportRing("e9", "k", {3, 0}), "invalid secret key version", 400});
  {
    // The command is built whole and then version 2 loses its HMAC key. Version 1 stays valid, so
    // one bad version is enough to refuse the import.
    auto c = ImportRing("e9", "k", {1, 2});
    static_cast<CreateSecretKeyRing&>(*c).Msg.mutable_versions()->at(2).clear_hmackey();
    cases.push_back({"a version without its HMAC key", std::move(c),
                     "db: invalid secret key version: key: invalid HMAC key length '0'"});
  }
  cases.push_back({"missing enclave", ImportRing("e9", "k", {1}), "enclave does not exist", 404});
  cases.push_back({"key bucket not creatable", ImportRing("plain", "k", {1}),
                   "db: failed to create bucket key: incompatible value"});
  cases.push_back(
      {"exists, enclave key broken", ImportRing("e2", "k1", {1}), "key already exists", 409});
  cases.push_back({"exists, even unreadable", ImportRing("e1", "undecryptable", {1}),
                   "key already exists", 409});
  // The name is free here, unlike k1 above, so the import gets as far as decrypting the enclave
  // key.
  cases.push_back({"enclave key broken", ImportRing("e2", "k2", {1}),
                   "db: failed to decrypt enclave e2: invalid ciphertext"});
  ExpectRefusals(cases);
}

TEST_F(KeyRingTest, DeleteRefusalsInOrder) {
  Populate();
  std::vector<Refusal> cases;
  // Both ways of deleting must answer alike in these cases. The cases after the loop depend on
  // decrypting, which only the deletion of a single version does.
  for (bool all : {false, true}) {
    std::string how = all ? "all versions, " : "one version, ";
    cases.push_back(
        {how + "missing enclave", DropKey("e9", "k1", 1, all), "enclave does not exist", 404});
    cases.push_back(
        {how + "no key bucket", DropKey("e3", "k1", 1, all), "key does not exist", 404});
    cases.push_back(
        {how + "key bucket is a value", DropKey("plain", "k1", 1, all), "key does not exist", 404});
    cases.push_back({how + "missing name, enclave key broken", DropKey("e2", "k9", 1, all),
                     "key does not exist", 404});
    // The two deletions get here differently: one finds no value for the name, the other finds the
    // name with its cursor and sees that it has no value.
    cases.push_back({how + "a nested bucket of the name", DropKey("e1", "nested", 1, all),
                     "key does not exist", 404});
  }
  cases.push_back({"enclave key broken", DropKey("e2", "k1", 1),
                   "db: failed to decrypt enclave e2: invalid ciphertext"});
  cases.push_back({"ring fails authentication", DropKey("e1", "undecryptable", 1),
                   "db: failed to decrypt secret key ring undecryptable: invalid ciphertext"});
  cases.push_back({"ring does not decode", DropKey("e1", "undecodable", 1),
                   "db: failed to unmarshal secret key ring undecodable: protobuf: invalid binary "
                   "encoding of pellmor.kms.SecretKeyRing"});
  cases.push_back({"missing version", DropKey("e1", "k1", 9), "key version does not exist", 404});
  ExpectRefusals(cases);

  // All versions go without the ring being read.
  MustApply(DropKey("e1", "undecryptable", 77, true));
  // The version is ignored when the whole ring goes: 77 above was never created, and 0 here does
  // not select the latest.
  MustApply(DropKey("e1", "undecodable", 0, true));
  MustApply(DropKey("e2", "k1", 0, true));
  // The listing reaches its end again now that both damaged rings are gone, and it passes over the
  // nested bucket.
  EXPECT_EQ(Names(db->ListSecretKeys("e1", "")), (std::vector<std::string>{"k1"}));
}

TEST_F(KeyRingTest, GetChecksInOrder) {
  Populate();
  struct Case {
    std::string enclave, name, text;
    // Is 0 where the error is expected to carry no status of its own, as with the decryption and
    // decoding failures.
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"e9", "k1", "enclave does not exist", 404},
           {"e3", "k1", "key does not exist", 404},
           {"e1", "k9", "key does not exist", 404},
           {"e1", "nested", "key does not exist", 404},
           // Not found before the enclave key is read.
           {"e2", "k9", "key does not exist", 404},
           {"e2", "k1", "db: failed to decrypt enclave e2: invalid ciphertext", 0},
           {"e1", "undecryptable",
            "db: failed to decrypt secret key ring undecryptable: invalid ciphertext", 0},
           {"e1", "undecodable",
            "db: failed to unmarshal secret key ring undecodable: protobuf: invalid binary "
            "encoding of pellmor.kms.SecretKeyRing",
            0},
       }) {
    SCOPED_TRACE(c.enclave + "/" + c.name);
    auto r = db->GetSecretKeyRing(c.enclave, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(testing::OwnStatus(r.error()), c.status);
  }
  // Names marks an error with "!". The listing goes in key order, skips "nested" and ends at its
  // first error, so "undecryptable", which sorts after "undecodable", is not reported.
  EXPECT_EQ(Names(db->ListSecretKeys("e1", "")),
            (std::vector<std::string>{"k1",
                                      "!db: failed to unmarshal secret key ring undecodable: "
                                      "protobuf: invalid binary encoding of "
                                      "pellmor.kms.SecretKeyRing"}));
  // "undecr" sorts after "undecodable" and before "undecryptable", so the listing starts past the
  // first damaged ring and meets the second.
  EXPECT_EQ(Names(db->ListSecretKeys("e1", "undecr")),
            (std::vector<std::string>{
                "!db: failed to decrypt secret key ring undecryptable: invalid ciphertext"}));
  EXPECT_EQ(Names(db->ListSecretKeys("e2", "")),
            (std::vector<std::string>{"!db: failed to decrypt enclave e2: invalid ciphertext"}));
  // An enclave without a "key" bucket lists as empty, although a get in it is refused; a missing
  // enclave is an error for both.
  EXPECT_EQ(Names(db->ListSecretKeys("e3", "")), (std::vector<std::string>{}));
  EXPECT_EQ(Names(db->ListSecretKeys("e9", "")),
            (std::vector<std::string>{"!enclave does not exist"}));
}

TEST_F(KeyRingTest, VersionsGrowAndAreNeverReused) {
  MustApply(NewEnclave("e1"));
  MustApply(NewKey("e1", "k", true, 'a'));
  ExpectRing("k", {1}, 1, 1);
  MustApply(NewKey("e1", "k", false, 'b'));
  MustApply(NewKey("e1", "k", false, 'c'));
  ExpectRing("k", {1, 2, 3}, 3, 3);
  // The letter passed to NewKey fills the 32 key bytes, so this shows that version 2 kept its own
  // key after version 3 was added.
  EXPECT_EQ(Ring("e1", "k").versions().at(2).key().key(), std::string(32, 'b'));

  // Version 0 is the latest; its number is not given again.
  MustApply(DropKey("e1", "k", 0));
  // Latest falls back to 2 while total stays at 3, and total is what makes the next version 4.
  ExpectRing("k", {1, 2}, 3, 2);
  MustApply(NewKey("e1", "k"));
  ExpectRing("k", {1, 2, 4}, 4, 4);
  // Removing one below the latest leaves the latest.
  MustApply(DropKey("e1", "k", 2));
  ExpectRing("k", {1, 4}, 4, 4);

  // Gaps of an import stay; the next version follows the highest.
  MustApply(ImportRing("e1", "imported", {3, 7}));
  ExpectRing("imported", {3, 7}, 7, 7);
  MustApply(NewKey("e1", "imported"));
  ExpectRing("imported", {3, 7, 8}, 8, 8);
}

TEST_F(KeyRingTest, DeletingEveryVersionRemovesTheRing) {
  MustApply(NewEnclave("e1"));
  MustApply(ImportRing("e1", "k", Range(1, 40)));
  std::vector<uint32_t> order = Range(1, 40);
  // The fixed seed repeats the same order on each run, so a failure can be reproduced.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<uint32_t> left = Range(1, 40);
  // Stops one short, so 39 of the 40 versions go here. Total stays 40 throughout, and since left
  // remains ascending its last element is the expected latest.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    MustApply(DropKey("e1", "k", order[i]));
    left.erase(std::find(left.begin(), left.end(), order[i]));
    ExpectRing("k", left, 40, left.back());
  }
  // One version remains, and 0 picks it whatever its number is.
  MustApply(DropKey("e1", "k", 0));
  auto gone = db->GetSecretKeyRing("e1", "k");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "key does not exist");
  // Looks at the stored state itself: the entry must be gone, not kept as a ring without versions.
  EXPECT_FALSE(State().contains("enclave/e1/key/k"));
  // A new ring of the name starts at 1.
  MustApply(NewKey("e1", "k", true));
  ExpectRing("k", {1}, 1, 1);
}

// Covers the two separate limits, 10000 versions held at once and the highest number a version can
// have, and how deleting frees the first but not the second while the ring exists.
TEST_F(KeyRingTest, Limits) {
  MustApply(NewEnclave("e1"));
  // 10000 versions by import: the ring is full.
  MustApply(ImportRing("e1", "full", Range(1, 10000)));
  auto full = Ring("e1", "full");
  EXPECT_EQ(full.versions_size(), 10000);
  EXPECT_EQ(full.total(), 10000u);
  EXPECT_EQ(full.latest(), 10000u);

  // One short of full: one more fits, then none.
  MustApply(ImportRing("e1", "almost", Range(1, 9999)));
  // The ring holds 9999 versions when the limit is checked, so this one is accepted and makes it
  // 10000.
  MustApply(NewKey("e1", "almost"));
  EXPECT_EQ(Ring("e1", "almost").versions_size(), 10000);
  EXPECT_EQ(Ring("e1", "almost").latest(), 10000u);

  // The highest number: no further number exists.
  MustApply(ImportRing("e1", "last", {kMaxTotal}));
  // One version is enough to use up the numbers, since total takes the highest number imported.
  ExpectRing("last", {kMaxTotal}, kMaxTotal, kMaxTotal);

  std::vector<Refusal> cases;
  cases.push_back({"full", NewKey("e1", "full"), "too many secret key versions", 409});
  // "full" reached the limit by import and "almost" by adding a version; both must be refused
  // alike.
  cases.push_back({"full again", NewKey("e1", "almost"), "too many secret key versions", 409});
  cases.push_back({"numbers used up", NewKey("e1", "last"),
                   "secret key version limit exceeded: no more secret key versions available",
                   409});
  // Too many versions in an import is a fault of the request, hence 400; a ring already full is a
  // conflict with stored state, hence 409.
  cases.push_back({"import of 10001", ImportRing("e1", "more", Range(1, 10001)),
                   "too many secret key versions", 400});
  ExpectRefusals(cases);

  // A full ring with one version deleted takes one more, numbered after the
  // highest ever given.
  MustApply(DropKey("e1", "full", 1));
  MustApply(NewKey("e1", "full"));
  // The count is back at 10000 while the numbers run from 2 to 10001, so the limit applies to the
  // count alone.
  full = Ring("e1", "full");
  EXPECT_EQ(full.versions_size(), 10000);
  EXPECT_FALSE(full.versions().contains(1));
  EXPECT_EQ(full.total(), 10001u);
  EXPECT_EQ(full.latest(), 10001u);

  // Deleting the last number of "last" removes it; then it starts again.
  MustApply(DropKey("e1", "last", 0));
  EXPECT_FALSE(db->GetSecretKeyRing("e1", "last"));
  MustApply(NewKey("e1", "last"));
  ExpectRing("last", {1}, 1, 1);

  // All versions at once.
  MustApply(DropKey("e1", "full", 5, true));
  EXPECT_EQ(db->GetSecretKeyRing("e1", "full").error().Message(), "key does not exist");
  MustApply(NewKey("e1", "full", true));
  ExpectRing("full", {1}, 1, 1);
  // "more" is absent because its import was refused, and the names come in key order.
  EXPECT_EQ(Names(db->ListSecretKeys("e1", "")),
            (std::vector<std::string>{"almost", "full", "last"}));
}

}  // namespace
}  // namespace ostrel::internal::db
