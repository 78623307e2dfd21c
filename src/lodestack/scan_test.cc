// The reachable-page scan on sound and on damaged trees.
#include <gtest/gtest.h>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

using internal::common::LoadU32;
using internal::common::LoadU64;
using internal::common::StoreU64;

// Each test commits a small tree through db_, overwrites bytes of one page directly in the file,
// and expects the scan to stop with a message naming that page. Most damage is done while db_
// stays open, so these tests rely on the open handle seeing what WritePage puts in the file.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child runs the test again from its start, with a database of its own. The
    // page ids in the expected messages come from the parent, so the commits must lay out pages
    // the same way in both runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Options o = SmallPages();
    auto d = DB::Open(path_, 0640, &o);
    ASSERT_TRUE(d);
    db_ = std::move(*d);
  }
  // An empty name gives the root page of the top-level tree. Tests that edit or look up a bucket's
  // page need a nonzero result, as page 0 holds a meta.
  Pgid RootOf(std::string_view name) {
    Pgid root = 0;
    EXPECT_FALSE(db_->View([&](Tx& tx) {
      root = name.empty() ? tx.meta().root.root : tx.Bucket(name)->header().root;
      return base::Error();
    }));
    return root;
  }
  std::vector<uint8_t> ReadPage(Pgid id) {
    std::vector<uint8_t> f = ReadFile(path_);
    return std::vector<uint8_t>(f.begin() + id * 1024, f.begin() + (id + 1) * 1024);
  }
  void WritePage(Pgid id, const std::vector<uint8_t>& p) { WriteFileAt(path_, id * 1024, p); }

  // Declared first: path_ is built from it, and db_ is destroyed before the directory is removed.
  TempDir dir_;
  std::string path_ = dir_.File("scan.db");
  std::unique_ptr<DB> db_;
};

TEST_F(ScanTest, OverflowPagesAreReachable) {
  ASSERT_FALSE(db_->Update(
      [](Tx& tx) { return (*tx.CreateBucketIfNotExists("b"))->Put("k", std::string(1500, 'x')); }));
  Pgid root = RootOf("b");
  ASSERT_NE(root, 0u);
  auto tx = db_->Begin(false);
  EXPECT_EQ(TestPeer::page(**tx, root).Overflow(), 1u);
  ASSERT_FALSE((*tx)->Rollback());
  Pgids free = TestPeer::freepages(*db_);
  EXPECT_EQ(std::count(free.begin(), free.end(), root), 0);
  // The second page of the leaf; a scan that marked only the page a parent points to would list it
  // as free.
  EXPECT_EQ(std::count(free.begin(), free.end(), root + 1), 0);
  EXPECT_TRUE(CheckPages(*db_));
}

TEST_F(ScanTest, PageReachedTwice) {
  ASSERT_FALSE(db_->Update([](Tx& tx) {
    Bucket* b = *tx.CreateBucketIfNotExists("b");
    for (int i = 0; i < 100; i++) b->Put(fmt::format("key{:03}", i), std::string(40, 'v'));
    return base::Error();
  }));
  Pgid root = RootOf("b");
  std::vector<uint8_t> p = ReadPage(root);
  ASSERT_EQ(p[8], 0x01);  // a branch
  Pgid first = LoadU64(&p[16 + 8]);
  // Elements are 16 bytes from offset 16, with the child id 8 bytes in, so bytes 40 to 47 now
  // repeat the id at 24.
  StoreU64(&p[32 + 8], first);
  WritePage(root, p);
  EXPECT_DEATH(TestPeer::freepages(*db_),
               fmt::format("freepages: failed to get all reachable pages \\(page {}: multiple "
                           "references \\(stack: \\[{} {}\\]\\)\\)",
                           first, root, first));
}

TEST_F(ScanTest, KeysOutOfOrder) {
  ASSERT_FALSE(db_->Update([](Tx& tx) {
    tx.CreateBucketIfNotExists("a");
    tx.CreateBucketIfNotExists("b");
    return base::Error();
  }));
  Pgid root = RootOf("");
  std::vector<uint8_t> p = ReadPage(root);
  size_t k0 = 16 + LoadU32(&p[16 + 4]), k1 = 32 + LoadU32(&p[32 + 4]);
  ASSERT_EQ(p[k0], 'a');
  ASSERT_EQ(p[k1], 'b');
  // Key positions count from their own element, so only the key bytes change: the leaf now reads
  // "b", "a", and key[1] (hex 61) follows 62.
  std::swap(p[k0], p[k1]);
  WritePage(root, p);

  // With no free-list page recorded, a read-only open does not scan; a writable one
  // does, and stops.
  Options ro = SmallPages();
  ro.ReadOnly = true;
  {
    std::vector<uint8_t> m = ReadPage(0);
    Meta meta = Meta::Load(&m[16]);
    // Both metas are replaced, so whichever one an open picks records no free list.
    for (Pgid id : {Pgid{0}, Pgid{1}}) {
      std::vector<uint8_t> mp(1024, 0);
      meta.freelist = internal::common::kPgidNoFreelist;
      meta.txid = 100 + id;
      meta.Write(Page(mp.data(), mp.size()));
      WritePage(id, mp);
    }
  }
  db_.reset();
  auto r = DB::Open(path_, 0640, &ro);
  ASSERT_TRUE(r) << r.error().Message();
  r->reset();
  Options rw = SmallPages();
  EXPECT_DEATH((void)DB::Open(path_, 0640, &rw),
               fmt::format("freepages: failed to get all reachable pages \\(key\\[1\\]=\\(hex\\)61 "
                           "on leaf page\\({0}\\) needs to be > \\(found <\\) than previous "
                           "element \\(hex\\)62. Stack: \\[{0}\\]\\)",
                           root));
}

TEST_F(ScanTest, BucketRootOnAFreelistPage) {
  ASSERT_FALSE(db_->Update(
      [](Tx& tx) { return (*tx.CreateBucketIfNotExists("n"))->Put("k", std::string(600, 'x')); }));
  Pgid freelist = TestPeer::meta(*db_).freelist;
  Pgid root = RootOf("");
  std::vector<uint8_t> p = ReadPage(root);
  // The single element is bucket "n": its value starts with the bucket's root.
  size_t value = 16 + LoadU32(&p[16 + 4]) + LoadU32(&p[16 + 8]);
  ASSERT_NE(LoadU64(&p[value]), 0u);
  StoreU64(&p[value], freelist);
  WritePage(root, p);
  EXPECT_DEATH(TestPeer::freepages(*db_),
               fmt::format("page {0}: invalid type: freelist \\(stack: \\[{0}\\]\\)", freelist));
}

TEST_F(ScanTest, CycleIsCaught) {
  ASSERT_FALSE(db_->Update([](Tx& tx) {
    Bucket* b = *tx.CreateBucketIfNotExists("b");
    for (int i = 0; i < 100; i++) b->Put(fmt::format("key{:03}", i), std::string(40, 'v'));
    return base::Error();
  }));
  // The branch's first child becomes the branch itself.
  Pgid root = RootOf("b");
  std::vector<uint8_t> p = ReadPage(root);
  StoreU64(&p[16 + 8], root);
  WritePage(root, p);
  // First keeps following the first child back to the same page, so only the depth limit ends it;
  // the scan below stops at the second visit instead.
  EXPECT_DEATH(db_->View([](Tx& tx) {
    tx.Bucket("b")->Cursor().First();
    return base::Error();
  }),
               "tree deeper than 128 levels");
  EXPECT_DEATH(TestPeer::freepages(*db_), "multiple references");
}

// The explicit length keeps the leading zero byte, which would otherwise end the string.
TEST(KeyToString, Hex) { EXPECT_EQ(KeyToString(std::string("\x00\x61\xff", 3)), "0061ff"); }

}  // namespace
}  // namespace ostrel::lodestack
