// A deterministic sequence of commits, the state each one leaves and a dump of
// a database in the same form, for the crash, power-loss and fault tests.
//
// Commit i (from 1) is a fixed list of changes derived from i alone: puts and
// deletes in three top-level buckets, nested buckets that come and go, now and
// then a value of several pages, a large batch or a whole bucket deleted. Each
// commit also stores i under "meta"/"seq", so a state names its own commit.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lodestack/lodestack.h"

namespace ostrel::lodestack {

// Every bucket and key of a database: a bucket at path "a/n3/" maps to
// kBucketMark, a value under it at "a/n3/key" to the value. Keys never hold '/'.
using State = std::map<std::string, std::string>;
inline const std::string kBucketMark = "<bucket>";

struct Change {
  enum Kind { kPut, kDelete, kDeleteBucket } kind;
  std::vector<std::string> path;  // the bucket, top-level first
  std::string key;
  std::string value;
};

namespace workload_internal {

inline std::string KeyName(std::mt19937_64& rng, const char* prefix, int space) {
  // Lengths 1 to 80 with shared prefixes, so pages split at varied places.
  int n = int(rng() % space);
  int pad = int(rng() % 4 == 0 ? rng() % 70 : rng() % 6);
  return fmt::format("{}{:0{}}", prefix, n, pad + 1);
}

inline std::string Value(std::mt19937_64& rng, uint64_t commit, size_t size) {
  std::string v = fmt::format("{}:", commit);
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  while (v.size() < size) v += kChars[rng() % 62];
  v.resize(size);
  return v;
}

}  // namespace workload_internal

// The changes of commit i.
inline std::vector<Change> ChangesOf(uint64_t i) {
  using namespace workload_internal;
  std::mt19937_64 rng(0x9E3779B97F4A7C15ull * i + 17);
  std::vector<Change> out;
  static const char* kTop[] = {"a", "b", "c"};
  int ops = 1 + int(rng() % 24);
  if (rng() % 25 == 0) ops = 150 + int(rng() % 150);
  for (int op = 0; op < ops; op++) {
    std::string top = kTop[rng() % 3];
    unsigned r = unsigned(rng() % 100);
    if (r < 55) {
      unsigned s = unsigned(rng() % 100);
      size_t size = s < 88 ? 100 + rng() % 501 : s < 98 ? rng() % 50 : 2000 + rng() % 9000;
      out.push_back({Change::kPut, {top}, KeyName(rng, "k", 800), Value(rng, i, size)});
    } else if (r < 80) {
      out.push_back({Change::kDelete, {top}, KeyName(rng, "k", 800), ""});
    } else if (r < 93) {
      std::string nested = fmt::format("n{}", rng() % 8);
      int n = rng() % 6 == 0 ? 40 : 1 + int(rng() % 3);
      for (int j = 0; j < n; j++) {
        out.push_back(
            {Change::kPut, {top, nested}, KeyName(rng, "x", 200), Value(rng, i, 50 + rng() % 300)});
      }
    } else if (r < 98) {
      out.push_back(
          {Change::kDelete, {top, fmt::format("n{}", rng() % 8)}, KeyName(rng, "x", 200), ""});
    } else {
      out.push_back({Change::kDeleteBucket, {top}, fmt::format("n{}", rng() % 8), ""});
    }
  }
  if (rng() % 150 == 0) out.push_back({Change::kDeleteBucket, {}, kTop[rng() % 3], ""});
  out.push_back({Change::kPut, {"meta"}, "seq", std::to_string(i)});
  return out;
}

// The states of the sequence, advanced one commit at a time.
class Model {
 public:
  uint64_t commit() const { return commit_; }
  const State& state() const { return state_; }

  // Advances to commit i, which must not lie behind.
  const State& At(uint64_t i) {
    while (commit_ < i) Apply(ChangesOf(++commit_));
    return state_;
  }

 private:
  static std::string Prefix(const std::vector<std::string>& path) {
    std::string p;
    for (const std::string& b : path) p += b + "/";
    return p;
  }
  bool Exists(const std::vector<std::string>& path) const {
    return path.empty() || state_.count(Prefix(path));
  }
  void Apply(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
      switch (c.kind) {
        case Change::kPut: {
          std::vector<std::string> p;
          for (const std::string& b : c.path) {
            p.push_back(b);
            state_[Prefix(p)] = kBucketMark;
          }
          state_[Prefix(c.path) + c.key] = c.value;
          break;
        }
        case Change::kDelete:
          if (Exists(c.path)) state_.erase(Prefix(c.path) + c.key);
          break;
        case Change::kDeleteBucket: {
          if (!Exists(c.path)) break;
          std::string p = Prefix(c.path) + c.key + "/";
          state_.erase(state_.lower_bound(p), state_.lower_bound(p + '\xff'));
          break;
        }
      }
    }
  }

  uint64_t commit_ = 0;
  State state_;
};

// Applies the changes in a write transaction.
inline base::Error ApplyChanges(Tx& tx, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    Bucket* b = nullptr;
    bool missing = false;
    for (const std::string& name : c.path) {
      if (c.kind == Change::kPut) {
        auto got = b ? b->CreateBucketIfNotExists(name) : tx.CreateBucketIfNotExists(name);
        if (!got) return got.error();
        b = *got;
      } else {
        b = b ? b->NestedBucket(name) : tx.Bucket(name);
        if (b == nullptr) {
          missing = true;
          break;
        }
      }
    }
    if (missing) continue;
    if (b == nullptr) b = tx.root();
    base::Error err;
    switch (c.kind) {
      case Change::kPut:
        err = b->Put(c.key, c.value);
        break;
      case Change::kDelete:
        err = b->Delete(c.key);
        break;
      case Change::kDeleteBucket:
        err = b->DeleteBucket(c.key);
        if (base::Is(err, ErrBucketNotFound())) err = {};
        break;
    }
    if (err) return err;
  }
  return {};
}

inline base::Error Commit(DB& db, uint64_t i) {
  std::vector<Change> changes = ChangesOf(i);
  return db.Update([&](Tx& tx) { return ApplyChanges(tx, changes); });
}

namespace workload_internal {
inline void DumpBucket(Bucket* b, const std::string& prefix, State& out) {
  Cursor c = b->Cursor();
  for (Item it = c.First(); it; it = c.Next()) {
    std::string name = prefix + std::string(*it.key);
    if (it.value) {
      out[name] = std::string(*it.value);
    } else {
      out[name + "/"] = kBucketMark;
      DumpBucket(b->NestedBucket(*it.key), name + "/", out);
    }
  }
}
}  // namespace workload_internal

inline State Dump(Tx& tx) {
  State out;
  Cursor c = tx.root()->Cursor();
  for (Item it = c.First(); it; it = c.Next()) {
    std::string name(*it.key);
    out[name + "/"] = kBucketMark;
    workload_internal::DumpBucket(tx.Bucket(name), name + "/", out);
  }
  return out;
}

inline base::Result<State> Dump(DB& db) {
  State out;
  base::Error err = db.View([&](Tx& tx) {
    out = Dump(tx);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return out;
}

// The commit a state names (0 for none).
inline uint64_t CommitOf(const State& s) {
  auto it = s.find("meta/seq");
  return it == s.end() ? 0 : std::stoull(it->second);
}

// The system's options for the state database.
inline Options WorkloadOptions() {
  Options o;
  o.Timeout = std::chrono::seconds(3);
  o.FreelistType = std::string(FreelistMapType);
  return o;
}

}  // namespace ostrel::lodestack
