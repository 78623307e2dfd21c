/*
 * Runs DB::Open on temporary files with fake HSMs that can be told to fail, then checks the stored
 * entries, the errors, the log lines and the number of HSM calls. The fakes keep counting across
 * opens and the recorder gathers lines for the whole test, so tests that look at a later open
 * clear them where earlier activity would show. An open database holds the file lock, so an
 * earlier handle must be closed or gone before the next open can succeed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "internal/db/db.h"
#include "internal/db/fakes_test.h"
#include "internal/db/offline.h"
#include "internal/sys/binary_info.h"
#include "lodestack/errors.h"

namespace ostrel::internal::db {
namespace {

using testing::FakeHSM;
using testing::LogRecorder;
using testing::MustOpen;
using testing::TempDir;
using testing::WithHSMs;
using testing::WithStore;

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = LogRecorder::Install(); }
  void TearDown() override { logs->Uninstall(); }

  // Unlike MustOpen, this hands back the whole result, so tests can look at the error of a failed
  // open.
  base::Result<std::unique_ptr<DB>> open(std::vector<std::shared_ptr<hsm::HSM>> hsms) {
    Options o = WithHSMs(std::move(hsms));
    return DB::Open(base::Context::Background(), path, &o);
  }

  // The stored record, tombstones included.
  pellmor::kms::SealedRootKey record() {
    // The record is copied out because got ends with the lambda. EXPECT is used since ASSERT
    // cannot return from a function with a value; after a failed read the caller gets an empty
    // record.
    pellmor::kms::SealedRootKey r;
    EXPECT_FALSE(WithStore(path, false, [&](lodestack::Tx& tx) -> base::Error {
      auto got = readSealedRootKey(tx);
      if (!got) return got.error();
      r = *got;
      return {};
    }));
    return r;
  }

  TempDir dir;
  std::string path = dir.File("kms.db");
  std::shared_ptr<LogRecorder> logs;
  std::shared_ptr<FakeHSM> a = std::make_shared<FakeHSM>("hsm:test:a");
  std::shared_ptr<FakeHSM> b = std::make_shared<FakeHSM>("hsm:test:b");
};

TEST_F(OpenTest, NewDatabaseOpensWithEitherHSM) {
  auto db = open({a, b});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  key::SecretKey root = (*db)->RootKey();
  db::Info info = (*db)->Info();
  // Nothing was applied yet, so readState found no commit and left the zero record.
  EXPECT_EQ((*db)->Commit(), db::Commit{});
  EXPECT_EQ((*db)->ListHSMs().value(), (std::vector<std::string>{"hsm:test:a", "hsm:test:b"}));
  ASSERT_FALSE((*db)->Close());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only bits outside 0640 count: 0644 would leave 0004 and fail, while 0600 under a stricter
  // umask passes.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);  // never wider than 0640

  // Either HSM alone must give back the same root key, because create sealed the same bytes with
  // both.
  for (auto only : {a->Twin(), b->Twin()}) {
    SCOPED_TRACE(only->Name());
    auto again = open({only});
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ((*again)->RootKey().MarshalBinary().value(), root.MarshalBinary().value());
    EXPECT_EQ((*again)->Info(), info);
    ASSERT_FALSE((*again)->Close());
  }
}

TEST_F(OpenTest, NewDatabaseInformation) {
  Options o = WithHSMs({a});
  o.Clock = [] { return base::Time::Unix(1700000000, 5); };
  // All-zero random bytes: the UUID's version and variant bits alone remain.
  o.Random = [](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    return base::Error{};
  };
  auto db = DB::Open(base::Context::Background(), path, &o);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  db::Info info = (*db)->Info();
  // With zero input, byte 6 becomes 0x40 and byte 8 becomes 0x80, which show up as the groups 4000
  // and 8000.
  EXPECT_EQ(info.ID, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(info.InitAt, base::Time::Unix(1700000000, 5));
  EXPECT_EQ(info.Version, sys::ReadBinaryInfo().first.Version);
  EXPECT_EQ(info.CommitID, sys::ReadBinaryInfo().first.CommitID);
  // The key held by the database was decoded from unsealed bytes, so this also shows that the type
  // survives encoding.
  EXPECT_EQ((*db)->RootKey().Type(), key::SecretKeyType::AES256);
  ASSERT_FALSE((*db)->Close());

  // With the platform's source: a random version 4 UUID.
  TempDir other;
  auto db2 = MustOpen(other.File("kms.db"), WithHSMs({a}));
  ASSERT_TRUE(db2);
  std::string id = db2->Info().ID;
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                      "[0-9a-f]{12}")))
      << id;
  // Eight digits, a hyphen, four digits and another hyphen come first, which puts the version
  // digit at index 14.
  EXPECT_EQ(id[14], '4');
}

TEST_F(OpenTest, HSMWithoutEntryGetsOne) {
  ASSERT_TRUE(MustOpen(path, WithHSMs({a})));
  EXPECT_EQ(ListSealedKeys(path).value().size(), 1u);
  {
    // The database exists already, so a unseals the root key and b gets its entry in the unseal
    // step.
    auto db = MustOpen(path, WithHSMs({a, b}));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->ListHSMs().value(), (std::vector<std::string>{"hsm:test:a", "hsm:test:b"}));
  }
  // The new entry alone opens the database.
  EXPECT_TRUE(MustOpen(path, WithHSMs({b})));
}

TEST_F(OpenTest, FailedSealIsRetried) {
  b->failSeal = true;
  {
    auto db = MustOpen(path, WithHSMs({a, b}));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->ListHSMs().value(), std::vector<std::string>{"hsm:test:a"});
  }
  // Both attempts belong to one open: create tries b first, then unseal tries again because b
  // still has no entry. The two steps word their warnings differently, as the lines below show.
  EXPECT_EQ(b->seals, 2);
  EXPECT_EQ(logs->At(log::LevelWarn),
            (std::vector<std::string>{
                "db: failed to seal root encryption key with HSM hsm:test:b: fake: seal failed",
                "failed to seal root encryption key with HSM hsm:test:b: fake: seal failed"}));
  b->failSeal = false;
  // create finds both records and does nothing this time, so it is unseal that adds the entry for
  // b.
  auto db = MustOpen(path, WithHSMs({a, b}));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ListHSMs().value(), (std::vector<std::string>{"hsm:test:a", "hsm:test:b"}));
}

// An empty sealed key would be stored as a tombstone and keep the HSM from
// ever getting an entry; it counts as a failed seal instead.
TEST_F(OpenTest, EmptySealIsAFailure) {
  b->sealEmpty = true;
  ASSERT_TRUE(MustOpen(path, WithHSMs({a, b})));
  // The stored record is read because ListSealedKeys leaves tombstones out and could not tell one
  // from a missing entry.
  EXPECT_FALSE(record().keys().contains(b->Name()));
  EXPECT_EQ(logs->At(log::LevelWarn).size(), 2u);
  EXPECT_EQ(logs->At(log::LevelWarn)[0],
            "db: failed to seal root encryption key with HSM hsm:test:b: HSM returned an empty "
            "sealed key");
  b->sealEmpty = false;
  auto db = MustOpen(path, WithHSMs({a, b}));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ListHSMs().value().size(), 2u);
}

TEST_F(OpenTest, NoHSMs) {
  auto db = open({});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "db: no HSMs provided");
  // The message is expected in the log too, exactly once: log::NewError records it, and Open
  // passes the error on without logging again.
  EXPECT_EQ(logs->At(log::LevelError), std::vector<std::string>{"db: no HSMs provided"});
  // Nothing was committed: not even the cluster bucket.
  EXPECT_EQ(Verify(path).Message(), "db: no cluster information found");
}

TEST_F(OpenTest, NoHSMCanSeal) {
  a->failSeal = true;
  auto db = open({a});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "db: failed to seal root encryption key with any HSM");
  // A bucket left behind without a root key would give the message about missing sealed keys
  // instead, so this one shows that the bucket was not kept either.
  EXPECT_EQ(Verify(path).Message(), "db: no cluster information found");
}

TEST_F(OpenTest, NoHSMCanUnseal) {
  ASSERT_TRUE(MustOpen(path, WithHSMs({a, b})));
  // The recorder is emptied so that the lists below hold lines from the failing open alone.
  logs->Clear();
  a->failUnseal = true;
  b->failUnseal = true;
  // b is named first on purpose: the warnings must follow the configured order.
  auto db = open({b, a});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "db: failed to unseal root encryption key with any HSM");
  EXPECT_EQ(logs->At(log::LevelWarn),
            (std::vector<std::string>{
                "db: failed to unseal root encryption key with HSM hsm:test:b: fake: unseal failed",
                "db: failed to unseal root encryption key with HSM hsm:test:a: fake: unseal "
                "failed"}));
  EXPECT_EQ(logs->At(log::LevelError),
            std::vector<std::string>{"db: failed to unseal root encryption key with any HSM"});

  // HSMs that never sealed this database are not asked, and do not help.
  auto stranger = std::make_shared<FakeHSM>("hsm:test:c");
  db = open({stranger});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(), "db: failed to unseal root encryption key with any HSM");
  // The stranger has no entry in the record, so the loop skips it before any call to Unseal.
  EXPECT_EQ(stranger->unseals, 0);
  // The file is still whole.
  a->failUnseal = false;
  EXPECT_TRUE(MustOpen(path, WithHSMs({a})));
}

TEST_F(OpenTest, NextHSMAfterAFailedUnseal) {
  ASSERT_TRUE(MustOpen(path, WithHSMs({a, b})));
  logs->Clear();
  // The first open already unsealed once through a, so the counter is reset to count the second
  // open alone.
  a->unseals = 0;
  b->failUnseal = true;
  auto db = open({b, a});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(logs->At(log::LevelWarn).size(), 1u);
  EXPECT_EQ(a->unseals, 1);
}

TEST_F(OpenTest, UndecodableRootKeyStopsAtOnce) {
  ASSERT_TRUE(MustOpen(path, WithHSMs({a, b})));
  // The unseal succeeds but yields three bytes that do not decode as a key, which is a different
  // path from a failed unseal.
  a->unsealAs = base::Bytes{1, 2, 3};
  auto db = open({a, b});
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().Message().starts_with(
      "db: failed to decode root encryption key from hsm:test:a: "))
      << db.error().Message();
  // No reset is needed: in the first open a came first and unsealed the key, so b was not asked
  // then either.
  EXPECT_EQ(b->unseals, 0);
}

TEST_F(OpenTest, Tombstones) {
  {
    auto db = MustOpen(path, WithHSMs({a, b}));
    ASSERT_TRUE(db);
    RemoveHSM rm;
    rm.Msg.set_name(b->Name());
    ASSERT_FALSE(db->Apply(rm));
  }
  ASSERT_TRUE(record().keys().contains(b->Name()));

  // A configured HSM keeps its tombstone and gets no new entry.
  ASSERT_TRUE(MustOpen(path, WithHSMs({a, b})));
  // The single seal is from creating the database; the reopening found the tombstone and added
  // none.
  EXPECT_EQ(b->seals, 1);
  ASSERT_TRUE(record().keys().contains(b->Name()));
  // The entry must be present and empty at once, since that is what marks a tombstone.
  EXPECT_TRUE(record().keys().at(b->Name()).empty());

  // One no longer configured loses it.
  logs->Clear();
  // Leaving b out makes its tombstone stale, so the unseal step erases it and writes the record
  // without it.
  ASSERT_TRUE(MustOpen(path, WithHSMs({a})));
  EXPECT_FALSE(record().keys().contains(b->Name()));
  EXPECT_EQ(record().keys().size(), 1u);
  auto debug = logs->At(log::LevelDebug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Removing sealed root encryption key entry for HSM hsm:test:b"),
            debug.end());
}

TEST_F(OpenTest, HalfInitialisedDatabaseIsRefused) {
  struct Case {
    std::string_view present;
    std::string want;
  };
  for (const Case& c : {
           Case{kRootKey,
                "db: initialization failed: database contains root encryption keys but no "
                "cluster information"},
           Case{kInfoKey,
                "db: initialization failed: database contains cluster information but no root "
                "encryption keys"},
       }) {
    // A fresh directory for each case matters: in a shared file the second case would find both
    // records present, and create would accept them.
    TempDir d;
    std::string p = d.File("kms.db");
    ASSERT_FALSE(WithStore(p, true, [&](lodestack::Tx& tx) -> base::Error {
      auto cluster = tx.CreateBucketIfNotExists(kClusterBucket);
      if (!cluster) return cluster.error();
      // The value need not be a real record, since create tests presence only and refuses before
      // anything is decoded.
      return (*cluster)->Put(c.present, "x");
    }));
    Options o = WithHSMs({a});
    auto db = DB::Open(base::Context::Background(), p, &o);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Message(), c.want);
  }
}

TEST_F(OpenTest, CloseWipesRootKeyAndCommit) {
  auto db = MustOpen(path, WithHSMs({a}));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Apply(AddNode()));
  // The first applied command gives commit number 1, so the wipe below has something to clear.
  EXPECT_EQ(db->Commit().N, 1u);
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(db->RootKey().Type(), key::SecretKeyType{});
  EXPECT_EQ(db->Commit(), db::Commit{});
  // A second Close on the same object must report no error.
  EXPECT_FALSE(db->Close());
}

TEST_F(OpenTest, HeldFileTimesOut) {
  auto db = MustOpen(path, WithHSMs({a}));
  ASSERT_TRUE(db);
  auto start = std::chrono::steady_clock::now();
  // db is still open here and holds the lock, so this call waits out the store's timeout of 3
  // seconds.
  auto second = open({a});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), lodestack::ErrTimeout())) << second.error().Message();
  // The lower bound leaves 100 milliseconds of slack under the timeout, and the upper one leaves
  // room for a slow machine while still catching an open that hangs.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ostrel::internal::db
