/*
 * Tests the page store from outside through DB::Open, Begin, Update and View, and from inside
 * through TestPeer, which gives the current meta, page size and mapping-size rule of an open
 * handle. The first group builds expected pages by hand and compares or plants raw file bytes;
 * later groups cover handles and their locks, how transactions end, snapshots, and copying a
 * database out. Each test works in a temporary directory of its own. An Error is true when it
 * carries a failure and a Result is true when it carries a value, so EXPECT_FALSE around a commit
 * means success. Txids are the usual yardstick: a new file stands at 1, a successful commit adds
 * one, even txids land on page 0 and odd ones on page 1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

using internal::common::LoadU16;
using internal::common::LoadU32;
using internal::common::LoadU64;
using internal::common::StoreU16;
using internal::common::StoreU32;
using internal::common::StoreU64;

// FNV-1a 64 of our own (test vectors in the codec tests).
uint64_t Fnv(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The byte is xored in before the multiplication, which is what separates FNV-1a from FNV-1. The
  // product is meant to wrap modulo 2^64, so h must stay unsigned.
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// A meta page laid out by hand.
std::vector<uint8_t> MetaPage(uint64_t id, uint64_t txid, uint64_t root, uint64_t freelist,
                              uint64_t pgid, uint32_t ps = 4096) {
  std::vector<uint8_t> p(ps, 0);
  StoreU64(&p[0], id);
  StoreU16(&p[8], 0x04);
  StoreU32(&p[16], 0xED0CDAED);
  StoreU32(&p[20], 2);
  StoreU32(&p[24], ps);
  StoreU64(&p[32], root);
  StoreU64(&p[48], freelist);
  StoreU64(&p[56], pgid);
  StoreU64(&p[64], txid);
  // The checksum covers bytes 16 to 71 (16 + 56 = 72) and is stored right behind them, so it must
  // come last: a field changed afterwards leaves a page that fails its checksum. The page header
  // in bytes 0 to 15 is outside the sum, and the gaps that stay zero inside the range are hashed
  // too.
  StoreU64(&p[72], Fnv(&p[16], 56));
  return p;
}

// Copies one page out of a file image. The image must hold at least (page + 1) * ps bytes, as
// nothing here checks the range.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t page, size_t ps = 4096) {
  return std::vector<uint8_t>(b.begin() + page * ps, b.begin() + (page + 1) * ps);
}

// Returns null after recording the failure, since a gtest ASSERT cannot be used in a function that
// returns a value. Callers stop themselves with ASSERT_TRUE(db) before they use the handle.
std::unique_ptr<DB> MustOpen(const std::string& path, const Options* o = nullptr) {
  auto db = DB::Open(path, 0640, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? std::move(*db) : nullptr;
}

// Pins the page size, so that tests may compute file offsets as multiples of 4096 whatever the
// default is.
Options Pages4096() {
  Options o;
  o.PageSize = 4096;
  o.FreelistType = "hashmap";
  return o;
}

TEST(File, NewFileAndFirstCommitByteForByte) {
  TempDir dir;
  std::string path = dir.File("kms.db");
  Options o = Pages4096();
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  std::vector<uint8_t> file = ReadFile(path);
  // Created with four pages, then extended to the first mapping size.
  ASSERT_EQ(file.size(), 32768u);
  // A new file carries two metas that differ in page id and txid alone: both name root 3, free
  // list 2 and high-water mark 4. Meta 1 has the higher txid and is therefore the current one.
  EXPECT_EQ(Slice(file, 0), MetaPage(0, 0, 3, 2, 4));
  EXPECT_EQ(Slice(file, 1), MetaPage(1, 1, 3, 2, 4));
  std::vector<uint8_t> freelist(4096, 0), leaf(4096, 0), zero(4096, 0);
  StoreU64(&freelist[0], 2);
  StoreU16(&freelist[8], 0x10);
  StoreU64(&leaf[0], 3);
  StoreU16(&leaf[8], 0x02);
  EXPECT_EQ(Slice(file, 2), freelist);
  EXPECT_EQ(Slice(file, 3), leaf);
  for (size_t i = 4; i < 8; i++) EXPECT_EQ(Slice(file, i), zero) << i;
  EXPECT_EQ(TestPeer::meta(*db).txid, 1u);

  // An empty commit: txid 2 frees page 2, writes the list (holding 2) to page 4
  // and its meta to page 0.
  ASSERT_FALSE(db->Update([](Tx&) { return base::Error(); }));
  file = ReadFile(path);
  // Using page 4 for the list moves the high-water mark from 4 to 5. Meta 1 must stay untouched,
  // because it is the state to fall back on if the new meta is damaged.
  EXPECT_EQ(Slice(file, 0), MetaPage(0, 2, 3, 4, 5));
  EXPECT_EQ(Slice(file, 1), MetaPage(1, 1, 3, 2, 4));
  std::vector<uint8_t> list4(4096, 0);
  StoreU64(&list4[0], 4);
  StoreU16(&list4[8], 0x10);
  StoreU16(&list4[10], 1);
  StoreU64(&list4[16], 2);
  EXPECT_EQ(Slice(file, 4), list4);
  EXPECT_EQ(Slice(file, 3), leaf);

  // A bucket with one key: an inline bucket value in the root leaf.
  ASSERT_FALSE(db->Update([](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put("k", "v");
  }));
  Meta m = TestPeer::meta(*db);
  EXPECT_EQ(m.txid, 3u);
  file = ReadFile(path);
  // The root page is looked up through the meta, because the commit writes a changed root to a
  // page of its own choosing.
  std::vector<uint8_t> root = Slice(file, m.root.root);
  EXPECT_EQ(LoadU16(&root[8]), 0x02);
  EXPECT_EQ(LoadU16(&root[10]), 1);
  EXPECT_EQ(LoadU32(&root[16]), 1u);                 // bucket element
  EXPECT_EQ(LoadU32(&root[20]), 16u);                // key right behind the element
  EXPECT_EQ(LoadU32(&root[24]), 1u);                 // "b"
  EXPECT_EQ(LoadU32(&root[28]), 16u + 16 + 16 + 2);  // header, page header, element, "kv"
  EXPECT_EQ(root[32], 'b');
  // The page header takes 16 bytes and the one element 16, so the key "b" is at 32 and its value
  // at 33. Inside the value, 16 bytes of bucket header precede a small page image: its flags are
  // at v + 24, its count at v + 26 and its element at v + 32. That element's position 16 counts
  // from the element itself, which puts "kv" at v + 48.
  const uint8_t* v = &root[33];
  EXPECT_EQ(LoadU64(v), 0u);             // inline: root 0
  EXPECT_EQ(LoadU64(v + 8), 0u);         // sequence
  EXPECT_EQ(LoadU16(v + 16 + 8), 0x02);  // leaf image
  EXPECT_EQ(LoadU16(v + 16 + 10), 1);
  EXPECT_EQ(LoadU32(v + 32 + 4), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 48), 2), "kv");
  EXPECT_TRUE(CheckPages(*db));
}

TEST(File, OpenNewAndReadOnlyMissing) {
  TempDir dir;
  std::string path = dir.File("x.db");
  Options ro;
  ro.ReadOnly = true;
  auto missing = DB::Open(path, 0640, &ro);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));

  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->meta().txid, 1u);
  EXPECT_EQ((*tx)->meta().root.root, 3u);
  EXPECT_EQ((*tx)->meta().freelist, 2u);
  EXPECT_EQ((*tx)->meta().pgid, 4u);
  EXPECT_FALSE((*tx)->Rollback());
  // No stray temporary file is left beside it.
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    (void)e;
    n++;
  }
  EXPECT_EQ(n, 1u);
}

TEST(File, MmapSizes) {
  TempDir dir;
  Options o = Pages4096();
  auto db = MustOpen(dir.File("db"), &o);
  ASSERT_TRUE(db);
  // Sizes double from 32768 up to 1 GiB, so 32769 becomes 65536. Above that they go up in whole
  // GiB steps: one byte over 1 GiB gives 2 GiB, while 5 GiB stays as it is and is not raised to a
  // power of two. The last row is the upper limit, 2^48 - 1, which is returned unrounded; one byte
  // more is refused below.
  const std::pair<int64_t, int64_t> table[] = {
      {0, 32768},
      {1, 32768},
      {32768, 32768},
      {32769, 65536},
      {1 << 20, 1 << 20},
      {int64_t{1} << 30, int64_t{1} << 30},
      {(int64_t{1} << 30) + 1, int64_t{1} << 31},
      {int64_t{5} << 30, int64_t{5} << 30},
      {0xFFFFFFFFFFFF, 0xFFFFFFFFFFFF},
  };
  for (auto [in, want] : table) {
    auto got = TestPeer::mmapSize(*db, in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  auto big = TestPeer::mmapSize(*db, int64_t{1} << 48);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "mmap too large");
}

TEST(File, BadFiles) {
  TempDir dir;
  std::string tiny = dir.File("tiny");
  WriteFileAt(tiny, 0, std::vector<uint8_t>(100, 0));
  auto r = DB::Open(tiny, 0640);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));

  std::string zeros = dir.File("zeros");
  // 5000 bytes hold one 4096-byte page but not the two that the metas need (8192), so the size is
  // refused before the missing metas matter.
  WriteFileAt(zeros, 0, std::vector<uint8_t>(5000, 0));
  Options o = Pages4096();
  r = DB::Open(zeros, 0640, &o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file size too small 5000");

  // Two pages of garbage: both metas fail, meta 0's error is reported.
  std::string garbage = dir.File("garbage");
  std::vector<uint8_t> g(8192, 0);
  std::vector<uint8_t> m0 = MetaPage(0, 0, 3, 2, 4);
  StoreU32(&m0[20], 1);  // version 1, checksum now wrong as well
  std::copy(m0.begin(), m0.end(), g.begin());
  WriteFileAt(garbage, 0, g);
  r = DB::Open(garbage, 0640, &o);
  ASSERT_FALSE(r);
  // The edit spoiled both the version and the checksum, so this result also fixes the order of the
  // checks: version first. Meta 1 is all zeros, and its different error must not replace that of
  // meta 0.
  EXPECT_TRUE(base::Is(r.error(), ErrVersionMismatch()));

  // A read-only open of an empty file does not make it a database.
  std::string empty = dir.File("empty");
  WriteFileAt(empty, 0, {});
  Options ro;
  ro.ReadOnly = true;
  r = DB::Open(empty, 0640, &ro);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  // A writable one does, and keeps the file's mode.
  ASSERT_EQ(::chmod(empty.c_str(), 0600), 0);
  // MustOpen passes mode 0640, so finding 0600 afterwards shows that the mode argument does not
  // apply to a file that already exists.
  auto db = MustOpen(empty);
  ASSERT_TRUE(db);
  struct stat st;
  ASSERT_EQ(::stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Options bad;
  bad.PageSize = 100;
  r = DB::Open(dir.File("p"), 0640, &bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid page size 100");
}

// Each call is a write transaction of its own, so a success raises the txid by exactly one; tests
// below count on that. An error from either step is returned to Update, which then rolls back.
base::Error PutOne(DB& db, std::string_view bucket, std::string_view key, std::string_view value) {
  return db.Update([&](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return b.error();
    return (*b)->Put(key, value);
  });
}

// Gives nullopt for a missing bucket as well as for a missing key. The value is copied to a string
// inside the transaction, because the result is used after the transaction has ended.
std::optional<std::string> GetOne(DB& db, std::string_view bucket, std::string_view key) {
  std::optional<std::string> out;
  base::Error err = db.View([&](Tx& tx) {
    if (Bucket* b = tx.Bucket(bucket)) {
      if (auto v = b->Get(key)) out = std::string(*v);
    }
    return base::Error();
  });
  EXPECT_FALSE(err);
  return out;
}

TEST(File, PageSizeFromTheProbe) {
  TempDir dir;
  std::string path = dir.File("db");
  Options o;
  o.PageSize = 8192;
  {
    // The inner scope closes this handle before the file is edited and opened again. While it
    // lived it would hold the exclusive lock, and an open without a timeout would wait for it.
    auto db = MustOpen(path, &o);
    ASSERT_TRUE(db);
    ASSERT_FALSE(PutOne(*db, "b", "k", "v"));
    ASSERT_FALSE(PutOne(*db, "b", "k2", "v2"));
  }
  // Break meta 0's checksum: the first read finds no meta; the probe at 8192 does.
  std::vector<uint8_t> file = ReadFile(path);
  file[72] ^= 0xFF;
  WriteFileAt(path, 0, file);
  // No page size is given here, so 8192 has to come from the file itself: the intact meta 1 begins
  // at that offset.
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(TestPeer::pageSize(*db), 8192u);
  EXPECT_EQ(GetOne(*db, "b", "k"), "v");
}

TEST(File, MetaFallback) {
  TempDir dir;
  std::string path = dir.File("db");
  Options o = Pages4096();
  {
    auto db = MustOpen(path, &o);
    ASSERT_FALSE(PutOne(*db, "b", "k", "old"));  // txid 2, page 0
    ASSERT_FALSE(PutOne(*db, "b", "k", "new"));  // txid 3, page 1
    EXPECT_EQ(TestPeer::meta(*db).txid, 3u);
  }
  {
    auto db = MustOpen(path, &o);
    EXPECT_EQ(GetOne(*db, "b", "k"), "new");
  }
  std::vector<uint8_t> file = ReadFile(path);
  file[4096 + 72] ^= 0x01;  // page 1's checksum
  WriteFileAt(path, 0, file);
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  EXPECT_EQ(TestPeer::meta(*db).txid, 2u);
  // The old value is still readable because the commit of txid 3 did not overwrite pages that txid
  // 2 refers to. Reusing them one commit too early would leave this fallback meta pointing at
  // foreign data.
  EXPECT_EQ(GetOne(*db, "b", "k"), "old");
  EXPECT_TRUE(CheckPages(*db));
  // Writing goes on from the older state; txid 3 overwrites the broken page.
  ASSERT_FALSE(PutOne(*db, "b", "k", "newer"));
  EXPECT_EQ(TestPeer::meta(*db).txid, 3u);
  EXPECT_EQ(GetOne(*db, "b", "k"), "newer");
  EXPECT_TRUE(CheckPages(*db));
}

TEST(FileDeathTest, BothMetasBrokenAfterOpen) {
  // In this style the child process runs the test again from its start instead of going on from a
  // bare fork, so the setup below is executed in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string path = dir.File("db");
  Options o = Pages4096();
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  // Damage both metas behind the open handle's back.
  std::vector<uint8_t> bad(8, 0xAB);
  WriteFileAt(path, 72, bad);
  WriteFileAt(path, 4096 + 72, bad);
  // The handle was opened with good metas, so Begin has to look at the mapped pages again to
  // notice the damage. With no valid meta left there is no state to return to, and the process
  // ends instead of returning an error.
  EXPECT_DEATH((void)db->Begin(false), "lodestack.DB.meta\\(\\): invalid meta pages");
}

TEST(File, ExistingFileIsExtendedToTheMapping) {
  TempDir dir;
  std::string path = dir.File("db");
  Options o = Pages4096();
  { MustOpen(path, &o); }
  // 40000 is neither a whole number of pages nor a mapping size. It lies above 32768, so the next
  // step is 65536, and the open must bring the file up to that length.
  ASSERT_EQ(::truncate(path.c_str(), 40000), 0);
  auto db = MustOpen(path, &o);
  EXPECT_EQ(ReadFile(path).size(), 65536u);
}

TEST(File, FileWithoutFreelistPage) {
  TempDir dir;
  std::string path = dir.File("db");
  Options o = Pages4096();
  { MustOpen(path, &o); }
  // Both metas say "no free-list page".
  for (int i = 0; i < 2; i++) {
    // The loop index serves as page id and txid, so meta 1 wins with txid 1. Pages 0 and 1 are
    // metas and page 3 is the root, which leaves page 2 as the one page below mark 4 that nothing
    // reaches.
    std::vector<uint8_t> m = MetaPage(i, i, 3, 0xFFFFFFFFFFFFFFFFull, 4);
    WriteFileAt(path, 4096 * i, m);
  }
  auto db = MustOpen(path, &o);
  ASSERT_TRUE(db);
  // The scan found page 2 free; the commit at open took it for the list.
  Meta m = TestPeer::meta(*db);
  EXPECT_EQ(m.txid, 2u);
  EXPECT_EQ(m.freelist, 2u);
  EXPECT_EQ(m.pgid, 4u);
  EXPECT_TRUE(CheckPages(*db));

  // NoFreelistSync commits store none; a later ordinary open stores one again.
  db.reset();
  Options nf = Pages4096();
  nf.NoFreelistSync = true;
  {
    auto d = MustOpen(path, &nf);
    // 5000 bytes do not fit one page, so this value needs an overflow page. Replacing it with
    // "small" frees that space without a list on file to record it, and the next open has to find
    // it by scanning.
    ASSERT_FALSE(PutOne(*d, "b", "k", std::string(5000, 'x')));
    EXPECT_EQ(TestPeer::meta(*d).freelist, 0xFFFFFFFFFFFFFFFFull);
    ASSERT_FALSE(PutOne(*d, "b", "k", "small"));
  }
  auto d = MustOpen(path, &o);
  Meta after = TestPeer::meta(*d);
  EXPECT_NE(after.freelist, 0xFFFFFFFFFFFFFFFFull);
  // The count runs on from txid 2: the two puts make 3 and 4, and the commit that stores the list
  // again at open makes 5. Opening with NoFreelistSync added none.
  EXPECT_EQ(after.txid, 5u);
  EXPECT_EQ(GetOne(*d, "b", "k"), "small");
  EXPECT_TRUE(CheckPages(*d));
}

TEST(File, MaxSize) {
  TempDir dir;
  Options o = Pages4096();
  o.MaxSize = 65536;
  auto db = MustOpen(dir.File("db"), &o);
  ASSERT_TRUE(db);
  ASSERT_FALSE(PutOne(*db, "b", "small", "v"));
  Meta before = TestPeer::meta(*db);
  // 100000 bytes alone exceed the 65536 allowed, so the commit cannot find room. The checks after
  // it show that the failure leaves meta, data and pages as they were and the handle usable.
  base::Error err = PutOne(*db, "b", "big", std::string(100000, 'x'));
  EXPECT_TRUE(base::Is(err, ErrMaxSizeReached())) << err.Message();
  EXPECT_EQ(TestPeer::meta(*db).txid, before.txid);
  EXPECT_EQ(GetOne(*db, "b", "big"), std::nullopt);
  EXPECT_EQ(GetOne(*db, "b", "small"), "v");
  EXPECT_TRUE(CheckPages(*db));
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->meta().txid, before.txid + 1);  // the failed one's txid again
  // Needed before the next put: this thread would otherwise wait for the writer lock that it holds
  // itself.
  ASSERT_FALSE((*tx)->Rollback());
  // Within the bound the file still grows.
  ASSERT_FALSE(PutOne(*db, "b", "mid", std::string(20000, 'y')));
  EXPECT_EQ(GetOne(*db, "b", "mid"), std::string(20000, 'y'));
}

TEST(Handle, CloseAndBegin) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
  auto r = db->Begin(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDatabaseNotOpen()));
  r = db->Begin(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDatabaseNotOpen()));
}

TEST(Handle, ReadOnly) {
  TempDir dir;
  std::string path = dir.File("db");
  { ASSERT_FALSE(PutOne(*MustOpen(path), "b", "k", "v")); }
  Options ro;
  ro.ReadOnly = true;
  auto a = MustOpen(path, &ro);
  auto b = MustOpen(path, &ro);  // shared locks go together
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->IsReadOnly());
  auto w = a->Begin(true);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrDatabaseReadOnly()));
  EXPECT_EQ(GetOne(*b, "b", "k"), "v");
  // A writer cannot join them.
  Options t;
  // Both read-only handles are still open, and their shared locks keep out the exclusive one.
  // Without a timeout this open would wait for them and the test would hang.
  t.Timeout = std::chrono::milliseconds(10);
  auto rw = DB::Open(path, 0640, &t);
  ASSERT_FALSE(rw);
  EXPECT_TRUE(base::Is(rw.error(), ErrTimeout()));
}

TEST(Handle, LockTimeoutInProcess) {
  TempDir dir;
  std::string path = dir.File("db");
  auto first = MustOpen(path);
  ASSERT_TRUE(first);
  Options t;
  t.Timeout = std::chrono::milliseconds(10);  // below one poll: fails at the first conflict
  auto start = std::chrono::steady_clock::now();
  // Two handles in one process must exclude each other as well. Record locks owned by the process
  // would not do that, since a process never conflicts with its own.
  auto r = DB::Open(path, 0640, &t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  t.Timeout = std::chrono::milliseconds(300);
  start = std::chrono::steady_clock::now();
  r = DB::Open(path, 0640, &t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout()));
  // The bound is 200 ms for a timeout of 300 ms, so that an open which gives up somewhat before
  // the full time still passes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // Timeout 0 waits until the holder closes.
  std::atomic<bool> closed{false};
  std::thread waiter([&] {
    auto db = DB::Open(path, 0640);
    EXPECT_TRUE(db);
    EXPECT_TRUE(closed.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // The flag is set before Close, because the waiter may get the lock the moment Close releases it
  // and then expects to read true. The sleep above lets the waiter reach the held lock first; if
  // it starts late, the test still passes.
  closed = true;
  EXPECT_FALSE(first->Close());
  waiter.join();
}

TEST(Handle, LockAcrossProcesses) {
  TempDir dir;
  std::string path = dir.File("db");
  { MustOpen(path); }
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through one pipe once it holds the lock and keeps it until the other pipe
    // delivers a byte. It leaves with _exit, so no destructor closes the handle and the lock goes
    // when the kernel closes the child's descriptors.
    auto db = DB::Open(path, 0640);
    char c = db ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Options t;
  t.Timeout = std::chrono::milliseconds(100);
  auto r = DB::Open(path, 0640, &t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout()));
  // A shared lock has to fail against the child's exclusive one too. The setting stays in t, so
  // the final open below is also read-only.
  t.ReadOnly = true;
  r = DB::Open(path, 0640, &t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout()));
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child to be gone makes sure its lock is released; an open straight after the
  // write could run into the 100 ms timeout.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto db = DB::Open(path, 0640, &t);
  EXPECT_TRUE(db);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(Tx, ManagedAndEndedTransactions) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  ASSERT_TRUE(db);
  base::Error mine = base::Error::New("mine");
  Meta before = TestPeer::meta(*db);
  base::Error err = db->Update([&](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    EXPECT_TRUE(b);
    return mine;
  });
  // SameAs asks for the very error that fn returned: Update and View hand it on without wrapping
  // it.
  EXPECT_TRUE(err.SameAs(mine));
  EXPECT_EQ(TestPeer::meta(*db).txid, before.txid);
  EXPECT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("b"), nullptr);
    return base::Error();
  }));
  EXPECT_TRUE(db->View([&](Tx&) { return mine; }).SameAs(mine));

  auto w = db->Begin(true);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Commit());
  EXPECT_TRUE(base::Is((*w)->Rollback(), ErrTxClosed()));
  EXPECT_TRUE(base::Is((*w)->Commit(), ErrTxClosed()));
  auto r = db->Begin(false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::Is((*r)->Commit(), ErrTxNotWritable()));
  // The refused Commit above did not end the reader, so this first Rollback succeeds and the
  // second one reports a closed transaction.
  EXPECT_FALSE((*r)->Rollback());
  EXPECT_TRUE(base::Is((*r)->Rollback(), ErrTxClosed()));

  // A transaction that goes out of scope rolls back and frees the writer lock.
  {
    auto t = db->Begin(true);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->CreateBucketIfNotExists("gone"));
  }
  EXPECT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("gone"), nullptr);
    return base::Error();
  }));
  // An exception out of the function rolls back and passes on.
  EXPECT_THROW(db->Update([](Tx& tx) -> base::Error {
    (void)tx.CreateBucketIfNotExists("thrown");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // Update is used here instead of View so that the writer lock is tested as well: had the
  // exception left it held, this call would never return.
  EXPECT_FALSE(db->Update([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("thrown"), nullptr);
    return base::Error();
  }));
}

TEST(TxDeathTest, ManagedCommitAndRollback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  // Update and View end the transaction themselves after the function returns, so ending it inside
  // is treated as a programming error that stops the process, not as an Error to handle.
  EXPECT_DEATH(db->Update([](Tx& tx) { return tx.Commit(); }),
               "assertion failed: managed tx commit not allowed");
  EXPECT_DEATH(db->View([](Tx& tx) { return tx.Rollback(); }),
               "assertion failed: managed tx rollback not allowed");
}

TEST(Tx, ReadersKeepTheirSnapshot) {
  TempDir dir;
  Options o = SmallPages();
  // Room enough that no commit remaps: a remap would wait for the open reader.
  o.InitialMmapSize = 8 << 20;
  auto db = MustOpen(dir.File("db"), &o);
  ASSERT_TRUE(db);
  // Distinct large values, each on pages of their own.
  auto value = [](int gen, int i) { return std::string(3000, char('a' + (gen * 7 + i) % 26)); };
  ASSERT_FALSE(db->Update([&](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    for (int i = 0; i < 20; i++) (*b)->Put(fmt::format("k{:02}", i), value(0, i));
    return base::Error();
  }));
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader);
  Bucket* rb = (*reader)->Bucket("b");
  // The writer begins while the reader is open and does not wait for it.
  for (int gen = 1; gen <= 6; gen++) {
    // The letter of a value moves by 7 for each generation, modulo 26: key 3 holds 'd' in
    // generation 0 and 'k' in generation 1. Generations 0 to 6 thus give seven different letters
    // per key, and a reused page would show up as a wrong letter.
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      for (int i = 0; i < 20; i++) b->Put(fmt::format("k{:02}", i), value(gen, i));
      return base::Error();
    }));
  }
  // The pages the reader sees were not handed out again.
  for (int i = 0; i < 20; i++) EXPECT_EQ(rb->Get(fmt::format("k{:02}", i)), value(0, i)) << i;
  ASSERT_FALSE((*reader)->Rollback());
  EXPECT_TRUE(CheckPages(*db));
  // Once it ended, the next writers reuse the freed pages instead of growing.
  Meta before = TestPeer::meta(*db);
  for (int gen = 7; gen <= 10; gen++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      for (int i = 0; i < 20; i++) b->Put(fmt::format("k{:02}", i), value(gen, i));
      return base::Error();
    }));
  }
  // The mark in before already includes the pages taken while the reader held back reuse. Four
  // more rounds of the same size must fit below it; equality is allowed, growth is not.
  EXPECT_LE(TestPeer::meta(*db).pgid, before.pgid);
  EXPECT_TRUE(CheckPages(*db));
}

TEST(Tx, OneWriterAtATime) {
  TempDir dir;
  auto db = MustOpen(dir.File("db"));
  auto first = db->Begin(true);
  ASSERT_TRUE(first);
  std::atomic<bool> committed{false};
  std::thread second([&] {
    // Blocks until the first writer has ended. The flag is set before that Commit, so a correct
    // lock always shows it as true here, while a broken one gets 50 ms to slip through and read
    // false.
    auto t = db->Begin(true);
    ASSERT_TRUE(t);
    EXPECT_TRUE(committed.load());
    EXPECT_NE((*t)->Bucket("a"), nullptr);
    EXPECT_FALSE((*t)->Rollback());
  });
  // A reader begins at once while the writer is open, and sees the old state.
  auto r = db->Begin(false);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*first)->CreateBucketIfNotExists("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  committed = true;
  // This thread still holds reader r, so the commit must be small enough not to grow the file;
  // otherwise it would wait for its own reader.
  ASSERT_FALSE((*first)->Commit());
  second.join();
  EXPECT_EQ((*r)->Bucket("a"), nullptr);
  EXPECT_FALSE((*r)->Rollback());
}

class VectorWriter final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    // failAt counts calls from 0: with 1 the first write passes and the second fails without
    // storing anything. A negative value switches failing off, and the calls are then not counted.
    if (failAt >= 0 && writes++ == failAt) return base::Error::New("sink full");
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  std::vector<uint8_t> out;
  int failAt = -1;
  int writes = 0;
};

TEST(Tx, WriteTo) {
  TempDir dir;
  Options o = Pages4096();
  o.InitialMmapSize = 4 << 20;  // the open reader below must not block a remap
  auto db = MustOpen(dir.File("db"), &o);
  {
    auto tx = db->Begin(false);
    VectorWriter w;
    WriteToResult res = (*tx)->WriteTo(w);
    EXPECT_FALSE(res.err);
    // The copy ends at the high-water mark, 4 pages of 4096 bytes, and not at the end of the file,
    // which is longer.
    EXPECT_EQ(res.n, 16384);
    EXPECT_EQ((*tx)->Size(), 16384);
    ASSERT_EQ(w.out.size(), 16384u);
    // The copy gets fresh metas instead of those in the file: meta 0 carries the snapshot's txid 1
    // and wins, while meta 1 describes the same state with a txid one lower. Pages 2 and 3 follow
    // unchanged, hence the comparison from byte 8192.
    EXPECT_EQ(Slice(w.out, 0), MetaPage(0, 1, 3, 2, 4));
    EXPECT_EQ(Slice(w.out, 1), MetaPage(1, 0, 3, 2, 4));
    std::vector<uint8_t> file = ReadFile(dir.File("db"));
    EXPECT_TRUE(std::equal(w.out.begin() + 8192, w.out.end(), file.begin() + 8192));
    EXPECT_FALSE((*tx)->Rollback());
  }
  for (int i = 0; i < 200; i++) ASSERT_FALSE(PutOne(*db, "b", fmt::format("k{}", i), "v1"));
  auto tx = db->Begin(false);
  // The source changes while the copy is made.
  for (int i = 0; i < 200; i++) ASSERT_FALSE(PutOne(*db, "b", fmt::format("k{}", i), "v2"));
  VectorWriter w;
  WriteToResult res = (*tx)->WriteTo(w);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.n, (*tx)->Size());
  std::string copy = dir.File("copy");
  WriteFileAt(copy, 0, w.out);
  auto c = MustOpen(copy, &o);
  ASSERT_TRUE(c);
  for (int i = 0; i < 200; i++) EXPECT_EQ(GetOne(*c, "b", fmt::format("k{}", i)), "v1");
  EXPECT_TRUE(CheckPages(*c));

  VectorWriter bad;
  bad.failAt = 1;
  res = (*tx)->WriteTo(bad);
  // The calls arrive in the order meta 0, meta 1, data. The index that fails therefore decides
  // both the prefix of the message and n, which counts the bytes accepted before it: 4096 here, 0
  // and 8192 below.
  EXPECT_EQ(res.err.Message(), "meta 1 copy: sink full");
  EXPECT_EQ(res.n, 4096);
  // A fresh writer is needed because the call counter lives on: it stands at 2 after the run above
  // and would never match failAt 0.
  bad = VectorWriter();
  bad.failAt = 0;
  res = (*tx)->WriteTo(bad);
  EXPECT_EQ(res.err.Message(), "meta 0 copy: sink full");
  EXPECT_EQ(res.n, 0);
  bad = VectorWriter();
  bad.failAt = 2;
  res = (*tx)->WriteTo(bad);
  EXPECT_EQ(res.err.Message(), "sink full");
  EXPECT_EQ(res.n, 8192);
  EXPECT_FALSE((*tx)->Rollback());
}

}  // namespace
}  // namespace ostrel::lodestack
