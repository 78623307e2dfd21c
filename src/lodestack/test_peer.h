// Test access to the store's internals, and checks shared by the tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testkit/files.h"
#include "lodestack/check.h"
#include "lodestack/lodestack.h"

namespace ostrel::lodestack {

using internal::common::Meta;
using internal::common::Page;
using internal::common::Pgid;
using internal::common::Pgids;

struct TestPeer {
  static base::Result<int64_t> mmapSize(DB& db, int64_t size) { return db.mmapSize(size); }
  static size_t pageSize(DB& db) { return db.pageSize_; }
  static size_t datasz(DB& db) { return db.datasz_; }
  static int gate(DB& db) { return db.readers_.GateNow(); }
  static internal::freelist::Freelist* freelist(DB& db) { return db.freelist_.get(); }
  static Page page(Tx& tx, Pgid id) { return tx.page(id); }
  static Pgids freepages(DB& db) { return db.freepages(); }
  static Meta meta(DB& db) {
    std::lock_guard lk(db.metalock_);
    return db.meta();
  }
};

// A directory of its own for each test, removed afterwards (also what the
// child of a death test makes there).
class TempDir : public ostrel::internal::testkit::TempDir {
 public:
  TempDir() : ostrel::internal::testkit::TempDir("lodestack") {}
  std::string File(const std::string& name) const { return *this / name; }
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

inline void WriteFileAt(const std::string& path, int64_t off, const std::vector<uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off), ssize_t(data.size()));
  ::close(fd);
}

// The committed state passes the reachable-page scan, and its reachable pages,
// its free-list page and the ids that page lists cover 2 .. pgid-1 exactly once:
// no page is leaked and none is both in use and free.
inline ::testing::AssertionResult CheckPages(DB& db) {
  auto tx = db.Begin(false);
  if (!tx) return ::testing::AssertionFailure() << tx.error().Message();
  Checker ck(**tx);
  ck.recursivelyCheckBucket((*tx)->root());
  if (ck.problem()) return ::testing::AssertionFailure() << *ck.problem();
  const Meta& m = (*tx)->meta();
  std::vector<int> seen(m.pgid, 0);
  seen[0] = seen[1] = 1;
  for (auto [id, by] : ck.reachable()) {
    if (id >= m.pgid) return ::testing::AssertionFailure() << "page " << id << " beyond pgid";
    seen[id]++;
  }
  if (m.freelist != internal::common::kPgidNoFreelist) {
    Page fp = TestPeer::page(**tx, m.freelist);
    for (Pgid i = m.freelist; i <= m.freelist + fp.Overflow(); i++) seen[i]++;
    for (Pgid id : fp.FreelistPageIds()) {
      if (id >= m.pgid) return ::testing::AssertionFailure() << "free " << id << " beyond pgid";
      seen[id]++;
    }
    for (Pgid i = 0; i < m.pgid; i++) {
      if (seen[i] != 1) {
        return ::testing::AssertionFailure()
               << "page " << i << " counted " << seen[i] << " times (pgid " << m.pgid << ")";
      }
    }
  } else if (auto* fl = TestPeer::freelist(db)) {
    // No list on disk: the one in memory must hold exactly the unreachable pages.
    Pgids unreachable = TestPeer::freepages(db);
    if (fl->Count() != unreachable.size()) {
      return ::testing::AssertionFailure() << "free list holds " << fl->Count() << " pages, "
                                           << unreachable.size() << " are unreachable";
    }
    for (Pgid id : unreachable) {
      if (!fl->Freed(id)) return ::testing::AssertionFailure() << "page " << id << " leaked";
    }
  }
  return ::testing::AssertionSuccess();
}

inline Options SmallPages() {
  Options o;
  o.PageSize = 1024;
  o.FreelistType = std::string(FreelistMapType);
  return o;
}

}  // namespace ostrel::lodestack
