// The policy commands over HTTPS, with the client library as the client.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kms/ops_node_test.h"

namespace ostrel::kms {
namespace {

using sdk::kms::AssignPolicyRequest;
using sdk::kms::CreateIdentityRequest;
using sdk::kms::CreatePolicyRequest;
using sdk::kms::DeletePolicyRequest;
using sdk::kms::ListRequest;
using sdk::kms::PolicyRequest;
using sdk::kms::Privilege;
using sdk::kms::RuleSet;
using testing::answerOf;
namespace cmds = sdk::kms::cmds;

// Each test gets a running node with an empty enclave "e1". Calls go through the client library,
// so the expected texts are what a user of the library sees.
class PolicyOps : public testing::OpsNode {
 protected:
  void SetUp() override {
    OpsNode::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check
    // makeEnclave would run against a node that did not start.
    if (HasFatalFailure()) return;
    makeEnclave("e1");
  }

  // Acts as the administrator in "e1". Calling it again with the same name replaces the policy,
  // which CreateReplacesAndGetShowsTheRules relies on.
  base::Error createPolicy(const std::string& name, std::map<cmds::Command, RuleSet> allow,
                           std::map<cmds::Command, RuleSet> deny = {}) {
    return admin().CreatePolicy(ctx(), "e1",
                                CreatePolicyRequest{name, std::move(allow), std::move(deny)});
  }

  // A new identity of the enclave with that privilege and, for a User, that
  // policy (none when empty); its client.
  std::unique_ptr<sdk::kms::Client> newIdentity(Privilege p, const std::string& policy = "",
                                                mtls::Identity* id = nullptr) {
    // The key stays in the test; the node is told only the identity derived from it.
    mtls::PrivateKey key = mtls::GenerateKey().value();
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this helper
    // returns a client.
    EXPECT_EQ(answerOf(admin().CreateIdentity(ctx(), "e1", {key.Identity(), p})), "ok");
    // Must follow CreateIdentity, as assigning a policy to an unknown identity is answered with
    // 404.
    if (!policy.empty()) {
      EXPECT_EQ(answerOf(admin().AssignPolicy(ctx(), "e1", {policy, key.Identity()})), "ok");
    }
    if (id != nullptr) *id = key.Identity();
    return clientFor(key);
  }

  // Keeps the order of the page, so comparing the result checks the sorting as well as the
  // content.
  std::vector<std::string> names(const sdk::kms::Page<sdk::kms::PolicyStatusResponse>& page) {
    std::vector<std::string> out;
    for (const auto& p : page.Items) out.push_back(p.Name);
    return out;
  }
};

TEST_F(PolicyOps, RefusalsAnswerTheirStatusAndChangeNothing) {
  // "p" has to exist so that the assign cases below fail because of the identity and not because
  // of a missing policy.
  ASSERT_EQ(answerOf(createPolicy("p", {{cmds::kKeyEncrypt, {"*"}}})), "ok");
  // Lets a User create identities, which is needed to make the service account below.
  ASSERT_EQ(answerOf(createPolicy("mk", {{cmds::kIdentityCreate, {"*"}}})), "ok");
  mtls::Identity adminId;
  newIdentity(Privilege::Admin, "", &adminId);
  // A User's service account, made by the User itself.
  auto user = newIdentity(Privilege::User, "mk");
  // Only the identity is needed, as nobody connects as this account.
  const mtls::Identity account = mtls::GenerateKey().value().Identity();
  ASSERT_EQ(answerOf(user->CreateIdentity(ctx(), "e1",
                                          {account, Privilege::None, /*IsServiceAccount=*/true})),
            "ok");
  // Never registered with the node, so it stands for a missing identity.
  const mtls::Identity nobody = mtls::GenerateKey().value().Identity();
  const std::string long81(81, 'p');
  // One text covers an empty name, one that is too long and one with bad characters; only the
  // quoted name differs.
  const std::string nameErr = " is empty, too long or contains invalid characters";

  // The requests are wrapped in functions so that each is sent inside the loop, between two
  // readings of the commit number. In "assign: missing policy" both the policy and the identity
  // are unknown, and the answer names the policy.
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string want;
  } cases[] = {
      {"create: leading dash", [&] { return createPolicy("-p", {}); },
       "400 policy name '-p'" + nameErr},
      {"create: empty name", [&] { return createPolicy("", {}); }, "400 policy name ''" + nameErr},
      {"create: 81 bytes", [&] { return createPolicy(long81, {}); },
       "400 policy name '" + long81 + "'" + nameErr},
      {"create: a dot", [&] { return createPolicy("a.b", {}); }, "400 policy name 'a.b'" + nameErr},
      {"create: no enclave",
       [&] { return admin().CreatePolicy(ctx(), "e2", CreatePolicyRequest{"p", {}, {}}); },
       "404 enclave does not exist"},
      {"delete: bad name", [&] { return admin().DeletePolicy(ctx(), "e1", {"p-"}); },
       "400 policy name 'p-'" + nameErr},
      {"delete: missing", [&] { return admin().DeletePolicy(ctx(), "e1", {"q"}); },
       "404 policy does not exist"},
      {"assign: bad policy name",
       [&] { return admin().AssignPolicy(ctx(), "e1", {"-p", adminId}); },
       "400 policy name '-p'" + nameErr},
      {"assign: Admin identity", [&] { return admin().AssignPolicy(ctx(), "e1", {"p", adminId}); },
       "409 cannot assign policy to identity with admin privileges"},
      {"assign: service account",
       [&] { return admin().AssignPolicy(ctx(), "e1", {"p", account}); },
       "409 cannot assign policy to service account identity"},
      {"assign: missing policy", [&] { return admin().AssignPolicy(ctx(), "e1", {"q", nobody}); },
       "404 policy does not exist"},
      {"assign: missing identity", [&] { return admin().AssignPolicy(ctx(), "e1", {"p", nobody}); },
       "404 identity does not exist"},
  };
  for (const Case& c : cases) {
    // Read anew for each case, so a refused request that still committed something is pinned to
    // the case that did it.
    const uint64_t before = commitN();
    EXPECT_EQ(answerOf(c.run()), c.want) << c.name;
    EXPECT_EQ(commitN(), before) << c.name;
  }
}

TEST_F(PolicyOps, ReadsAnswerTheirStatus) {
  ASSERT_EQ(answerOf(createPolicy("p", {})), "ok");
  const std::string nameErr = " is empty, too long or contains invalid characters";
  // In missing, "p" exists and "q" does not: one unknown name fails the whole request, even though
  // the first could be answered.
  const PolicyRequest bad[] = {{"-p"}}, missing[] = {{"p"}, {"q"}};
  // The prefix error does not speak of an empty value as the name error does, because an empty
  // prefix is valid and lists everything.
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string want;
  } cases[] = {
      {"get: bad name", [&] { return admin().GetPolicy(ctx(), "e1", bad).error(); },
       "400 policy name '-p'" + nameErr},
      {"get: one missing", [&] { return admin().GetPolicy(ctx(), "e1", missing).error(); },
       "404 policy does not exist"},
      {"status: bad name", [&] { return admin().PolicyStatus(ctx(), "e1", bad).error(); },
       "400 policy name '-p'" + nameErr},
      {"status: one missing", [&] { return admin().PolicyStatus(ctx(), "e1", missing).error(); },
       "404 policy does not exist"},
      {"list: a dot",
       [&] { return admin().ListPolicies(ctx(), ListRequest{"e1", "a.b", "", 0}).error(); },
       "400 prefix 'a.b' is too long or contains invalid characters"},
      {"list: 81 bytes",
       [&] {
         return admin().ListPolicies(ctx(), ListRequest{"e1", std::string(81, 'a'), "", 0}).error();
       },
       "400 prefix '" + std::string(81, 'a') + "' is too long or contains invalid characters"},
      {"list: no enclave",
       [&] { return admin().ListPolicies(ctx(), ListRequest{"e2", "", "", 0}).error(); },
       "404 enclave does not exist"},
      {"get: no enclave", [&] { return admin().GetPolicy(ctx(), "e2", missing).error(); },
       "404 enclave does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(answerOf(c.run()), c.want) << c.name;
}

TEST_F(PolicyOps, CreateReplacesAndGetShowsTheRules) {
  // The first version lets its holders read "p" itself, which the second version below takes away.
  ASSERT_EQ(answerOf(createPolicy("p", {{cmds::kPolicyGet, {"p"}}})), "ok");
  const PolicyRequest p[] = {{"p"}};
  // Kept to compare the creation time after the policy is replaced.
  auto first = admin().PolicyStatus(ctx(), "e1", p);
  ASSERT_TRUE(first) << first.error().Message();
  // Assigned once and never again, so what this user may do later depends on the policy's current
  // content.
  auto user = newIdentity(Privilege::User, "p");
  EXPECT_EQ(answerOf(user->GetPolicy(ctx(), "e1", p)), "ok");

  // Uses two commands, two rules under one command and a deny set, so a mix-up between commands or
  // between allow and deny would show.
  ASSERT_EQ(answerOf(createPolicy("p", {{cmds::kKeyDecrypt, {"b", "c-*"}}, {cmds::kKeyMAC, {"*"}}},
                                  {{cmds::kKeyDecrypt, {"c-x"}}})),
            "ok");
  auto got = admin().GetPolicy(ctx(), "e1", p);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const sdk::kms::PolicyResponse& r = (*got)[0];
  EXPECT_EQ(r.Name, "p");
  // Whole maps are compared, so a kPolicyGet rule left over from the first version would fail the
  // test.
  const std::map<cmds::Command, RuleSet> allow = {{cmds::kKeyDecrypt, {"b", "c-*"}},
                                                  {cmds::kKeyMAC, {"*"}}},
                                         deny = {{cmds::kKeyDecrypt, {"c-x"}}};
  EXPECT_EQ(r.Allow, allow);
  EXPECT_EQ(r.Deny, deny);
  EXPECT_EQ(r.CreatedBy, admin_.Identity());
  // Greater or equal, since both versions may fall on the same clock reading.
  EXPECT_GE(r.CreatedAt, (*first)[0].CreatedAt);

  auto status = admin().PolicyStatus(ctx(), "e1", p);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ((*status)[0].Name, "p");
  // Both commands read the same stored record, so their times must be equal.
  EXPECT_EQ((*status)[0].CreatedAt, r.CreatedAt);
  EXPECT_EQ((*status)[0].CreatedBy, admin_.Identity());

  // Identities that name the policy use its new rules.
  EXPECT_EQ(answerOf(user->GetPolicy(ctx(), "e1", p)), "403 access denied: insufficient permissions");

  ASSERT_EQ(answerOf(admin().DeletePolicy(ctx(), "e1", {"p"})), "ok");
  EXPECT_EQ(answerOf(admin().PolicyStatus(ctx(), "e1", p)), "404 policy does not exist");
}

// ContinueAt names the first entry that did not fit, and a request that starts there includes it.
// With a limit of 2 the pages are aa and ab1, then ab2 and ac, with "b" as the next point. A limit
// of 5 takes all five names, so nothing is left to continue with. A continue point that sorts
// before the prefix gives an empty page and no error.
TEST_F(PolicyOps, ListPagesByLimitAndPrefix) {
  for (const char* n : {"aa", "ab1", "ab2", "ac", "b"}) ASSERT_EQ(answerOf(createPolicy(n, {})), "ok");
  struct Case {
    ListRequest req;
    std::vector<std::string> want;
    std::string continueAt;
  } cases[] = {
      {{"e1", "", "", 0}, {"aa", "ab1", "ab2", "ac", "b"}, ""},
      {{"e1", "", "", 2}, {"aa", "ab1"}, "ab2"},
      {{"e1", "", "ab2", 2}, {"ab2", "ac"}, "b"},
      {{"e1", "ab", "", 0}, {"ab1", "ab2"}, ""},
      {{"e1", "ab", "ab2", 0}, {"ab2"}, ""},
      {{"e1", "", "", 5}, {"aa", "ab1", "ab2", "ac", "b"}, ""},
      {{"e1", "b", "aa", 0}, {}, ""},
  };
  for (const Case& c : cases) {
    auto page = admin().ListPolicies(ctx(), c.req);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(names(*page), c.want) << c.req.Prefix << "/" << c.req.ContinueAt;
    EXPECT_EQ(page->ContinueAt, c.continueAt) << c.req.Prefix << "/" << c.req.ContinueAt;
  }
  // The loop compares names only; this request checks the creator and the time of an item too.
  auto page = admin().ListPolicies(ctx(), {"e1", "b", "", 0});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].CreatedBy, admin_.Identity());
  EXPECT_FALSE(page->Items[0].CreatedAt.IsZero());
}

TEST_F(PolicyOps, UserCallersAreBoundByTheirPolicy) {
  ASSERT_EQ(answerOf(createPolicy("app-1", {})), "ok");
  ASSERT_EQ(answerOf(createPolicy("db-1", {})), "ok");
  ASSERT_EQ(answerOf(createPolicy("prod-a", {})), "ok");
  ASSERT_EQ(answerOf(createPolicy("test-a", {})), "ok");
  // The policy allows create, delete and assign with "*", yet the cases below expect a User to be
  // refused all three. Status has "*" under allow and "prod-*" under deny, to show which one wins.
  ASSERT_EQ(answerOf(createPolicy(
                "rules",
                {{cmds::kPolicyGet, {"app-*"}},
                 {cmds::kPolicyStatus, {"*"}},
                 {cmds::kPolicyCreate, {"*"}},
                 {cmds::kPolicyDelete, {"*"}},
                 {cmds::kPolicyAssign, {"*"}}},
                {{cmds::kPolicyStatus, {"prod-*"}}})),
            "ok");
  // self is the identity behind user, other the one behind bare. So other is a stranger to user
  // but bare's own identity in the last case.
  mtls::Identity self, other;
  auto user = newIdentity(Privilege::User, "rules", &self);
  // A User with no policy at all: it may read its own status and is refused the policy it asks
  // for.
  auto bare = newIdentity(Privilege::User, "", &other);
  const std::string denied = "403 access denied: insufficient permissions";
  // Takes the client as a parameter, so the same request can be sent as user or as bare.
  auto get = [&](const sdk::kms::Client& c, const std::string& n) {
    const PolicyRequest r[] = {{n}};
    return answerOf(c.GetPolicy(ctx(), "e1", r));
  };
  auto status = [&](const sdk::kms::Client& c, const std::string& n) {
    const PolicyRequest r[] = {{n}};
    return answerOf(c.PolicyStatus(ctx(), "e1", r));
  };
  auto identity = [&](const sdk::kms::Client& c, const mtls::Identity& id) {
    const sdk::kms::IdentityRequest r[] = {{id}};
    return answerOf(c.GetIdentity(ctx(), "e1", r));
  };
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"app-* allows app-1", [&] { return get(*user, "app-1"); }, "ok"},
      {"app-* refuses db-1", [&] { return get(*user, "db-1"); }, denied},
      {"deny before allow", [&] { return status(*user, "prod-a"); }, denied},
      {"allow without deny", [&] { return status(*user, "test-a"); }, "ok"},
      {"create whatever the rules",
       [&] { return answerOf(user->CreatePolicy(ctx(), "e1", CreatePolicyRequest{"x", {}, {}})); },
       denied},
      {"delete whatever the rules",
       [&] { return answerOf(user->DeletePolicy(ctx(), "e1", {"app-1"})); }, denied},
      {"assign whatever the rules",
       [&] { return answerOf(user->AssignPolicy(ctx(), "e1", {"rules", other})); }, denied},
      {"own status without a rule", [&] { return identity(*user, self); }, "ok"},
      {"another's status without a rule", [&] { return identity(*user, other); }, denied},
      {"no policy: get", [&] { return get(*bare, "app-1"); }, denied},
      {"no policy: own status", [&] { return identity(*bare, other); }, "ok"},
  };
  for (const Case& c : cases) {
    // The commit number has to stay the same in every case, which shows that the refused create,
    // delete and assign left no trace.
    const uint64_t before = commitN();
    EXPECT_EQ(c.run(), c.want) << c.name;
    EXPECT_EQ(commitN(), before) << c.name;
  }

  // A User whose policy is gone is refused, not told what is missing.
  ASSERT_EQ(answerOf(admin().DeletePolicy(ctx(), "e1", {"rules"})), "ok");
  // app-1 is still there, since the user's attempt to delete it was refused; the 403 therefore
  // comes from the lost policy.
  EXPECT_EQ(get(*user, "app-1"), denied);
  // A policy that is assigned but deleted is stricter than none: bare could read its own status
  // without a policy, while this user no longer can.
  EXPECT_EQ(identity(*user, self), denied);
}

TEST_F(PolicyOps, UserListingsShowOnlyAllowedNames) {
  // Creates p1 to p7. The deny rules below hide p2, p3 and p5, so the user is left with p1, p4, p6
  // and p7.
  for (int i = 1; i <= 7; ++i)
    ASSERT_EQ(answerOf(createPolicy("p" + std::to_string(i), {})), "ok");
  // "rules" itself sorts last and is hidden too.
  ASSERT_EQ(answerOf(createPolicy("rules", {{cmds::kPolicyList, {"*"}}},
                                  {{cmds::kPolicyList, {"p2", "p3", "p5", "r*"}}})),
            "ok");
  auto user = newIdentity(Privilege::User, "rules");
  // With a limit of 2 the page is p1 and p4 and goes on at p6, because p5 is hidden. From p6 the
  // page is p6 and p7 with no continue point, although "rules" still follows: naming it would
  // reveal a hidden policy.
  struct Case {
    ListRequest req;
    std::vector<std::string> want;
    std::string continueAt;
  } cases[] = {
      {{"e1", "", "", 0}, {"p1", "p4", "p6", "p7"}, ""},
      // Hidden names take no room on a page and are never where it goes on.
      {{"e1", "", "", 1}, {"p1"}, "p4"},
      {{"e1", "", "", 2}, {"p1", "p4"}, "p6"},
      {{"e1", "", "p4", 2}, {"p4", "p6"}, "p7"},
      {{"e1", "", "p6", 2}, {"p6", "p7"}, ""},
      {{"e1", "p", "", 0}, {"p1", "p4", "p6", "p7"}, ""},
  };
  for (const Case& c : cases) {
    auto page = user->ListPolicies(ctx(), c.req);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(names(*page), c.want) << c.req.Limit << "/" << c.req.ContinueAt;
    EXPECT_EQ(page->ContinueAt, c.continueAt) << c.req.Limit << "/" << c.req.ContinueAt;
  }
  // The administrator sees them all.
  auto all = admin().ListPolicies(ctx(), {"e1", "", "", 0});
  ASSERT_TRUE(all);
  // No policy filters the administrator's list, so the hidden names and "rules" itself appear in
  // order.
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "rules"}));
  // A prefix or continue point that the policy hides is refused outright.
  EXPECT_EQ(answerOf(user->ListPolicies(ctx(), {"e1", "p5", "", 0})),
            "403 access denied: insufficient permissions");
  // The prefix is empty here, so it is the continue point p3 alone that causes the refusal.
  EXPECT_EQ(answerOf(user->ListPolicies(ctx(), {"e1", "", "p3", 0})),
            "403 access denied: insufficient permissions");
}

}  // namespace
}  // namespace ostrel::kms
