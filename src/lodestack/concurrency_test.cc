// One writer growing the file through several remaps while many readers check
// that each of them sees one consistent committed state.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

constexpr int kCommits = 160;
// At most this many "v" keys exist at once. Later commits delete one key for each they add, so the
// writer frees pages as well as growing the file.
constexpr int kWindow = 40;

// The value depends on i alone, so a reader can recompute what it should find. Lengths run from
// 2000 to 19999 bytes: i = 1 gives 9919 and i = 2 gives 17838. The decimal prefix overwrites the
// first bytes without changing the length.
std::string Payload(int i) {
  size_t n = 2000 + (i * 7919) % 18000;
  std::string v(n, char(i % 251));
  std::string head = fmt::format("{}:", i);
  v.replace(0, head.size(), head);
  return v;
}

class Collect final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    n += data.size();
    return {};
  }
  size_t n = 0;
};

// Whether tx sees one committed state of the workload below: the counter n
// and exactly the window of keys that the commit of n left.
bool SeesOneState(Tx& tx, std::mt19937& rng) {
  Bucket* b = tx.Bucket("b");
  if (b == nullptr) return false;
  // Needs the "n" that OpenCounter stores; it is -1 until the first Step commits.
  int n = std::stoi(std::string(*b->Get("n")));
  int count = 0;
  Cursor c = b->Cursor();
  for (Item it = c.Seek("v"); it && it.key->starts_with("v"); it = c.Next()) count++;
  // For n = 59 the window is 20..59, 40 keys; for n = 10 it is 0..10, 11 keys; for n = -1 it is
  // empty.
  int lo = std::max(0, n - kWindow + 1);
  if (count != (n < 0 ? 0 : n - lo + 1)) return false;
  for (int k = 0; k < 3 && n >= 0; k++) {
    int i = lo + int(rng() % unsigned(n - lo + 1));
    auto v = b->Get(fmt::format("v{:04}", i));
    if (!v || *v != Payload(i)) return false;
  }
  // Finding the key of the next commit would mean that the snapshot mixes two states.
  return !b->Get(fmt::format("v{:04}", n + 1));
}

// All three changes share one transaction, so no reader may see the counter and the window
// disagree. Calls must run through i = 0, 1, 2 and so on: i = 40 adds v0040 and deletes v0000,
// which leaves 40 keys.
base::Error Step(DB& db, int i) {
  return db.Update([&](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    if (base::Error e = b->Put(fmt::format("v{:04}", i), Payload(i))) return e;
    if (i >= kWindow) {
      if (base::Error e = b->Delete(fmt::format("v{:04}", i - kWindow))) return e;
    }
    return b->Put("n", std::to_string(i));
  });
}

std::unique_ptr<DB> OpenCounter(const TempDir& dir) {
  Options o;
  // The page size is fixed because the tests compare mapping sizes; the first mapping of 32768
  // bytes is eight such pages.
  o.PageSize = 4096;
  o.FreelistType = "hashmap";
  auto opened = DB::Open(dir.File("c.db"), 0640, &o);
  EXPECT_TRUE(opened);
  // EXPECT_TRUE does not leave the function, so the caller gets null and must assert on it.
  if (!opened) return nullptr;
  EXPECT_FALSE((*opened)->Update([](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put("n", "-1");
  }));
  return std::move(*opened);
}

TEST(Concurrency, ReadersWithOneGrowingWriter) {
  TempDir dir;
  auto opened = OpenCounter(dir);
  ASSERT_TRUE(opened);
  DB& db = *opened;
  size_t firstMapping = TestPeer::datasz(db);

  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  std::atomic<int> failures{0};
  auto reader = [&](int id) {
    std::mt19937 rng(id);
    while (!done.load()) {
      auto begun = db.Begin(false);
      if (!begun) {
        failures++;
        return;
      }
      Tx& tx = **begun;
      if (!SeesOneState(tx, rng)) failures++;
      // One reader also copies the whole database now and then, which keeps its transaction open
      // for longer while the writer goes on.
      if (id == 0 && rng() % 8 == 0) {
        Collect sink;
        WriteToResult res = tx.WriteTo(sink);
        if (res.err || res.n != tx.Size()) failures++;
      }
      if (rng() % 4 == 0) std::this_thread::yield();
      if (tx.Rollback()) failures++;
      snapshots++;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++) readers.emplace_back(reader, i);

  std::thread writer([&] {
    for (int i = 0; i < kCommits; i++) {
      base::Error err = Step(db, i);
      if (err) {
        failures++;
        break;
      }
    }
    // Set after a failed commit too; otherwise the readers would loop for ever and the joins below
    // would hang.
    done = true;
  });
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(snapshots.load(), 8);
  // Several remaps: from 32 KiB through at least five doublings.
  EXPECT_EQ(firstMapping, 32768u);
  EXPECT_GE(TestPeer::datasz(db), size_t{1} << 20);
  EXPECT_TRUE(CheckPages(db));
  EXPECT_FALSE(db.Close());
}

// Readers on many threads begin and end transactions, some nested and ended
// in either order, while the writer commits, frees pages and grows the file.
TEST(Concurrency, NestedReadersComeAndGoWhileTheFileGrows) {
  TempDir dir;
  auto db = OpenCounter(dir);
  ASSERT_TRUE(db);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, nested{0};
  auto reader = [&](int id) {
    std::mt19937 rng(id);
    while (!done.load()) {
      auto outer = db->Begin(false);
      if (!outer || !SeesOneState(**outer, rng)) {
        failures++;
        return;
      }
      bool outerOpen = true;
      if (rng() % 3 == 0) {
        auto inner = db->Begin(false);
        // The inner transaction began later, so its txid may equal the outer one's but never be
        // lower.
        if (!inner || !SeesOneState(**inner, rng) ||
            (*inner)->meta().txid < (*outer)->meta().txid) {
          failures++;
          return;
        }
        nested++;
        // Ending the outer reader first shows that the inner one keeps its snapshot without it.
        if (rng() % 2 == 0) {
          (*outer)->Rollback();
          outerOpen = false;
        }
        if (!SeesOneState(**inner, rng)) failures++;
        (*inner)->Rollback();
      }
      if (outerOpen) {
        // Commits may have landed since the first look, yet the outer reader must still find its
        // own state whole.
        if (!SeesOneState(**outer, rng)) failures++;
        (*outer)->Rollback();
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; i++) readers.emplace_back(reader, i);
  for (int i = 0; i < kCommits; i++) {
    // A failure leaves the loop, not the test: done must be set and the threads joined, since
    // destroying a joinable std::thread ends the process.
    if (base::Error err = Step(*db, i)) {
      ADD_FAILURE() << err.Message();
      break;
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Guards against a run in which the random choice never took the nested path.
  EXPECT_GT(nested.load(), 0);
  EXPECT_GE(TestPeer::datasz(*db), size_t{1} << 20);
  EXPECT_TRUE(CheckPages(*db));
  EXPECT_FALSE(db->Close());
}

// A thread that holds a reader while a writer waits to grow the mapping can
// still begin another reader; the writer goes on once both have ended.
TEST(Concurrency, NestedReaderWhileTheWriterWaitsToRemap) {
  TempDir dir;
  auto db = OpenCounter(dir);
  ASSERT_TRUE(db);
  size_t before = TestPeer::datasz(*db);
  auto outer = db->Begin(false);
  ASSERT_TRUE(outer);
  // The first four payloads alone add up to 37514 bytes, more than the 32768 of the first mapping,
  // and no key is deleted before commit 40.
  std::thread writer([&] {
    // Enough to outgrow the first mapping.
    for (int i = 0; i < 8; i++) EXPECT_FALSE(Step(*db, i));
  });
  while (TestPeer::gate(*db) == ReaderTable::kOpen) std::this_thread::yield();
  // The gate is no longer open, so the writer is waiting for outer, which this thread holds. If
  // Begin waited for the writer here, neither could go on.
  auto inner = db->Begin(false);
  ASSERT_TRUE(inner);
  std::mt19937 rng(1);
  EXPECT_TRUE(SeesOneState(**inner, rng));
  EXPECT_EQ(TestPeer::datasz(*db), before);  // still waiting
  (*outer)->Rollback();
  (*inner)->Rollback();
  writer.join();
  EXPECT_GT(TestPeer::datasz(*db), before);
  auto after = db->Begin(false);
  ASSERT_TRUE(after);
  EXPECT_TRUE(SeesOneState(**after, rng));
}

// Close waits for open transactions.
TEST(Concurrency, CloseWaitsForReaders) {
  TempDir dir;
  auto opened = DB::Open(dir.File("c.db"), 0640);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  auto r = db.Begin(false);
  ASSERT_TRUE(r);
  // Set just before the rollback, so a Close that returned while the reader was open would find it
  // false.
  std::atomic<bool> ended{false};
  std::thread closer([&] {
    EXPECT_FALSE(db.Close());
    EXPECT_TRUE(ended.load());
  });
  // Gives Close time to start waiting. A closer that starts later still passes, but then shows
  // less.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ended = true;
  ASSERT_FALSE((*r)->Rollback());
  closer.join();
  auto after = db.Begin(false);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrDatabaseNotOpen()));
}

}  // namespace
}  // namespace ostrel::lodestack
