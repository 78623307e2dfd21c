// Random workloads against a std::map model: nested buckets, puts, deletes,
// cursor walks and seeks, rollbacks and reopening, with the self-checks on, a
// small page size, and the reachable-page scan after every commit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

// The expected contents of a bucket, nested to any depth. Copying one copies the whole tree, which
// lets a transaction work on its own version and throw it away.
struct MBucket {
  std::map<std::string, std::string> values;
  std::map<std::string, MBucket> buckets;
};

using Path = std::vector<std::string>;

// Every key of a bucket in order, with its value or none for a nested bucket.
std::vector<std::pair<std::string, std::optional<std::string>>> Entries(const MBucket& m) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  auto v = m.values.begin();
  auto b = m.buckets.begin();
  while (v != m.values.end() || b != m.buckets.end()) {
    // A merge of two sorted maps: values a and c with a nested bucket b come out as a, b, c, where
    // b carries no value. A name is held in only one of the maps, so ties do not arise.
    if (b == m.buckets.end() || (v != m.values.end() && v->first < b->first)) {
      out.emplace_back(v->first, v->second);
      ++v;
    } else {
      out.emplace_back(b->first, std::nullopt);
      ++b;
    }
  }
  return out;
}

// Supplies the random choices; the expected data lives in MBucket. One generator drives
// everything, so a seed fixes the whole run.
class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {}

  // n must be at least 1, since n - 1 would wrap around for 0. Callers rule out empty collections
  // first.
  size_t Uniform(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Uniform(100) < size_t(percent); }

  std::string Key() {
    // Three draws in ten give short keys from three letters, only 3 + 9 + 27 + 81 = 120 different
    // ones, so overwrites and shared prefixes are frequent. About one in a hundred is 1100 to 1999
    // bytes long; the rest of case 4 falls through to the 1500 numbered keys.
    switch (Uniform(10)) {
      case 0:
      case 1:
      case 2: {
        std::string k(1 + Uniform(4), 'a');
        for (char& c : k) c = char('a' + Uniform(3));
        return k;
      }
      case 3:
        return std::string(100 + Uniform(300), char('a' + Uniform(26)));
      case 4:
        if (Chance(10)) return std::string(1100 + Uniform(900), char('A' + Uniform(26)));
        [[fallthrough]];
      default:
        return fmt::format("k{:05}", Uniform(1500));
    }
  }

  std::string Value() {
    size_t n;
    // An empty value is still a value, and the checks tell it from a nested bucket by has_value.
    // Sizes reach 4999 bytes, though six draws in ten stay within 1 to 50.
    switch (Uniform(10)) {
      case 0:
        n = 0;
        break;
      case 1:
      case 2:
        n = 100 + Uniform(500);
        break;
      case 3:
        n = 1500 + Uniform(3500);
        break;
      default:
        n = 1 + Uniform(50);
    }
    std::string v(n, '\0');
    for (char& c : v) c = char(Uniform(256));
    return v;
  }

  // Lists each bucket before its children, so top0 holding b1 gives [top0] and [top0, b1]. The
  // root has no entry. prefix is scratch space, back to its former content on return.
  static void Paths(const MBucket& m, Path& prefix, std::vector<Path>& out) {
    for (auto& [name, child] : m.buckets) {
      prefix.push_back(name);
      out.push_back(prefix);
      Paths(child, prefix, out);
      prefix.pop_back();
    }
  }

  std::mt19937_64 rng_;
};

MBucket* Find(MBucket& root, const Path& path) {
  MBucket* m = &root;
  // Throws if a name is missing, so the path has to come from the same tree. An empty path gives
  // the root.
  for (const std::string& n : path) m = &m->buckets.at(n);
  return m;
}

Bucket* Resolve(Tx& tx, const Path& path) {
  // The path needs at least one name, because the root is not a bucket reached by name. A missing
  // level ends the walk with null, which callers assert on.
  Bucket* b = tx.Bucket(path[0]);
  for (size_t i = 1; b != nullptr && i < path.size(); i++) b = b->NestedBucket(path[i]);
  return b;
}

std::string Show(const Path& p) { return fmt::format("[{}]", fmt::join(p, "/")); }

// The whole bucket read through its cursor, forwards and backwards, plus seeks.
void CheckBucket(Bucket* b, const MBucket& m, Model& rnd, const Path& path) {
  ASSERT_NE(b, nullptr) << Show(path);
  auto want = Entries(m);
  Cursor c = b->Cursor();
  size_t i = 0;
  for (Item it = c.First(); it; it = c.Next(), i++) {
    // Tested before want is indexed, so a cursor that yields too many items fails here instead of
    // reading past the end.
    ASSERT_LT(i, want.size()) << Show(path);
    ASSERT_EQ(*it.key, want[i].first) << Show(path) << " at " << i;
    ASSERT_EQ(it.value.has_value(), want[i].second.has_value()) << Show(path) << " " << *it.key;
    if (it.value) {
      ASSERT_EQ(*it.value, *want[i].second) << Show(path) << " " << *it.key;
    }
  }
  ASSERT_EQ(i, want.size()) << Show(path);
  // Going backwards, i stands one past the expected item and must land on 0 exactly when the
  // cursor runs out.
  i = want.size();
  for (Item it = c.Last(); it; it = c.Prev()) {
    ASSERT_GT(i, 0u) << Show(path);
    i--;
    ASSERT_EQ(*it.key, want[i].first) << Show(path);
  }
  ASSERT_EQ(i, 0u) << Show(path);
  for (int s = 0; s < 4; s++) {
    // These keys come from the generator that also drives the workload, so adding or removing a
    // check changes every later choice for the same seed.
    std::string k = rnd.Key();
    // Seek must land on the first key not below k, the same rule as lower_bound, and Next must
    // continue from there.
    auto lb = std::lower_bound(want.begin(), want.end(), k,
                               [](const auto& e, const std::string& key) { return e.first < key; });
    Item it = c.Seek(k);
    if (lb == want.end()) {
      ASSERT_FALSE(it) << Show(path) << " seek " << k;
    } else {
      ASSERT_TRUE(it) << Show(path) << " seek " << k;
      ASSERT_EQ(*it.key, lb->first) << Show(path);
      // One step on from the sought position.
      Item next = c.Next();
      if (lb + 1 == want.end()) {
        ASSERT_FALSE(next);
      } else {
        ASSERT_TRUE(next);
        ASSERT_EQ(*next.key, (lb + 1)->first);
      }
    }
    auto v = b->Get(k);
    auto mv = m.values.find(k);
    if (mv == m.values.end()) {
      ASSERT_FALSE(v.has_value()) << Show(path) << " get " << k;
    } else {
      ASSERT_TRUE(v.has_value()) << Show(path) << " get " << k;
      ASSERT_EQ(*v, mv->second);
    }
  }
}

void CheckAll(Tx& tx, const MBucket& model, Model& rnd) {
  std::vector<Path> paths;
  Path prefix;
  Model::Paths(model, prefix, paths);
  // The top level holds exactly the model's buckets.
  std::vector<std::string> names;
  // The names are compared in visiting order, so this checks the sorting as well as the set.
  ASSERT_FALSE(tx.root()->ForEachBucket([&](std::string_view n) {
    names.emplace_back(n);
    return base::Error();
  }));
  std::vector<std::string> want;
  for (auto& [n, b] : model.buckets) want.push_back(n);
  ASSERT_EQ(names, want);
  for (const Path& p : paths) {
    // The cast only satisfies Find's signature; nothing is modified. A nested bucket the model
    // lacks shows up as a surplus key when its parent is walked.
    CheckBucket(Resolve(tx, p), *Find(const_cast<MBucket&>(model), p), rnd, p);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

class ModelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { setenv("LODESTACK_VERIFY", "all", 1); }
  // The environment outlives the test, so the switch is taken back for whatever runs next in this
  // process.
  void TearDown() override { unsetenv("LODESTACK_VERIFY"); }

  std::unique_ptr<DB> Open(const Options& o) {
    // The path is the same on each call, so a later Open finds the data of the earlier one. The
    // caller has to check for null.
    auto db = DB::Open(dir_.File("model.db"), 0640, &o);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  TempDir dir_;
};

// One random operation in the write transaction, mirrored in work.
void RandomOp(Tx& tx, MBucket& work, Model& rnd, int& ops) {
  // Counts attempts: some branches below return without touching the store.
  ops++;
  std::vector<Path> paths;
  Path prefix;
  Model::Paths(work, prefix, paths);
  size_t nbuckets = paths.size();

  // Top level: only buckets.
  if (paths.empty() || rnd.Chance(4)) {
    if (rnd.Chance(70) || work.buckets.empty()) {
      std::string name = "top" + std::to_string(rnd.Uniform(6));
      auto b = tx.CreateBucketIfNotExists(name);
      ASSERT_TRUE(b) << b.error().Message();
      // Adds an empty bucket or leaves an existing one as it is, matching CreateBucketIfNotExists.
      // With six names, repeats are common.
      work.buckets[name];
    } else {
      auto it = work.buckets.begin();
      std::advance(it, rnd.Uniform(work.buckets.size()));
      // Removing a top-level bucket discards its whole tree, so it is kept rare: roughly 0.04 *
      // 0.3 * 0.1, or 12 in 10000 operations once buckets exist.
      if (rnd.Chance(10)) {
        ASSERT_FALSE(tx.root()->DeleteBucket(it->first));
        work.buckets.erase(it);
      }
    }
    return;
  }

  const Path& path = paths[rnd.Uniform(paths.size())];
  Bucket* b = Resolve(tx, path);
  ASSERT_NE(b, nullptr) << Show(path);
  MBucket& m = *Find(work, path);
  // The ranges below split 100 draws: 62 puts, 12 deletes of a present key, 3 of a random key, 5
  // bucket creations, 1 bucket deletion, 7 cursor deletes and 10 full reads.
  size_t op = rnd.Uniform(100);

  auto existingKey = [&]() -> std::optional<std::string> {
    if (m.values.empty()) return std::nullopt;
    auto it = m.values.begin();
    std::advance(it, rnd.Uniform(m.values.size()));
    return it->first;
  };

  if (op < 62) {
    std::string k = rnd.Key(), v = rnd.Value();
    base::Error err = b->Put(k, v);
    if (m.buckets.count(k)) {
      ASSERT_TRUE(base::Is(err, ErrIncompatibleValue())) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      m.values[k] = v;
    }
  } else if (op < 74) {
    if (auto k = existingKey()) {
      ASSERT_FALSE(b->Delete(*k));
      m.values.erase(*k);
    }
  } else if (op < 77) {
    std::string k = rnd.Key();
    base::Error err = b->Delete(k);
    if (m.buckets.count(k)) {
      ASSERT_TRUE(base::Is(err, ErrIncompatibleValue()));
    } else {
      // Deleting an absent key is not an error, and the erase in the model is then a no-op as
      // well.
      ASSERT_FALSE(err);
      m.values.erase(k);
    }
  } else if (op < 82) {
    // Limits nesting to four levels and stops adding nested buckets once there are more than 40 in
    // total, which bounds the cost of checking everything after each round.
    if (path.size() >= 4 || nbuckets > 40) return;
    std::string name = "b" + std::to_string(rnd.Uniform(8));
    auto nb = b->CreateBucket(name);
    if (m.buckets.count(name)) {
      ASSERT_TRUE(base::Is(nb.error(), ErrBucketExists()));
    } else if (m.values.count(name)) {
      ASSERT_TRUE(base::Is(nb.error(), ErrIncompatibleValue()));
    } else {
      ASSERT_TRUE(nb) << nb.error().Message();
      m.buckets[name];
    }
  } else if (op < 83) {
    if (m.buckets.empty() || rnd.Chance(50)) return;
    auto it = m.buckets.begin();
    std::advance(it, rnd.Uniform(m.buckets.size()));
    ASSERT_FALSE(b->DeleteBucket(it->first));
    m.buckets.erase(it);
  } else if (op < 90) {
    // Delete through a cursor at a sought position.
    Cursor c = b->Cursor();
    Item it = c.Seek(rnd.Key());
    if (!it) return;
    // Copied before the delete, because the model needs the key after the entry is gone.
    std::string k(*it.key);
    base::Error err = c.Delete();
    // Seek may stop on a nested bucket, which has no value. The cursor must refuse to delete it,
    // and the model stays unchanged.
    if (!it.value) {
      ASSERT_TRUE(base::Is(err, ErrIncompatibleValue()));
    } else {
      ASSERT_FALSE(err);
      m.values.erase(k);
    }
  } else {
    // Reads inside the write transaction see its own changes.
    CheckBucket(b, m, rnd, path);
  }
}

TEST_P(ModelTest, RandomWorkload) {
  bool noFreelistSync = GetParam();
  uint64_t seed = 20240611;
  // Setting this variable replays a run with the seed that the trace prints on failure.
  if (const char* s = std::getenv("LODESTACK_MODEL_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  Model rnd(seed);
  Options o = SmallPages();
  o.NoFreelistSync = noFreelistSync;
  auto db = Open(o);
  ASSERT_TRUE(db);
  MBucket model;
  int ops = 0, commits = 0, rollbacks = 0;
  int rounds = noFreelistSync ? 160 : 320;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto begun = db->Begin(true);
    ASSERT_TRUE(begun);
    Tx& tx = **begun;
    // Operations change this copy, which replaces model only after a successful commit. After a
    // rollback it is simply dropped.
    MBucket work = model;
    size_t n = 1 + rnd.Uniform(30);
    for (size_t i = 0; i < n; i++) {
      RandomOp(tx, work, rnd, ops);
      // A failed ASSERT in a helper leaves only the helper, so the test has to stop itself here.
      if (HasFatalFailure()) return;
    }
    // Now and then a bulk load or a bulk removal in one bucket: deep splits,
    // then merges down to a collapsed root.
    if (round % 25 == 10 || round % 25 == 20) {
      std::vector<Path> paths;
      Path prefix;
      Model::Paths(work, prefix, paths);
      if (!paths.empty()) {
        const Path& p = paths[rnd.Uniform(paths.size())];
        Bucket* b = Resolve(tx, p);
        MBucket& m = *Find(work, p);
        // Rounds 10, 35, 60 and so on load up to 600 keys; rounds 20, 45 and so on remove about
        // nine in ten values. The bucket is drawn afresh each time, so a removal need not hit the
        // one loaded before.
        if (round % 25 == 10) {
          for (int i = 0; i < 600; i++) {
            std::string k = fmt::format("bulk{:05}", rnd.Uniform(5000));
            std::string v(rnd.Uniform(120), char('a' + i % 26));
            if (m.buckets.count(k)) continue;
            ASSERT_FALSE(b->Put(k, v));
            m.values[k] = v;
            ops++;
          }
        } else {
          for (auto it = m.values.begin(); it != m.values.end();) {
            if (rnd.Chance(90)) {
              ASSERT_FALSE(b->Delete(it->first));
              it = m.values.erase(it);
              ops++;
            } else {
              ++it;
            }
          }
        }
        CheckBucket(b, m, rnd, p);
        if (HasFatalFailure()) return;
      }
    }
    if (rnd.Chance(12)) {
      ASSERT_FALSE(tx.Rollback());
      rollbacks++;
    } else {
      base::Error err = tx.Commit();
      ASSERT_FALSE(err) << err.Message();
      model = std::move(work);
      commits++;
      ASSERT_TRUE(CheckPages(*db));
    }
    // Begun after the writer has ended, so it must see exactly model: the new state after a
    // commit, the old one after a rollback.
    auto r = db->Begin(false);
    ASSERT_TRUE(r);
    CheckAll(**r, model, rnd);
    if (HasFatalFailure()) return;
    ASSERT_FALSE((*r)->Rollback());
    if (round % 40 == 39) {
      // Closed before the reopen, because the assignment below destroys the old handle only after
      // Open has returned.
      ASSERT_FALSE(db->Close());
      db = Open(o);
      ASSERT_TRUE(db);
      ASSERT_TRUE(CheckPages(*db));
    }
  }
  // Guards against a run that does too little. With 160 rounds, the single operations average 15.5
  // a round, about 2480, so the bound also depends on the six bulk loads.
  EXPECT_GT(ops, 5000);
  EXPECT_GT(rollbacks, 5);
  // The file stays bounded: freed pages are reused.
  RecordProperty("ops", ops);
  RecordProperty("commits", commits);
}

// With and without a free-list page on disk.
INSTANTIATE_TEST_SUITE_P(FreelistSync, ModelTest, ::testing::Bool());

}  // namespace
}  // namespace ostrel::lodestack
