// Every write, flush and length change of a commit (and of creating a file)
// failing in turn with EIO or ENOSPC: the caller gets the error, the previous
// state stays readable and a reopened file is sound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "lodestack/test_peer.h"
#include "lodestack/test_workload.h"

namespace ostrel::lodestack {
namespace {

enum class Op { kWrite, kSync, kTruncate, kSyncDir };

const char* Name(Op op) {
  switch (op) {
    case Op::kWrite:
      return "write";
    case Op::kSync:
      return "flush";
    case Op::kTruncate:
      return "truncate";
    case Op::kSyncDir:
      return "directory flush";
  }
  return "";
}

// Counts the operations and fails the n-th of one kind once it is armed; a
// failing write may first store half of its bytes, as a full disk does.
struct Faults {
  int count[4] = {0, 0, 0, 0};
  Op op = Op::kWrite;
  int n = 0;  // 0: nothing fails
  int err = EIO;
  bool partial = false;

  void Arm(Op o, int nth, int e, bool half) {
    for (int& c : count) c = 0;
    op = o;
    n = nth;
    err = e;
    partial = half;
  }
  void Disarm() { Arm(Op::kWrite, 0, 0, false); }
  bool Fails(Op o) { return ++count[int(o)] == n && o == op; }
  base::Error Error(const char* call) const {
    return base::Errorf("{}: {}", call, std::strerror(err));
  }
};

Options WithFaults(std::shared_ptr<Faults> f, Options o = WorkloadOptions()) {
  FileOps def = DefaultFileOps();
  o.Ops.WriteAt = [f, def](int fd, std::span<const uint8_t> data, int64_t off) {
    if (f->Fails(Op::kWrite)) {
      if (f->partial) (void)def.WriteAt(fd, data.first(data.size() / 2), off);
      return f->Error("pwrite");
    }
    return def.WriteAt(fd, data, off);
  };
  o.Ops.Sync = [f, def](int fd) {
    if (f->Fails(Op::kSync)) return f->Error("fdatasync");
    return def.Sync(fd);
  };
  o.Ops.Truncate = [f, def](int fd, int64_t size) {
    if (f->Fails(Op::kTruncate)) return f->Error("ftruncate");
    return def.Truncate(fd, size);
  };
  o.Ops.SyncDir = [f, def](int fd) {
    if (f->Fails(Op::kSyncDir)) return f->Error("fsync");
    return def.SyncDir(fd);
  };
  return o;
}

// The changes of the commit under test: puts, deletes, a new nested bucket
// and one value as large as the whole file, which must come from its end.
std::vector<Change> BigCommit(size_t bigValue) {
  std::vector<Change> out;
  for (int i = 0; i < 40; i++) {
    out.push_back({Change::kPut, {"a"}, fmt::format("k{:05}", i * 7), std::string(500, 'p')});
  }
  for (int i = 0; i < 300; i++) out.push_back({Change::kDelete, {"b"}, fmt::format("k{}", i), ""});
  for (int i = 0; i < 60; i++) {
    out.push_back({Change::kPut, {"c", "fresh"}, fmt::format("x{}", i), std::string(90, 'f')});
  }
  out.push_back({Change::kPut, {"big"}, "v", std::string(bigValue, 'B')});
  out.push_back({Change::kPut, {"meta"}, "seq", "big"});
  return out;
}

class CommitFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = WorkloadOptions();
    auto db = DB::Open(path_, 0640, &o);
    ASSERT_TRUE(db) << db.error().Message();
    for (uint64_t i = 1; i <= 30; i++) ASSERT_FALSE(Commit(**db, i));
    auto state = Dump(**db);
    ASSERT_TRUE(state);
    before_ = *state;
    txid_ = TestPeer::meta(**db).txid;
    ASSERT_FALSE((*db)->Close());
    base_ = ReadFile(path_);
    changes_ = BigCommit(base_.size());
  }

  void Restore() {
    std::filesystem::remove(path_);
    WriteFileAt(path_, 0, base_);
  }

  base::Error Apply(DB& db) {
    return db.Update([&](Tx& tx) { return ApplyChanges(tx, changes_); });
  }

  TempDir dir_;
  std::string path_ = dir_.File("f.db");
  std::vector<uint8_t> base_;
  State before_;
  State after_;
  uint64_t txid_ = 0;
  std::vector<Change> changes_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

TEST_F(CommitFaultTest, EveryOperationOfACommitFails) {
  // A clean run counts the operations and gives the state after the commit.
  Restore();
  int counts[4];
  {
    Options o = WithFaults(faults_);
    auto db = DB::Open(path_, 0640, &o);
    ASSERT_TRUE(db);
    faults_->Disarm();
    ASSERT_FALSE(Apply(**db));
    std::copy(std::begin(faults_->count), std::end(faults_->count), counts);
    auto state = Dump(**db);
    ASSERT_TRUE(state);
    after_ = *state;
  }
  ASSERT_NE(after_, before_);
  // Data pages, their flush, the meta page, its flush; the big value remaps.
  EXPECT_GE(counts[int(Op::kWrite)], 3);
  EXPECT_EQ(counts[int(Op::kSync)], 2);
  EXPECT_GE(counts[int(Op::kTruncate)], 1);

  struct Kind {
    Op op;
    int err;
    bool partial;
  };
  const Kind kinds[] = {{Op::kWrite, EIO, false},    {Op::kWrite, ENOSPC, true},
                        {Op::kSync, EIO, false},     {Op::kSync, ENOSPC, false},
                        {Op::kTruncate, EIO, false}, {Op::kTruncate, ENOSPC, false}};
  int runs = 0;
  for (const Kind& k : kinds) {
    for (int n = 1; n <= counts[int(k.op)]; n++, runs++) {
      SCOPED_TRACE(::testing::Message()
                   << Name(k.op) << " " << n << " of " << counts[int(k.op)] << " fails with "
                   << std::strerror(k.err) << (k.partial ? " after half of it" : ""));
      Restore();
      Options o = WithFaults(faults_);
      auto db = DB::Open(path_, 0640, &o);
      ASSERT_TRUE(db);
      faults_->Arm(k.op, n, k.err, k.partial);
      base::Error err = Apply(**db);
      faults_->Disarm();
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(std::strerror(k.err)), std::string::npos) << err.Message();

      // The meta page is the last write and its flush the last flush: after
      // either fails the disk may hold either state, and the handle refuses
      // further transactions. A failed length change leaves it unmapped.
      bool metaPhase = (k.op == Op::kWrite && n == counts[int(Op::kWrite)]) ||
                       (k.op == Op::kSync && n == counts[int(Op::kSync)]);
      bool usable = !metaPhase && k.op != Op::kTruncate;
      if (usable) {
        auto state = Dump(**db);
        ASSERT_TRUE(state) << state.error().Message();
        EXPECT_TRUE(*state == before_);
        EXPECT_TRUE(CheckPages(**db));
        auto tx = (*db)->Begin(true);
        ASSERT_TRUE(tx);
        EXPECT_EQ((*tx)->meta().txid, txid_ + 1);
        ASSERT_FALSE((*tx)->Rollback());
        // The same commit goes through once the disk behaves.
        ASSERT_FALSE(Apply(**db));
        EXPECT_TRUE(*Dump(**db) == after_);
        EXPECT_TRUE(CheckPages(**db));
      } else {
        EXPECT_FALSE((*db)->Begin(false));
        EXPECT_FALSE((*db)->Begin(true));
      }
      EXPECT_FALSE((*db)->Close());

      Options plain = WorkloadOptions();
      auto again = DB::Open(path_, 0640, &plain);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_TRUE(CheckPages(**again));
      auto state = Dump(**again);
      ASSERT_TRUE(state);
      if (usable) {
        EXPECT_TRUE(*state == after_);
      } else if (metaPhase) {
        EXPECT_TRUE(*state == before_ || *state == after_);
      } else {
        EXPECT_TRUE(*state == before_);
      }
      ASSERT_FALSE(Commit(**again, 31));
      EXPECT_TRUE(CheckPages(**again));
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
  std::printf("commit of %d writes, %d flushes, %d length changes: %d failing runs\n",
              counts[int(Op::kWrite)], counts[int(Op::kSync)], counts[int(Op::kTruncate)], runs);
}

// Creating a file: the first pages, their flush, the directory flush and the
// length change at the first mapping. A failed Open leaves a path that opens
// as a new, empty database.
TEST_F(CommitFaultTest, EveryOperationOfCreatingAFileFails) {
  std::string path = dir_.File("new.db");
  for (Op op : {Op::kWrite, Op::kSync, Op::kSyncDir, Op::kTruncate}) {
    for (int err : {EIO, ENOSPC}) {
      SCOPED_TRACE(::testing::Message() << Name(op) << " fails with " << std::strerror(err));
      std::filesystem::remove(path);
      faults_->Arm(op, 1, err, op == Op::kWrite);
      Options o = WithFaults(faults_);
      auto db = DB::Open(path, 0640, &o);
      faults_->Disarm();
      ASSERT_FALSE(db);
      EXPECT_NE(db.error().Message().find(std::strerror(err)), std::string::npos)
          << db.error().Message();
      Options plain = WorkloadOptions();
      auto again = DB::Open(path, 0640, &plain);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_TRUE(CheckPages(**again));
      EXPECT_TRUE(Dump(**again)->empty());
      ASSERT_FALSE(Commit(**again, 1));
      EXPECT_TRUE(CheckPages(**again));
    }
  }
}

}  // namespace
}  // namespace ostrel::lodestack
