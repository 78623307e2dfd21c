// Validations and special cases of the request and response conversions.
#include <gtest/gtest.h>

#include <string>

#include "sdk/kms/enclave_responses.h"
#include "sdk/kms/identity_requests.h"
#include "sdk/kms/identity_responses.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/key_responses.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/log_record.h"
#include "sdk/kms/log_request.h"
#include "sdk/kms/policy_requests.h"
#include "sdk/kms/policy_responses.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/marshal.h"
#include "sdk/kms/status_responses.h"
#include "sdk/kms/test_values.h"

namespace ostrel::sdk::kms {
namespace {

namespace pb = ::varrok::kms;
using cmds::Command;
using testing::identityOf;

// Starts like a written identity but does not parse. The tests take the expected error from the
// parser through parseFailure instead of spelling it out.
const char kNotAnIdentity[] = "h1:not-an-identity";

// Gives success a text of its own, so that a failure that does not happen shows up as a mismatch
// in the tables.
std::string errorOf(base::Error err) { return err ? err.Message() : "<no error>"; }

// If the text did parse, the result would be "<parsed>", which matches no error expected here.
std::string parseFailure(std::string_view text) {
  auto r = mtls::ParseIdentity(text);
  return r ? "<parsed>" : r.error().Message();
}

TEST(RequestRulesTest, WritingFailures) {
  struct Case {
    const char* name;
    // Hides the request type, so that requests of different types fit in one table.
    std::function<base::Error()> write;
    const char* want;
  };
  // Wraps a copy of the request in a function that marshals it into a fresh message of the
  // matching type. The message is dropped; only the error is compared.
  auto write = [](const auto& v) {
    return [v] {
      protobuf::MarshalMessageOf<std::decay_t<decltype(v)>> m;
      return v.MarshalPB(m);
    };
  };
  // An ImportKeyRingRequest lacking both name and versions reports the name, so the name is
  // checked first. The case with a version present shows that the name is required on its own.
  const Case cases[] = {
      {"delete all with version", write(DeleteKeyRequest{.Version = 2, .AllVersions = true}),
       "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible"},
      {"ring without name", write(ImportKeyRingRequest{}),
       "kms: invalid ImportKeyRingRequest: name is empty"},
      {"ring without name with versions",
       write(ImportKeyRingRequest{.Versions = {ImportKeyVersion{}}}),
       "kms: invalid ImportKeyRingRequest: name is empty"},
      {"ring without versions", write(ImportKeyRingRequest{.Name = "r"}),
       "kms: invalid ImportKeyRingRequest: no key versions"},
      {"assign zero identity", write(AssignPolicyRequest{.Policy = "p"}), "kms: identity is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.write()), c.want) << c.name;
}

// A negative version together with all versions is not refused, unlike version 2 in the table
// above. It is written as 0, which does not clash with the all-versions flag when the message is
// read.
TEST(RequestRulesTest, DeleteKeyNegativeVersionWithAllVersions) {
  pb::DeleteKeyRequest m;
  ASSERT_FALSE((DeleteKeyRequest{.Name = "k", .Version = -3, .AllVersions = true}.MarshalPB(m)));
  EXPECT_EQ(m.version(), 0u);
  EXPECT_TRUE(m.allversions());
}

TEST(RequestRulesTest, ReadingFailures) {
  struct Case {
    const char* name;
    std::function<base::Error()> read;
    std::string want;
  };
  // Each entry fills a message by hand, because the writing side would not produce several of
  // these, and returns the error of reading it. Names of key types and privileges must match
  // exactly, including case, and the rejected text is quoted as it was received.
  const Case cases[] = {
      {"delete all with version",
       [] {
         pb::DeleteKeyRequest m;
         m.set_allversions(true);
         m.set_version(7);
         DeleteKeyRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible"},
      {"create key lower-case type",
       [] {
         pb::CreateKeyRequest m;
         m.set_type("aes256");
         CreateKeyRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: key type 'aes256' is not supported"},
      {"import key invalid type",
       [] {
         pb::ImportKeyRequest m;
         m.set_type("!INVALID:7");
         ImportKeyRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: key type '!INVALID:7' is not supported"},
      {"ring version type",
       [] {
         pb::ImportKeyRingRequest m;
         m.set_name("r");
         // The first version is valid. The second fails because of its leading space, which is not
         // trimmed, and it is the one reported although the third is wrong too.
         m.add_versions()->set_type("AES256");
         m.add_versions()->set_type(" ChaCha20");
         m.add_versions()->set_type("other");
         ImportKeyRingRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: key type ' ChaCha20' is not supported"},
      {"identity lower-case privilege",
       [] {
         pb::CreateIdentityRequest m;
         m.set_privilege("admin");
         CreateIdentityRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: invalid privilege 'admin'"},
      {"identity privilege before identity",
       [] {
         pb::CreateIdentityRequest m;
         // Both fields are wrong; the error must be the one about the privilege, which fixes the
         // order of the checks.
         m.set_privilege("Root");
         m.set_identity(kNotAnIdentity);
         CreateIdentityRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: invalid privilege 'Root'"},
      {"identity not an identity",
       [] {
         pb::CreateIdentityRequest m;
         m.set_identity(kNotAnIdentity);
         CreateIdentityRequest r;
         return r.UnmarshalPB(m);
       },
       parseFailure(kNotAnIdentity)},
      {"assign empty identity",
       [] {
         // The identity is left unset. Assigning a policy needs one, so the empty text is refused
         // here, while CreateIdentityRequest accepts it as the zero identity.
         pb::AssignPolicyRequest m;
         m.set_policy("p");
         AssignPolicyRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: identity is empty"},
      {"assign zero identity text",
       [] {
         pb::AssignPolicyRequest m;
         // This text gets past the parser, yet is refused with the same error as a missing
         // identity.
         m.set_identity("h1:" + std::string(43, 'A'));
         m.set_policy("p");
         AssignPolicyRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: identity is empty"},
      {"assign not an identity",
       [] {
         pb::AssignPolicyRequest m;
         m.set_identity(kNotAnIdentity);
         AssignPolicyRequest r;
         return r.UnmarshalPB(m);
       },
       parseFailure(kNotAnIdentity)},
      {"status not an identity",
       [] {
         pb::IdentityRequest m;
         // A prefix with nothing after it is reported by its length, whereas the "x" of the next
         // case gets the general error.
         m.set_identity("h1:");
         IdentityRequest r;
         return r.UnmarshalPB(m);
       },
       "mtls: invalid identity length 0"},
      {"delete not an identity",
       [] {
         pb::DeleteIdentityRequest m;
         m.set_identity("x");
         DeleteIdentityRequest r;
         return r.UnmarshalPB(m);
       },
       "mtls: invalid identity"},
      {"policy unknown allow command",
       [] {
         // On a protobuf map the subscript alone inserts the key with an empty rule set, which is
         // enough to have the command name checked.
         pb::CreatePolicyRequest m;
         (*m.mutable_allow())["KEY:FOO"];
         CreatePolicyRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: invalid cmd 'KEY:FOO'"},
      {"policy unknown deny command",
       [] {
         // The allowed command is valid, so the error must come from the deny map. Lower case is
         // not the reason, since command names are read without regard to case; the name is simply
         // unknown.
         pb::CreatePolicyRequest m;
         (*m.mutable_allow())["KEY:ENCRYPT"];
         (*m.mutable_deny())["key:foo"];
         CreatePolicyRequest r;
         return r.UnmarshalPB(m);
       },
       "kms: invalid cmd 'key:foo'"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.read()), c.want) << c.name;
}

TEST(RequestRulesTest, KeyTypeTravelsAsName) {
  struct Case {
    SecretKeyType type;
    const char* text;
  };
  // An unspecified type is written as empty text, and a value without a name, such as 7, as
  // "!INVALID:7". Writing does not fail on it; the reading side refuses that text.
  for (const Case& c : {Case{SecretKeyType::Unspecified, ""}, Case{SecretKeyType::AES256, "AES256"},
                        Case{SecretKeyType::ChaCha20, "ChaCha20"},
                        Case{static_cast<SecretKeyType>(7), "!INVALID:7"}}) {
    pb::CreateKeyRequest m;
    ASSERT_FALSE((CreateKeyRequest{.Name = "k", .Type = c.type}.MarshalPB(m)));
    EXPECT_EQ(m.type(), c.text);
  }
  // No type: nothing but the name is written.
  auto bin = protobuf::Marshal(CreateKeyRequest{.Name = "k"});
  ASSERT_TRUE(bin.has_value());
  // Tag 0x0a for field 1, the length 1 and the letter: the empty type takes no bytes.
  EXPECT_EQ(base::AsString(*bin), std::string("\x0a\x01k", 3));
}

TEST(RequestRulesTest, PrivilegeTravelsAsName) {
  struct Case {
    Privilege p;
    const char* text;
  };
  // As with key types, None becomes empty text and the unnamed value 5 is written as "!INVALID:5"
  // without an error.
  for (const Case& c : {Case{Privilege::None, ""}, Case{Privilege::SysAdmin, "SysAdmin"},
                        Case{Privilege::Admin, "Admin"}, Case{Privilege::User, "User"},
                        Case{static_cast<Privilege>(5), "!INVALID:5"}}) {
    pb::CreateIdentityRequest m;
    ASSERT_FALSE((CreateIdentityRequest{.Privilege = c.p}.MarshalPB(m)));
    EXPECT_EQ(m.privilege(), c.text);
  }
  pb::CreateIdentityRequest empty;
  // Both fields start out set, to show that reading an empty message resets them to None and the
  // zero identity instead of leaving them alone.
  CreateIdentityRequest r{.Identity = identityOf(1), .Privilege = Privilege::Admin};
  ASSERT_FALSE(r.UnmarshalPB(empty));
  EXPECT_EQ(r.Privilege, Privilege::None);
  EXPECT_TRUE(r.Identity.IsZero());
}

TEST(RequestRulesTest, ZeroIdentityIsEmptyText) {
  pb::IdentityRequest m;
  // The zero identity is written as empty text without an error, unlike in AssignPolicyRequest,
  // which refuses it.
  ASSERT_FALSE(IdentityRequest{}.MarshalPB(m));
  EXPECT_EQ(m.identity(), "");
  pb::DeleteIdentityRequest d;
  ASSERT_FALSE(DeleteIdentityRequest{.Identity = identityOf(3)}.MarshalPB(d));
  EXPECT_EQ(d.identity(), identityOf(3).MarshalText());
}

TEST(RequestRulesTest, PolicyCommandNames) {
  // Command 205 has a name and 7 has none, so the second key becomes "!INVALID:7" and is still
  // written. Of the two patterns of the first rule set, only "k*" is kept.
  CreatePolicyRequest v{.Name = "p",
                        .Allow = {{Command(205), RuleSet{"k*", ""}}, {Command(7), RuleSet{"x"}}}};
  pb::CreatePolicyRequest m;
  ASSERT_FALSE(v.MarshalPB(m));
  ASSERT_EQ(m.allow_size(), 2);
  ASSERT_TRUE(m.allow().contains("KEY:ENCRYPT"));
  EXPECT_EQ(m.allow().at("KEY:ENCRYPT").rules_size(), 1);  // the empty pattern is dropped
  EXPECT_TRUE(m.allow().contains("!INVALID:7"));
  EXPECT_EQ(m.deny_size(), 0);

  // Command names are read in any case: "key:encrypt" gives 205 and "Policy:Get" gives 304. The
  // deny entry has no rules but must still appear in the result.
  pb::CreatePolicyRequest in;
  in.set_name("p");
  (*(*in.mutable_allow())["key:encrypt"].mutable_rules())["a"];
  (*in.mutable_deny())["Policy:Get"];
  CreatePolicyRequest r;
  ASSERT_FALSE(r.UnmarshalPB(in));
  EXPECT_EQ(r.Allow, (std::map<Command, RuleSet>{{Command(205), RuleSet{"a"}}}));
  EXPECT_EQ(r.Deny, (std::map<Command, RuleSet>{{Command(304), RuleSet{}}}));
}

TEST(RequestRulesTest, LogRequestSince) {
  pb::LogRequest m;
  ASSERT_FALSE(LogRequest{}.MarshalPB(m));
  ASSERT_TRUE(m.has_since());
  // The zero time is the start of year 1, which lies this many seconds before the Unix epoch. It
  // is written out, not left absent.
  EXPECT_EQ(m.since().seconds(), -62135596800);
  EXPECT_EQ(m.since().nanos(), 0);

  LogRequest r;
  // An absent timestamp reads as the Unix epoch, not as the zero time. Only a written year 1, as
  // in m, gives the zero time back.
  ASSERT_FALSE(r.UnmarshalPB(pb::LogRequest()));
  EXPECT_EQ(r.Since, base::Time::Unix(0));
  ASSERT_FALSE(r.UnmarshalPB(m));
  EXPECT_TRUE(r.Since.IsZero());
}

TEST(RequestRulesTest, UncarriedFields) {
  // The enclave has no place in the message, so the encoding is empty, and reading must leave the
  // value's field untouched.
  auto bin = protobuf::Marshal(ListRequest{.Enclave = "tenant"});
  ASSERT_TRUE(bin.has_value());
  EXPECT_TRUE(bin->empty());
  ListRequest l{.Enclave = "kept"};
  ASSERT_FALSE(l.UnmarshalPB(pb::ListRequest()));
  EXPECT_EQ(l.Enclave, "kept");

  pb::LogRequest m;
  // The host is not sent either: it must not turn up anywhere in the text dump of the message.
  ASSERT_FALSE((LogRequest{.Host = "10.0.0.1:7373"}.MarshalPB(m)));
  EXPECT_EQ(m.DebugString().find("10.0.0.1"), std::string::npos);
}

// Each block reads a message with a good part and a bad part into a value that already holds data.
// An error must leave the old data in place, so a caller does not see a half-read response.
TEST(ResponseRulesTest, ReadingFailuresSetNothing) {
  const mtls::Identity id = identityOf(1);
  {
    pb::EnclaveStatusResponse m;
    m.set_name("new");
    m.set_createdby(kNotAnIdentity);
    EnclaveStatusResponse r{.Name = "old", .CreatedBy = id};
    EXPECT_EQ(errorOf(r.UnmarshalPB(m)), parseFailure(kNotAnIdentity));
    EXPECT_TRUE((r == EnclaveStatusResponse{.Name = "old", .CreatedBy = id}));
  }
  {
    pb::PolicyStatusResponse m;
    m.set_name("new");
    m.set_createdby(kNotAnIdentity);
    PolicyStatusResponse r{.Name = "old"};
    EXPECT_EQ(errorOf(r.UnmarshalPB(m)), parseFailure(kNotAnIdentity));
    EXPECT_EQ(r.Name, "old");
  }
  {
    pb::KeyStatusResponse m;  // no type
    m.set_name("new");
    KeyStatusResponse r{.Name = "old"};
    EXPECT_EQ(errorOf(r.UnmarshalPB(m)), "kms: key type '' is not supported");
    EXPECT_EQ(r.Name, "old");
    // The same message is mended step by step: with a valid type the creator is the next to fail,
    // and once that is cleared the read succeeds and gives the zero identity.
    m.set_type("ChaCha20");
    m.set_createdby(kNotAnIdentity);
    EXPECT_EQ(errorOf(r.UnmarshalPB(m)), parseFailure(kNotAnIdentity));
    EXPECT_EQ(r.Name, "old");
    m.clear_createdby();
    ASSERT_FALSE(r.UnmarshalPB(m));
    EXPECT_EQ(r.Type, SecretKeyType::ChaCha20);
    EXPECT_TRUE(r.CreatedBy.IsZero());
  }
  {
    pb::PolicyResponse m;
    m.set_name("new");
    (*m.mutable_deny())["policy:get"];
    PolicyResponse r;
    ASSERT_FALSE(r.UnmarshalPB(m));
    EXPECT_EQ(r.Deny, (std::map<Command, RuleSet>{{Command(304), RuleSet{}}}));

    (*m.mutable_allow())["POLICY:NOPE"];
    // The message still holds the valid deny entry from above. Deny must stay empty all the same,
    // as the unknown allow command spoils the whole read.
    PolicyResponse old{.Name = "old"};
    EXPECT_EQ(errorOf(old.UnmarshalPB(m)), "kms: invalid cmd 'POLICY:NOPE'");
    EXPECT_EQ(old.Name, "old");
    EXPECT_TRUE(old.Deny.empty());
  }
  {
    pb::IdentityResponse m;
    m.set_policy("new");
    // The first account is valid and the second is not, so a list filled while parsing would be
    // left with one entry.
    m.add_serviceaccounts(id.MarshalText());
    m.add_serviceaccounts(kNotAnIdentity);
    IdentityResponse r{.Policy = "old"};
    EXPECT_EQ(errorOf(r.UnmarshalPB(m)), parseFailure(kNotAnIdentity));
    EXPECT_EQ(r.Policy, "old");
    EXPECT_TRUE(r.ServiceAccounts.empty());
  }
}

TEST(ResponseRulesTest, KeyTypeAlwaysWrittenAsName) {
  pb::KeyStatusResponse m;
  ASSERT_FALSE(KeyStatusResponse{}.MarshalPB(m));
  // A request writes an unspecified type as empty text, but a response writes "!INVALID:0". Such a
  // response cannot be read back.
  EXPECT_EQ(m.type(), "!INVALID:0");
  KeyStatusResponse back;
  EXPECT_EQ(errorOf(back.UnmarshalPB(m)), "kms: key type '!INVALID:0' is not supported");
}

TEST(ResponseRulesTest, IdentityResponsePrivilegeUnchecked) {
  pb::IdentityResponse m;
  // In this message the privilege is a number, not a name, and reading does not check its range: 9
  // is kept and prints as "!INVALID:9".
  m.set_privilege(9);
  IdentityResponse r;
  ASSERT_FALSE(r.UnmarshalPB(m));
  EXPECT_EQ(static_cast<uint32_t>(r.Privilege), 9u);
  EXPECT_EQ(String(r.Privilege), "!INVALID:9");
  EXPECT_TRUE(r.CreatedBy.IsZero());
  EXPECT_TRUE(r.ServiceAccounts.empty());
}

TEST(ResponseRulesTest, AbsentTimesAndDurations) {
  // The fields start at 5 so that the reset shows: an absent time becomes the Unix epoch and an
  // absent duration 0.
  EnclaveStatusResponse e{.CreatedAt = base::Time::Unix(5)};
  ASSERT_FALSE(e.UnmarshalPB(pb::EnclaveStatusResponse()));
  EXPECT_EQ(e.CreatedAt, base::Time::Unix(0));

  ServerStatusResponse s{.UpTime = base::Duration(5)};
  ASSERT_FALSE(s.UnmarshalPB(pb::ServerStatusResponse()));
  EXPECT_EQ(s.UpTime, base::Duration(0));

  // Written always, also when zero.
  pb::ServerStatusResponse m;
  ASSERT_FALSE(ServerStatusResponse{}.MarshalPB(m));
  EXPECT_TRUE(m.has_uptime() && m.has_lastheartbeat() && m.has_heartbeatinterval() &&
              m.has_electiontimeout());
  pb::ProfileStatusResponse p;
  ASSERT_FALSE(ProfileStatusResponse{}.MarshalPB(p));
  // A default Time is written as the start of year 1, so it differs on the wire from an absent
  // one, which would read as the epoch.
  EXPECT_EQ(p.started().seconds(), -62135596800);
}

TEST(ResponseRulesTest, StackFrameLineZeroNotWritten) {
  auto bin = protobuf::Marshal(StackFrame{.Function = "f"});
  ASSERT_TRUE(bin.has_value());
  // The literal is split because f is a hex digit and would otherwise be read as part of the \x01
  // escape.
  EXPECT_EQ(base::AsString(*bin), std::string("\x0a\x01"
                                              "f",
                                              3));
  // The epoch has zero seconds and nanoseconds, so the Timestamp inside is empty but still
  // present: tag 0x12 for field 2, then length 0. The expected string needs its explicit size of
  // 2, as it ends in a zero byte.
  auto rec = protobuf::Marshal(LogRecord{.Level = 0, .Time = base::Time::Unix(0)});
  ASSERT_TRUE(rec.has_value());
  // Only the (empty) Timestamp: no level, message or frames.
  EXPECT_EQ(base::AsString(*rec), std::string("\x12\x00", 2));
}

}  // namespace
}  // namespace ostrel::sdk::kms
