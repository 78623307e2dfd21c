/*
 * Checks which rights, or which error, a caller gets from a real database in a temporary
 * directory. The fixture's helpers write enclaves, policies and identities as database changes;
 * the test then runs getAccessInfo over a table of callers and finally tries the returned policy
 * on two key names.
 */
#include "kms/access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hsm/key.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/testkit/files.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {
namespace {

namespace db = internal::db;
namespace cmds = sdk::kms::cmds;
using sdk::kms::Privilege;

// An identity whose hash bytes are all n, so that a small number names a caller in the table.
mtls::Identity ident(uint8_t n) {
  mtls::Identity id;
  id.hash.fill(n);
  return id;
}

// A database of its own with the enclave e1, its policies and identities put
// in place through changes.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = hsm::GenerateKey();
    ASSERT_TRUE(k);
    db::Options opts;
    opts.HSMs.push_back(std::make_shared<hsm::Key>(*k));
    auto d = db::DB::Open(base::Context::Background(), dir_ / "kms.db", &opts);
    ASSERT_TRUE(d) << d.error().Message();
    db_ = std::move(*d);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and then db_ is still null.
    if (db_) (void)db_->Close();
  }

  // A failed assertion here leaves just this helper; the test body goes on, so later failures may
  // follow from this one.
  void Apply(std::unique_ptr<db::Change> c) {
    base::Error err = db_->Apply(*c);
    ASSERT_FALSE(err) << err.Message();
  }
  void Enclave(const std::string& name) {
    auto c = std::make_unique<db::CreateEnclave>();
    c->Msg.set_name(name);
    c->Msg.mutable_enclave()->mutable_key()->set_key(std::string(32, 'e'));
    c->Msg.mutable_enclave()->mutable_key()->set_type(1);
    Apply(std::move(c));
  }
  void Identity(const std::string& enclave, const mtls::Identity& id, Privilege p) {
    auto c = std::make_unique<db::CreateIdentity>();
    c->Msg.set_enclave(enclave);
    c->Msg.set_identity(id.String());
    c->Msg.set_privilege(static_cast<uint32_t>(p));
    Apply(std::move(c));
  }
  // Allows cmd on names that match rule. The rule's text is the map key, and indexing alone
  // creates the entry with a default value.
  void Policy(const std::string& enclave, const std::string& name, const std::string& cmd,
              const std::string& rule) {
    auto c = std::make_unique<db::CreatePolicy>();
    c->Msg.set_enclave(enclave);
    c->Msg.set_name(name);
    (*(*c->Msg.mutable_policy()->mutable_allow())[cmd].mutable_rules())[rule];
    Apply(std::move(c));
  }
  void Assign(const std::string& enclave, const std::string& policy, const mtls::Identity& id) {
    auto c = std::make_unique<db::AssignPolicy>();
    c->Msg.set_enclave(enclave);
    c->Msg.set_policy(policy);
    c->Msg.set_identity(id.String());
    Apply(std::move(c));
  }
  void DropPolicy(const std::string& enclave, const std::string& name) {
    auto c = std::make_unique<db::DeletePolicy>();
    c->Msg.set_enclave(enclave);
    c->Msg.set_name(name);
    Apply(std::move(c));
  }

  // Declared before db_ and so destroyed after it: the directory outlives the database opened in
  // it.
  internal::testkit::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(AccessTest, PrivilegeAndPolicy) {
  Enclave("e1");
  // e2 stays without identities, so looking up ident(3) there tests a missing identity and not a
  // missing enclave.
  Enclave("e2");
  Policy("e1", "app", "KEY:ENCRYPT", "app-*");
  Policy("e1", "gone", "KEY:ENCRYPT", "*");
  // The change accepts the unknown command; it is getAccessInfo that fails later, when it converts
  // the stored policy.
  Policy("e1", "broken", "KEY:NOPE", "*");
  Identity("e1", ident(2), Privilege::Admin);
  Identity("e1", ident(3), Privilege::User);  // with "app"
  Identity("e1", ident(4), Privilege::User);  // without a policy
  Identity("e1", ident(5), Privilege::User);  // with "gone", deleted
  Identity("e1", ident(6), Privilege::User);  // with "broken"
  Assign("e1", "app", ident(3));
  Assign("e1", "gone", ident(5));
  Assign("e1", "broken", ident(6));
  // Must follow the assignment: ident(5) then still names a policy that no longer exists. That is
  // denied, unlike ident(4), which never had one and succeeds with an empty policy.
  DropPolicy("e1", "gone");

  struct Case {
    std::string name;
    std::string enclave;
    uint8_t id;
    Privilege privilege;
    bool hasPolicy;
    int status;  // 0: success
    std::string err;
  };
  // Shared by the four 403 cases, which proves that the answer does not tell what was missing.
  const std::string denied = "access denied: insufficient permissions";
  const std::vector<Case> cases = {
      {"admin", "e1", 2, Privilege::Admin, false, 0, ""},
      {"user with policy", "e1", 3, Privilege::User, true, 0, ""},
      {"user without policy", "e1", 4, Privilege::User, false, 0, ""},
      {"deleted policy", "e1", 5, {}, false, 403, denied},
      {"missing identity", "e1", 7, {}, false, 403, denied},
      {"identity of another enclave", "e2", 3, {}, false, 403, denied},
      {"missing enclave", "e3", 2, {}, false, 403, denied},
      {"stored policy does not convert", "e1", 6, {}, false, 500, "kms: invalid cmd 'KEY:NOPE'"},
  };
  for (const Case& c : cases) {
    auto info = getAccessInfo(*db_, c.enclave, ident(c.id));
    if (c.status == 0) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
      EXPECT_FALSE(info->admin) << c.name;
      EXPECT_EQ(info->privilege, c.privilege) << c.name;
      // An empty Allow map stands for "no policy", which works because "app", the one policy read
      // successfully, has a rule.
      EXPECT_EQ(!info->policy.Allow.empty(), c.hasPolicy) << c.name;
      continue;
    }
    ASSERT_FALSE(info) << c.name;
    // The error must be an API error with its own status, not just one with the right text.
    const sdk::kms::Error* api = sdk::kms::AsError(info.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->Status(), c.status) << c.name;
    EXPECT_EQ(api->Message(), c.err) << c.name;
  }

  auto user = getAccessInfo(*db_, "e1", ident(3));
  ASSERT_TRUE(user);
  // Verify returns an error, so false means allowed: "app-1" matches "app-*", while "db-1" does
  // not and is denied.
  EXPECT_FALSE(user->policy.Verify(cmds::kKeyEncrypt, "app-1"));
  EXPECT_TRUE(base::Is(user->policy.Verify(cmds::kKeyEncrypt, "db-1"), sdk::kms::ErrAccessDenied));
}

}  // namespace
}  // namespace ostrel::kms
