/*
 * Exercises creating, deleting, reading and listing identities through the database that the
 * fixture opens. The refusal tests pair requests with the exact message and status expected, and
 * choose requests that break several rules at once, so that they fix the order of the checks as
 * well. The other tests apply changes and read the records back to follow the links between a
 * parent and its service accounts. States that the normal changes refuse to produce are written
 * directly with Put, Behind or the Damage helpers, after the valid records they build on.
 */
#include <gtest/gtest.h>

#include "internal/db/objects_fixture_test.h"

namespace ostrel::internal::db {
namespace {

using testing::Assign;
using testing::DropIdentity;
using testing::DropPolicy;
using testing::Ident;
using testing::IdentText;
using testing::NewAccount;
using testing::NewEnclave;
using testing::NewIdentity;
using testing::NewPolicy;
using testing::Refusal;

// Spelled out as numbers instead of taken from the enum, so the tests pin the values that a record
// carries.
constexpr uint32_t kSysAdmin = 1, kAdmin = 2, kUser = 3;

const std::string P = IdentText(1);   // an Admin
const std::string U = IdentText(2);   // a User
const std::string S1 = IdentText(3);  // service accounts of P
const std::string S2 = IdentText(4);
// Populate leaves it out. CreateRecordsAndAccounts and DeleteCascades do create it, as a service
// account of U.
const std::string X = IdentText(5);  // not stored
// After Populate this record fails to decrypt, while the next one decrypts but does not parse. The
// two reach different error branches.
const std::string Bad = IdentText(6);
const std::string Undecodable = IdentText(7);

class IdentityTest : public testing::ObjectsTest {
 protected:
  // A failed read marks the test as failed but returns an empty record, so the checks after it
  // still run.
  pellmor::kms::Identity Get(const std::string& text, const std::string& enclave = "e1") {
    mtls::Identity id;
    EXPECT_FALSE(id.UnmarshalText(text));
    auto r = db->GetIdentity(enclave, id);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : pellmor::kms::Identity();
  }
  std::vector<std::string> Accounts(const std::string& text) {
    auto r = Get(text);
    return {r.serviceaccounts().begin(), r.serviceaccounts().end()};
  }
  // False for any failed read, so a damaged record also looks absent here. Where that matters,
  // look for the key in State() instead.
  bool Stored(const std::string& text) {
    mtls::Identity id;
    EXPECT_FALSE(id.UnmarshalText(text));
    return db->GetIdentity("e1", id).has_value();
  }

  // e1: Admin P with service accounts S1 and S2, User U, and two identities
  // whose values are damaged. e2's .meta fails authentication; it holds P. In
  // "plain", "identity" is a plain value.
  void Populate() {
    // e3 is given no identity and so never gets an identity bucket.
    for (const char* e : {"e1", "e2", "e3", "plain"}) MustApply(NewEnclave(e));
    MustApply(NewIdentity("e1", P, kAdmin));
    MustApply(NewIdentity("e1", U, kUser));
    MustApply(NewAccount("e1", S1, P, kAdmin));
    MustApply(NewAccount("e1", S2, P, kAdmin));
    MustApply(NewIdentity("e1", Bad, kAdmin));
    MustApply(NewIdentity("e1", Undecodable, kAdmin));
    MustApply(NewIdentity("e2", P, kAdmin));
    Behind([](lodestack::Tx& tx, const key::SecretKey&) {
      ASSERT_FALSE(enclaveBucket(tx, "plain")->Put(kIdentityBucket, "v"));
    });
    // Has to follow the last create in e2, because createIdentity needs that enclave's key to
    // decrypt.
    DamageMeta("e2", "e3");
    Damage("e1", kIdentityBucket, Bad);
    Damage("e1", kIdentityBucket, Undecodable, true);
  }
};

// The first batch runs on a database without enclaves and names e9, so any answer other than
// "enclave does not exist" comes from a check made before the lookup. The second batch runs on the
// populated database and covers the checks after it.
TEST_F(IdentityTest, CreateRefusalsInOrder) {
  const std::string zeroText = mtls::Identity{}.MarshalText();
  std::vector<Refusal> cases;
  // The privilege rules come first, before the enclave is looked up.
  cases.push_back({"sysadmin", NewIdentity("e9", X, kSysAdmin),
                   "cannot create sysadmin within "
                   "enclave",
                   422});
  // The requested privilege is checked before the account flag, hence the first message and not
  // the one about service accounts.
  cases.push_back({"sysadmin account of a sysadmin", NewAccount("e9", X, P, kSysAdmin),
                   "cannot create sysadmin within enclave", 422});
  cases.push_back({"account asked by a sysadmin", NewIdentity("e9", X, kAdmin, kSysAdmin, true),
                   "cannot create sysadmin service account within enclave", 422});
  cases.push_back({"admin asked by a user", NewIdentity("e9", X, kAdmin, kUser),
                   "access denied: insufficient permissions", 403});
  // A User is refused even its own privilege level unless the new identity is a service account.
  cases.push_back({"user asked by a user", NewIdentity("e9", X, kUser, kUser),
                   "access denied: insufficient permissions", 403});
  cases.push_back({"admin account asked by a user", NewIdentity("e9", X, kAdmin, kUser, true),
                   "access denied: insufficient permissions", 403});
  // Breaks two rules. The User rule is checked first, so the answer is access denied; the next
  // case has the same privilege 0 without a User asking and gets the invalid privilege error.
  cases.push_back({"no privilege, asked by a user", NewIdentity("e9", X, 0, kUser, true),
                   "access denied: insufficient permissions", 403});
  cases.push_back({"no privilege", NewIdentity("e9", X, 0),
                   "db: invalid identity " + X + ": invalid privilege !INVALID:0"});
  cases.push_back({"unknown privilege", NewIdentity("e9", X, 4),
                   "db: invalid identity " + X + ": invalid privilege !INVALID:4"});
  cases.push_back({"empty identity", NewIdentity("e9", "", kUser),
                   "db: invalid identity: the zero identity cannot be stored"});
  // The written-out zero identity is refused just like the empty text.
  cases.push_back({"zero identity", NewIdentity("e9", zeroText, kUser),
                   "db: invalid identity: the zero identity cannot be stored"});
  // Breaks no earlier rule and so gets as far as the enclave lookup.
  cases.push_back(
      {"no enclave at all", NewIdentity("e9", X, kUser), "enclave does not exist", 404});
  ExpectRefusals(cases);
  // A refused create must not leave even the top-level bucket behind.
  EXPECT_FALSE(State().contains("enclave"));

  Populate();
  cases.clear();
  // The one combination a User may ask for, so it passes the privilege rules and fails at the
  // enclave.
  cases.push_back({"missing enclave, user account of a user", NewAccount("e9", X, U, kUser),
                   "enclave does not exist", 404});
  // P is stored in e2, yet the key error wins over "already exists" because the key is decrypted
  // first.
  cases.push_back({"enclave key broken", NewIdentity("e2", P, kAdmin),
                   "db: failed to decrypt enclave e2: invalid ciphertext"});
  cases.push_back({"identity bucket not creatable", NewIdentity("plain", X, kAdmin),
                   "db: failed to create bucket identity: incompatible value"});
  cases.push_back({"exists", NewIdentity("e1", U, kAdmin), "identity already exists", 409});
  // Both the existing record and the missing parent would refuse this; the existing record is
  // checked first, giving 409 and not 403.
  cases.push_back({"exists, as an account of a missing parent", NewAccount("e1", S1, X, kAdmin),
                   "identity already exists", 409});
  // The damaged value is not opened for this answer; its key being present is enough.
  cases.push_back(
      {"exists, unreadable", NewIdentity("e1", Bad, kUser), "identity already exists", 409});
  // Populate does not store IdentText(8).
  cases.push_back({"account of a missing parent", NewAccount("e1", X, IdentText(8), kAdmin),
                   "access denied: insufficient permissions", 403});
  cases.push_back({"account without a parent", NewAccount("e1", X, "", kAdmin),
                   "access denied: insufficient permissions", 403});
  cases.push_back({"account of an account", NewAccount("e1", X, S1, kAdmin),
                   "access denied: insufficient permissions", 403});
  // A parent that is stored but damaged passes its read error on, unlike a missing one, which
  // gives access denied.
  cases.push_back({"account of an unreadable parent", NewAccount("e1", X, Bad, kAdmin),
                   "db: failed to decrypt identity " + Bad + ": invalid ciphertext"});
  cases.push_back({"account of an undecodable parent", NewAccount("e1", X, Undecodable, kAdmin),
                   "db: failed to unmarshal identity " + Undecodable +
                       ": protobuf: invalid binary encoding of pellmor.kms.Identity"});
  ExpectRefusals(cases);
}

// Checks what ends up in the records, both of the new identity and of its parent, starting from an
// enclave without identities.
TEST_F(IdentityTest, CreateRecordsAndAccounts) {
  MustApply(NewEnclave("e1"));
  auto create = NewIdentity("e1", P, kAdmin);
  MustApply(create);
  pellmor::kms::Identity p = Get(P);
  EXPECT_EQ(p.privilege(), kAdmin);
  // Nothing is stored under IdentText(9). The creator is looked up for service accounts only, so
  // the create succeeds and the field is kept as given.
  EXPECT_EQ(p.createdby(), IdentText(9));
  EXPECT_EQ(p.createdat().seconds(), 2);
  EXPECT_FALSE(p.isserviceaccount());
  EXPECT_TRUE(p.policy().empty());
  EXPECT_TRUE(p.serviceaccounts().empty());
  EXPECT_EQ(p.tags().at("team"), "tag-value-" + P.substr(3, 6));

  MustApply(NewAccount("e1", S1, P, kAdmin));
  MustApply(NewAccount("e1", S2, P, kAdmin));
  // New accounts are appended, so the list keeps the order of creation.
  EXPECT_EQ(Accounts(P), (std::vector<std::string>{S1, S2}));
  pellmor::kms::Identity s = Get(S1);
  EXPECT_TRUE(s.isserviceaccount());
  EXPECT_EQ(s.createdby(), P);
  EXPECT_EQ(s.privilege(), kAdmin);
  // The policy is copied from a User parent only; an Admin's account gets none.
  EXPECT_TRUE(s.policy().empty());

  // A User may create a User service account, nothing else; the account
  // has its creator's policy.
  MustApply(NewIdentity("e1", U, kUser));
  MustApply(NewPolicy("e1", "pu"));
  // Must come before the account is created, since createIdentity copies the policy name the
  // parent has at that moment.
  MustApply(Assign("e1", "pu", U));
  MustApply(NewAccount("e1", X, U, kUser));
  EXPECT_EQ(Accounts(U), std::vector<std::string>{X});
  EXPECT_EQ(Get(X).privilege(), kUser);
  EXPECT_EQ(Get(X).policy(), "pu");

  // A parent that already lists the new text is not listed twice.
  pellmor::kms::Identity u = Get(U);
  // Lists a text that has no record yet. The create that follows must leave the list at X,
  // IdentText(8), not X, IdentText(8), IdentText(8).
  u.add_serviceaccounts(IdentText(8));
  Put("e1", kIdentityBucket, U, u);
  MustApply(NewAccount("e1", IdentText(8), U, kUser));
  EXPECT_EQ(Accounts(U), (std::vector<std::string>{X, IdentText(8)}));

  // Service accounts stand beside their parents in the listing, each of them once.
  EXPECT_EQ(Names(db->ListIdentities("e1", "")),
            (std::vector<std::string>{P, U, S1, S2, X, IdentText(8)}));
}

// Adds to the populated enclave the parent and account links that createIdentity would refuse,
// then checks which obstacle a delete reports first.
TEST_F(IdentityTest, DeleteRefusalsInOrder) {
  Populate();
  // P2 lists an identity that is not a service account; P3 lists a service
  // account that has service accounts of its own.
  const std::string P2 = IdentText(10), P3 = IdentText(11), T = IdentText(12);
  MustApply(NewIdentity("e1", P2, kAdmin));
  MustApply(NewIdentity("e1", P3, kAdmin));
  MustApply(NewAccount("e1", T, P3, kAdmin));
  {
    pellmor::kms::Identity p2 = Get(P2);
    p2.add_serviceaccounts(U);
    Put("e1", kIdentityBucket, P2, p2);
    pellmor::kms::Identity t = Get(T);
    // T was created as a proper account and only now gets a list of its own. X need not be stored,
    // as a non-empty list is enough for the refusal.
    t.add_serviceaccounts(X);
    Put("e1", kIdentityBucket, T, t);
  }
  // Service accounts whose parents no longer read.
  const std::string SB = IdentText(13), SU = IdentText(14);
  // Written with Put because createIdentity reads the parent and would fail on these two.
  for (const auto& [account, parent] : {std::pair{SB, Bad}, std::pair{SU, Undecodable}}) {
    pellmor::kms::Identity a;
    a.set_privilege(kAdmin);
    a.set_isserviceaccount(true);
    a.set_createdby(parent);
    Put("e1", kIdentityBucket, account, a);
  }

  std::vector<Refusal> cases;
  cases.push_back({"missing enclave", DropIdentity("e9", P), "enclave does not exist", 404});
  cases.push_back({"no identity bucket", DropIdentity("e3", P), "identity does not exist", 404});
  // A plain value under the bucket's name is treated as no bucket, so the delete reports a missing
  // identity. A create in the same enclave fails with "incompatible value".
  cases.push_back(
      {"identity bucket is a value", DropIdentity("plain", P), "identity does not exist", 404});
  // X is not in e2, which is found out without the enclave key. P is stored there, so its case
  // further down reaches the key and gets the decrypt error.
  cases.push_back(
      {"missing, enclave key broken", DropIdentity("e2", X), "identity does not exist", 404});
  cases.push_back({"missing", DropIdentity("e1", X), "identity does not exist", 404});
  cases.push_back({"zero", DropIdentity("e1", ""), "identity does not exist", 404});
  cases.push_back({"enclave key broken", DropIdentity("e2", P),
                   "db: failed to decrypt enclave e2: invalid ciphertext"});
  // Deleted by itself, a damaged record is refused, because without it the delete cannot tell
  // whether there is a parent or a list to deal with. Only the cascade from a parent removes such
  // a record unread.
  cases.push_back({"record fails authentication", DropIdentity("e1", Bad),
                   "db: failed to decrypt identity " + Bad + ": invalid ciphertext"});
  cases.push_back({"record does not decode", DropIdentity("e1", Undecodable),
                   "db: failed to unmarshal identity " + Undecodable +
                       ": protobuf: invalid binary encoding of pellmor.kms.Identity"});
  // The message names the parent, not SB: the account's own record reads well and the failure
  // comes while updating the list.
  cases.push_back({"parent fails authentication", DropIdentity("e1", SB),
                   "db: failed to decrypt parent identity " + Bad + ": invalid ciphertext"});
  cases.push_back({"parent does not decode", DropIdentity("e1", SU),
                   "db: failed to unmarshal parent identity " + Undecodable +
                       ": protobuf: invalid binary encoding of pellmor.kms.Identity"});
  // U fails the first half of the condition in deleteServiceAccounts, being no account, and T in
  // the next case fails the second half, having accounts. Both give the same message.
  cases.push_back(
      {"lists a non-account", DropIdentity("e1", P2),
       "db: failed to delete service account " + U + ": identity is not a service account"});
  cases.push_back(
      {"lists an account with accounts", DropIdentity("e1", P3),
       "db: failed to delete service account " + T + ": identity is not a service account"});
  ExpectRefusals(cases);
}

// Follows one parent through both directions of a delete: an account leaving its parent's list,
// and the parent taking the remaining accounts along.
TEST_F(IdentityTest, DeleteCascades) {
  MustApply(NewEnclave("e1"));
  MustApply(NewIdentity("e1", P, kAdmin));
  MustApply(NewIdentity("e1", U, kUser));
  MustApply(NewAccount("e1", S1, P, kAdmin));
  MustApply(NewAccount("e1", S2, P, kAdmin));
  const std::string S3 = IdentText(20), S4 = IdentText(21), S5 = IdentText(22);
  MustApply(NewAccount("e1", S3, P, kAdmin));
  MustApply(NewAccount("e1", S4, P, kAdmin));
  MustApply(NewAccount("e1", S5, P, kAdmin));
  MustApply(NewAccount("e1", X, U, kUser));

  // A service account's text goes from its parent's list, every time it
  // stands there; the others keep their order.
  pellmor::kms::Identity p = Get(P);
  p.clear_serviceaccounts();
  // S1 stands here twice and IdentText(30) has no record. Deleting S1 must remove both entries and
  // leave the one without a record alone.
  for (const std::string& t : {S1, S2, S1, S3, S4, S5, IdentText(30)}) p.add_serviceaccounts(t);
  Put("e1", kIdentityBucket, P, p);
  MustApply(DropIdentity("e1", S1));
  EXPECT_FALSE(Stored(S1));
  EXPECT_EQ(Accounts(P), (std::vector<std::string>{S2, S3, S4, S5, IdentText(30)}));

  // The parent takes its service accounts along, also those that no longer
  // read; a listed text that is not stored is skipped.
  Damage("e1", kIdentityBucket, S3);
  Damage("e1", kIdentityBucket, S4, true);
  MustApply(DropIdentity("e1", P));
  // Looks at the stored keys, since Stored() would call S3 and S4 absent merely because they do
  // not read.
  for (const std::string& t : {P, S2, S3, S4, S5})
    EXPECT_FALSE(State().contains("enclave/e1/identity/" + t)) << t;
  EXPECT_EQ(Names(db->ListIdentities("e1", "")), (std::vector<std::string>{U, X}));

  // A service account whose parent is gone deletes alone.
  Behind([](lodestack::Tx& tx, const key::SecretKey&) {
    // Removed straight from the bucket, because DropIdentity on U would take X along.
    ASSERT_FALSE(enclaveBucket(tx, "e1")->NestedBucket(kIdentityBucket)->Delete(U));
  });
  MustApply(DropIdentity("e1", X));
  EXPECT_EQ(Names(db->ListIdentities("e1", "")), std::vector<std::string>{});
}

// Runs GetIdentity and GetIdentityAndPolicy over the same cases, to show where they agree and
// where only the policy makes the second one fail, then checks the listing.
TEST_F(IdentityTest, Reads) {
  Populate();
  MustApply(NewPolicy("e1", "p1"));
  MustApply(NewPolicy("e1", "p2"));
  MustApply(Assign("e1", "p1", U));
  const std::string U2 = IdentText(15), U3 = IdentText(16), A = IdentText(17);
  MustApply(NewIdentity("e1", U2, kUser));  // no policy
  MustApply(NewIdentity("e1", U3, kUser));
  MustApply(Assign("e1", "p2", U3));
  // Leaves U3 naming a policy that no longer exists.
  MustApply(DropPolicy("e1", "p2"));
  // An Admin that names a policy.
  pellmor::kms::Identity a;
  a.set_privilege(kAdmin);
  a.set_policy("p1");
  // Its policy p1 is stored and readable, so a result without a policy shows that the name is
  // ignored for an Admin.
  Put("e1", kIdentityBucket, A, a);
  const std::string U4 = IdentText(18);
  MustApply(NewIdentity("e1", U4, kUser));
  MustApply(NewPolicy("e1", "broken"));
  MustApply(Assign("e1", "broken", U4));
  Damage("e1", kPolicyBucket, "broken");

  auto parse = [](const std::string& t) {
    mtls::Identity id;
    EXPECT_FALSE(id.UnmarshalText(t));
    return id;
  };
  // With both texts empty the two reads must succeed, and policy then says whether a policy comes
  // along. A policyText means that the identity alone still reads.
  struct Case {
    std::string enclave;
    mtls::Identity id;
    std::string text;             // error of both reads; empty when they succeed
    std::string policyText = {};  // error of GetIdentityAndPolicy alone
    bool policy = false;
  };
  const std::string undecodable = "db: failed to unmarshal identity " + Undecodable +
                                  ": protobuf: invalid binary encoding of pellmor.kms.Identity";
  // e2 appears twice on purpose: X is missing there and is reported without the key, while P is
  // stored and runs into the damaged key.
  for (const Case& c : std::vector<Case>{
           {"e9", parse(P), "enclave does not exist"},
           {"e3", parse(P), "identity does not exist"},
           {"e1", mtls::Identity{}, "identity does not exist"},
           {"e1", parse(X), "identity does not exist"},
           {"e2", parse(X), "identity does not exist"},
           {"e2", parse(P), "db: failed to decrypt enclave e2: invalid ciphertext"},
           {"e1", parse(Bad), "db: failed to decrypt identity " + Bad + ": invalid ciphertext"},
           {"e1", parse(Undecodable), undecodable},
           {"e1", parse(P), "", "", false},
           {"e1", parse(A), "", "", false},
           {"e1", parse(U2), "", "", false},
           {"e1", parse(U), "", "", true},
           {"e1", parse(U3), "", "policy does not exist"},
           {"e1", parse(U4), "", "db: failed to decrypt policy broken: invalid ciphertext"},
       }) {
    SCOPED_TRACE(c.enclave + "/" + c.id.String());
    auto id = db->GetIdentity(c.enclave, c.id);
    auto both = db->GetIdentityAndPolicy(c.enclave, c.id);
    if (!c.text.empty()) {
      ASSERT_FALSE(id);
      ASSERT_FALSE(both);
      EXPECT_EQ(id.error().Message(), c.text);
      EXPECT_EQ(both.error().Message(), c.text);
      continue;
    }
    ASSERT_TRUE(id) << id.error().Message();
    // Get looks in e1 by default, which fits because every case that succeeds is in e1.
    EXPECT_EQ(id->SerializeAsString(), Get(c.id.String()).SerializeAsString());
    if (!c.policyText.empty()) {
      ASSERT_FALSE(both);
      EXPECT_EQ(both.error().Message(), c.policyText);
      continue;
    }
    ASSERT_TRUE(both) << both.error().Message();
    EXPECT_EQ(both->Identity.SerializeAsString(), id->SerializeAsString());
    EXPECT_EQ(both->Policy.has_value(), c.policy);
    if (c.policy) {
      // U is the only case with a policy, and p1 is the one assigned to it.
      EXPECT_EQ(both->Policy->SerializeAsString(), db->GetPolicy("e1", "p1")->SerializeAsString());
    }
  }
  // Checks the error value besides the text, so that callers can tell a missing policy from other
  // failures.
  EXPECT_TRUE(
      base::Is(db->GetIdentityAndPolicy("e1", parse(U3)).error(), sdk::kms::ErrPolicyNotFound));

  // The listing visits identity texts in byte order; it stops at the
  // first record that does not read.
  std::vector<std::string> sorted = {P, U, S1, S2, U2, U3, A, U4};
  std::sort(sorted.begin(), sorted.end());
  auto names = Names(db->ListIdentities("e1", ""));
  std::vector<std::string> want;
  // Only texts before Bad can appear, as the listing ends there. This counts on Bad sorting before
  // Undecodable, whose error would otherwise come first.
  for (const std::string& t : sorted)
    if (t < Bad) want.push_back(t);
  // Names shows an error that ends the listing as a last entry with "!" in front.
  want.push_back("!db: failed to decrypt identity " + Bad + ": invalid ciphertext");
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace ostrel::internal::db
