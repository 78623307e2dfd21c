// Meta pages whose numbers cannot be used as they stand: a page count that
// does not fit a file offset, a transaction number with no successor.
#include <gtest/gtest.h>

#include <limits>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

using internal::common::Txid;

constexpr size_t kPage = 4096;

class MetaBoundsTest : public ::testing::Test {
 protected:
  // A new file with one key, then both metas changed by edit and resealed.
  void MakeFile(const std::function<void(Meta&)>& edit) {
    std::filesystem::remove(path_);
    Options o;
    o.PageSize = kPage;
    auto db = DB::Open(path_, 0640, &o);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update([](Tx& tx) -> base::Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      return (*b)->Put("k", "v");
    }));
    ASSERT_FALSE((*db)->Close());
    std::vector<uint8_t> f = ReadFile(path_);
    for (size_t page : {0, 1}) {
      uint8_t* at = &f[page * kPage + 16];
      Meta m = Meta::Load(at);
      edit(m);
      m.checksum = m.Sum64();
      m.Store(at);
    }
    WriteFileAt(path_, 0, f);
    before_ = ReadFile(path_);
  }

  TempDir dir_;
  std::string path_ = dir_.File("meta.db");
  std::vector<uint8_t> before_;
};

TEST_F(MetaBoundsTest, PageCountBeyondAnyOffsetIsInvalid) {
  for (Pgid pgid : {Pgid{1} << 51, Pgid{1} << 37, std::numeric_limits<Pgid>::max()}) {
    SCOPED_TRACE(pgid);
    MakeFile([&](Meta& m) { m.pgid = pgid; });
    for (bool readOnly : {false, true}) {
      Options o;
      o.ReadOnly = readOnly;
      auto db = DB::Open(path_, 0640, &o);
      ASSERT_FALSE(db) << "opened, read-only " << readOnly;
      EXPECT_TRUE(base::Is(db.error(), ErrInvalid())) << db.error().Message();
    }
    EXPECT_EQ(ReadFile(path_), before_);
  }
}

TEST_F(MetaBoundsTest, LastTransactionNumberTakesNoWrite) {
  // The current meta (the one of the commit that made "b") gets the number.
  MakeFile([](Meta& m) {
    if (m.txid == 2) m.txid = std::numeric_limits<Txid>::max();
  });
  auto db = DB::Open(path_, 0640);
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::Is(db.error(), ErrInvalid())) << db.error().Message();
  EXPECT_EQ(ReadFile(path_), before_);

  // Its contents stay readable.
  Options o;
  o.ReadOnly = true;
  auto ro = DB::Open(path_, 0640, &o);
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ(TestPeer::meta(**ro).txid, std::numeric_limits<Txid>::max());
  EXPECT_FALSE((*ro)->View([](Tx& tx) -> base::Error {
    lodestack::Bucket* b = tx.Bucket("b");
    EXPECT_TRUE(b != nullptr && b->Get("k") == "v");
    return {};
  }));
  EXPECT_FALSE((*ro)->Close());
}

}  // namespace
}  // namespace ostrel::lodestack
