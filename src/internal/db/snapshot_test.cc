/*
 * Checks an in-memory pipe and the two ways of copying an open database, WriteTo and Snapshot. The
 * pipe tests set a writer on a second thread against a reader on the test's own. The copy tests
 * keep another thread committing while copies are taken, then open each copy as a database of its
 * own. The fixture ties the commit number to the number of HSM entries, so a copy that mixed two
 * commits would show as a mismatch. The last test checks that snapshots given up early do not hold
 * up Close.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/fakes_test.h"
#include "internal/db/pipe.h"

namespace ostrel::internal::db {
namespace {

using testing::BufWriter;
using testing::FakeHSM;
using testing::MustOpen;
using testing::TempDir;
using testing::WithHSMs;

TEST(Pipe, WriteWaitsForReader) {
  Pipe p;
  const base::Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Set only after Write has returned, so reading false while bytes are outstanding shows that
  // Write is still waiting.
  std::atomic<bool> written{false};
  std::thread w([&] {
    EXPECT_FALSE(p.Write(data));
    written = true;
    p.CloseWrite({});
  });
  base::Bytes got;
  // Smaller than the 10 bytes written, so one Write has to be spread over at least four reads.
  uint8_t buf[3];
  for (;;) {
    auto n = p.Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    EXPECT_LE(*n, 3u);
    got.insert(got.end(), buf, buf + *n);
    // The last chunk is left out of the check: once all ten bytes are taken, the writer may set
    // the flag at any moment.
    if (got.size() < data.size()) {
      EXPECT_FALSE(written);
    }
  }
  w.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.Read(buf).value(), 0u);
}

TEST(Pipe, CloseWithErrorAndClosedReadEnd) {
  Pipe p;
  base::Error boom = base::Error::New("copy failed");
  p.CloseWrite(boom);
  p.CloseWrite({});  // the first close decides
  uint8_t buf[4];
  auto r = p.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), boom));

  Pipe q;
  // Only 4 of these 100 bytes are read, so Write still has 96 to hand over when the read end
  // closes. werr may be looked at only after the join.
  const base::Bytes data(100, 7);
  base::Error werr;
  std::thread w([&] { werr = q.Write(data); });
  ASSERT_EQ(q.Read(std::span(buf, 4)).value(), 4u);
  q.CloseRead();
  w.join();
  EXPECT_TRUE(base::Is(werr, ErrClosedPipe()));
  EXPECT_TRUE(base::Is(q.Write(data), ErrClosedPipe()));
  EXPECT_FALSE(q.Read(buf).has_value());
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = MustOpen(path, WithHSMs({a}));
    ASSERT_TRUE(db);
  }

  // Change i adds an entry for one more HSM: a state whose number of entries
  // tells which commit it belongs to.
  static AddHSM loadChange(int i) {
    AddHSM c;
    c.Msg.set_name("hsm:load:" + std::to_string(i));
    c.Msg.set_sealedkey("opaque");
    return c;
  }

  // Opens a copy and checks that it is the state of exactly its commit.
  void expectOneCommittedState(const base::Bytes& copy, uint64_t atLeast) {
    std::string p = dir.File("copy-" + std::to_string(copies++) + ".db");
    testing::WriteFile(p, copy);
    auto c = MustOpen(p, WithHSMs({a->Twin()}));
    ASSERT_TRUE(c);
    uint64_t n = c->Commit().N;
    EXPECT_GE(n, atLeast);
    // One entry for the HSM the database was opened with and one for each load change: a copy at
    // commit 3 must list 4. This holds only while tests using it commit nothing but load changes.
    EXPECT_EQ(c->ListHSMs().value().size(), 1 + n);
    if (n > 0) {
      EXPECT_EQ(c->Commit().Type, AddHSM::kType);
    }
  }

  // Applies load changes on a thread of its own until stopped.
  struct Load {
    explicit Load(DB& db)
        : t([this, &db] {
            for (int i = 1; !stop; ++i) {
              if (db.Apply(loadChange(i))) ++failures;
            }
          }) {}
    ~Load() {
      stop = true;
      t.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Declared last because members are initialised in order: stop and failures must exist before
    // the thread starts to use them.
    std::thread t;
  };

  // The order matters: path is built from dir, and db, declared later, is destroyed before the
  // directory that holds its file.
  TempDir dir;
  std::string path = dir.File("kms.db");
  std::shared_ptr<FakeHSM> a = std::make_shared<FakeHSM>("hsm:test:a");
  std::unique_ptr<DB> db;
  int copies = 0;
};

base::Bytes readAll(ReadCloser& r) {
  base::Bytes out;
  uint8_t buf[3000];
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

TEST_F(SnapshotTest, WriteToWhileWritesContinue) {
  {
    Load load(*db);
    for (int i = 0; i < 5; ++i) {
      // A lower bound only, since the load thread may commit again before the copy begins.
      uint64_t before = db->Commit().N;
      BufWriter w;
      lodestack::WriteToResult r = db->WriteTo(w);
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.n, int64_t(w.bytes.size()));
      expectOneCommittedState(w.bytes, before);
    }
    EXPECT_EQ(load.failures, 0);
  }
}

TEST_F(SnapshotTest, StreamWhileWritesContinue) {
  // Negative numbers keep these names, such as hsm:load:-1, apart from the ones the load thread
  // adds from 1 up.
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(db->Apply(loadChange(-i)));
  Load load(*db);
  for (int i = 0; i < 5; ++i) {
    uint64_t before = db->Commit().N;
    auto snap = db->Snapshot();
    ASSERT_TRUE(snap.has_value()) << snap.error().Message();
    base::Bytes copy = readAll(*snap->Stream);
    EXPECT_EQ(int64_t(copy.size()), snap->Size);
    EXPECT_FALSE(snap->Stream->Close());
    expectOneCommittedState(copy, before);
  }
}

TEST_F(SnapshotTest, EarlyCloseReleasesTheTransaction) {
  for (int i = 1; i <= 20; ++i) ASSERT_FALSE(db->Apply(loadChange(i)));
  {
    auto snap = db->Snapshot();
    ASSERT_TRUE(snap.has_value());
    uint8_t buf[100];
    ASSERT_GT(snap->Stream->Read(buf).value(), 0u);
    EXPECT_FALSE(snap->Stream->Close());
    EXPECT_FALSE(snap->Stream->Read(buf).has_value());
  }
  {
    // Dropped without a read or a close.
    auto snap = db->Snapshot();
    ASSERT_TRUE(snap.has_value());
  }
  // Closing waits for every transaction: it returns only when both copying
  // tasks have let theirs go.
  auto closed = std::async(std::launch::async, [&] { return db->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a snapshot task still holds its transaction";
  EXPECT_FALSE(closed.get());
}

}  // namespace
}  // namespace ostrel::internal::db
