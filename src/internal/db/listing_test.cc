#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/db/object_ops.h"
#include "internal/db/objects_fixture_test.h"

namespace ostrel::internal::db {
namespace {

using testing::IdentText;
using testing::ImportRing;
using testing::NewEnclave;
using testing::NewKey;

constexpr int kCount = 3000;

// n0000 ... n2999: byte order is number order.
std::string Name(int i) { return fmt::format("n{:04d}", i); }

class ListingTest : public testing::ObjectsTest {
 protected:
  // kCount enclaves, and in enclave n0000 kCount keys, policies and
  // identities, written in one transaction.
  void Fill() {
    Behind([](lodestack::Tx& tx, const key::SecretKey& root) {
      auto enclave = static_cast<CreateEnclave&>(*NewEnclave("x")).Msg.enclave();
      for (int i = 0; i < kCount; ++i) {
        enclave.mutable_key()->set_key(std::string(32, char('a' + i % 26)));
        ASSERT_FALSE(createEnclave(tx, Name(i), enclave, root));
      }
      const std::string e = Name(0);
      pellmor::kms::Identity id;
      id.set_privilege(3);
      for (int i = 0; i < kCount; ++i) {
        ASSERT_FALSE(
            createSecretKey(tx, e, Name(i), testing::Version(char('a' + i % 26)), true, root));
        ASSERT_FALSE(createPolicy(tx, e, Name(i), testing::PolicyRecord(Name(i)), root));
        id.set_createdby(Name(i));
        ASSERT_FALSE(createIdentity(tx, e, IdentityName(i), 2, id, root));
      }
    });
  }

  // Identity texts sort like their numbers when they share a prefix.
  static std::string IdentityName(int i) { return "h1:" + Name(i); }

  // A pass from start that stops after stopAfter items: the names in order,
  // whether the same entry was refilled, and a check of each record.
  template <class T, class Check>
  std::vector<std::string> Pass(const Seq<T>& seq, size_t stopAfter, Check check) {
    std::vector<std::string> names;
    Entry<T>* first = nullptr;
    seq([&](Entry<T>* e, const base::Error& err) {
      EXPECT_FALSE(err) << err.Message();
      if (err) return false;
      if (first == nullptr) first = e;
      EXPECT_EQ(e, first);
      names.push_back(e->Key);
      check(*e);
      return names.size() < stopAfter;
    });
    return names;
  }

  static std::vector<std::string> Expected(int from, int to, bool identities = false) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(identities ? IdentityName(i) : Name(i));
    return out;
  }
};

TEST_F(ListingTest, FromAStartAcrossThousandsWithEarlyStop) {
  Fill();
  auto enclaveCheck = [](const Entry<pellmor::kms::Enclave>& e) {
    int i = std::stoi(e.Key.substr(1));
    EXPECT_EQ(e.Value.key().key(), std::string(32, char('a' + i % 26))) << e.Key;
  };
  auto keyCheck = [](const Entry<pellmor::kms::SecretKeyRing>& e) {
    int i = std::stoi(e.Key.substr(1));
    ASSERT_EQ(e.Value.versions_size(), 1) << e.Key;
    EXPECT_EQ(e.Value.versions().at(1).key().key(), std::string(32, char('a' + i % 26)));
  };
  auto policyCheck = [](const Entry<pellmor::kms::Policy>& e) {
    EXPECT_TRUE(e.Value.allow().at("KEY:ENCRYPT").rules().contains(e.Key)) << e.Key;
    EXPECT_EQ(e.Value.allow().size(), 1u);
  };
  auto identityCheck = [](const Entry<pellmor::kms::Identity>& e) {
    EXPECT_EQ("h1:" + e.Value.createdby(), e.Key);
  };
  const std::string e = Name(0);

  // Whole passes.
  EXPECT_EQ(Pass(db->ListEnclaves(""), SIZE_MAX, enclaveCheck), Expected(0, kCount));
  EXPECT_EQ(Pass(db->ListSecretKeys(e, ""), SIZE_MAX, keyCheck), Expected(0, kCount));
  EXPECT_EQ(Pass(db->ListPolicies(e, ""), SIZE_MAX, policyCheck), Expected(0, kCount));
  EXPECT_EQ(Pass(db->ListIdentities(e, ""), SIZE_MAX, identityCheck), Expected(0, kCount, true));

  // From a stored name, from a name between two, and after the last.
  EXPECT_EQ(Pass(db->ListEnclaves(Name(1234)), SIZE_MAX, enclaveCheck), Expected(1234, kCount));
  EXPECT_EQ(Pass(db->ListSecretKeys(e, Name(2000) + "-"), SIZE_MAX, keyCheck),
            Expected(2001, kCount));
  EXPECT_EQ(Pass(db->ListPolicies(e, "n2"), SIZE_MAX, policyCheck), Expected(2000, kCount));
  EXPECT_EQ(Pass(db->ListIdentities(e, "h1:o"), SIZE_MAX, identityCheck).size(), 0u);

  // Early stops.
  EXPECT_EQ(Pass(db->ListEnclaves(Name(1500)), 10, enclaveCheck), Expected(1500, 1510));
  EXPECT_EQ(Pass(db->ListSecretKeys(e, Name(2998)), 1, keyCheck), Expected(2998, 2999));
  EXPECT_EQ(Pass(db->ListPolicies(e, ""), 2500, policyCheck), Expected(0, 2500));
  EXPECT_EQ(Pass(db->ListIdentities(e, IdentityName(100)), 100, identityCheck),
            Expected(100, 200, true));

  // After an early stop nothing holds a read: writes that grow the file well
  // past its mapping go through on this thread.
  auto seq = db->ListSecretKeys(e, "");
  EXPECT_EQ(Pass(seq, 3, keyCheck).size(), 3u);
  std::vector<uint32_t> numbers(10000);
  for (uint32_t i = 0; i < numbers.size(); ++i) numbers[i] = i + 1;
  for (int i = 0; i < 6; ++i) MustApply(ImportRing(e, "big" + std::to_string(i), numbers));

  // Each run sees the state at its own start.
  EXPECT_EQ(Pass(seq, SIZE_MAX, [](const auto&) {}).size(), size_t(kCount) + 6);
}

TEST_F(ListingTest, SequenceOutlivesTheDatabase) {
  MustApply(NewEnclave("e1"));
  MustApply(NewKey("e1", "k1"));
  auto keys = db->ListSecretKeys("e1", "");
  auto enclaves = db->ListEnclaves("");
  EXPECT_EQ(Names(keys), std::vector<std::string>{"k1"});
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(Names(keys), std::vector<std::string>{
                             "!db: failed to open read-only transaction: database not open"});
  EXPECT_EQ(Names(enclaves), std::vector<std::string>{
                                 "!db: failed to open read-only transaction: database not open"});
  db.reset();
  EXPECT_EQ(Names(keys).size(), 1u);
}

// Passes beside writes each see one committed state: a prefix of the names
// in order, never fewer than a pass before.
TEST_F(ListingTest, PassesBesideWrites) {
  MustApply(NewEnclave("e1"));
  constexpr int kWrites = 150;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) EXPECT_FALSE(db->Apply(*NewKey("e1", Name(i))));
    done = true;
  });
  auto seq = db->ListSecretKeys("e1", "");
  size_t last = 0;
  for (bool finished = false; !finished;) {
    finished = done;
    std::vector<std::string> names = Names(seq);
    ASSERT_GE(names.size(), last);
    ASSERT_EQ(names, Expected(0, int(names.size())));
    last = names.size();
  }
  writer.join();
  EXPECT_EQ(last, size_t(kWrites));
}

}  // namespace
}  // namespace ostrel::internal::db
