// The page store beside LMDB (default durable settings) and SQLite (WAL,
// synchronous=FULL) on the same directory, in one run: one small change per
// committed, flushed write transaction; random point reads of small records
// (keys up to 80 bytes, values of 100 to 600) from 1 and 8 threads, one read
// per transaction and 100 per transaction; a full ordered scan. The records
// are loaded in random order, 10000 to a transaction. Every figure
// is per second of wall time; the table at the end gives the ratios to LMDB.
//
// The table takes the median of --benchmark_repetitions runs of each figure;
// add --benchmark_enable_random_interleaving=true, so that each engine's runs
// are spread over the same stretch of time and share what else the machine
// is doing.
// LODESTACK_BENCH_DIR: where the three databases go (default: a new directory
// under the current one; use a real disk, not tmpfs). LODESTACK_BENCH_RECORDS:
// the number of records (default 1000000).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lodestack/lodestack.h"

#ifdef OSTREL_BENCH_LMDB
#include <lmdb.h>
#endif
#ifdef OSTREL_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

// Loads the same generated records into each storage engine compiled in, then times commits, point
// reads, batched reads and scans through one common interface. main builds the records and
// engines, loads them and registers the benchmarks, which get their Engine as an argument and find
// the keys through the global setup. Each reading thread makes its own Reader, so threads share no
// transaction or statement. A record is computed from its index and a version, so all engines
// receive identical data. TableReporter collects the rates as runs finish and prints medians and
// ratios at the end. A failed look-up or write ends the process here, so it cannot pass for a fast
// one.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lodestack_bench: %s\n", what.c_str());
  std::exit(1);
}

// Each step can be undone (a shift-xor, or a multiplication by an odd number modulo 2^64), so
// different inputs give different outputs. KeyOf relies on this for unique keys.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Record i: a unique key of 16 to 80 bytes and a value of 100 to 600.
std::string KeyOf(uint64_t i) {
  // All 64 bits of Mix(i) are in these 16 digits, so keys already differ before the filler is
  // added.
  std::string k = fmt::format("{:016x}", Mix(i));
  size_t len = 16 + Mix(i + 1) % 65;
  // At most 64 letters are added, so j stays below 131 and neighbouring records draw their letters
  // from separate input ranges.
  for (uint64_t j = 0; k.size() < len; j++) k += char('a' + Mix(i * 131 + j) % 26);
  return k;
}

std::string ValueOf(uint64_t i, uint64_t version) {
  // The shift keeps the version clear of indexes below 2^40, so a new version usually changes the
  // length too. The remainder is 0 to 500, which gives 100 to 600 bytes.
  size_t len = 100 + Mix(i ^ (version << 40)) % 501;
  // The prefix makes two versions of a record differ even when their lengths agree. It takes at
  // most 42 characters, so it always fits in the shortest value.
  std::string v = fmt::format("{}:{}:", i, version);
  while (v.size() < len) v += char('A' + (v.size() * 7 + i) % 26);
  v.resize(len);
  return v;
}

// Records per loading transaction.
constexpr size_t kLoadBatch = 10000;

// Reads on one thread; made and used by that thread only.
class Reader {
 public:
  virtual ~Reader() = default;
  // One read transaction with one look-up; returns the value's size.
  virtual size_t Get(std::string_view key) = 0;
  // One read transaction with every look-up of keys.
  virtual size_t GetAll(const std::vector<const std::string*>& keys) = 0;
  // Every record in key order; returns their number.
  virtual uint64_t Scan() = 0;
};

// One database under test. Load must run before Put or a reader's look-ups, since it stores the
// keys they expect. Load and Put run on one thread at a time, while NewReader is called by several
// benchmark threads at once. Readers may borrow the engine's handles, so they must be gone before
// the engine is destroyed.
class Engine {
 public:
  virtual ~Engine() = default;
  // Stores the records, in the given order, in transactions of kLoadBatch.
  virtual void Load(const std::vector<std::pair<std::string, std::string>>& records) = 0;
  // One committed, flushed write transaction that replaces one value.
  virtual void Put(std::string_view key, std::string_view value) = 0;
  virtual std::unique_ptr<Reader> NewReader() = 0;
};

// ---- the page store ----

namespace ls = ostrel::lodestack;

// Borrows the database of the Store that made it. The "kv" bucket must exist, which Store::Load
// sees to.
class StoreReader final : public Reader {
 public:
  explicit StoreReader(ls::DB& db) : db_(db) {}
  size_t Get(std::string_view key) override {
    auto tx = db_.Begin(false);
    if (!tx) Die(tx.error().Message());
    auto v = (*tx)->Bucket("kv")->Get(key);
    if (!v) Die("lodestack: missing key");
    // Taken while the transaction is open, so nothing depends on the value outliving it.
    size_t n = v->size();
    (void)(*tx)->Rollback();
    return n;
  }
  size_t GetAll(const std::vector<const std::string*>& keys) override {
    auto tx = db_.Begin(false);
    if (!tx) Die(tx.error().Message());
    // Looked up once for the whole batch, whereas Get pays for the bucket look-up in each
    // transaction.
    ls::Bucket* b = (*tx)->Bucket("kv");
    size_t n = 0;
    for (const std::string* k : keys) {
      auto v = b->Get(*k);
      if (!v) Die("lodestack: missing key");
      n += v->size();
    }
    (void)(*tx)->Rollback();
    return n;
  }
  uint64_t Scan() override {
    auto tx = db_.Begin(false);
    if (!tx) Die(tx.error().Message());
    ls::Cursor c = (*tx)->Bucket("kv")->Cursor();
    uint64_t n = 0;
    size_t bytes = 0;
    for (ls::Item it = c.First(); it; it = c.Next()) {
      n++;
      // Only lengths are added up, here and in the other engines' scans; the value bytes are not
      // read by this code.
      bytes += it.value->size();
    }
    // Keeps the compiler from dropping the sum, and with it the accesses to the values.
    benchmark::DoNotOptimize(bytes);
    (void)(*tx)->Rollback();
    return n;
  }

 private:
  ls::DB& db_;
};

class Store final : public Engine {
 public:
  explicit Store(const std::string& dir) {
    // What the state database passes.
    ls::Options o;
    o.Timeout = std::chrono::seconds(3);
    o.FreelistType = std::string(ls::FreelistMapType);
    auto db = ls::DB::Open(dir + "/lodestack.db", 0640, &o);
    if (!db) Die(db.error().Message());
    db_ = std::move(*db);
  }
  void Load(const std::vector<std::pair<std::string, std::string>>& records) override {
    // One transaction per step, the last perhaps shorter: 25000 records give batches starting at
    // 0, 10000 and 20000, the last with 5000.
    for (size_t at = 0; at < records.size(); at += kLoadBatch) {
      ostrel::base::Error err = db_->Update([&](ls::Tx& tx) -> ostrel::base::Error {
        // The first batch creates the bucket; later batches, and a run on a directory kept from
        // before, find it there.
        auto b = tx.CreateBucketIfNotExists("kv");
        if (!b) return b.error();
        for (size_t i = at; i < std::min(records.size(), at + kLoadBatch); i++) {
          // An error leaves the callback at once and comes back from Update as err, which ends the
          // process below.
          if (auto err = (*b)->Put(records[i].first, records[i].second)) return err;
        }
        return {};
      });
      if (err) Die(err.Message());
    }
  }
  void Put(std::string_view key, std::string_view value) override {
    ostrel::base::Error err =
        db_->Update([&](ls::Tx& tx) { return tx.Bucket("kv")->Put(key, value); });
    if (err) Die(err.Message());
  }
  std::unique_ptr<Reader> NewReader() override { return std::make_unique<StoreReader>(*db_); }

 private:
  std::unique_ptr<ls::DB> db_;
};

// ---- LMDB ----

#ifdef OSTREL_BENCH_LMDB
void CheckMdb(int rc, const char* what) {
  // MDB_NOTFOUND is nonzero too, so a missing key ends the run just as an I/O error does.
  if (rc != 0) Die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

class MdbReader final : public Reader {
 public:
  MdbReader(MDB_env* env, MDB_dbi dbi) : env_(env), dbi_(dbi) {}
  size_t Get(std::string_view key) override {
    // Without MDB_NOTLS a thread may have one read transaction at a time, so each method ends its
    // own before it returns.
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    // MDB_val has no const form; mdb_get does not write through the key.
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    CheckMdb(mdb_get(txn, dbi_, &k, &v), "get");
    // v points into the memory map and is valid only until the transaction ends, so its size is
    // taken first.
    size_t n = v.mv_size;
    // A read-only transaction has nothing to commit; aborting it just releases its snapshot.
    mdb_txn_abort(txn);
    return n;
  }
  size_t GetAll(const std::vector<const std::string*>& keys) override {
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    size_t n = 0;
    for (const std::string* key : keys) {
      MDB_val k{key->size(), const_cast<char*>(key->data())}, v;
      CheckMdb(mdb_get(txn, dbi_, &k, &v), "get");
      n += v.mv_size;
    }
    mdb_txn_abort(txn);
    return n;
  }
  uint64_t Scan() override {
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_cursor* c;
    CheckMdb(mdb_cursor_open(txn, dbi_, &c), "cursor_open");
    MDB_val k, v;
    uint64_t n = 0;
    size_t bytes = 0;
    // Stops at any nonzero code, normally MDB_NOTFOUND after the last record. A scan that an error
    // cuts short is caught by the count check in BM_Scan.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      n++;
      bytes += v.mv_size;
    }
    benchmark::DoNotOptimize(bytes);
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return n;
  }

 private:
  MDB_env* env_;
  MDB_dbi dbi_;
};

class Mdb final : public Engine {
 public:
  explicit Mdb(const std::string& dir) {
    std::string path = dir + "/lmdb";
    // Without MDB_NOSUBDIR, mdb_env_open takes a directory, which must already exist.
    std::filesystem::create_directories(path);
    CheckMdb(mdb_env_create(&env_), "env_create");
    // Room to grow only; the durability flags stay at their defaults.
    CheckMdb(mdb_env_set_mapsize(env_, size_t{64} << 30), "set_mapsize");
    CheckMdb(mdb_env_open(env_, path.c_str(), 0, 0640), "env_open");
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // A null name opens the unnamed main database, so mdb_env_set_maxdbs is not needed. The handle
    // becomes usable by other transactions once this one commits, hence the commit before any Load
    // or reader.
    CheckMdb(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    CheckMdb(mdb_txn_commit(txn), "commit");
  }
  ~Mdb() override { mdb_env_close(env_); }
  void Load(const std::vector<std::pair<std::string, std::string>>& records) override {
    for (size_t at = 0; at < records.size(); at += kLoadBatch) {
      MDB_txn* txn;
      CheckMdb(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
      for (size_t i = at; i < std::min(records.size(), at + kLoadBatch); i++) {
        MDB_val k{records[i].first.size(), const_cast<char*>(records[i].first.data())};
        MDB_val v{records[i].second.size(), const_cast<char*>(records[i].second.data())};
        CheckMdb(mdb_put(txn, dbi_, &k, &v, 0), "put");
      }
      CheckMdb(mdb_txn_commit(txn), "commit");
    }
  }
  void Put(std::string_view key, std::string_view value) override {
    MDB_txn* txn;
    CheckMdb(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    // Without flags an existing key gets the new value instead of MDB_KEYEXIST.
    CheckMdb(mdb_put(txn, dbi_, &k, &v, 0), "put");
    // With the default flags the commit syncs to disk before it returns; that is the flush this
    // figure measures.
    CheckMdb(mdb_txn_commit(txn), "commit");
  }
  std::unique_ptr<Reader> NewReader() override { return std::make_unique<MdbReader>(env_, dbi_); }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};
#endif

// ---- SQLite ----

#ifdef OSTREL_BENCH_SQLITE
void CheckSql(sqlite3* db, int rc, const char* what) {
  // One check serves all calls: SQLITE_OK comes from exec and prepare, SQLITE_ROW and SQLITE_DONE
  // from a successful step.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Die(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db)));
  }
}

// Used for the engine and for each reader, because synchronous is a setting of the connection. WAL
// mode, in contrast, is recorded in the database file.
sqlite3* OpenSql(const std::string& path) {
  sqlite3* db;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Die("sqlite open " + path);
  }
  CheckSql(db,
           sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                        nullptr),
           "pragma");
  return db;
}

// The SQL text doubles as the label of an error. The caller owns the statement and must finalize
// it before closing db.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s;
  CheckSql(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr), sql);
  return s;
}

// Has a connection and prepared statements of its own, so reading threads share neither. The table
// must exist before the constructor runs, or preparing the SELECTs fails; Sql's constructor
// creates it.
class SqlReader final : public Reader {
 public:
  explicit SqlReader(const std::string& path)
      : db_(OpenSql(path)),
        get_(Prepare(db_, "SELECT v FROM kv WHERE k = ?")),
        scan_(Prepare(db_, "SELECT k, v FROM kv ORDER BY k")),
        begin_(Prepare(db_, "BEGIN")),
        end_(Prepare(db_, "COMMIT")) {}
  ~SqlReader() override {
    // sqlite3_close refuses a connection that still has statements, so they go first.
    for (sqlite3_stmt* s : {get_, scan_, begin_, end_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  size_t Get(std::string_view key) override {
    // SQLITE_STATIC makes no copy, so key must stay valid while the statement runs. The next call
    // binds a new key before it steps again.
    sqlite3_bind_blob(get_, 1, key.data(), int(key.size()), SQLITE_STATIC);
    if (sqlite3_step(get_) != SQLITE_ROW) Die("sqlite: missing key");
    size_t n = size_t(sqlite3_column_bytes(get_, 0));
    // Called alone, Get runs in an implicit read transaction that ends with this reset. Without
    // the reset, binding the next key would fail with SQLITE_MISUSE.
    sqlite3_reset(get_);
    return n;
  }
  size_t GetAll(const std::vector<const std::string*>& keys) override {
    // Inside BEGIN the reset in Get no longer ends the read transaction, so all look-ups up to
    // COMMIT share the snapshot taken by the first.
    Run(begin_);
    size_t n = 0;
    for (const std::string* k : keys) n += Get(*k);
    Run(end_);
    return n;
  }
  uint64_t Scan() override {
    uint64_t n = 0;
    size_t bytes = 0;
    // Ends at any code but SQLITE_ROW, errors included; BM_Scan's count check notices missing
    // records.
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      n++;
      bytes += size_t(sqlite3_column_bytes(scan_, 1));
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_reset(scan_);
    return n;
  }

 private:
  void Run(sqlite3_stmt* s) {
    CheckSql(db_, sqlite3_step(s), "step");
    sqlite3_reset(s);
  }
  // Declared before the statements: members are initialised in declaration order, and each
  // statement is prepared on this connection.
  sqlite3* db_;
  sqlite3_stmt *get_, *scan_, *begin_, *end_;
};

class Sql final : public Engine {
 public:
  explicit Sql(const std::string& dir) : path_(dir + "/sqlite.db"), db_(OpenSql(path_)) {
    // WITHOUT ROWID stores the rows in the primary key's own tree, so a look-up by key searches
    // one tree rather than an index and then a table.
    CheckSql(db_,
             sqlite3_exec(db_,
                          "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) "
                          "WITHOUT ROWID",
                          nullptr, nullptr, nullptr),
             "create");
    // Must follow the CREATE, since preparing an INSERT into a missing table fails.
    put_ = Prepare(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
  }
  ~Sql() override {
    sqlite3_finalize(put_);
    sqlite3_close(db_);
  }
  void Load(const std::vector<std::pair<std::string, std::string>>& records) override {
    for (size_t at = 0; at < records.size(); at += kLoadBatch) {
      CheckSql(db_, sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "begin");
      for (size_t i = at; i < std::min(records.size(), at + kLoadBatch); i++) {
        Put(records[i].first, records[i].second);
      }
      CheckSql(db_, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
    }
  }
  // Called alone, the statement commits by itself, and synchronous=FULL syncs the WAL at that
  // commit. Called from Load, it joins the open transaction and is committed with its batch.
  void Put(std::string_view key, std::string_view value) override {
    sqlite3_bind_blob(put_, 1, key.data(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, value.data(), int(value.size()), SQLITE_STATIC);
    CheckSql(db_, sqlite3_step(put_), "insert");
    sqlite3_reset(put_);
  }
  std::unique_ptr<Reader> NewReader() override { return std::make_unique<SqlReader>(path_); }

 private:
  // Declared before db_, which is opened from it.
  std::string path_;
  sqlite3* db_;
  sqlite3_stmt* put_ = nullptr;
};
#endif

// ---- the runs ----

struct Setup {
  std::string dir;
  std::vector<std::string> keys;  // in record order, for random picks
  // Sorted by name, so main keeps the order of loading and running in a separate list.
  std::map<std::string, std::unique_ptr<Engine>> engines;
};
// Points to a local of main, set before the benchmarks run. Several threads read the keys at once
// without a lock, so they must not change during a run.
Setup* setup;

void BM_Commit(benchmark::State& state, Engine* e) {
  // Whatever an earlier load or run left dirty in the page cache is written
  // now, not by the first flush of whichever engine runs next.
  ::sync();
  // A fixed seed gives each engine the same sequence of records to change.
  std::mt19937_64 rng(1);
  // Load stored version 0, so starting at 1 makes each value differ from the loaded one. keys[i]
  // must belong to record i for ValueOf to match it.
  uint64_t version = 1;
  for (auto _ : state) {
    uint64_t i = rng() % setup->keys.size();
    e->Put(setup->keys[i], ValueOf(i, version++));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Read(benchmark::State& state, Engine* e) {
  // Made before the timed loop, so opening a connection or preparing statements does not count.
  auto r = e->NewReader();
  // Threads pick different keys, while thread n picks the same ones for each engine.
  std::mt19937_64 rng(100 + state.thread_index());
  const auto& keys = setup->keys;
  for (auto _ : state) benchmark::DoNotOptimize(r->Get(keys[rng() % keys.size()]));
  state.SetItemsProcessed(state.iterations());
}

// The "read100" benchmark names and the table's labels spell this number out, so they must change
// with it.
constexpr size_t kBatch = 100;

void BM_ReadBatch(benchmark::State& state, Engine* e) {
  auto r = e->NewReader();
  std::mt19937_64 rng(200 + state.thread_index());
  const auto& keys = setup->keys;
  std::vector<const std::string*> batch(kBatch);
  for (auto _ : state) {
    // Picking 100 random keys is left out of the time. The batch holds pointers into setup->keys,
    // so no strings are copied.
    state.PauseTiming();
    for (auto& k : batch) k = &keys[rng() % keys.size()];
    state.ResumeTiming();
    benchmark::DoNotOptimize(r->GetAll(batch));
  }
  // Counts look-ups, not transactions, so the rate compares directly with BM_Read's.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Scan(benchmark::State& state, Engine* e) {
  auto r = e->NewReader();
  uint64_t n = 0;
  for (auto _ : state) {
    n = r->Scan();
    // Also stops a run on a kept directory that holds records of an earlier, larger load, since
    // those would be scanned as well.
    if (n != setup->keys.size()) Die(fmt::format("scan found {} records", n));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// Keeps each figure's rates over its runs; the table shows their median.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the library also reports mean, median and deviation as runs; counted
      // here, they would distort the median.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      // "commit/lmdb/min_time:2.000/real_time" is kept as "commit/lmdb/real_time".
      std::string name = r.benchmark_name();
      if (size_t at = name.find("/min_time:"); at != std::string::npos) {
        // Removes from the slash before min_time up to the next one. If none follows, the rest of
        // the name goes.
        name.erase(at, name.find('/', at + 1) - at);
      }
      rates_[name].push_back(double(it->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Call after the benchmarks have run, with the engine names used when registering them.
  void PrintTable(const std::vector<std::string>& engines) const {
    const std::pair<const char*, const char*> figures[] = {
        {"commit", "commits/s, one small change each, flushed"},
        {"read/threads:1", "point reads/s, one per transaction, 1 thread"},
        {"read/threads:8", "point reads/s, one per transaction, 8 threads"},
        {"read100/threads:1", "point reads/s, 100 per transaction, 1 thread"},
        {"read100/threads:8", "point reads/s, 100 per transaction, 8 threads"},
        {"scan", "records/s of a full ordered scan"},
    };
    std::printf("\n%-48s", "figure (per second of wall time)");
    for (const std::string& e : engines) std::printf(" %12s", e.c_str());
    for (const std::string& e : engines) {
      if (e != "lmdb") std::printf(" %15s", (e + "/lmdb").c_str());
    }
    std::printf("\n");
    for (auto [key, label] : figures) {
      std::printf("%-48s", label);
      auto rate = [&](const std::string& e) {
        std::string name(key);
        std::string suffix;
        // The library puts the thread count after the time type, so the engine goes in the middle:
        // "read/threads:8" for sqlite becomes "read/sqlite/real_time/threads:8", and "commit"
        // becomes "commit/sqlite/real_time".
        if (size_t slash = name.find('/'); slash != std::string::npos) {
          suffix = name.substr(slash);
          name = name.substr(0, slash);
        }
        auto it = rates_.find(name + "/" + e + "/real_time" + suffix);
        // A figure that was not run, for example because of --benchmark_filter, shows as 0 and has
        // "-" for its ratio.
        if (it == rates_.end()) return 0.0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        // An even count averages the middle two: 1, 2, 3 and 10 give 2.5.
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
      };
      for (const std::string& e : engines) std::printf(" %12.0f", rate(e));
      double lmdb = rate("lmdb");
      for (const std::string& e : engines) {
        if (e == "lmdb") continue;
        // Without LMDB in the build its rate is 0, so the ratio columns are still printed but hold
        // dashes.
        if (lmdb > 0 && rate(e) > 0) {
          std::printf(" %14.2fx", rate(e) / lmdb);
        } else {
          std::printf(" %15s", "-");
        }
      }
      std::printf("\n");
    }
  }

 private:
  // Benchmark name without its min_time part, to one rate per repetition.
  std::map<std::string, std::vector<double>> rates_;
};

// The file system decides what a flush costs, so it is printed beside the results. ext2 and ext3
// share ext4's magic number and show as "ext4".
const char* FsName(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case TMPFS_MAGIC:
      return "tmpfs (not a disk: flushes cost nothing)";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
  }
  return "other";
}

// Adds up file lengths, not allocated blocks, so holes in a sparse file count in full.
uint64_t DirBytes(const std::string& path) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the library's own flags out of argv, so whatever remains is unknown.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  Setup s;
  setup = &s;
  // Set when this run made the directory itself; a directory named by the user is kept at the end.
  bool ownDir = false;
  if (const char* d = std::getenv("LODESTACK_BENCH_DIR")) {
    s.dir = d;
    std::filesystem::create_directories(s.dir);
  } else {
    std::string tmpl = (std::filesystem::current_path() / "lodestack_bench.XXXXXX").string();
    // Replaces the X's in tmpl in place, so afterwards tmpl is the name of the new directory.
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    s.dir = tmpl;
    ownDir = true;
  }
  size_t records = 1000000;
  if (const char* n = std::getenv("LODESTACK_BENCH_RECORDS"))
    records = std::strtoul(n, nullptr, 10);
  // Text that does not start with a number also parses as 0. An empty key list would make the
  // random picks divide by zero.
  if (records == 0) Die("no records");

  std::vector<std::pair<std::string, std::string>> data;
  data.reserve(records);
  for (uint64_t i = 0; i < records; i++) {
    // Stays in index order while data is shuffled below, because BM_Commit pairs keys[i] with
    // ValueOf(i, version).
    s.keys.push_back(KeyOf(i));
    data.emplace_back(s.keys.back(), ValueOf(i, 0));
  }
  // Keys arrive in random order, as the changes of a running system bring them;
  // pages then split and fill as they do there.
  std::shuffle(data.begin(), data.end(), std::mt19937_64(7));

  std::vector<std::string> order;
  s.engines["lodestack"] = std::make_unique<Store>(s.dir);
  order.push_back("lodestack");
#ifdef OSTREL_BENCH_LMDB
  s.engines["lmdb"] = std::make_unique<Mdb>(s.dir);
  order.push_back("lmdb");
#endif
#ifdef OSTREL_BENCH_SQLITE
  s.engines["sqlite"] = std::make_unique<Sql>(s.dir);
  order.push_back("sqlite");
#endif
  std::printf("%zu records in %s (%s)\n", records, s.dir.c_str(), FsName(s.dir));
  for (const std::string& name : order) {
    auto start = std::chrono::steady_clock::now();
    s.engines[name]->Load(data);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %-10s loaded in %6.2f s\n", name.c_str(), secs);
  }
  // Frees the records before measuring: a million values averaging 350 bytes are about 350 MB,
  // which the page cache can use instead.
  data.clear();
  data.shrink_to_fit();
  std::printf("  on disk: lodestack %.1f MB",
              double(std::filesystem::file_size(s.dir + "/lodestack.db")) / 1e6);
#ifdef OSTREL_BENCH_LMDB
  std::printf(", lmdb %.1f MB", double(DirBytes(s.dir + "/lmdb")) / 1e6);
#endif
#ifdef OSTREL_BENCH_SQLITE
  std::printf(", sqlite %.1f MB", double(std::filesystem::file_size(s.dir + "/sqlite.db")) / 1e6);
#endif
  std::printf("\n");

  // The names must have the form figure/engine, as PrintTable rebuilds them for its look-ups.
  for (const std::string& name : order) {
    Engine* e = s.engines[name].get();
    benchmark::RegisterBenchmark(("read/" + name).c_str(), BM_Read, e)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("read100/" + name).c_str(), BM_ReadBatch, e)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("scan/" + name).c_str(), BM_Scan, e)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  // Last: the commits change values (not the set of keys) of the loaded data.
  for (const std::string& name : order) {
    // MinTime adds "/min_time:2.000" to the name, which TableReporter cuts out again.
    benchmark::RegisterBenchmark(("commit/" + name).c_str(), BM_Commit, s.engines[name].get())
        ->UseRealTime()
        ->MinTime(2.0);
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable(order);
  benchmark::Shutdown();

  // Closes the databases before their directory may be deleted.
  s.engines.clear();
  if (ownDir) std::filesystem::remove_all(s.dir);
  return 0;
}
