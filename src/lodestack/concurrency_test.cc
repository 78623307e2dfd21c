// One writer growing the file through several remaps while many readers check
// that each of them sees one consistent committed state.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

constexpr int kCommits = 160;
constexpr int kWindow = 40;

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

TEST(Concurrency, ReadersWithOneGrowingWriter) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  o.FreelistType = "hashmap";
  auto opened = DB::Open(dir.File("c.db"), 0640, &o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_FALSE(db.Update([](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put("n", "-1");
  }));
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
      Bucket* b = tx.Bucket("b");
      int n = std::stoi(std::string(*b->Get("n")));
      // The window of live keys, and nothing outside it.
      int count = 0;
      Cursor c = b->Cursor();
      for (Item it = c.Seek("v"); it && it.key->starts_with("v"); it = c.Next()) count++;
      int lo = std::max(0, n - kWindow + 1);
      if (count != (n < 0 ? 0 : n - lo + 1)) failures++;
      for (int k = 0; k < 3 && n >= 0; k++) {
        int i = lo + int(rng() % unsigned(n - lo + 1));
        auto v = b->Get(fmt::format("v{:04}", i));
        if (!v || *v != Payload(i)) failures++;
      }
      if (b->Get(fmt::format("v{:04}", n + 1))) failures++;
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
      base::Error err = db.Update([&](Tx& tx) {
        Bucket* b = tx.Bucket("b");
        if (base::Error e = b->Put(fmt::format("v{:04}", i), Payload(i))) return e;
        if (i >= kWindow) {
          if (base::Error e = b->Delete(fmt::format("v{:04}", i - kWindow))) return e;
        }
        return b->Put("n", std::to_string(i));
      });
      if (err) {
        failures++;
        break;
      }
    }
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

// Close waits for open transactions.
TEST(Concurrency, CloseWaitsForReaders) {
  TempDir dir;
  auto opened = DB::Open(dir.File("c.db"), 0640);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  auto r = db.Begin(false);
  ASSERT_TRUE(r);
  std::atomic<bool> ended{false};
  std::thread closer([&] {
    EXPECT_FALSE(db.Close());
    EXPECT_TRUE(ended.load());
  });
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
