/*
 * Checks page bookkeeping through the list's public calls: ids enter by Init, leave by Allocate,
 * turn pending by Free, and come back by ReleasePendingPages unless Rollback drops them. Small
 * cases with spans worked out by hand come first, then misuse that must abort the process, then a
 * long random run compared with plain sets. Written pages are checked as ids and as raw bytes,
 * which pins the layout too. LODESTACK_VERIFY belongs to the whole process, so the tests that set
 * it clear it again when done.
 */
#include "lodestack/internal/freelist/freelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "lodestack/internal/common/page.h"

namespace ostrel::lodestack::internal::freelist {
namespace {

using Spans = std::vector<std::pair<Pgid, uint64_t>>;

// A page header to free: id and overflow.
struct Header {
  // Sixteen bytes hold the page header and nothing else; in the written lists below, the ids start
  // at offset 16.
  std::vector<uint8_t> buf = std::vector<uint8_t>(16, 0);
  Header(Pgid id, uint32_t overflow = 0) {
    Page p = page();
    p.SetId(id);
    p.SetOverflow(overflow);
  }
  // The Page points into buf, so the Header must outlive it.
  Page page() { return Page(buf.data(), buf.size()); }
};

// Both ends are included: Range(10, 14) gives five ids, and a from above to gives none.
Pgids Range(Pgid from, Pgid to) {
  Pgids ids;
  for (Pgid i = from; i <= to; i++) ids.push_back(i);
  return ids;
}

TEST(Freelist, AllocateTakesExactSizeFirstAndTheLowEnd) {
  Freelist f;
  Pgids ids = Range(10, 14);
  ids.push_back(30);
  f.Init(ids);
  // A request for zero pages answers 0 and takes nothing.
  EXPECT_EQ(f.Allocate(1, 0), 0u);
  EXPECT_EQ(f.FreeCount(), 6u);
  // The free spans are {10, 5} and {30, 1}. Three pages fit only the first, whose low end is cut
  // off, leaving {13, 2}.
  EXPECT_EQ(f.Allocate(1, 3), 10u);
  EXPECT_EQ(f.spans(), (Spans{{13, 2}, {30, 1}}));
  // Page 30 is an exact fit, so it wins over splitting {13, 2}, although 13 is the lower id.
  EXPECT_EQ(f.Allocate(1, 1), 30u);
  EXPECT_EQ(f.Allocate(1, 2), 13u);
  EXPECT_EQ(f.FreeCount(), 0u);
  EXPECT_FALSE(f.Freed(13));

  Freelist g;
  g.Init({2, 3, 10, 11, 12});
  // Five pages are free, but in runs of two and three; a request for four must fail and leave both
  // runs whole.
  EXPECT_EQ(g.Allocate(1, 4), 0u);
  EXPECT_EQ(g.FreeCount(), 5u);
}

TEST(Freelist, ReleaseMergesNeighbours) {
  Freelist f;
  Pgids ids = Range(10, 14);
  for (Pgid i = 17; i <= 20; i++) ids.push_back(i);
  f.Init(ids);
  // An overflow of 1 covers pages 15 and 16, exactly the gap between 10-14 and 17-20. Releasing
  // them joins both neighbours into one span of 5 + 2 + 4 = 11 pages.
  Header h(15, 1);
  f.Free(5, h.page());
  EXPECT_EQ(f.PendingCount(), 2u);
  EXPECT_TRUE(f.Freed(16));
  f.ReleasePendingPages();
  EXPECT_EQ(f.spans(), (Spans{{10, 11}}));
  EXPECT_EQ(f.FreeCount(), 11u);
  EXPECT_EQ(f.PendingCount(), 0u);
}

TEST(Freelist, ReadersHoldBackWhatTheyCanSee) {
  Freelist f;
  f.Init(Range(100, 120));
  // Pages taken by known transactions.
  ASSERT_EQ(f.Allocate(6, 1), 100u);
  ASSERT_EQ(f.Allocate(8, 1), 101u);
  ASSERT_EQ(f.Allocate(3, 1), 102u);
  ASSERT_EQ(f.Allocate(10, 1), 103u);
  ASSERT_EQ(f.Allocate(9, 1), 104u);
  // 50 to 52 were allocated before the list was loaded (no record).
  Header p50(50), p51(51), p52(52), p100(100), p101(101), p102(102), p103(103), p104(104);
  f.Free(4, p50.page());
  f.Free(7, p100.page());
  f.Free(7, p101.page());
  f.Free(7, p102.page());
  f.Free(7, p51.page());
  f.Free(10, p103.page());
  f.Free(10, p104.page());
  f.Free(10, p52.page());

  // The readers are registered out of order on purpose of the check: the result must not depend on
  // it. Page 50, freed under 4, precedes both readers. Pages 100 and 101 have both numbers within
  // 6-8, between the readers, and 103 has both at 10, past them. Reader 5 still sees 102,
  // allocated under 3, and reader 9 sees 104. Without an allocation record, 51 and 52 must be held
  // back.
  f.AddReadonlyTXID(9);
  f.AddReadonlyTXID(5);
  f.ReleasePendingPages();
  Pgids free = f.freePageIds();
  std::set<Pgid> freeSet(free.begin(), free.end());
  for (Pgid id : {50, 100, 101, 103}) EXPECT_TRUE(freeSet.count(id)) << id;
  for (Pgid id : {51, 52, 102, 104}) EXPECT_FALSE(freeSet.count(id)) << id;
  EXPECT_EQ(f.PendingCount(), 4u);

  // With 9 the oldest reader, whatever was freed under 7 can go, with or without an allocation
  // record. Pages 52 and 104 were freed under 10, so they stay.
  f.RemoveReadonlyTXID(5);
  f.ReleasePendingPages();
  free = f.freePageIds();
  freeSet = {free.begin(), free.end()};
  EXPECT_TRUE(freeSet.count(51));
  EXPECT_TRUE(freeSet.count(102));
  EXPECT_FALSE(freeSet.count(52));
  EXPECT_FALSE(freeSet.count(104));

  f.RemoveReadonlyTXID(42);  // not registered: nothing changes
  f.RemoveReadonlyTXID(9);
  f.ReleasePendingPages();
  EXPECT_EQ(f.PendingCount(), 0u);
  // All 21 initial pages are back, and 50, 51 and 52 have joined them although Init never listed
  // them.
  EXPECT_EQ(f.FreeCount(), 21u + 3);
}

TEST(Freelist, WriteAndReadBack) {
  Freelist f;
  f.Init({3, 8, 9});
  Header a(5), b(12);
  f.Free(7, a.page());
  f.Free(7, b.page());
  EXPECT_EQ(f.Count(), 5u);
  // Five ids of 8 bytes follow the 16-byte header, 56 bytes in all.
  EXPECT_EQ(f.EstimatedWritePageSize(), 16u + 40);
  // A buffer of an earlier list: Write leaves nothing of it behind.
  std::vector<uint8_t> buf(4096, 0xAB);
  Page p(buf.data(), buf.size());
  p.SetId(20);
  p.SetOverflow(0);
  f.Write(p);
  EXPECT_EQ(p.Flags(), common::kFreelistPageFlag);
  EXPECT_EQ(p.Count(), 5);
  // Pending pages 5 and 12 are merged in among the free ones; the page does not tell the two kinds
  // apart, so the list that reads it below has nothing pending.
  EXPECT_EQ(p.FreelistPageIds(), (Pgids{3, 5, 8, 9, 12}));
  EXPECT_EQ(std::count(buf.begin() + 16 + 40, buf.end(), 0), 4096 - 16 - 40);

  Freelist g;
  g.Read(p);
  EXPECT_EQ(g.FreeCount(), 5u);
  EXPECT_EQ(g.PendingCount(), 0u);
  EXPECT_EQ(g.freePageIds(), (Pgids{3, 5, 8, 9, 12}));
  // Reload keeps what is pending in memory out of the free set.
  f.Reload(p);
  EXPECT_EQ(f.freePageIds(), (Pgids{3, 8, 9}));
  EXPECT_EQ(f.PendingCount(), 2u);

  Freelist empty;
  std::vector<uint8_t> e(4096, 0xAB);
  Page ep(e.data(), e.size());
  empty.Write(ep);
  EXPECT_EQ(ep.Count(), 0);
  EXPECT_EQ(std::count(e.begin() + 16, e.end(), 0), 4096 - 16);
  empty.Read(ep);
  EXPECT_EQ(empty.Count(), 0u);
}

TEST(Freelist, EmptyInitForgetsWhatWasFree) {
  Freelist f;
  f.Init({10, 11, 12});
  std::vector<uint8_t> buf(4096, 0);
  Page p(buf.data(), buf.size());
  // This first Write makes the list remember 10 to 12 in order. Init must drop that memory as
  // well, or the second Write would still list them.
  f.Write(p);
  f.Init({});
  EXPECT_FALSE(f.Freed(11));
  Header h(11);
  f.Free(4, h.page());  // in use again, so it may be freed
  f.Write(p);
  EXPECT_EQ(p.FreelistPageIds(), (Pgids{11}));
}

TEST(Freelist, LargeListsUseTheLeadingCount) {
  // The sizes straddle the 16-bit count: 65534 still fits, while 65535 equals the marker 0xFFFF
  // and needs the longer form, as does 70000.
  for (size_t n : {size_t{65534}, size_t{65535}, size_t{70000}}) {
    Freelist f;
    Pgids ids(n);
    for (size_t i = 0; i < n; i++) ids[i] = 2 + 2 * i;  // no two adjacent
    f.Init(ids);
    // The longer form spends one more 8-byte slot on the count: 65534 ids take 524288 bytes, 65535
    // take 524304.
    size_t want = 16 + 8 * (n >= 0xFFFF ? n + 1 : n);
    EXPECT_EQ(f.EstimatedWritePageSize(), want);
    std::vector<uint8_t> buf((want / 4096 + 1) * 4096, 0);
    Page p(buf.data(), buf.size());
    f.Write(p);
    if (n < 0xFFFF) {
      EXPECT_EQ(p.Count(), n);
      EXPECT_EQ(common::LoadU64(buf.data() + 16), 2u);
    } else {
      EXPECT_EQ(p.Count(), 0xFFFF);
      // The real count sits in the first slot, which moves the first id from offset 16 to 24.
      EXPECT_EQ(common::LoadU64(buf.data() + 16), n);
      EXPECT_EQ(common::LoadU64(buf.data() + 24), 2u);
    }
    Freelist g;
    g.Read(p);
    EXPECT_EQ(g.freePageIds(), ids);
  }
}

TEST(Freelist, Rollback) {
  Freelist f;
  f.Init({10, 11, 12});
  f.Rollback(3);  // freed nothing
  EXPECT_EQ(f.FreeCount(), 3u);
  // Page 10 now has an allocation record under 4, while page 40 below has none. Rollback has to
  // cope with both.
  ASSERT_EQ(f.Allocate(4, 1), 10u);
  Header h(10), other(40);
  f.Free(5, h.page());
  f.Free(5, other.page());
  EXPECT_EQ(f.PendingCount(), 2u);
  f.Rollback(5);
  EXPECT_EQ(f.PendingCount(), 0u);
  EXPECT_FALSE(f.Freed(10));
  EXPECT_FALSE(f.Freed(40));
  // The allocation record of page 10 is back: freeing it under 6 and releasing
  // the range 4-6 frees it, which needs the record.
  f.Free(6, h.page());
  // Reader 3 is older than the allocation under 4, so it cannot see page 10. If Rollback had lost
  // the record, the page would be held back.
  f.AddReadonlyTXID(3);
  f.ReleasePendingPages();
  EXPECT_EQ(f.freePageIds(), (Pgids{10, 11, 12}));
}

TEST(FreelistDeathTest, Invariants) {
  // In this style each death check runs in a freshly started process, so the lists in this process
  // are unchanged by the calls that die.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    Freelist f;
    EXPECT_DEATH(f.Init({5, 3}), "pgids not sorted");
  }
  {
    Freelist f;
    Header zero(0), one(1);
    EXPECT_DEATH(f.Free(3, zero.page()), "cannot free page 0 or 1: 0");
    EXPECT_DEATH(f.Free(3, one.page()), "cannot free page 0 or 1: 1");
  }
  {
    Freelist f;
    Header h(40, 1), second(41);
    f.Free(3, h.page());
    EXPECT_EQ(f.PendingCount(), 2u);
    EXPECT_DEATH(f.Free(3, second.page()), "page 41 already freed");
  }
  {
    Freelist f;
    f.Init({20});
    ASSERT_EQ(f.Allocate(6, 1), 20u);
    Header h(20);
    // With the variable unset, Free accepts a page its own transaction allocated, and Rollback is
    // what catches it. The next block sets "assert", and Free itself stops.
    unsetenv("LODESTACK_VERIFY");
    f.Free(6, h.page());
    EXPECT_DEATH(f.Rollback(6),
                 "rollback: freed page \\(20\\) was allocated by the same transaction \\(6\\)");
  }
  {
    Freelist f;
    f.Init({20});
    ASSERT_EQ(f.Allocate(6, 1), 20u);
    Header h(20);
    setenv("LODESTACK_VERIFY", "assert", 1);
    EXPECT_DEATH(f.Free(6, h.page()),
                 "free: freed page \\(20\\) was allocated by the same transaction \\(6\\)");
    unsetenv("LODESTACK_VERIFY");
  }
  {
    Freelist f;
    std::vector<uint8_t> buf(64, 0);
    Page p(buf.data(), buf.size());
    p.SetId(7);
    p.SetFlags(common::kLeafPageFlag);
    EXPECT_DEATH(f.Read(p), "invalid freelist page: 7, page type is leaf");
  }
  {
    // Releasing a page that is already free is caught with the checks on.
    Freelist f;
    f.Init({10, 11});
    Header h(12);
    f.Free(3, h.page());
    // Init replaces the free pages but leaves the pending ones, which is how 12 gets into both
    // sets.
    f.Init({10, 11, 12});  // 12 is now both free and pending
    setenv("LODESTACK_VERIFY", "all", 1);
    EXPECT_DEATH(f.ReleasePendingPages(),
                 "detected overlapped free page ID: 12 between ids: \\[12\\] and existing "
                 "f.freemaps: map\\[10:\\{\\} 11:\\{\\} 12:\\{\\}\\]");
    unsetenv("LODESTACK_VERIFY");
  }
}

// Random allocations, frees, releases and rollbacks against a model of the
// free and pending sets, with the self-checks on.
TEST(Freelist, RandomAgainstModel) {
  setenv("LODESTACK_VERIFY", "all", 1);
  std::mt19937_64 rng(7);
  Freelist f;
  Pgids initial;
  for (Pgid i = 2; i < 400; i++)
    if (rng() % 3 == 0) initial.push_back(i);
  f.Init(initial);
  std::set<Pgid> freeModel(initial.begin(), initial.end());
  std::set<Pgid> used;
  for (Pgid i = 2; i < 400; i++)
    if (!freeModel.count(i)) used.insert(i);
  // Ids from hwm on have never been handed out; a request the list cannot serve takes its pages
  // there.
  Pgid hwm = 400;
  std::map<Txid, std::set<Pgid>> pendingModel;
  Txid txid = 10;
  for (int round = 0; round < 3000; round++) {
    txid++;
    std::set<Pgid> freed;
    struct Taken {
      Pgid start;
      size_t n;
      bool fromList;
    };
    std::vector<Taken> taken;
    // Take a few spans.
    for (int k = rng() % 3; k > 0; k--) {
      size_t n = 1 + rng() % 4;
      Pgid start = f.Allocate(txid, n);
      bool fromList = start != 0;
      if (!fromList) {
        start = hwm;
        hwm += n;
      } else {
        // Each erase must remove one id, which proves that the list handed out only pages the
        // model holds as free.
        for (size_t i = 0; i < n; i++) ASSERT_EQ(freeModel.erase(start + i), 1u) << start + i;
      }
      taken.push_back({start, n, fromList});
    }
    // Free a few pages in use (single pages).
    for (int k = rng() % 4; k > 0 && !used.empty(); k--) {
      auto it = used.begin();
      std::advance(it, rng() % used.size());
      Header h(*it);
      f.Free(txid, h.page());
      freed.insert(*it);
      used.erase(it);
    }
    if (rng() % 5 == 0) {
      // The transaction fails: its frees are forgotten, its allocations go back.
      f.Rollback(txid);
      for (Pgid id : freed) used.insert(id);
      for (const Taken& t : taken) {
        if (t.fromList) {
          for (size_t i = 0; i < t.n; i++) freeModel.insert(t.start + i);
        }
      }
      Pgids ids(freeModel.begin(), freeModel.end());
      // Rollback does not return allocations, so the free set is loaded anew with them included.
      // Pages taken at hwm were never free and are left out.
      f.NoSyncReload(ids);
    } else {
      // Pages taken this round become candidates for Free only now, since the checks abort when a
      // transaction frees its own allocation.
      for (const Taken& t : taken)
        for (size_t i = 0; i < t.n; i++) used.insert(t.start + i);
      if (!freed.empty()) pendingModel[txid] = freed;
    }
    // What a commit writes: every free and pending id, in order. Some rounds
    // write nothing, so that several rounds of changes meet in one Write.
    if (rng() % 3 != 0) {
      std::set<Pgid> all = freeModel;
      for (auto& [t, ids] : pendingModel) all.insert(ids.begin(), ids.end());
      std::vector<uint8_t> buf((f.EstimatedWritePageSize() / 4096 + 1) * 4096, 0xAB);
      Page p(buf.data(), buf.size());
      f.Write(p);
      ASSERT_EQ(p.FreelistPageIds(), Pgids(all.begin(), all.end())) << round;
    }
    // With no readers open, the next writer frees everything pending.
    f.ReleasePendingPages();
    for (auto& [t, ids] : pendingModel) freeModel.insert(ids.begin(), ids.end());
    pendingModel.clear();
    ASSERT_EQ(f.FreeCount(), freeModel.size());
    ASSERT_EQ(f.PendingCount(), 0u);
    Pgids got = f.freePageIds();
    ASSERT_EQ(got, Pgids(freeModel.begin(), freeModel.end())) << round;
    // Spans are maximal: no two touch.
    auto spans = f.spans();
    for (size_t i = 1; i < spans.size(); i++)
      ASSERT_LT(spans[i - 1].first + spans[i - 1].second, spans[i].first);
  }
  unsetenv("LODESTACK_VERIFY");
}

}  // namespace
}  // namespace ostrel::lodestack::internal::freelist
