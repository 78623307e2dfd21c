/*
 * Runs policy creation, deletion, lookup, listing and assignment against the fixture's database.
 * Populate mixes sound enclaves with damaged ones, and tables of refused operations then pin each
 * error's text and, where one is given, its status. Many cases break two things at once, so that
 * the error returned shows which check runs first. The remaining tests apply operations that
 * succeed and read the records back.
 */
#include <gtest/gtest.h>

#include "internal/db/objects_fixture_test.h"

namespace ostrel::internal::db {
namespace {

using testing::Assign;
using testing::DropPolicy;
using testing::IdentText;
using testing::NewAccount;
using testing::NewEnclave;
using testing::NewIdentity;
using testing::NewPolicy;
using testing::Refusal;

// Privilege numbers stored in the identity records: assignment refuses the first and accepts the
// second.
constexpr uint32_t kAdmin = 2, kUser = 3;

const std::string A = IdentText(1);   // an Admin
const std::string U = IdentText(2);   // a User
const std::string S1 = IdentText(3);  // service accounts of U
const std::string S2 = IdentText(4);
const std::string S3 = IdentText(5);
const std::string SA = IdentText(6);  // a service account of A
const std::string X = IdentText(7);   // not stored
const std::string Bad = IdentText(8);
const std::string Undecodable = IdentText(9);

class PolicyTest : public testing::ObjectsTest {
 protected:
  // Gives "?" when the identity cannot be read, so the caller's comparison fails without touching
  // an error result.
  std::string PolicyOf(const std::string& text) {
    mtls::Identity id;
    EXPECT_FALSE(id.UnmarshalText(text));
    auto r = db->GetIdentity("e1", id);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Message());
    return r ? r->policy() : "?";
  }

  // e1: policies p1, p2 and "broken" (fails authentication); Admin A with
  // service account SA; User U with service accounts S1, S2, S3; two Users
  // whose records are damaged. e2's .meta fails authentication; it holds p1
  // and U. e3 is empty. In "plain", "policy" and "identity" are plain values.
  void Populate() {
    for (const char* e : {"e1", "e2", "e3", "plain"}) MustApply(NewEnclave(e));
    for (const char* p : {"p1", "p2", "broken"}) MustApply(NewPolicy("e1", p));
    MustApply(NewIdentity("e1", A, kAdmin));
    MustApply(NewAccount("e1", SA, A, kAdmin));
    MustApply(NewIdentity("e1", U, kUser));
    for (const std::string& s : {S1, S2, S3}) MustApply(NewAccount("e1", s, U, kUser));
    MustApply(NewIdentity("e1", Bad, kUser));
    MustApply(NewIdentity("e1", Undecodable, kUser));
    MustApply(NewPolicy("e2", "p1"));
    MustApply(NewIdentity("e2", U, kUser));
    // Written straight into the buckets, because creating a policy would make a real bucket under
    // that name.
    Behind([](lodestack::Tx& tx, const key::SecretKey&) {
      ASSERT_FALSE(enclaveBucket(tx, "plain")->Put(kPolicyBucket, "v"));
      ASSERT_FALSE(enclaveBucket(tx, "plain")->Put(kIdentityBucket, "v"));
    });
    // Must follow the creation of e2's contents: createPolicy decrypts the enclave key and would
    // fail once .meta is damaged.
    DamageMeta("e2", "e3");
    Damage("e1", kPolicyBucket, "broken");
    Damage("e1", kIdentityBucket, Bad);
    // With the extra argument the record still decrypts but no longer decodes, which reaches the
    // unmarshal error instead of the decrypt error.
    Damage("e1", kIdentityBucket, Undecodable, true);
  }
};

// Follows createPolicy through its enclave, key, bucket and store steps, then deletePolicy through
// its lookups.
TEST_F(PolicyTest, CreateAndDeleteRefusalsInOrder) {
  Populate();
  // A nested bucket takes the name "nested", so storing a value under that key must fail.
  Behind([](lodestack::Tx& tx, const key::SecretKey&) {
    ASSERT_TRUE(enclaveBucket(tx, "e1")->NestedBucket(kPolicyBucket)->CreateBucket("nested"));
  });
  std::vector<Refusal> cases;
  cases.push_back(
      {"create, missing enclave", NewPolicy("e9", "p1"), "enclave does not exist", 404});
  // The policy name is new and harmless; only the unreadable key can cause this refusal.
  cases.push_back({"create, enclave key broken", NewPolicy("e2", "p9"),
                   "db: failed to decrypt enclave e2: invalid ciphertext"});
  // The key of "plain" is readable, so creation gets as far as the bucket, where a plain value is
  // in the way.
  cases.push_back({"create, policy bucket not creatable", NewPolicy("plain", "p1"),
                   "db: failed to create bucket policy: incompatible value"});
  cases.push_back({"create over a nested bucket", NewPolicy("e1", "nested"),
                   "db: failed to store policy nested: incompatible value"});
  cases.push_back(
      {"delete, missing enclave", DropPolicy("e9", "p1"), "enclave does not exist", 404});
  cases.push_back(
      {"delete, no policy bucket", DropPolicy("e3", "p1"), "policy does not exist", 404});
  // A plain value is not found as a nested bucket, so this looks the same as having no policies.
  cases.push_back({"delete, policy bucket is a value", DropPolicy("plain", "p1"),
                   "policy does not exist", 404});
  cases.push_back({"delete, missing", DropPolicy("e1", "p0"), "policy does not exist", 404});
  // Seeking "p" lands on "p1", and only the comparison of the whole key keeps that policy from
  // being deleted.
  cases.push_back(
      {"delete, a prefix of a name", DropPolicy("e1", "p"), "policy does not exist", 404});
  ExpectRefusals(cases);

  // Deleting reads nothing: neither the enclave key nor the policy.
  MustApply(DropPolicy("e2", "p1"));
  // Its ciphertext is damaged, yet deletion needs just the key in the bucket.
  MustApply(DropPolicy("e1", "broken"));
  // The listing skips the nested bucket.
  EXPECT_EQ(Names(db->ListPolicies("e1", "")), (std::vector<std::string>{"p1", "p2"}));
}

// Covers creation over an existing name, deletion of an assigned policy and the start of a
// listing.
TEST_F(PolicyTest, ReplaceAndDelete) {
  MustApply(NewEnclave("e1"));
  MustApply(NewPolicy("e1", "p", "first-*"));
  MustApply(NewPolicy("e1", "p", "second-*"));
  auto p = db->GetPolicy("e1", "p");
  ASSERT_TRUE(p) << p.error().Message();
  // Comparing the whole serialized record shows that the second policy replaced the first and was
  // not merged with it.
  EXPECT_EQ(p->SerializeAsString(), testing::PolicyRecord("second-*").SerializeAsString());

  // Identities keep naming a deleted policy.
  MustApply(NewIdentity("e1", U, kUser));
  MustApply(Assign("e1", "p", U));
  MustApply(DropPolicy("e1", "p"));
  EXPECT_EQ(db->GetPolicy("e1", "p").error().Message(), "policy does not exist");
  EXPECT_EQ(PolicyOf(U), "p");
  mtls::Identity u;
  ASSERT_FALSE(u.UnmarshalText(U));
  // The identity itself still reads; the lookup fails because the name in it leads nowhere.
  EXPECT_EQ(db->GetIdentityAndPolicy("e1", u).error().Message(), "policy does not exist");

  for (const char* name : {"a", "b", "c"}) MustApply(NewPolicy("e1", name));
  EXPECT_EQ(Names(db->ListPolicies("e1", "b")), (std::vector<std::string>{"b", "c"}));
  // The limit of 1 leaves the listing before its end, though "c" would follow.
  EXPECT_EQ(Names(db->ListPolicies("e1", "b"), 1), (std::vector<std::string>{"b"}));
}

// Walks assignPolicy from the enclave lookup to the service accounts, one refusal for each check
// and several for the order between them.
TEST_F(PolicyTest, AssignRefusalsInOrder) {
  Populate();
  // U2 lists a service account that does not read, after two that do.
  const std::string U2 = IdentText(10), T = IdentText(11), TB = IdentText(12), TU = IdentText(13);
  MustApply(NewIdentity("e1", U2, kUser));
  // TB is listed last, so T and TU are already rewritten when the assignment reaches it and fails.
  for (const std::string& s : {T, TU, TB}) MustApply(NewAccount("e1", s, U2, kUser));
  // Has to run before TB is damaged; it gives U2 and its accounts a known policy to compare with
  // afterwards.
  MustApply(Assign("e1", "p1", U2));
  // An Admin service account: the Admin rule comes first.
  const std::string AS = IdentText(14);
  MustApply(NewAccount("e1", AS, A, kAdmin));
  // U3 lists an account whose record does not decode.
  const std::string U3 = IdentText(15), TD = IdentText(16);
  MustApply(NewIdentity("e1", U3, kUser));
  MustApply(NewAccount("e1", TD, U3, kUser));
  Damage("e1", kIdentityBucket, TB);
  Damage("e1", kIdentityBucket, TD, true);

  const std::string zeroText = mtls::Identity{}.MarshalText();
  std::vector<Refusal> cases;
  cases.push_back({"missing enclave", Assign("e9", "p1", U), "enclave does not exist", 404});
  // Neither the policy nor the identity exists; the answer shows that the policy is looked up
  // first.
  cases.push_back(
      {"no policy bucket, no identity", Assign("e3", "p1", X), "policy does not exist", 404});
  cases.push_back(
      {"policy bucket is a value", Assign("plain", "p1", U), "policy does not exist", 404});
  cases.push_back(
      {"missing policy, missing identity", Assign("e1", "p9", X), "policy does not exist", 404});
  // Finding a policy by name needs no key, so the broken key of e2 does not show yet.
  cases.push_back(
      {"missing policy, enclave key broken", Assign("e2", "p9", U), "policy does not exist", 404});
  cases.push_back({"missing identity", Assign("e1", "p1", X), "identity does not exist", 404});
  cases.push_back({"empty identity", Assign("e1", "p1", ""), "identity does not exist", 404});
  cases.push_back({"zero identity", Assign("e1", "p1", zeroText), "identity does not exist", 404});
  // The policy p1 exists in e2, so the identity lookup is reached, and it too comes before
  // decryption.
  cases.push_back({"missing identity, enclave key broken", Assign("e2", "p1", X),
                   "identity does not exist", 404});
  // Both names exist in e2, which leaves decrypting the enclave key as the first step that can
  // fail.
  cases.push_back({"enclave key broken", Assign("e2", "p1", U),
                   "db: failed to decrypt enclave e2: invalid ciphertext"});
  // The bucket holds this identity, so the lookup passes and the record itself is what fails.
  cases.push_back({"identity fails authentication", Assign("e1", "p1", Bad),
                   "db: failed to decrypt identity " + Bad + ": invalid ciphertext"});
  cases.push_back({"identity does not decode", Assign("e1", "p1", Undecodable),
                   "db: failed to unmarshal identity " + Undecodable +
                       ": protobuf: invalid binary encoding of pellmor.kms.Identity"});
  cases.push_back({"admin", Assign("e1", "p1", A),
                   "cannot assign policy to identity with admin privileges", 409});
  cases.push_back({"admin service account", Assign("e1", "p1", AS),
                   "cannot assign policy to identity with admin privileges", 409});
  // S1 has User privilege, so it passes the Admin rule and is stopped by the next one.
  cases.push_back({"service account", Assign("e1", "p1", S1),
                   "cannot assign policy to service account identity", 409});
  // The policy is only named, not read.
  cases.push_back({"third service account fails authentication", Assign("e1", "broken", U2),
                   "db: failed to decrypt service account " + TB + ": invalid ciphertext"});
  cases.push_back({"service account does not decode", Assign("e1", "p2", U3),
                   "db: failed to unmarshal service account " + TD +
                       ": protobuf: invalid binary encoding of pellmor.kms.Identity"});
  ExpectRefusals(cases);
  // The failed assignment left every record with its policy.
  EXPECT_EQ(PolicyOf(U2), "p1");
  // T had been rewritten to "broken" before TB failed, so p1 here proves that the transaction was
  // undone.
  EXPECT_EQ(PolicyOf(T), "p1");
}

// An assignment reaches the identity and its stored service accounts, and passes over other
// entries in its list.
TEST_F(PolicyTest, AssignGoesToServiceAccounts) {
  MustApply(NewEnclave("e1"));
  MustApply(NewPolicy("e1", "p1"));
  MustApply(NewPolicy("e1", "p2"));
  MustApply(NewIdentity("e1", U, kUser));
  for (const std::string& s : {S1, S2}) MustApply(NewAccount("e1", s, U, kUser));
  // U also lists a text that is not stored and a User that is not a service
  // account.
  const std::string Other = IdentText(20);
  MustApply(NewIdentity("e1", Other, kUser));
  // Given its own policy first, so that a wrong overwrite through U's list would show.
  MustApply(Assign("e1", "p2", Other));
  {
    mtls::Identity id;
    ASSERT_FALSE(id.UnmarshalText(U));
    pellmor::kms::Identity u = db->GetIdentity("e1", id).value();
    u.add_serviceaccounts(X);
    u.add_serviceaccounts(Other);
    // U now lists S1, S2, X and Other, and the next assignment has to get through all four without
    // an error.
    Put("e1", kIdentityBucket, U, u);
  }

  MustApply(Assign("e1", "p1", U));
  for (const std::string& t : {U, S1, S2}) EXPECT_EQ(PolicyOf(t), "p1") << t;
  // Other was decoded and stored again during U's assignment, but with its own policy kept.
  EXPECT_EQ(PolicyOf(Other), "p2");
  // Assigning again replaces the name everywhere.
  MustApply(Assign("e1", "p2", U));
  // Other has p2 from its own assignment above, not from this one.
  for (const std::string& t : {U, S1, S2, Other}) EXPECT_EQ(PolicyOf(t), "p2") << t;

  mtls::Identity s1;
  ASSERT_FALSE(s1.UnmarshalText(S1));
  auto both = db->GetIdentityAndPolicy("e1", s1);
  ASSERT_TRUE(both) << both.error().Message();
  ASSERT_TRUE(both->Policy);
  // The service account's own record names p2, so the policy found through it must equal the one
  // read directly.
  EXPECT_EQ(both->Policy->SerializeAsString(), db->GetPolicy("e1", "p2")->SerializeAsString());
}

// Follows GetPolicy's checks; each failing case passes every check before the one it names.
TEST_F(PolicyTest, GetChecksInOrder) {
  Populate();
  MustApply(NewPolicy("e1", "undecodable"));
  // Unlike "broken", this policy decrypts and then fails to decode, which is GetPolicy's last
  // step.
  Damage("e1", kPolicyBucket, "undecodable", true);
  // A status of 0 is expected where the error is a database or decoding failure without an API
  // status.
  struct Case {
    std::string enclave, name, text;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"e9", "p1", "enclave does not exist", 404},
           {"e3", "p1", "policy does not exist", 404},
           {"plain", "p1", "policy does not exist", 404},
           {"e1", "p9", "policy does not exist", 404},
           {"e2", "p9", "policy does not exist", 404},
           {"e2", "p1", "db: failed to decrypt enclave e2: invalid ciphertext", 0},
           // As they are, without a "db: " text.
           {"e1", "broken", "invalid ciphertext", 400},
           {"e1", "undecodable", "protobuf: invalid binary encoding of pellmor.kms.Policy", 0},
       }) {
    SCOPED_TRACE(c.enclave + "/" + c.name);
    auto r = db->GetPolicy(c.enclave, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(testing::OwnStatus(r.error()), c.status);
  }
  // Names come in key order, so "broken" is met first and its error, marked with "!", ends the
  // listing before p1.
  EXPECT_EQ(Names(db->ListPolicies("e1", "")),
            (std::vector<std::string>{"!db: failed to decrypt policy broken: invalid ciphertext"}));
  // Starting at "p" passes over "broken"; both good policies are yielded before the error at
  // "undecodable".
  EXPECT_EQ(Names(db->ListPolicies("e1", "p")),
            (std::vector<std::string>{"p1", "p2",
                                      "!db: failed to unmarshal policy undecodable: "
                                      "protobuf: invalid binary encoding of "
                                      "pellmor.kms.Policy"}));
  // An enclave without a policy bucket gives an empty listing, where GetPolicy gives an error.
  EXPECT_EQ(Names(db->ListPolicies("e3", "")), (std::vector<std::string>{}));
  // The enclave key is needed before any policy can be yielded, so its failure is the sole entry.
  EXPECT_EQ(Names(db->ListPolicies("e2", "")),
            (std::vector<std::string>{"!db: failed to decrypt enclave e2: invalid ciphertext"}));
}

}  // namespace
}  // namespace ostrel::internal::db
