// Damaged files that readers must stop at instead of reading a meta page as a
// tree or following pages the reachable-page scan never saw.
#include <gtest/gtest.h>

#include <algorithm>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

using internal::common::InBucket;
using internal::common::StoreU32;

constexpr size_t kPage = 1024;

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  std::unique_ptr<DB> Open(bool readOnly) {
    Options o = SmallPages();
    o.ReadOnly = readOnly;
    auto db = DB::Open(path_, 0640, &o);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  TempDir dir_;
  std::string path_ = dir_.File("damaged.db");
};

TEST_F(DamageTest, TopLevelRootOnAMetaPage) {
  ASSERT_FALSE(Open(false)->Close());
  std::vector<uint8_t> f = ReadFile(path_);
  for (size_t page : {0, 1}) {
    uint8_t* at = &f[page * kPage + 16];
    Meta m = Meta::Load(at);
    m.root.root = 0;
    m.checksum = m.Sum64();
    m.Store(at);
  }
  WriteFileAt(path_, 0, f);
  auto db = Open(true);
  ASSERT_TRUE(db);
  EXPECT_DEATH(db->View([](Tx& tx) {
    tx.root()->Cursor().First();
    return base::Error();
  }),
               "bucket without a root page or an inline image");
  EXPECT_DEATH(db->View([](Tx& tx) {
    tx.Bucket("a");
    return base::Error();
  }),
               "bucket without a root page or an inline image");
}

// An inline bucket whose element claims to be a bucket with pages of its own:
// here the pages of another bucket, which would so be reached twice.
TEST_F(DamageTest, NestedBucketInsideAnInlineBucket) {
  auto db = Open(false);
  ASSERT_FALSE(db->Update([](Tx& tx) {
    Bucket* big = *tx.CreateBucketIfNotExists("big");
    for (int i = 0; i < 100; i++) big->Put(fmt::format("key{:03}", i), std::string(50, 'v'));
    return base::Error();
  }));
  Pgid bigRoot = 0, root = 0;
  ASSERT_FALSE(db->Update([&](Tx& tx) {
    bigRoot = tx.Bucket("big")->header().root;
    uint8_t header[16];
    InBucket{bigRoot, 0}.Store(header);
    return (*tx.CreateBucketIfNotExists("a"))->Put("n", std::string(header, header + 16));
  }));
  ASSERT_NE(bigRoot, 0u);
  ASSERT_FALSE(db->View([&](Tx& tx) {
    root = tx.meta().root.root;
    EXPECT_EQ(tx.Bucket("a")->header().root, 0u);  // inline
    return base::Error();
  }));
  ASSERT_FALSE(db->Close());

  // In the top-level leaf, a's image: page header (count 1), then the element
  // of "n" (flags, position 16, key size 1, value size 16) and its key.
  std::vector<uint8_t> f = ReadFile(path_);
  const uint8_t image[] = {0, 0, 0, 0,  0, 0, 0, 0, 2, 0, 1, 0,  0, 0, 0, 0,  0,
                           0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 'n'};
  auto begin = f.begin() + root * kPage;
  auto at = std::search(begin, begin + kPage, std::begin(image), std::end(image));
  ASSERT_NE(at, begin + kPage);
  StoreU32(&*at + 16, 1);  // the element's flags: a nested bucket
  WriteFileAt(path_, 0, f);

  db = Open(true);
  ASSERT_TRUE(db);
  EXPECT_DEATH(db->View([](Tx& tx) {
    tx.Bucket("a")->NestedBucket("n");
    return base::Error();
  }),
               "inline bucket holds a nested bucket");
}

}  // namespace
}  // namespace ostrel::lodestack
