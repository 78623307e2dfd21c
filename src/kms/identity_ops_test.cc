// The identity commands over HTTPS, with the client library as the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kms/ops_node_test.h"

namespace ostrel::kms {
namespace {

using sdk::kms::CreateIdentityRequest;
using sdk::kms::CreatePolicyRequest;
using sdk::kms::IdentityRequest;
using sdk::kms::IdentityResponse;
using sdk::kms::ListRequest;
using sdk::kms::Privilege;
using testing::answerOf;
namespace cmds = sdk::kms::cmds;

// answerOf gives a refusal as its status and text, and a success as "ok"; the expected strings in
// these tests have that form.
const std::string kDenied = "403 access denied: insufficient permissions";

// Gives each test a node with the enclave e1 and the policy "users". Tests make identities as the
// administrator, act through the clients of those identities, and check the outcome as the
// administrator again. The policy leaves out the list command, and some tests rely on that
// refusal.
class IdentityOps : public testing::OpsNode {
 protected:
  void SetUp() override {
    OpsNode::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the node is used.
    if (HasFatalFailure()) return;
    makeEnclave("e1");
    // What User identities here may do.
    ASSERT_EQ(answerOf(admin().CreatePolicy(
                  ctx(), "e1",
                  CreatePolicyRequest{"users",
                                      {{cmds::kIdentityCreate, {"*"}},
                                       {cmds::kIdentityDelete, {"*"}},
                                       {cmds::kIdentityStatus, {"*"}}},
                                      {}})),
              "ok");
  }

  // A key with the client that presents it. The identity is derived from the key on demand, so the
  // two cannot drift apart.
  struct Made {
    mtls::PrivateKey key;
    std::unique_ptr<sdk::kms::Client> client;
    mtls::Identity id() const { return key.Identity(); }
  };

  // A new identity made by the administrator; a User gets the policy "users".
  Made newIdentity(Privilege p) {
    // Failures in here use EXPECT, because the ASSERT macros cannot be used in a function that
    // returns a value.
    Made m{mtls::GenerateKey().value(), nullptr};
    EXPECT_EQ(answerOf(admin().CreateIdentity(ctx(), "e1", {m.id(), p})), "ok");
    if (p == Privilege::User) {
      EXPECT_EQ(answerOf(admin().AssignPolicy(ctx(), "e1", {"users", m.id()})), "ok");
    }
    m.client = clientFor(m.key);
    return m;
  }

  // Asks as the administrator, so the answer does not hang on the policy of the identity under
  // test. The size check comes before the first element is read.
  base::Result<IdentityResponse> status(const mtls::Identity& id, const std::string& enclave = "e1") {
    const IdentityRequest r[] = {{id}};
    auto got = admin().GetIdentity(ctx(), enclave, r);
    if (!got) return base::Fail(got.error());
    if (got->size() != 1) return base::Fail(base::Error::New("not one answer"));
    return (*got)[0];
  }
};

// Runs a table of caller, account flag and requested privilege against createIdentity. A refused
// case must leave the commit number as it was and no record behind; an accepted one is read back
// field by field.
TEST_F(IdentityOps, CreateFollowsTheCallersPrivilege) {
  Made adminIdentity = newIdentity(Privilege::Admin);
  Made user = newIdentity(Privilege::User);
  enum Caller { kAdministrator, kAdmin, kUser };
  struct Case {
    Caller caller;
    bool account;
    Privilege requested;
    // The stored privilege, or None for a refusal.
    Privilege want;
  } cases[] = {
      {kAdministrator, false, Privilege::None, Privilege::User},
      {kAdministrator, false, Privilege::Admin, Privilege::Admin},
      {kAdministrator, false, Privilege::User, Privilege::User},
      {kAdministrator, false, Privilege::SysAdmin, Privilege::None},
      // The administrator is no identity of the enclave to own an account.
      {kAdministrator, true, Privilege::None, Privilege::None},
      {kAdministrator, true, Privilege::Admin, Privilege::None},
      {kAdministrator, true, Privilege::User, Privilege::None},
      {kAdmin, false, Privilege::None, Privilege::User},
      {kAdmin, false, Privilege::Admin, Privilege::Admin},
      {kAdmin, false, Privilege::User, Privilege::User},
      {kAdmin, false, Privilege::SysAdmin, Privilege::None},
      {kAdmin, true, Privilege::None, Privilege::Admin},
      {kAdmin, true, Privilege::Admin, Privilege::Admin},
      {kAdmin, true, Privilege::User, Privilege::None},
      {kAdmin, true, Privilege::SysAdmin, Privilege::None},
      {kUser, false, Privilege::None, Privilege::None},
      {kUser, false, Privilege::User, Privilege::None},
      {kUser, false, Privilege::Admin, Privilege::None},
      {kUser, true, Privilege::None, Privilege::User},
      {kUser, true, Privilege::User, Privilege::User},
      {kUser, true, Privilege::Admin, Privilege::None},
      {kUser, true, Privilege::SysAdmin, Privilege::None},
  };
  // Indexed by Caller, so the order must be that of the enum.
  const char* callers[] = {"administrator", "Admin", "User"};
  for (const Case& c : cases) {
    const std::string name = std::string(callers[c.caller]) + (c.account ? " account " : " ") +
                             sdk::kms::String(c.requested);
    const sdk::kms::Client& client = c.caller == kAdministrator ? admin()
                                     : c.caller == kAdmin       ? *adminIdentity.client
                                                                : *user.client;
    // The same choice as for the client, giving the CreatedBy that the stored record must show.
    const mtls::Identity creator = c.caller == kAdministrator ? admin_.Identity()
                                   : c.caller == kAdmin       ? adminIdentity.id()
                                                              : user.id();
    // A new identity for each case, so that no case meets a record left by an earlier one.
    const mtls::Identity id = mtls::GenerateKey().value().Identity();
    const uint64_t before = commitN();
    base::Error err =
        client.CreateIdentity(ctx(), "e1", {id, c.requested, c.account, {{"team", "a"}}});
    if (c.want == Privilege::None) {
      EXPECT_EQ(answerOf(err), kDenied) << name;
      EXPECT_EQ(commitN(), before) << name;
      EXPECT_EQ(answerOf(status(id)), "404 identity does not exist") << name;
      // There is no record to compare after a refusal.
      continue;
    }
    ASSERT_EQ(answerOf(err), "ok") << name;
    auto got = status(id);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(got->Identity, id) << name;
    EXPECT_EQ(got->Privilege, c.want) << name;
    EXPECT_EQ(got->IsServiceAccount, c.account) << name;
    EXPECT_EQ(got->CreatedBy, creator) << name;
    EXPECT_FALSE(got->CreatedAt.IsZero()) << name;
    EXPECT_EQ(got->Tags, (std::map<std::string, std::string>{{"team", "a"}})) << name;
    // A User's account takes its creator's policy; nothing else has one yet.
    EXPECT_EQ(got->Policy, c.account && c.caller == kUser ? "users" : "") << name;
    // The link has to show on both sides: CreatedBy on the account, checked above, and the account
    // in its creator's list.
    if (c.account) {
      auto parent = status(creator);
      ASSERT_TRUE(parent) << name;
      EXPECT_NE(std::find(parent->ServiceAccounts.begin(), parent->ServiceAccounts.end(), id),
                parent->ServiceAccounts.end())
          << name;
    }
  }
}

// Each request must fail with the exact status and text and commit nothing. That covers both the
// refusals made by the handlers' own checks and those that depend on what is stored.
TEST_F(IdentityOps, EdgeCasesAnswerTheirStatus) {
  Made taken = newIdentity(Privilege::User);
  const mtls::Identity nobody = mtls::GenerateKey().value().Identity();
  std::map<std::string, std::string> many;
  // Makes 33 tags, k0 to k32, which is too many; "nobody" has no record, so the count is the sole
  // reason for the refusal.
  for (int i = 0; i < 33; ++i) many["k" + std::to_string(i)] = "v";
  // A zero identity has an empty text, which the name check in create and delete refuses. The
  // status command has no such check and answers 404 for the same identity.
  const std::string nameErr = "400 identity name '' is empty, too long or contains invalid characters";
  struct Case {
    std::string name;
    // Held as a function so that the loop can read the commit number before the request is sent.
    std::function<base::Error()> run;
    std::string want;
  } cases[] = {
      {"create: zero identity",
       [&] { return admin().CreateIdentity(ctx(), "e1", {mtls::Identity{}, Privilege::User}); },
       nameErr},
      {"delete: zero identity",
       [&] { return admin().DeleteIdentity(ctx(), "e1", {mtls::Identity{}}); }, nameErr},
      {"create: 33 tags",
       [&] { return admin().CreateIdentity(ctx(), "e1", {nobody, Privilege::User, false, many}); },
       "400 too many tags"},
      {"create: a blank in a tag value",
       [&] {
         return admin().CreateIdentity(ctx(), "e1",
                                       {nobody, Privilege::User, false, {{"k", "a b"}}});
       },
       "400 tag value a b contains invalid characters"},
      {"create: empty tag value",
       [&] {
         return admin().CreateIdentity(ctx(), "e1", {nobody, Privilege::User, false, {{"k", ""}}});
       },
       "400 value for tag k is empty"},
      {"create: existing",
       [&] { return admin().CreateIdentity(ctx(), "e1", {taken.id(), Privilege::Admin}); },
       "409 identity already exists"},
      {"create: SysAdmin", [&] { return admin().CreateIdentity(ctx(), "e1", {nobody, Privilege::SysAdmin}); },
       kDenied},
      {"create: no enclave",
       [&] { return admin().CreateIdentity(ctx(), "e2", {nobody, Privilege::User}); },
       "404 enclave does not exist"},
      {"delete: missing", [&] { return admin().DeleteIdentity(ctx(), "e1", {nobody}); },
       "404 identity does not exist"},
      {"delete: no enclave", [&] { return admin().DeleteIdentity(ctx(), "e2", {taken.id()}); },
       "404 enclave does not exist"},
      {"status: missing", [&] { return status(nobody).error(); }, "404 identity does not exist"},
      {"status: zero identity", [&] { return status(mtls::Identity{}).error(); },
       "404 identity does not exist"},
      {"list: a slash",
       [&] { return admin().ListIdentities(ctx(), ListRequest{"e1", "h1/", "", 0}).error(); },
       "400 prefix 'h1/' is too long or contains invalid characters"},
      {"list: no enclave",
       [&] { return admin().ListIdentities(ctx(), ListRequest{"e2", "", "", 0}).error(); },
       "404 enclave does not exist"},
  };
  for (const Case& c : cases) {
    const uint64_t before = commitN();
    EXPECT_EQ(answerOf(c.run()), c.want) << c.name;
    EXPECT_EQ(commitN(), before) << c.name;
  }
  // Several of the refused creates used this identity, and none of them may have left a record.
  EXPECT_EQ(answerOf(status(nobody)), "404 identity does not exist");
}

// getIdentity builds the administrator's record itself, so the enclave need not exist and the
// fields a stored record would fill, such as policy, creator and tags, come back empty.
TEST_F(IdentityOps, TheAdministratorIsSysAdminEverywhere) {
  for (const char* enclave : {"e1", "missing"}) {
    auto got = status(admin_.Identity(), enclave);
    ASSERT_TRUE(got) << enclave << ": " << got.error().Message();
    EXPECT_EQ(got->Identity, admin_.Identity());
    EXPECT_EQ(got->Privilege, Privilege::SysAdmin);
    // Depends on the server sending the zero time explicitly; a plain 0 in the seconds would
    // arrive as 1970.
    EXPECT_TRUE(got->CreatedAt.IsZero()) << got->CreatedAt.FormatRFC3339();
    EXPECT_EQ(got->Policy, "");
    EXPECT_TRUE(got->CreatedBy.IsZero());
    EXPECT_TRUE(got->ServiceAccounts.empty());
    EXPECT_TRUE(got->Tags.empty());
  }
}

// Covers both directions: deleting a creator removes its accounts, while deleting an account
// leaves its creator in place. One Admin with two accounts and one User with a single account are
// enough for that.
TEST_F(IdentityOps, DeleteTakesTheServiceAccountsAlong) {
  Made parent = newIdentity(Privilege::Admin);
  Made user = newIdentity(Privilege::User);
  const mtls::Identity a1 = mtls::GenerateKey().value().Identity();
  const mtls::Identity a2 = mtls::GenerateKey().value().Identity();
  const mtls::Identity u1 = mtls::GenerateKey().value().Identity();
  // An Admin may ask for None or for Admin when making an account, and the two calls here use one
  // form each.
  ASSERT_EQ(answerOf(parent.client->CreateIdentity(ctx(), "e1", {a1, Privilege::None, true})), "ok");
  ASSERT_EQ(answerOf(parent.client->CreateIdentity(ctx(), "e1", {a2, Privilege::Admin, true})), "ok");
  ASSERT_EQ(answerOf(user.client->CreateIdentity(ctx(), "e1", {u1, Privilege::None, true})), "ok");

  auto before = status(parent.id());
  ASSERT_TRUE(before);
  // Both lists are sorted before comparing, so the test does not depend on the order in which
  // accounts are stored.
  std::vector<mtls::Identity> listed = before->ServiceAccounts;
  std::sort(listed.begin(), listed.end());
  std::vector<mtls::Identity> want = {a1, a2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  ASSERT_EQ(answerOf(admin().DeleteIdentity(ctx(), "e1", {parent.id()})), "ok");
  for (const mtls::Identity& id : {parent.id(), a1, a2})
    EXPECT_EQ(answerOf(status(id)), "404 identity does not exist") << id.String();

  // Deleting an account takes it off its creator's list, and leaves the creator.
  ASSERT_EQ(answerOf(admin().DeleteIdentity(ctx(), "e1", {u1})), "ok");
  auto creator = status(user.id());
  ASSERT_TRUE(creator) << creator.error().Message();
  EXPECT_TRUE(creator->ServiceAccounts.empty());
  EXPECT_EQ(answerOf(status(u1)), "404 identity does not exist");
}

// The account is given no policy of its own. When its creator moves from "users" to "listing", the
// account's answers swap: status goes from allowed to denied, and listing from denied to allowed.
TEST_F(IdentityOps, AUserAccountActsUnderItsCreatorsPolicy) {
  Made user = newIdentity(Privilege::User);
  Made other = newIdentity(Privilege::User);
  mtls::PrivateKey accountKey = mtls::GenerateKey().value();
  ASSERT_EQ(answerOf(user.client->CreateIdentity(ctx(), "e1",
                                                 {accountKey.Identity(), Privilege::User, true})),
            "ok");
  // The same client is used before and after the policy changes, so the change has to take effect
  // without a new one.
  auto account = clientFor(accountKey);
  // Asks for an unrelated User, so that no rule about a caller's own record can decide the answer.
  const IdentityRequest r[] = {{other.id()}};
  EXPECT_EQ(answerOf(account->GetIdentity(ctx(), "e1", r)), "ok");
  EXPECT_EQ(answerOf(account->ListIdentities(ctx(), {"e1", "", "", 0})), kDenied);
  // Its policy follows its creator's.
  ASSERT_EQ(answerOf(admin().CreatePolicy(
                ctx(), "e1", CreatePolicyRequest{"listing", {{cmds::kIdentityList, {"*"}}}, {}})),
            "ok");
  // Takes the place of "users" for this identity, which is why the status request at the end is
  // denied.
  ASSERT_EQ(answerOf(admin().AssignPolicy(ctx(), "e1", {"listing", user.id()})), "ok");
  EXPECT_EQ(answerOf(account->ListIdentities(ctx(), {"e1", "", "", 0})), "ok");
  EXPECT_EQ(answerOf(account->GetIdentity(ctx(), "e1", r)), kDenied);
}

// The policy "users" allows deleting by the pattern "*", so the refusal has to come from the
// privilege check in deleteIdentity and not from the policy.
TEST_F(IdentityOps, UserMayNotDeleteAnAdmin) {
  Made user = newIdentity(Privilege::User);
  Made adminIdentity = newIdentity(Privilege::Admin);
  Made other = newIdentity(Privilege::User);
  const uint64_t before = commitN();
  EXPECT_EQ(answerOf(user.client->DeleteIdentity(ctx(), "e1", {adminIdentity.id()})), kDenied);
  // Refused before a change is applied, so the commit number stays.
  EXPECT_EQ(commitN(), before);
  EXPECT_EQ(answerOf(status(adminIdentity.id())), "ok");
  // A missing one is still missing to a User.
  EXPECT_EQ(answerOf(user.client->DeleteIdentity(ctx(), "e1",
                                                 {mtls::GenerateKey().value().Identity()})),
            "404 identity does not exist");
  // The same caller and policy succeed on a User, which shows that the target's privilege made the
  // difference.
  EXPECT_EQ(answerOf(user.client->DeleteIdentity(ctx(), "e1", {other.id()})), "ok");
  EXPECT_EQ(answerOf(status(other.id())), "404 identity does not exist");
  // An Admin may delete an Admin.
  Made second = newIdentity(Privilege::Admin);
  // The lookup of the target's privilege is made for User callers alone, so an Admin's request
  // goes on to be applied.
  EXPECT_EQ(answerOf(adminIdentity.client->DeleteIdentity(ctx(), "e1", {second.id()})), "ok");
}

// Checks that hidden identities neither show up in a page nor take up room in it, and that
// ContinueAt never gives one away in the cases listed.
TEST_F(IdentityOps, UserListingsShowOnlyAllowedIdentities) {
  std::vector<mtls::Identity> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(newIdentity(Privilege::Admin).id());
  // Ordered by text, as the listing is expected to be, so that visible and hidden identities
  // alternate in it.
  std::sort(ids.begin(), ids.end(),
            [](const mtls::Identity& a, const mtls::Identity& b) { return a.String() < b.String(); });
  // The lister hides every other identity of the sorted six, and itself.
  mtls::PrivateKey listerKey = mtls::GenerateKey().value();
  sdk::kms::RuleSet hidden{ids[1].String(), ids[3].String(), ids[5].String(),
                           listerKey.Identity().String()};
  // The first rule set allows listing by "*" and the second takes out the hidden names. The
  // command itself is thus permitted, and the filtering is left to listIdentities.
  ASSERT_EQ(answerOf(admin().CreatePolicy(
                ctx(), "e1",
                CreatePolicyRequest{"lister", {{cmds::kIdentityList, {"*"}}},
                                    {{cmds::kIdentityList, hidden}}})),
            "ok");
  ASSERT_EQ(answerOf(admin().CreateIdentity(ctx(), "e1", {listerKey.Identity(), Privilege::User})),
            "ok");
  ASSERT_EQ(answerOf(admin().AssignPolicy(ctx(), "e1", {"lister", listerKey.Identity()})), "ok");
  auto lister = clientFor(listerKey);

  // What the lister may see: three of the seven.
  std::vector<std::string> shown;
  auto all = admin().ListIdentities(ctx(), {"e1", "", "", 0});
  ASSERT_TRUE(all) << all.error().Message();
  // Six Admins and the lister. The administrator is not counted, as it has no record in the
  // enclave.
  ASSERT_EQ(all->Items.size(), 7u);
  for (const IdentityResponse& r : all->Items)
    if (!hidden.Contains(r.Identity.String())) shown.push_back(r.Identity.String());
  // Settles the expected list before the lister's pages are compared with it, so a wrong order in
  // the full listing fails here.
  ASSERT_EQ(shown, (std::vector<std::string>{ids[0].String(), ids[2].String(), ids[4].String()}));

  auto texts = [](const sdk::kms::Page<IdentityResponse>& p) {
    std::vector<std::string> out;
    for (const IdentityResponse& r : p.Items) out.push_back(r.Identity.String());
    return out;
  };
  // Limit 0 returns all three at once. Limit 1 returns shown[0] and continues at shown[1], passing
  // over ids[1] between them. The page starting at shown[2] must end with an empty ContinueAt
  // although the hidden ids[5] follows it.
  struct Case {
    ListRequest req;
    std::vector<std::string> want;
    std::string continueAt;
  } cases[] = {
      {{"e1", "", "", 0}, shown, ""},
      {{"e1", "", "", 1}, {shown[0]}, shown[1]},
      {{"e1", "", "", 2}, {shown[0], shown[1]}, shown[2]},
      {{"e1", "h1:", shown[1], 1}, {shown[1]}, shown[2]},
      {{"e1", "h1:", shown[2], 1}, {shown[2]}, ""},
  };
  for (const Case& c : cases) {
    auto page = lister->ListIdentities(ctx(), c.req);
    ASSERT_TRUE(page) << page.error().Message();
    // The limit and start position are printed on failure, as they tell the cases apart.
    EXPECT_EQ(texts(*page), c.want) << c.req.Limit << "/" << c.req.ContinueAt;
    EXPECT_EQ(page->ContinueAt, c.continueAt) << c.req.Limit << "/" << c.req.ContinueAt;
  }
  // Items carry the whole record.
  auto one = lister->ListIdentities(ctx(), {"e1", "", "", 1});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Items.size(), 1u);
  // The lister is a User, yet the item shows the listed identity's own privilege and creator.
  EXPECT_EQ(one->Items[0].Privilege, Privilege::Admin);
  EXPECT_EQ(one->Items[0].CreatedBy, admin_.Identity());
  EXPECT_FALSE(one->Items[0].CreatedAt.IsZero());
}

}  // namespace
}  // namespace ostrel::kms
