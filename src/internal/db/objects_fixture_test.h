// A database with one HSM for the tests of enclaves and their objects, the
// changes they apply, and ways to damage stored values behind its back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/fakes_test.h"
#include "internal/db/layout.h"
#include "internal/db/records.h"
#include "internal/protobuf/marshal.h"
#include "mtls/identity.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::db::testing {

// The identity whose 32 bytes are all n: its text is a valid identity text.
inline mtls::Identity Ident(uint8_t n) {
  mtls::Identity id;
  id.hash.fill(n);
  return id;
}
inline std::string IdentText(uint8_t n) { return Ident(n).String(); }

// A key version whose key bytes are all k and HMAC bytes all h.
inline pellmor::kms::SecretKeyVersion Version(char k = 'k', char h = 'h') {
  pellmor::kms::SecretKeyVersion v;
  v.mutable_key()->set_key(std::string(32, k));
  v.mutable_key()->set_type(1);
  v.mutable_hmackey()->set_key(std::string(32, h));
  v.mutable_hmackey()->set_hash(1);
  *v.mutable_createdat() = protobuf::Time(base::Time::Unix(1700000000, 0));
  v.set_createdby(IdentText(9));
  return v;
}

inline std::unique_ptr<Change> NewEnclave(const std::string& name, char keyByte = 'e') {
  auto c = std::make_unique<CreateEnclave>();
  c->Msg.set_name(name);
  c->Msg.mutable_enclave()->mutable_key()->set_key(std::string(32, keyByte));
  c->Msg.mutable_enclave()->mutable_key()->set_type(1);
  *c->Msg.mutable_enclave()->mutable_createdat() = protobuf::Time(base::Time::Unix(1, 0));
  c->Msg.mutable_enclave()->set_createdby(IdentText(9));
  return c;
}

inline std::unique_ptr<Change> DropEnclave(const std::string& name) {
  auto c = std::make_unique<DeleteEnclave>();
  c->Msg.set_name(name);
  return c;
}

inline std::unique_ptr<Change> NewKey(const std::string& enclave, const std::string& name,
                                      bool mustNotExist = false, char k = 'k') {
  auto c = std::make_unique<CreateSecretKey>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_name(name);
  *c->Msg.mutable_key() = Version(k);
  c->Msg.set_mustnotexist(mustNotExist);
  return c;
}

inline std::unique_ptr<Change> ImportRing(const std::string& enclave, const std::string& name,
                                          const std::vector<uint32_t>& numbers) {
  auto c = std::make_unique<CreateSecretKeyRing>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_name(name);
  for (uint32_t n : numbers) (*c->Msg.mutable_versions())[n] = Version();
  return c;
}

inline std::unique_ptr<Change> DropKey(const std::string& enclave, const std::string& name,
                                       uint32_t version, bool all = false) {
  auto c = std::make_unique<DeleteSecretKey>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_name(name);
  c->Msg.set_version(version);
  c->Msg.set_allversions(all);
  return c;
}

// An identity created by an Admin (parent privilege 2), or a service account
// of parent created with the parent's privilege.
inline std::unique_ptr<Change> NewIdentity(const std::string& enclave, const std::string& text,
                                           uint32_t privilege, uint32_t parentPrivilege = 2,
                                           bool account = false,
                                           const std::string& createdBy = IdentText(9)) {
  auto c = std::make_unique<CreateIdentity>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_identity(text);
  c->Msg.set_privilege(privilege);
  c->Msg.set_parentprivilege(parentPrivilege);
  c->Msg.set_isserviceaccount(account);
  c->Msg.set_createdby(createdBy);
  *c->Msg.mutable_createdat() = protobuf::Time(base::Time::Unix(2, 0));
  (*c->Msg.mutable_tags())["team"] =
      "tag-value-" + text.substr(std::min<size_t>(3, text.size()), 6);
  return c;
}

inline std::unique_ptr<Change> NewAccount(const std::string& enclave, const std::string& text,
                                          const std::string& parent, uint32_t parentPrivilege) {
  return NewIdentity(enclave, text, parentPrivilege, parentPrivilege, true, parent);
}

inline std::unique_ptr<Change> DropIdentity(const std::string& enclave, const std::string& text) {
  auto c = std::make_unique<DeleteIdentity>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_identity(text);
  return c;
}

inline pellmor::kms::Policy PolicyRecord(const std::string& allowPattern) {
  pellmor::kms::Policy p;
  (*(*p.mutable_allow())["KEY:ENCRYPT"].mutable_rules())[allowPattern];
  (*(*p.mutable_deny())["KEY:DECRYPT"].mutable_rules())["deny-*"];
  p.set_createdby(IdentText(9));
  return p;
}

inline std::unique_ptr<Change> NewPolicy(const std::string& enclave, const std::string& name,
                                         const std::string& allowPattern = "allow-*") {
  auto c = std::make_unique<CreatePolicy>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_name(name);
  *c->Msg.mutable_policy() = PolicyRecord(allowPattern);
  return c;
}

inline std::unique_ptr<Change> DropPolicy(const std::string& enclave, const std::string& name) {
  auto c = std::make_unique<DeletePolicy>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_name(name);
  return c;
}

inline std::unique_ptr<Change> Assign(const std::string& enclave, const std::string& policy,
                                      const std::string& identity) {
  auto c = std::make_unique<AssignPolicy>();
  c->Msg.set_enclave(enclave);
  c->Msg.set_policy(policy);
  c->Msg.set_identity(identity);
  return c;
}

// The status of err's own API error: 0 when err is not one itself (a "db: "
// error wrapping one has none of its own).
inline int OwnStatus(const base::Error& err) {
  const sdk::kms::Error* api = sdk::kms::AsError(err);
  return api != nullptr && api->Message() == err.Message() ? api->Status() : 0;
}

// One refused change of a table: what it must answer.
struct Refusal {
  std::string name;
  std::unique_ptr<Change> change;
  std::string text;
  int status = 0;
};

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MustOpen(path, WithHSMs({hsm}));
    ASSERT_TRUE(db);
  }

  void MustApply(const Change& c) {
    base::Error err = db->Apply(c);
    ASSERT_FALSE(err) << err.Message();
  }
  void MustApply(const std::unique_ptr<Change>& c) { MustApply(*c); }

  // Every plain value of the database by its path, as stored (a rewrite
  // changes the ciphertext even when the record stays the same).
  std::map<std::string, std::string> State() {
    std::map<std::string, std::string> out;
    BufWriter w;
    EXPECT_FALSE(db->WriteTo(w).err);
    std::string copy = dir.File("raw.db");
    WriteFile(copy, w.bytes);
    std::function<void(lodestack::Bucket*, const std::string&)> walk = [&](lodestack::Bucket* b,
                                                                           const std::string& at) {
      lodestack::Cursor c = b->Cursor();
      for (lodestack::Item it = c.First(); it; it = c.Next()) {
        std::string here = at.empty() ? std::string(*it.key) : at + "/" + std::string(*it.key);
        if (it.value)
          out[here] = *it.value;
        else
          walk(b->NestedBucket(*it.key), here);
      }
    };
    base::Error err = WithStore(copy, false, [&](lodestack::Tx& tx) -> base::Error {
      walk(tx.root(), "");
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  // Applies every case in order: each fails with its text and own status,
  // and leaves the state and the commit as they were.
  void ExpectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      auto before = State();
      db::Commit commit = db->Commit();
      base::Error err = db->Apply(*c.change);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.text);
      EXPECT_EQ(OwnStatus(err), c.status);
      EXPECT_EQ(db->Commit(), commit);
      EXPECT_EQ(State(), before);
    }
  }

  // Runs fn in a write transaction on the closed file, then opens it again.
  void Behind(const std::function<void(lodestack::Tx&, const key::SecretKey& root)>& fn) {
    key::SecretKey root = db->RootKey();
    ASSERT_FALSE(db->Close());
    db.reset();
    base::Error err = WithStore(path, true, [&](lodestack::Tx& tx) -> base::Error {
      fn(tx, root);
      return {};
    });
    ASSERT_FALSE(err) << err.Message();
    db = MustOpen(path, WithHSMs({hsm}));
    ASSERT_TRUE(db);
  }

  // The bucket enclave/E/kind in tx.
  static lodestack::Bucket* Kind(lodestack::Tx& tx, const std::string& enclave,
                                 std::string_view kind) {
    lodestack::Bucket* e = enclaveBucket(tx, enclave);
    EXPECT_NE(e, nullptr);
    return e ? e->NestedBucket(kind) : nullptr;
  }

  // Replaces the stored value of enclave/E/kind/name: garbage that fails
  // authentication, or bytes that do not decode but are sealed in place.
  void Damage(const std::string& enclave, std::string_view kind, const std::string& name,
              bool decodable = false) {
    key::SecretKey ek = EnclaveKey(enclave);
    Behind([&](lodestack::Tx& tx, const key::SecretKey&) {
      lodestack::Bucket* b = Kind(tx, enclave, kind);
      ASSERT_NE(b, nullptr);
      std::string value(80, 'x');
      if (decodable) {
        auto sealed = ek.Encrypt(base::AsBytes("\xff\xff\xff"),
                                 base::AsBytes(objectPath(enclave, kind, name)));
        value = std::string(base::AsString(sealed.value()));
      }
      ASSERT_FALSE(b->Put(name, value));
    });
  }

  // Makes enclave's .meta fail authentication: other's record in its place.
  void DamageMeta(const std::string& enclave, const std::string& other) {
    Behind([&](lodestack::Tx& tx, const key::SecretKey&) {
      std::string meta(*enclaveBucket(tx, other)->Get(kMetaKey));
      ASSERT_FALSE(enclaveBucket(tx, enclave)->Put(kMetaKey, meta));
    });
  }

  // Stores record under enclave/E/kind/name as the database would.
  void Put(const std::string& enclave, std::string_view kind, const std::string& name,
           const ::google::protobuf::Message& record) {
    key::SecretKey ek = EnclaveKey(enclave);
    Behind([&](lodestack::Tx& tx, const key::SecretKey&) {
      auto b = enclaveBucket(tx, enclave)->CreateBucketIfNotExists(kind);
      ASSERT_TRUE(b);
      base::Error err =
          writeRecord(**b, name, record, ek, objectPath(enclave, kind, name), "test record", name);
      ASSERT_FALSE(err) << err.Message();
    });
  }

  key::SecretKey EnclaveKey(const std::string& enclave) {
    auto e = db->GetEnclave(enclave);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
    key::SecretKey k;
    if (e) {
      EXPECT_FALSE(k.UnmarshalPB(e->key()));
    }
    return k;
  }

  // The names a full pass of seq visits, or the error it visits as "!" and
  // its text.
  template <class T>
  static std::vector<std::string> Names(const Seq<T>& seq, size_t stopAfter = SIZE_MAX) {
    std::vector<std::string> out;
    seq([&](Entry<T>* e, const base::Error& err) {
      if (err) {
        EXPECT_EQ(e, nullptr);
        out.push_back("!" + err.Message());
        return true;
      }
      out.push_back(e->Key);
      return out.size() < stopAfter;
    });
    return out;
  }

  TempDir dir;
  std::string path = dir.File("kms.db");
  std::shared_ptr<FakeHSM> hsm = std::make_shared<FakeHSM>("hsm:test:a");
  std::unique_ptr<DB> db;
};

}  // namespace ostrel::internal::db::testing
