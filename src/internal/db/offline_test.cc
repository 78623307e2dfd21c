/*
 * Exercises the offline calls on files in a temporary directory. The files come from a full open
 * with fake HSMs, from a store given single records, or from raw bytes, and then go to Verify,
 * ListSealedKeys or RemoveSealedKey. An open database holds the file lock, so the tests let its
 * pointer go out of scope before they make an offline call on the same path.
 */
#include "internal/db/offline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/db/db.h"
#include "internal/db/fakes_test.h"
#include "lodestack/db.h"

namespace ostrel::internal::db {
namespace {

using testing::FakeHSM;
using testing::MustOpen;
using testing::TempDir;
using testing::WithHSMs;
using testing::WithStore;

class OfflineTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above path.
  std::string path = dir.File("kms.db");
  std::shared_ptr<FakeHSM> a = std::make_shared<FakeHSM>("hsm:test:a");
  std::shared_ptr<FakeHSM> b = std::make_shared<FakeHSM>("hsm:test:b");
};

TEST_F(OfflineTest, Verify) {
  // The returned pointer is a temporary that dies with this statement, which frees the file for
  // Verify.
  ASSERT_TRUE(MustOpen(path, WithHSMs({a})));
  base::Error err = Verify(path);
  EXPECT_FALSE(err) << err.Message();

  struct Case {
    std::string name;
    std::function<base::Error(lodestack::Tx&)> setup;
    std::string want;
  };
  // The cases stop at successive checks in Verify: the bucket, the root key, then the information.
  // The first and last share one message.
  std::vector<Case> cases = {
      {"no cluster bucket", [](lodestack::Tx&) { return base::Error{}; },
       "db: no cluster information found"},
      {"no root",
       [](lodestack::Tx& tx) -> base::Error {
         auto b = tx.CreateBucketIfNotExists(kClusterBucket);
         return b ? (*b)->Put(kInfoKey, "x") : b.error();
       },
       "db: no sealed root encryption keys found"},
      {"no info",
       [](lodestack::Tx& tx) -> base::Error {
         auto b = tx.CreateBucketIfNotExists(kClusterBucket);
         return b ? (*b)->Put(kRootKey, "x") : b.error();
       },
       "db: no cluster information found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.File(c.name);
    ASSERT_FALSE(WithStore(p, true, c.setup));
    EXPECT_EQ(Verify(p).Message(), c.want);
  }

  // One flipped overflow byte of a page in use reads correctly, but the next
  // write would free the page after it too.
  std::string damaged = dir.File("damaged");
  std::filesystem::copy_file(path, damaged);
  std::ifstream in(damaged, std::ios::binary);
  base::Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The page size is read from the file itself, so the scan below fits whatever size the store
  // chose.
  const size_t page = lodestack::internal::common::Meta::Load(f.data() + 16).pageSize;
  bool flipped = false;
  // The scan starts at the third page and takes whole pages only. With 4096-byte pages and a
  // 32768-byte file, off runs from 8192 to 28672.
  for (size_t off = 2 * page; off + page <= f.size() && !flipped; off += page) {
    // The assignment yields 1, so it both damages the byte and sets flipped, which ends the loop
    // after one change. Requiring 0 beforehand makes sure the byte really changes.
    if (f[off + 8] == 0x02 && f[off + 12] == 0) flipped = (f[off + 12] = 1);
  }
  // If no page matched, the copy would still be whole and the checks below would test nothing.
  ASSERT_TRUE(flipped);
  testing::WriteFile(damaged, f);
  err = Verify(damaged);
  // The cause must stay reachable through the "db: " wrapping that Verify adds.
  EXPECT_TRUE(base::Is(err, lodestack::ErrInvalid())) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("db: invalid database: ")) << err.Message();

  std::string junk = dir.File("junk");
  // This file fails while being opened, before Check runs, hence the other message prefix.
  testing::WriteFile(junk, base::Bytes(8192, 'j'));
  err = Verify(junk);
  EXPECT_TRUE(err.Message().starts_with("db: failed to open database: ")) << err.Message();
  EXPECT_TRUE(err.Unwrap());
  EXPECT_TRUE(Verify(dir.File("missing")).Message().starts_with("db: failed to open database: "));
}

TEST_F(OfflineTest, ListAndRemoveSealedKeys) {
  {
    auto db = MustOpen(path, WithHSMs({a, b}));
    ASSERT_TRUE(db);
  }
  auto keys = ListSealedKeys(path);
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  // What is listed is what the HSM sealed.
  auto root = b->Unseal(base::Context::Background(), keys->at(b->Name()));
  ASSERT_TRUE(root.has_value());

  EXPECT_TRUE(base::Is(RemoveSealedKey(path, "hsm:test:unknown"), ErrNoSealedRootKey));
  ASSERT_FALSE(RemoveSealedKey(path, b->Name()));
  keys = ListSealedKeys(path);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_TRUE(keys->contains(a->Name()));
  // The tombstone is not a sealed key; the last one cannot go.
  EXPECT_EQ(RemoveSealedKey(path, b->Name()).Message(),
            "db: no sealed root encryption key entry found");
  base::Error err = RemoveSealedKey(path, a->Name());
  EXPECT_TRUE(base::Is(err, ErrLastSealedRootKey));
  EXPECT_EQ(err.Message(), "db: cannot remove last sealed root encryption key entry");
  EXPECT_EQ(ListSealedKeys(path).value().size(), 1u);

  // The server opens with the remaining HSM and gives the removed one nothing.
  auto db = MustOpen(path, WithHSMs({a, b}));
  ASSERT_TRUE(db);
  // Although b is configured again, the open finds its tombstone, counts it as an entry and does
  // not seal for it.
  EXPECT_EQ(db->ListHSMs().value(), std::vector<std::string>{a->Name()});
}

TEST_F(OfflineTest, ListOfNonDatabase) {
  // This makes a valid store without a cluster bucket, so opening succeeds and reading the record
  // is what fails.
  ASSERT_FALSE(WithStore(path, true, [](lodestack::Tx&) { return base::Error{}; }));
  auto keys = ListSealedKeys(path);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().Message(), "db: no cluster information found");
  EXPECT_EQ(RemoveSealedKey(path, "x").Message(), "db: no cluster information found");
}

// A refused removal leaves a file that is no database as it was.
TEST_F(OfflineTest, RemoveFromNonDatabaseLeavesFileAlone) {
  // The empty file is the delicate case, since a writable open would fill it; the six bytes of
  // text are simply not a database.
  for (const std::string& content : {std::string(), std::string("hello\n")}) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    EXPECT_TRUE(RemoveSealedKey(path, "x")) << content.size();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

}  // namespace
}  // namespace ostrel::internal::db
