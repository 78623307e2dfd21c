// What the file holds when read with the page store alone: names in the clear,
// every record sealed under its path.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "internal/db/objects_fixture_test.h"

namespace ostrel::internal::db {
namespace {

using testing::Assign;
using testing::IdentText;
using testing::NewAccount;
using testing::NewEnclave;
using testing::NewIdentity;

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The paths the layout allows: cluster/{root,info,commit}, enclave/E/.meta,
// enclave/E/{key,policy,identity}/N.
bool Allowed(const std::vector<std::string>& parts) {
  if (parts.size() == 2 && parts[0] == kClusterBucket)
    return parts[1] == kRootKey || parts[1] == kInfoKey || parts[1] == kCommitKey;
  if (parts.size() == 3 && parts[0] == kEnclaveBucket) return parts[2] == kMetaKey;
  if (parts.size() == 4 && parts[0] == kEnclaveBucket)
    return parts[2] == kKeyBucket || parts[2] == kPolicyBucket || parts[2] == kIdentityBucket;
  return false;
}

class AtRestTest : public testing::ObjectsTest {};

TEST_F(AtRestTest, EveryValueIsCiphertextUnderItsPath) {
  std::mt19937_64 rng(std::random_device{}());
  // Plaintexts that must not appear anywhere in the file.
  std::vector<std::string> secrets;
  auto secret = [&](size_t n) {
    secrets.push_back(RandomBytes(rng, n));
    return secrets.back();
  };
  auto marker = [&](const std::string& what) {
    secrets.push_back(what + "-" + fmt::format("{:016x}", rng()));
    return secrets.back();
  };

  for (const char* name : {"e1", "e2"}) {
    auto c = NewEnclave(name);
    static_cast<CreateEnclave&>(*c).Msg.mutable_enclave()->mutable_key()->set_key(secret(32));
    MustApply(c);
  }
  for (int i = 0; i < 3; ++i) {
    auto c = testing::NewKey("e1", "k" + std::to_string(i));
    auto& v = *static_cast<CreateSecretKey&>(*c).Msg.mutable_key();
    v.mutable_key()->set_key(secret(32));
    v.mutable_hmackey()->set_key(secret(32));
    mtls::Identity creator;
    for (uint8_t& b : creator.hash) b = static_cast<uint8_t>(rng());
    secrets.push_back(creator.String());
    v.set_createdby(creator.String());
    MustApply(c);
    MustApply(c);  // a second version of the same ring
  }
  {
    auto c = testing::ImportRing("e2", "imported", {5, 9});
    for (auto& [n, v] : *static_cast<CreateSecretKeyRing&>(*c).Msg.mutable_versions()) {
      v.mutable_key()->set_key(secret(32));
      v.mutable_hmackey()->set_key(secret(32));
    }
    MustApply(c);
  }
  for (const char* name : {"p1", "p2"}) {
    auto c = testing::NewPolicy("e1", name, marker("rule-pattern"));
    (*(*static_cast<CreatePolicy&>(*c).Msg.mutable_policy()->mutable_deny())["KEY:MAC"]
          .mutable_rules())[marker("deny-pattern")];
    MustApply(c);
  }
  const std::string user = IdentText(1), account = IdentText(2), admin = IdentText(3);
  std::vector<std::unique_ptr<Change>> identities;
  identities.push_back(NewIdentity("e1", user, 3));
  identities.push_back(NewIdentity("e1", admin, 2));
  identities.push_back(NewAccount("e1", account, user, 3));
  for (auto& c : identities) {
    (*static_cast<CreateIdentity&>(*c).Msg.mutable_tags())["secret-tag"] = marker("tag-value");
    MustApply(c);
  }
  MustApply(Assign("e1", "p2", user));
  // Rewrites and deletions leave old pages behind: they were sealed too.
  MustApply(testing::DropKey("e1", "k1", 0));
  MustApply(testing::DropKey("e1", "k2", 0, true));
  MustApply(testing::NewPolicy("e1", "p1", marker("replaced-rule")));

  // The stored records themselves, as they decrypt, must not stand in the
  // file either; nor the commit record's change.
  std::map<std::string, std::string> plain = testing::DumpState(*db, dir.File("copy.db"));
  std::map<std::string, key::SecretKey> enclaveKeys = {{"e1", EnclaveKey("e1")},
                                                       {"e2", EnclaveKey("e2")}};
  const key::SecretKey root = db->RootKey();
  ASSERT_FALSE(db->Close());
  db.reset();

  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(raw.size(), 0u);
  for (const std::string& s : secrets)
    EXPECT_EQ(raw.find(s), std::string::npos) << "a plaintext of " << s.size() << " bytes";
  size_t records = 0;
  for (const auto& [at, pt] : plain) {
    if (at == "cluster/root") continue;
    ++records;
    ASSERT_GT(pt.size(), 8u) << at;
    EXPECT_EQ(raw.find(pt), std::string::npos) << at;
  }
  // info, commit, two .meta, three rings, two policies, three identities.
  EXPECT_EQ(records, 12u);
  // Names are keys of the page store, in the clear: the search finds them.
  EXPECT_NE(raw.find("imported"), std::string::npos);
  EXPECT_NE(raw.find(account), std::string::npos);

  // With the page store alone: every value but the sealed root keys is the
  // size of its record plus the ciphertext overhead, opens only under its own
  // path, and does not read as its record.
  size_t seen = 0;
  base::Error err = testing::WithStore(path, false, [&](lodestack::Tx& tx) -> base::Error {
    std::function<void(lodestack::Bucket*, std::vector<std::string>)> walk =
        [&](lodestack::Bucket* b, std::vector<std::string> parts) {
          lodestack::Cursor c = b->Cursor();
          for (lodestack::Item it = c.First(); it; it = c.Next()) {
            std::vector<std::string> here = parts;
            here.emplace_back(*it.key);
            if (!it.value) {
              walk(b->NestedBucket(*it.key), here);
              continue;
            }
            std::vector<std::string_view> views(here.begin(), here.end());
            const std::string at = join(views);
            EXPECT_TRUE(Allowed(here)) << at;
            if (at == "cluster/root") continue;
            ++seen;
            const std::string_view value = *it.value;
            ASSERT_TRUE(plain.contains(at)) << at;
            EXPECT_EQ(value.size(), plain[at].size() + key::SecretKey::Overhead()) << at;
            const key::SecretKey& k =
                here.size() == 4 ? enclaveKeys[here[1]] : root;  // objects: enclave key
            EXPECT_TRUE(k.Decrypt(base::AsBytes(value), base::AsBytes(at))) << at;
            EXPECT_FALSE(k.Decrypt(base::AsBytes(value), base::AsBytes(at + "x"))) << at;
            // Read as the record it holds, the stored bytes give nothing of it.
            std::unique_ptr<::google::protobuf::Message> m;
            if (here.size() == 3)
              m = std::make_unique<pellmor::kms::Enclave>();
            else if (here[0] == kClusterBucket)
              m = std::make_unique<pellmor::kms::Info>();
            else if (here[2] == kKeyBucket)
              m = std::make_unique<pellmor::kms::SecretKeyRing>();
            else if (here[2] == kPolicyBucket)
              m = std::make_unique<pellmor::kms::Policy>();
            else
              m = std::make_unique<pellmor::kms::Identity>();
            if (at == "cluster/commit") m = std::make_unique<pellmor::kms::Commit>();
            std::unique_ptr<::google::protobuf::Message> want(m->New());
            ASSERT_FALSE(sdk::kms::protobuf::DecodeBinary(plain[at], *want)) << at;
            bool parses = !sdk::kms::protobuf::DecodeBinary(value, *m);
            EXPECT_FALSE(parses && m->SerializeAsString() == want->SerializeAsString()) << at;
          }
        };
    walk(tx.root(), {});
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, records);
}

}  // namespace
}  // namespace ostrel::internal::db
