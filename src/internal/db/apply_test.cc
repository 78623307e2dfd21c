/*
 * Runs changes through DB::Apply and compares the resulting commit, and the decrypted content of
 * the database, with what was there before. The fixture opens a fresh database whose root key is
 * sealed by HSM a; b is a second HSM that some tests add later. An applied change takes the next
 * commit number and stores its type and encoding, while a failed one must leave both number and
 * content alone. Later tests replay the commits on a second database and apply changes from
 * several threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/fakes_test.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db {
namespace {

using testing::DumpState;
using testing::FakeHSM;
using testing::LogRecorder;
using testing::MustOpen;
using testing::TempDir;
using testing::WithHSMs;

// The sample changes that succeed in their order: the enclave is deleted
// right after it is made, so the object changes after it find no enclave.
const std::set<uint32_t> kApplied = {1, 2, 3, 4, 12, 13};

// Members are built in declaration order, so path can use dir, and destroyed in reverse, so the
// database goes before its directory. A failed assertion in SetUp keeps the test body from running
// on a null db.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = LogRecorder::Install();
    db = MustOpen(path, WithHSMs({a}));
    ASSERT_TRUE(db);
  }
  void TearDown() override { logs->Uninstall(); }

  std::map<std::string, std::string> state() { return DumpState(*db, dir.File("copy.db")); }

  // Reads the commit back from the stored content, as a check separate from db->Commit(). It
  // expects at least one applied change, since a fresh database has no such record.
  db::Commit storedCommit() {
    db::Commit c;
    auto s = state();
    EXPECT_TRUE(s.contains("cluster/commit"));
    EXPECT_FALSE(protobuf::Unmarshal(s["cluster/commit"], c));
    return c;
  }

  pellmor::kms::SealedRootKey storedRecord() {
    pellmor::kms::SealedRootKey r;
    EXPECT_FALSE(sdk::kms::protobuf::DecodeBinary(state()["cluster/root"], r));
    return r;
  }

  // A real sealed copy of the root key for h.
  std::string sealFor(FakeHSM& h) {
    auto pt = db->RootKey().MarshalBinary().value();
    return std::string(base::AsString(h.Seal(base::Context::Background(), pt).value()));
  }

  TempDir dir;
  std::string path = dir.File("kms.db");
  std::shared_ptr<LogRecorder> logs;
  std::shared_ptr<FakeHSM> a = std::make_shared<FakeHSM>("hsm:test:a");
  std::shared_ptr<FakeHSM> b = std::make_shared<FakeHSM>("hsm:test:b");
  std::unique_ptr<DB> db;
};

TEST_F(ApplyTest, EveryTypeInItsOwnTransaction) {
  // Number of the last applied change. Six types succeed, so it ends at 6; a refused type leaves
  // it alone and the next success continues without a gap.
  uint64_t n = 0;
  for (const auto& change : testing::SampleChanges()) {
    uint32_t type = change->Type();
    SCOPED_TRACE(type);
    auto before = state();
    base::Error err = db->Apply(*change);
    if (!kApplied.contains(type)) {
      EXPECT_TRUE(err);
      EXPECT_EQ(db->Commit().N, n);
      EXPECT_EQ(state(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ++n;
    db::Commit want{n, type, sdk::kms::protobuf::EncodeBinary(change->Message()).value()};
    EXPECT_EQ(db->Commit(), want);
    EXPECT_EQ(storedCommit(), want);
  }
  EXPECT_EQ(n, kApplied.size());

  // The record survives a restart.
  db::Commit last = db->Commit();
  ASSERT_FALSE(db->Close());
  db = MustOpen(path, WithHSMs({a}));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Commit(), last);
}

TEST_F(ApplyTest, FirstChangeIsNumberOne) {
  EXPECT_EQ(db->Commit(), db::Commit{});
  EXPECT_FALSE(state().contains("cluster/commit"));
  ASSERT_FALSE(db->Apply(AddNode()));
  EXPECT_EQ(db->Commit().N, 1u);
  EXPECT_EQ(db->Commit().Type, 1u);
  // An AddNode with no field set encodes to zero bytes, so an empty Change is a valid commit.
  EXPECT_TRUE(db->Commit().Change.empty());
}

TEST_F(ApplyTest, FailingChangeLeavesEverythingAsItWas) {
  // Starts from one applied change, so the commit compared below is not the default one and b's
  // entry exists for the first case to collide with.
  AddHSM addB;
  addB.Msg.set_name(b->Name());
  addB.Msg.set_sealedkey(sealFor(*b));
  ASSERT_FALSE(db->Apply(addB));
  ASSERT_EQ(db->Commit().N, 1u);

  struct Case {
    std::string name;
    std::unique_ptr<Change> change;
    std::string want;  // the error's text, or its beginning when it ends in "*"
  };
  std::vector<Case> cases;
  cases.push_back({"AddHSM over a sealed entry", std::make_unique<AddHSM>(addB.Msg),
                   "db: sealed root encryption key entry already exists"});
  {
    auto c = std::make_unique<AddHSM>();
    c->Msg.set_sealedkey("x");
    cases.push_back({"AddHSM without a name", std::move(c), "db: invalid HSM entry: no HSM name"});
  }
  {
    auto c = std::make_unique<AddHSM>();
    c->Msg.set_name("hsm:test:c");
    // Even with overwrite the empty key is refused, as that check comes before the existing entry
    // is looked at.
    c->Msg.set_overwrite(true);
    cases.push_back({"AddHSM without a sealed key", std::move(c),
                     "db: invalid HSM entry hsm:test:c: no sealed key"});
  }
  {
    auto c = std::make_unique<CreateEnclave>();
    c->Msg.set_name("e1");
    c->Msg.mutable_enclave()->set_createdby("h1:x");
    cases.push_back(
        {"CreateEnclave without a key", std::move(c), "db: invalid enclave e1: no enclave key"});
  }
  {
    auto c = std::make_unique<CreateEnclave>();
    c->Msg.set_name("e1");
    c->Msg.mutable_enclave()->mutable_key()->set_key(std::string(16, 'k'));
    c->Msg.mutable_enclave()->mutable_key()->set_type(1);
    cases.push_back({"CreateEnclave with a short key", std::move(c),
                     "db: invalid enclave key e1: key: invalid secret key length '16'"});
  }
  {
    // Enclave e1 was not created in this test; the error still names the version because the
    // message is checked before the database is read.
    auto c = std::make_unique<CreateSecretKey>();
    c->Msg.set_enclave("e1");
    c->Msg.set_name("k1");
    cases.push_back({"CreateSecretKey without a version", std::move(c),
                     "db: invalid secret key k1: no key version"});
  }
  {
    auto c = std::make_unique<CreateSecretKey>();
    c->Msg.set_enclave("e1");
    c->Msg.set_name("k1");
    c->Msg.mutable_key()->mutable_key()->set_key(std::string(32, 'k'));
    c->Msg.mutable_key()->mutable_key()->set_type(1);
    cases.push_back(
        {"CreateSecretKey without an HMAC key", std::move(c), "db: invalid secret key version: *"});
  }
  {
    auto c = std::make_unique<CreatePolicy>();
    c->Msg.set_enclave("e1");
    c->Msg.set_name("p1");
    cases.push_back(
        {"CreatePolicy without a policy", std::move(c), "db: invalid policy p1: no policy"});
  }
  {
    auto c = std::make_unique<RemoveNode>();
    // The byte 0xff cannot occur in UTF-8. RemoveNode::Apply itself returns no error, so this one
    // comes from encoding the change, and it must undo the transaction just the same.
    c->Msg.mutable_node()->set_host("\xff");
    cases.push_back({"a change that does not encode", std::move(c), "*"});
  }

  auto before = state();
  db::Commit commit = db->Commit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = db->Apply(*c.change);
    ASSERT_TRUE(err);
    // A lone * leaves an empty prefix, which matches whatever the text is: size 1 gives substr(0,
    // 0).
    if (c.want.ends_with("*"))
      EXPECT_TRUE(err.Message().starts_with(c.want.substr(0, c.want.size() - 1))) << err.Message();
    else
      EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(db->Commit(), commit);
    EXPECT_EQ(state(), before);
  }
  // The next change takes the number none of them used.
  ASSERT_FALSE(db->Apply(RemoveNode()));
  EXPECT_EQ(db->Commit().N, 2u);
}

TEST_F(ApplyTest, RemoveHSMRules) {
  // Of a name without an entry: nothing written, and still a number.
  std::string record = state()["cluster/root"];
  RemoveHSM unknown;
  unknown.Msg.set_name("hsm:test:none");
  ASSERT_FALSE(db->Apply(unknown));
  EXPECT_EQ(db->Commit().N, 1u);
  EXPECT_EQ(db->Commit().Type, 13u);
  EXPECT_EQ(state()["cluster/root"], record);

  // Of the last sealed key: refused.
  RemoveHSM last;
  last.Msg.set_name(a->Name());
  base::Error err = db->Apply(last);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "db: failed to remove sealed root encryption key entry: db: cannot remove last sealed "
            "root encryption key entry");
  // The wrapped error still matches its cause, so callers can test for this case without comparing
  // text.
  EXPECT_TRUE(base::Is(err, ErrLastSealedRootKey));
  EXPECT_EQ(db->Commit().N, 1u);

  // Of one of two: a tombstone, which AddHSM may fill again without Overwrite.
  AddHSM addB;
  addB.Msg.set_name(b->Name());
  addB.Msg.set_sealedkey(sealFor(*b));
  ASSERT_FALSE(db->Apply(addB));
  RemoveHSM rmB;
  rmB.Msg.set_name(b->Name());
  ASSERT_FALSE(db->Apply(rmB));
  EXPECT_EQ(db->ListHSMs().value(), std::vector<std::string>{a->Name()});
  ASSERT_TRUE(storedRecord().keys().contains(b->Name()));
  EXPECT_TRUE(storedRecord().keys().at(b->Name()).empty());
  // Removing the tombstone again changes nothing.
  ASSERT_FALSE(db->Apply(rmB));
  // Counts the successes so far: the unknown name, adding b, removing b and removing it again. The
  // refused removal of a took no number.
  EXPECT_EQ(db->Commit().N, 4u);
  ASSERT_FALSE(db->Apply(addB));
  EXPECT_EQ(db->ListHSMs().value(), (std::vector<std::string>{a->Name(), b->Name()}));

  // Overwrite replaces a sealed entry; the database still opens with it.
  AddHSM again = addB;
  again.Msg.set_sealedkey(sealFor(*b));
  again.Msg.set_overwrite(true);
  ASSERT_FALSE(db->Apply(again));
  EXPECT_EQ(storedRecord().keys().at(b->Name()), again.Msg.sealedkey());
  ASSERT_FALSE(db->Close());
  // Only b is offered here, so the root key has to come from the entry just replaced.
  EXPECT_TRUE(MustOpen(path, WithHSMs({b})));
}

// A follower that starts from the leader's copy and applies the leader's
// commits through ChangeTypeOf reaches the leader's commit and stored values.
TEST_F(ApplyTest, ReplayedSessionGivesTheSameState) {
  // Taken before the script runs, so both databases start with the same root key and commit
  // number.
  testing::BufWriter copy;
  ASSERT_FALSE(db->WriteTo(copy).err);
  std::string followerPath = dir.File("follower.db");
  testing::WriteFile(followerPath, copy.bytes);
  auto follower = MustOpen(followerPath, WithHSMs({a->Twin()}));
  ASSERT_TRUE(follower);

  std::vector<std::unique_ptr<Change>> script;
  {
    auto c = std::make_unique<AddNode>();
    c->Msg.mutable_node()->set_host("10.1.1.1");
    c->Msg.mutable_node()->set_port(7373);
    script.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<AddHSM>();
    c->Msg.set_name(b->Name());
    c->Msg.set_sealedkey(sealFor(*b));
    // The copy goes in first because the move on the next line gives away the message. Whichever
    // runs second finds b's entry filled and is refused.
    script.push_back(std::make_unique<AddHSM>(c->Msg));  // the second one fails
    script.push_back(std::move(c));
  }
  for (auto& c : testing::SampleChanges()) script.push_back(std::move(c));
  {
    auto c = std::make_unique<RemoveHSM>();
    c->Msg.set_name(b->Name());
    script.push_back(std::move(c));
  }
  // The node is set but empty, which encodes as a tag and a zero length rather than as nothing;
  // replay has to keep that difference.
  auto rm = std::make_unique<RemoveNode>();
  *rm->Msg.mutable_node() = pellmor::kms::Addr();
  script.push_back(std::move(rm));

  int applied = 0;
  for (const auto& c : script) {
    // A true result is an error: such a change has no commit, and the follower is not sent it.
    if (db->Apply(*c)) continue;
    ++applied;
    db::Commit commit = db->Commit();
    std::unique_ptr<Change> received = ChangeTypeOf(commit.Type);
    ASSERT_NE(received, nullptr);
    ASSERT_FALSE(sdk::kms::protobuf::DecodeBinary(commit.Change, received->Message()));
    ASSERT_FALSE(follower->Apply(*received));
    EXPECT_EQ(follower->Commit(), commit);
  }
  // Keeps the comparisons from passing on a script in which almost nothing applied.
  EXPECT_GE(applied, 6);
  EXPECT_EQ(follower->Commit(), db->Commit());
  EXPECT_EQ(DumpState(*follower, dir.File("f.copy")), state());
}

TEST_F(ApplyTest, ConcurrentAppliesTakeDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (db->Apply(AddNode())) ++failures;
    });
  // Readers alongside.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(db->ListHSMs().has_value());
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 10 changes make 40. Two changes sharing a number would leave N below that.
  EXPECT_EQ(db->Commit().N, uint64_t(kThreads * kEach));
  EXPECT_EQ(storedCommit().N, uint64_t(kThreads * kEach));
}

}  // namespace
}  // namespace ostrel::internal::db
