// Failures of the file operations during a commit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

// Fails the n-th write, flush or length change after it is armed (1-based).
struct Faults {
  // Counted from the last Arm. The hooks increment before they compare, so the first operation is
  // number 1 and a limit of 0 never matches.
  std::atomic<int> writes{0}, syncs{0}, truncates{0};
  int failWrite = 0, failSync = 0, failTruncate = 0;
  // Fails the first write of a meta page (pages 0 and 1 of 1 KiB).
  bool failMetaWrite = false;
  // Restarts the numbering, so a limit counts from this call and not from the opening of the
  // database. Arm(0, 0) disarms everything.
  void Arm(int write, int sync, int truncate = 0, bool meta = false) {
    writes = syncs = truncates = 0;
    failWrite = write;
    failSync = sync;
    failTruncate = truncate;
    failMetaWrite = meta;
  }
};

// The hooks share f with the test, which can therefore re-arm the faults while a database is open.
// Operations that are not replaced here stay as o has them.
Options WithFaults(std::shared_ptr<Faults> f, Options o = SmallPages()) {
  FileOps def = DefaultFileOps();
  o.Ops.WriteAt = [f, def](int fd, std::span<const uint8_t> data, int64_t off) {
    // The count goes up on every write, failing or not, because the increment is evaluated first.
    // Clearing failMetaWrite makes that fault fire once, so a later meta write passes.
    if (++f->writes == f->failWrite || (f->failMetaWrite && off < 2048)) {
      f->failMetaWrite = false;
      return base::Error::New("pwrite: injected");
    }
    return def.WriteAt(fd, data, off);
  };
  o.Ops.Sync = [f, def](int fd) {
    // The real flush is skipped when the fault fires, just as the failing write and truncate never
    // reach the file.
    if (++f->syncs == f->failSync) return base::Error::New("fdatasync: injected");
    return def.Sync(fd);
  };
  o.Ops.Truncate = [f, def](int fd, int64_t size) {
    if (++f->truncates == f->failTruncate) return base::Error::New("ftruncate: injected");
    return def.Truncate(fd, size);
  };
  return o;
}

// One key per transaction, so each call runs a whole commit with its own writes and flushes.
base::Error Put(DB& db, std::string_view k, std::string_view v) {
  return db.Update([&](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put(k, v);
  });
}

// A missing bucket and a missing key both give nullopt. The value is copied out while the
// transaction is still open.
std::optional<std::string> Get(DB& db, std::string_view k) {
  std::optional<std::string> out;
  base::Error err = db.View([&](Tx& tx) {
    if (Bucket* b = tx.Bucket("b"))
      if (auto v = b->Get(k)) out = std::string(*v);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  // A failed open is recorded but does not stop the test, and gives nullptr; callers assert on the
  // handle before they use it.
  std::unique_ptr<DB> Open(const Options& o) {
    auto db = DB::Open(dir_.File("f.db"), 0640, &o);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }
  TempDir dir_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

// A meta page that may not have reached the disk leaves the handle unusable;
// reopening recovers whatever the disk holds.
TEST_F(FaultTest, FailedMetaWriteOrFlushLeavesTheHandleUnusable) {
  struct Case {
    const char* name;
    bool failMetaWrite;
    int failSync;
    const char* cause;
  };
  // Commit order: the data pages, their flush, the meta page, its flush.
  const Case cases[] = {{"meta flush", false, 2, "fdatasync: injected"},
                        {"meta write", true, 0, "pwrite: injected"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new file, since the previous one left its keys behind.
    std::filesystem::remove(dir_.File("f.db"));
    auto db = Open(WithFaults(faults_));
    ASSERT_TRUE(db);
    ASSERT_FALSE(Put(*db, "k", "v1"));
    // The failing commit does not touch this key, so it must survive whichever meta page is found
    // on reopening.
    ASSERT_FALSE(Put(*db, "other", "x"));
    faults_->Arm(0, c.failSync, 0, c.failMetaWrite);
    base::Error err = Put(*db, "k", "v2");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.cause);
    // A failed meta write ends the commit after the data flush, so one flush is counted. In the
    // other case the second flush is the one that fails.
    EXPECT_EQ(faults_->syncs.load(), c.failMetaWrite ? 1 : 2);
    // Disarmed, so the refusals below come from the state of the handle and not from another
    // injected fault.
    faults_->Arm(0, 0);
    for (bool writable : {false, true}) {
      auto t = db->Begin(writable);
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(),
                std::string("database unusable after a failed commit: ") + c.cause);
    }
    EXPECT_TRUE(db->View([](Tx&) { return base::Error(); }));
    EXPECT_FALSE(db->Close());

    db = Open(SmallPages());
    ASSERT_TRUE(db);
    auto v = Get(*db, "k");
    // Both values are legal. The failed meta write never reached the file, which leaves v1, but
    // before the failed flush the meta page had already been written, so v2 may be there.
    EXPECT_TRUE(v == "v1" || v == "v2") << v.value_or("none");
    EXPECT_EQ(Get(*db, "other"), "x");
    EXPECT_TRUE(CheckPages(*db));
    ASSERT_FALSE(Put(*db, "k", "v3"));
    EXPECT_EQ(Get(*db, "k"), "v3");
    EXPECT_TRUE(CheckPages(*db));
  }
}

// A failure before the meta page is written keeps the previous state and the
// handle; the free list is rebuilt from the last committed state.
TEST_F(FaultTest, FailedDataWriteOrFlushKeepsThePreviousState) {
  for (bool noFreelistSync : {false, true}) {
    // First data write, second data write, data flush: all of them come before the meta page. The
    // update below carries 50 * 200 = 10000 bytes of values, which spreads over many 1 KiB pages,
    // so a second data write exists.
    for (auto [failWrite, failSync] : {std::pair{1, 0}, std::pair{2, 0}, std::pair{0, 1}}) {
      SCOPED_TRACE(::testing::Message() << noFreelistSync << " " << failWrite << " " << failSync);
      std::filesystem::remove(dir_.File("f.db"));
      Options o = WithFaults(faults_);
      o.NoFreelistSync = noFreelistSync;
      faults_->Arm(0, 0);
      auto db = Open(o);
      ASSERT_TRUE(db);
      for (int i = 0; i < 50; i++) ASSERT_FALSE(Put(*db, fmt::format("k{}", i), "v1"));
      Meta before = TestPeer::meta(*db);
      faults_->Arm(failWrite, failSync);
      // Overwrites every key and deletes one, so both a lost old value and a lost key would show
      // afterwards.
      base::Error err = db->Update([](Tx& tx) {
        Bucket* b = tx.Bucket("b");
        for (int i = 0; i < 50; i++) b->Put(fmt::format("k{}", i), std::string(200, 'n'));
        return b->Delete("k7");
      });
      ASSERT_TRUE(err);
      faults_->Arm(0, 0);
      EXPECT_EQ(TestPeer::meta(*db).txid, before.txid);
      EXPECT_EQ(Get(*db, "k3"), "v1");
      EXPECT_EQ(Get(*db, "k7"), "v1");
      EXPECT_TRUE(CheckPages(*db));
      auto t = db->Begin(true);
      ASSERT_TRUE(t);
      // The failed commit used up no transaction id: the next writer gets the one it had.
      EXPECT_EQ((*t)->meta().txid, before.txid + 1);
      ASSERT_FALSE((*t)->Rollback());
      // Further commits allocate from the rebuilt free list; a page that was lost or handed out
      // twice would show up in the page check.
      for (int round = 0; round < 5; round++) {
        ASSERT_FALSE(Put(*db, fmt::format("k{}", round), std::string(300, 'r')));
        EXPECT_TRUE(CheckPages(*db));
      }
      ASSERT_FALSE(db->Close());
      db = Open(o);
      EXPECT_EQ(Get(*db, "k4"), std::string(300, 'r'));
      // The rounds rewrote only k0 to k4, so k9 still has its value from before the failed commit.
      EXPECT_EQ(Get(*db, "k9"), "v1");
      EXPECT_TRUE(CheckPages(*db));
    }
  }
}

// A remap that fails after the old view is gone leaves the handle unmapped.
TEST_F(FaultTest, FailedRemap) {
  Options o = WithFaults(faults_);
  auto db = Open(o);
  ASSERT_TRUE(db);
  ASSERT_FALSE(Put(*db, "k", "v"));
  // The 100000-byte value outgrows the mapping, so the commit has to grow the file, and the first
  // truncate after this point fails.
  faults_->Arm(0, 0, 1);
  base::Error err = Put(*db, "big", std::string(100000, 'x'));
  EXPECT_EQ(err.Message(), "mmap allocate error: truncate: ftruncate: injected");
  faults_->Arm(0, 0);
  // Readers are refused as well as writers, because there is no mapping left to read from.
  for (bool writable : {false, true}) {
    auto t = db->Begin(writable);
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrInvalidMapping()));
  }
  EXPECT_FALSE(db->Close());
  // Only the handle was lost. The file still holds the last commit, without the big value.
  db = Open(SmallPages());
  EXPECT_EQ(Get(*db, "k"), "v");
  EXPECT_EQ(Get(*db, "big"), std::nullopt);
  EXPECT_TRUE(CheckPages(*db));
}

// Each dirty record goes out in one positional write, in ascending page order.
TEST_F(FaultTest, RecordsAreWrittenWhole) {
  Options o = SmallPages();
  auto writes = std::make_shared<std::vector<std::pair<int64_t, size_t>>>();
  FileOps def = DefaultFileOps();
  o.Ops.WriteAt = [writes, def](int fd, std::span<const uint8_t> data, int64_t off) {
    writes->push_back({off, data.size()});
    return def.WriteAt(fd, data, off);
  };
  auto db = Open(o);
  ASSERT_TRUE(db);
  // Drops the writes made while opening, so that only the commit below is examined.
  writes->clear();
  ASSERT_FALSE(Put(*db, "k", std::string(2500, 'x')));  // a leaf of three 1 KiB pages
  ASSERT_GE(writes->size(), 3u);
  bool three = false;
  // Stops before the last write, which is the meta page. The order check stops one pair earlier
  // still, because the meta page lies at a lower offset than the data pages before it.
  for (size_t i = 0; i + 1 < writes->size(); i++) {
    if ((*writes)[i].second == 3072) three = true;
    EXPECT_EQ((*writes)[i].first % 1024, 0);
    if (i + 2 < writes->size()) {
      EXPECT_LT((*writes)[i].first, (*writes)[i + 1].first);
    }
  }
  EXPECT_TRUE(three);
  // The meta page comes last.
  EXPECT_LT(writes->back().first, 2048);
  EXPECT_EQ(writes->back().second, 1024u);
}

}  // namespace
}  // namespace ostrel::lodestack
