/*
 * Pins down how rules match, how Verify weighs deny against allow, and how a policy is stored and
 * read back. The matching and Verify tests run tables of cases against fixed rules. The storage
 * tests go through MarshalPB and UnmarshalPB, and also edit the protobuf message by hand to reach
 * states that MarshalPB does not write, such as two spellings of one command or an unknown creator
 * format.
 */
#include "internal/iam/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/kms/error.h"

namespace ostrel::internal::iam {
namespace {

namespace cmds = sdk::kms::cmds;
using sdk::kms::RuleSet;

TEST(Match, Rules) {
  struct Case {
    std::string rule, name;
    bool match;
  };
  // Only a final star is special. "a*b" is compared as plain text, "a*b*" asks for names that
  // begin with "a*b", and "**" for names that begin with a star. Case counts, unlike in command
  // names.
  const std::vector<Case> cases = {
      {"prod*", "prod", true},       {"prod*", "production", true},
      {"prod*", "prod-1", true},     {"prod*", "pro", false},
      {"prod*", "xprod", false},     {"prod", "prod", true},
      {"prod", "production", false}, {"prod", "pro", false},
      {"*", "anything", true},       {"*", "", true},
      {"", "", true},                {"", "a", false},
      {"a*b", "a*b", true},          {"a*b", "axb", false},
      {"a*b*", "a*bc", true},        {"a*b*", "axbc", false},
      {"**", "*x", true},            {"**", "x", false},
      {"Prod*", "prod", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Match(c.rule, c.name), c.match) << "rule '" << c.rule << "' name '" << c.name << "'";
}

TEST(Verify, DenyWinsAndNothingElseIsAllowed) {
  Policy p;
  p.Allow[cmds::kKeyEncrypt] = RuleSet{"*"};
  p.Deny[cmds::kKeyEncrypt] = RuleSet{"prod-*"};
  p.Allow[cmds::kKeyDecrypt] = RuleSet{"app-*", "db-1"};
  p.Deny[cmds::kKeyMAC] = RuleSet{"x"};  // deny without allow
  p.Allow[cmds::kKeyStatus] = RuleSet{};  // present but empty

  struct Case {
    cmds::Command cmd;
    std::string name;
    bool allowed;
  };
  // "prod-" is refused because a prefix matches itself, while "prod" lacks the dash, escapes the
  // deny rule and is allowed by "*". Command 999 has no entry in either map and so ends in the
  // final refusal.
  const std::vector<Case> cases = {
      {cmds::kKeyEncrypt, "test-a", true},  {cmds::kKeyEncrypt, "prod-a", false},
      {cmds::kKeyEncrypt, "prod-", false},  {cmds::kKeyEncrypt, "prod", true},
      {cmds::kKeyEncrypt, "", true},        {cmds::kKeyDecrypt, "app-1", true},
      {cmds::kKeyDecrypt, "db-1", true},    {cmds::kKeyDecrypt, "db-2", false},
      {cmds::kKeyDecrypt, "app", false},    {cmds::kKeyMAC, "x", false},
      {cmds::kKeyMAC, "y", false},          {cmds::kKeyStatus, "a", false},
      {cmds::kKeyGenerate, "app-1", false}, {cmds::Command{999}, "a", false},
  };
  for (const Case& c : cases) {
    base::Error err = p.Verify(c.cmd, c.name);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.cmd.String() << " " << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, sdk::kms::ErrAccessDenied)) << c.cmd.String() << " " << c.name;
      // The answer is the same whether a deny rule matched or no allow rule did, so both kinds of
      // case must give this text and status.
      EXPECT_EQ(err.Message(), "access denied: insufficient permissions");
      // Stops the test on null, as the next line dereferences the result.
      ASSERT_NE(sdk::kms::AsError(err), nullptr);
      EXPECT_EQ(sdk::kms::AsError(err)->Status(), 403);
    }
  }
}

TEST(Verify, OnlyDecryptAllowedRefusesEncryptEverywhere) {
  Policy p;
  p.Allow[cmds::kKeyDecrypt] = RuleSet{"*"};
  // Rules are looked up by command first, so the "*" under decrypt is not consulted for encrypt,
  // whatever the name.
  for (const char* name : {"", "a", "prod-1", "*"})
    EXPECT_TRUE(base::Is(p.Verify(cmds::kKeyEncrypt, name), sdk::kms::ErrAccessDenied)) << name;
  EXPECT_TRUE(base::Is(Policy{}.Verify(cmds::kKeyEncrypt, "a"), sdk::kms::ErrAccessDenied));
}

mtls::Identity someIdentity() {
  mtls::Identity id;
  // The bytes run 1, 8, 15 and so on: the identity is not zero, and neighbouring bytes differ, so
  // a shifted hash would not compare equal.
  for (size_t i = 0; i < id.hash.size(); ++i) id.hash[i] = static_cast<uint8_t>(i * 7 + 1);
  return id;
}

TEST(PolicyPB, StoredForm) {
  Policy p;
  p.Allow[cmds::kKeyEncrypt] = RuleSet{"*", "app-*"};
  p.Allow[cmds::Command{999}] = RuleSet{"z"};
  p.Deny[cmds::kPolicyCreate] = RuleSet{"p"};
  // All nine fraction digits are used, so rounding to micro- or milliseconds would be noticed.
  p.CreatedAt = base::Time::Unix(1700000000, 123456789);
  p.CreatedBy = someIdentity();

  pellmor::kms::Policy msg;
  ASSERT_FALSE(p.MarshalPB(msg));
  ASSERT_EQ(msg.allow().size(), 2u);
  ASSERT_TRUE(msg.allow().contains("KEY:ENCRYPT"));
  const auto& rules = msg.allow().at("KEY:ENCRYPT").rules();
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_TRUE(rules.contains("*"));
  EXPECT_TRUE(rules.contains("app-*"));
  // Storing does not reject a code without a name; it is written as this text, and only reading
  // fails on it.
  EXPECT_TRUE(msg.allow().contains("!INVALID:999"));
  ASSERT_EQ(msg.deny().size(), 1u);
  EXPECT_TRUE(msg.deny().at("POLICY:CREATE").rules().contains("p"));
  EXPECT_EQ(msg.createdat().seconds(), 1700000000);
  EXPECT_EQ(msg.createdat().nanos(), 123456789);
  EXPECT_EQ(msg.createdby(), someIdentity().MarshalText());

  // The code outside the table cannot be read back.
  Policy back;
  base::Error err = back.UnmarshalPB(msg);
  EXPECT_EQ(err.Message(), "kms: invalid cmd '!INVALID:999'");

  // With the unknown command gone from both the message and p, the rest must survive the round
  // trip.
  msg.mutable_allow()->erase("!INVALID:999");
  ASSERT_FALSE(back.UnmarshalPB(msg));
  p.Allow.erase(cmds::Command{999});
  EXPECT_EQ(back.Allow, p.Allow);
  EXPECT_EQ(back.Deny, p.Deny);
  EXPECT_EQ(back.CreatedAt.UnixNano(), p.CreatedAt.UnixNano());
  EXPECT_EQ(back.CreatedBy, p.CreatedBy);

  // The zero creator is the empty text and back.
  pellmor::kms::Policy anon;
  ASSERT_FALSE(Policy{}.MarshalPB(anon));
  EXPECT_EQ(anon.createdby(), "");
  Policy fromAnon;
  // Set beforehand so that a zero creator afterwards proves that reading replaced the old one.
  fromAnon.CreatedBy = someIdentity();
  ASSERT_FALSE(fromAnon.UnmarshalPB(anon));
  EXPECT_TRUE(fromAnon.CreatedBy.IsZero());
}

TEST(PolicyPB, ReadsNamesInAnyCaseAndJoinsTheirRules) {
  // Two spellings of one command under deny. Protobuf map order is unspecified, so the outcome may
  // not depend on which entry is read first.
  pellmor::kms::Policy msg;
  (*(*msg.mutable_deny())["key:encrypt"].mutable_rules())["a"];
  (*(*msg.mutable_deny())["KEY:Encrypt"].mutable_rules())["b"];
  (*(*msg.mutable_allow())["Key:Encrypt"].mutable_rules())["*"];
  Policy p;
  ASSERT_FALSE(p.UnmarshalPB(msg));
  EXPECT_EQ(p.Deny.at(cmds::kKeyEncrypt), (RuleSet{"a", "b"}));
  EXPECT_EQ(p.Allow.at(cmds::kKeyEncrypt), RuleSet{"*"});
  // An absent timestamp is the Unix epoch.
  EXPECT_EQ(p.CreatedAt.UnixSeconds(), 0);
  // Allow holds "*", so this refusal can come only from the deny rule "b" of the second spelling.
  EXPECT_TRUE(base::Is(p.Verify(cmds::kKeyEncrypt, "b"), sdk::kms::ErrAccessDenied));
  EXPECT_FALSE(p.Verify(cmds::kKeyEncrypt, "c"));
}

TEST(PolicyPB, FailureLeavesPolicyUnchanged) {
  // Differs from the message below in its allowed command, its time (5 against 99 seconds) and its
  // creator, so a partial assignment would show.
  Policy before;
  before.Allow[cmds::kKeyMAC] = RuleSet{"m"};
  before.CreatedAt = base::Time::Unix(5);
  before.CreatedBy = someIdentity();

  struct Case {
    std::string name;
    // Spoils one field of an otherwise valid message. A plain function pointer is enough because
    // the lambdas capture nothing.
    void (*edit)(pellmor::kms::Policy&);
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bad allow name",
       [](pellmor::kms::Policy& m) { (*m.mutable_allow())["KEY:NOPE"]; },
       "kms: invalid cmd 'KEY:NOPE'"},
      {"bad deny name",
       [](pellmor::kms::Policy& m) { (*m.mutable_deny())["key:nope"]; },
       "kms: invalid cmd 'key:nope'"},
      {"bad creator", [](pellmor::kms::Policy& m) { m.set_createdby("x1:abc"); },
       "mtls: invalid identity"},
  };
  for (const Case& c : cases) {
    pellmor::kms::Policy msg;
    (*(*msg.mutable_allow())["KEY:ENCRYPT"].mutable_rules())["*"];
    msg.mutable_createdat()->set_seconds(99);
    c.edit(msg);
    Policy p = before;
    EXPECT_EQ(p.UnmarshalPB(msg).Message(), c.err) << c.name;
    EXPECT_EQ(p.Allow, before.Allow) << c.name;
    EXPECT_TRUE(p.Deny.empty()) << c.name;
    EXPECT_EQ(p.CreatedAt.UnixSeconds(), 5) << c.name;
    EXPECT_EQ(p.CreatedBy, before.CreatedBy) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::internal::iam
