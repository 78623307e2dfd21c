/*
 * Tracks which pages can be reused. Free pages are kept as spans of consecutive ids in three maps,
 * by first page, last page and size, which addSpan and delSpan change together. Allocate cuts
 * pages from a span; Free parks pages in pending_ under the freeing transaction, and
 * ReleasePendingPages turns them into spans once no registered reader stands in the way. cache_
 * holds free and pending ids alike, and Write stores that set through its sorted copy all_. Init
 * rebuilds the spans and leaves pending_ alone.
 */
#include "lodestack/internal/freelist/freelist.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "lodestack/internal/common/verify.h"

namespace ostrel::lodestack::internal::freelist {

using common::Assert;
using common::Panicf;

namespace {

// Stands for "no upper bound" in release ranges, and for the oldest reader when there is none.
constexpr Txid kAllTx = std::numeric_limits<Txid>::max();

// Go-style "%v" of an id list and of page sets.
std::string FormatIds(const Pgids& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }
std::string FormatSet(const std::set<Pgid>& s) {
  std::string out = "map[";
  bool first = true;
  for (Pgid id : s) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{{}}", id);
  }
  return out + "]";
}

}  // namespace

// Cuts the ascending ids into maximal runs: {3,4,5,9} becomes the spans (3, size 3) and (9, size
// 1). Both exits call reindex, since cache_ must match the new spans.
void Freelist::Init(const Pgids& ids) {
  freePagesCount_ = 0;
  freemaps_.clear();
  forwardMap_.clear();
  backwardMap_.clear();
  if (ids.empty()) {
    reindex();
    return;
  }
  if (!std::is_sorted(ids.begin(), ids.end())) common::Panic("pgids not sorted");
  Pgid start = ids[0];
  uint64_t size = 1;
  for (size_t i = 1; i < ids.size(); i++) {
    if (ids[i] == ids[i - 1] + 1) {
      size++;
    } else {
      addSpan(start, size);
      start = ids[i];
      size = 1;
    }
  }
  addSpan(start, size);
  reindex();
}

// Returns the first of n consecutive pages, or 0 when no span is long enough. An exact size is
// preferred, then the next larger one, and within a size the lowest start. Taking 2 pages from
// span (10, size 5) returns 10 and leaves (12, size 3).
Pgid Freelist::Allocate(Txid txid, size_t n) {
  if (n == 0) return 0;
  auto take = [&](std::map<uint64_t, std::set<Pgid>>::iterator cls) {
    // Size and start are copied out first because delSpan may erase the size class that cls points
    // to.
    uint64_t size = cls->first;
    Pgid start = *cls->second.begin();
    delSpan(start, size);
    allocs_[start] = txid;
    if (size > n) addSpan(start + n, size - n);
    for (Pgid i = 0; i < n; i++) leave(start + i);
    return start;
  };
  if (auto exact = freemaps_.find(n); exact != freemaps_.end()) return take(exact);
  if (auto larger = freemaps_.upper_bound(n); larger != freemaps_.end()) return take(larger);
  return 0;
}

// Moves a page and its overflow pages to pending under txid; they can't be allocated until
// released. Page 5 with overflow 2 adds 5, 6 and 7, each with the transaction that allocated the
// run, or 0 when allocs_ has no record of it.
void Freelist::Free(Txid txid, const Page& p) {
  Pgid id = p.Id();
  if (id <= 1) Panicf("cannot free page 0 or 1: {}", id);
  txPending& txp = pending_[txid];
  Txid allocTxid = 0;
  if (auto it = allocs_.find(id); it != allocs_.end()) {
    allocTxid = it->second;
    allocs_.erase(it);
  }
  if (allocTxid == txid && common::IsVerificationEnabled(common::kVerifyAssert)) {
    Panicf("free: freed page ({}) was allocated by the same transaction ({})", id, txid);
  }
  for (Pgid i = id; i <= id + p.Overflow(); i++) {
    // cache_ covers free and pending pages, so one lookup catches both kinds of double free.
    if (cache_.count(i)) Panicf("page {} already freed", i);
    txp.ids.push_back(i);
    txp.alloctx.push_back(allocTxid);
    enter(i);
  }
}

// Takes the transaction's freed pages out of pending, so they count as in use again, and restores
// their allocation records. Spans are not touched here; Reload and NoSyncReload rebuild those. A
// transaction without pending pages returns early.
void Freelist::Rollback(Txid txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  txPending& txp = it->second;
  for (size_t i = 0; i < txp.ids.size(); i++) {
    Pgid id = txp.ids[i];
    leave(id);
    Txid tx = txp.alloctx[i];
    if (tx == 0) continue;
    if (tx == txid) {
      Panicf("rollback: freed page ({}) was allocated by the same transaction ({})", id, txid);
    }
    allocs_[id] = tx;
  }
  pending_.erase(it);
  // The restored records carry other transaction ids, so this sweep removes just the ones made by
  // txid itself.
  for (auto a = allocs_.begin(); a != allocs_.end();) {
    if (a->second == txid) {
      a = allocs_.erase(a);
    } else {
      ++a;
    }
  }
}

void Freelist::AddReadonlyTXID(Txid txid) { readonlyTXIDs_.push_back(txid); }

// Removes one occurrence, so two readers on the same txid need two calls. The last entry fills the
// gap, which is why the list has no fixed order.
void Freelist::RemoveReadonlyTXID(Txid txid) {
  for (size_t i = 0; i < readonlyTXIDs_.size(); i++) {
    if (readonlyTXIDs_[i] == txid) {
      readonlyTXIDs_[i] = readonlyTXIDs_.back();
      readonlyTXIDs_.pop_back();
      return;
    }
  }
}

void Freelist::ReleasePendingPages() { ReleasePendingPages(readonlyTXIDs_); }

// Works on its own sorted copy. With readers 5 and 9 it releases everything freed up to 4, then
// pages both allocated and freed within 6..8, then within 10 and up. A repeated reader yields an
// empty range, which releaseRange ignores.
void Freelist::ReleasePendingPages(std::vector<Txid> readers) {
  std::sort(readers.begin(), readers.end());
  Txid minid = readers.empty() ? kAllTx : readers.front();
  // Guards against wrapping below zero, as does the test in the loop.
  if (minid > 0) release(minid - 1);
  Txid begin = minid;
  for (Txid t : readers) {
    if (t > 0) releaseRange(begin, t - 1);
    begin = t + 1;
  }
  releaseRange(begin, kAllTx);
}

void Freelist::release(Txid txid) {
  Pgids ids;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    ids.insert(ids.end(), it->second.ids.begin(), it->second.ids.end());
    it = pending_.erase(it);
  }
  mergeSpans(std::move(ids));
}

// A page allocated and freed between two neighbouring readers was never visible to either: the
// older one began before it existed, the newer one after it was gone. Other pages of the same
// entry stay pending.
void Freelist::releaseRange(Txid begin, Txid end) {
  if (begin > end) return;
  Pgids ids;
  for (auto it = pending_.lower_bound(begin); it != pending_.end() && it->first <= end;) {
    txPending& p = it->second;
    // This entry was already sifted with the same lower bound.
    if (p.lastReleaseBegin == begin) {
      ++it;
      continue;
    }
    for (size_t i = 0; i < p.ids.size();) {
      Txid atx = p.alloctx[i];
      if (atx >= begin && atx <= end) {
        ids.push_back(p.ids[i]);
        // The last element fills the hole in both arrays, keeping ids and alloctx paired. i stays
        // put so that the moved element is tested too.
        p.ids[i] = p.ids.back();
        p.ids.pop_back();
        p.alloctx[i] = p.alloctx.back();
        p.alloctx.pop_back();
      } else {
        i++;
      }
    }
    p.lastReleaseBegin = begin;
    if (p.ids.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  mergeSpans(std::move(ids));
}

size_t Freelist::FreeCount() const {
  common::Verify([&] {
    uint64_t n = 0;
    for (auto& [start, size] : forwardMap_) n += size;
    Assert(n == freePagesCount_, "freePagesCount ({}) is out of sync with free pages map ({})",
           freePagesCount_, n);
  });
  return freePagesCount_;
}

size_t Freelist::PendingCount() const {
  size_t n = 0;
  for (auto& [txid, p] : pending_) n += p.ids.size();
  return n;
}

size_t Freelist::EstimatedWritePageSize() const {
  // From 0xFFFF ids on, the real count takes a slot of its own: 65535 ids need 16 + 8 * 65536 =
  // 524304 bytes.
  size_t n = Count();
  if (n >= 0xFFFF) n++;
  return common::kPageHeaderSize + 8 * n;
}

// Stores free and pending ids together, so a plain Read of the page later makes them all free.
// Sets flags and count; the page's id and overflow are left as they are.
void Freelist::Write(Page p) {
  p.SetFlags(common::kFreelistPageFlag);
  syncAll();
  size_t n = all_.size();
  common::Verify([&] {
    Assert(n == Count(), "freelist writes {} ids but holds {} free and pending", n, Count());
  });
  Assert(EstimatedWritePageSize() <= p.size(), "freelist of {} ids does not fit {} bytes", n,
         p.size());
  size_t idx = 0;
  if (n < 0xFFFF) {
    p.SetCount(static_cast<uint16_t>(n));
  } else {
    p.SetCount(0xFFFF);
    common::StoreU64(p.data() + common::kPageHeaderSize, n);
    idx = 1;
  }
  uint8_t* out = p.data() + common::kPageHeaderSize + 8 * idx;
  // In memory the ids already have the file's byte order here, so one copy does.
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out, all_.data(), 8 * n);
    out += 8 * n;
  } else {
    for (Pgid id : all_) {
      common::StoreU64(out, id);
      out += 8;
    }
  }
  // The buffer may come unzeroed (see DB::allocate).
  std::memset(out, 0, size_t(p.data() + p.size() - out));
}

void Freelist::Read(const Page& p) {
  if (p.Flags() != common::kFreelistPageFlag) {
    Panicf("invalid freelist page: {}, page type is {}", p.Id(), p.Typ());
  }
  Pgids ids = p.FreelistPageIds();
  common::SortPgids(ids);
  Init(ids);
}

// The page may list ids that are still pending in memory. Read first makes them free, and
// NoSyncReload then filters them out.
void Freelist::Reload(const Page& p) {
  Read(p);
  NoSyncReload(freePageIds());
}

// ids must be ascending; the filter keeps their order, and Init panics on unsorted input.
void Freelist::NoSyncReload(const Pgids& ids) {
  std::unordered_set<Pgid> pending;
  for (auto& [txid, p] : pending_) pending.insert(p.ids.begin(), p.ids.end());
  Pgids keep;
  keep.reserve(ids.size());
  for (Pgid id : ids)
    if (!pending.count(id)) keep.push_back(id);
  Init(keep);
}

// dst needs room for the free and pending ids together, or Mergepgids panics.
void Freelist::Copyall(std::span<Pgid> dst) const {
  Pgids pending;
  pending.reserve(PendingCount());
  for (auto& [txid, p] : pending_) pending.insert(pending.end(), p.ids.begin(), p.ids.end());
  common::SortPgids(pending);
  Pgids free = freePageIds();
  common::Mergepgids(dst, pending, free);
}

std::vector<std::pair<Pgid, uint64_t>> Freelist::spans() const {
  return {forwardMap_.begin(), forwardMap_.end()};
}

// Copyall and NoSyncReload need this list ascending, so forwardMap_ has to iterate by start.
Pgids Freelist::freePageIds() const {
  Pgids ids;
  ids.reserve(freePagesCount_);
  for (auto [start, size] : forwardMap_)
    for (uint64_t i = 0; i < size; i++) ids.push_back(start + i);
  return ids;
}

// Splits the ids into runs, so {7,3,4} is added as 3..4 and 7..7. The ids come from pending_ and
// are already in cache_, so cache_ and the touched list need no update.
void Freelist::mergeSpans(Pgids ids) {
  if (ids.empty()) return;
  common::SortPgids(ids);
  common::Verify([&] { verifyMaps(ids); });
  size_t i = 0;
  while (i < ids.size()) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) j++;
    mergeWithExistingSpan(ids[i], ids[j]);
    i = j + 1;
  }
}

// Joins the run start..end with free neighbours on both sides, so adjacent spans don't stay
// separate. Adding 5..7 between the spans 3..4 and 8..9 deletes both and adds (3, size 2 + 3 + 2 =
// 7).
void Freelist::mergeWithExistingSpan(Pgid start, Pgid end) {
  Pgid newStart = start;
  uint64_t newSize = end - start + 1;
  if (auto prev = backwardMap_.find(start - 1); prev != backwardMap_.end()) {
    uint64_t prevSize = prev->second;
    Pgid prevStart = start - prevSize;
    delSpan(prevStart, prevSize);
    newStart -= prevSize;
    newSize += prevSize;
  }
  if (auto next = forwardMap_.find(end + 1); next != forwardMap_.end()) {
    uint64_t nextSize = next->second;
    delSpan(end + 1, nextSize);
    newSize += nextSize;
  }
  addSpan(newStart, newSize);
}

// A span (3, size 7) is entered under its first page 3, its last page 9 and its size 7.
void Freelist::addSpan(Pgid start, uint64_t size) {
  backwardMap_[start - 1 + size] = size;
  forwardMap_[start] = size;
  freemaps_[size].insert(start);
  freePagesCount_ += size;
}

// start and size must match an existing span exactly, since the count drops by size in any case.
void Freelist::delSpan(Pgid start, uint64_t size) {
  forwardMap_.erase(start);
  backwardMap_.erase(start + size - 1);
  auto cls = freemaps_.find(size);
  if (cls != freemaps_.end()) {
    cls->second.erase(start);
    // Allocate takes the first start of a size class unchecked, so an empty class must not remain.
    if (cls->second.empty()) freemaps_.erase(cls);
  }
  freePagesCount_ -= size;
}

// Rebuilds cache_ from spans and pending pages. all_ is marked stale, so the next syncAll builds
// it afresh.
void Freelist::reindex() {
  cache_.clear();
  for (Pgid id : freePageIds()) cache_.insert(id);
  for (auto& [txid, p] : pending_) cache_.insert(p.ids.begin(), p.ids.end());
  allValid_ = false;
  touched_.clear();
}

void Freelist::enter(Pgid id) {
  cache_.insert(id);
  touch(id);
}

void Freelist::leave(Pgid id) {
  cache_.erase(id);
  touch(id);
}

void Freelist::touch(Pgid id) {
  // A stale all_ will be rebuilt from cache_ as a whole, so single changes need no record.
  if (!allValid_) return;
  // Long without a Write (a handle that keeps no free-list page): starting
  // over costs less than the merge, and the list stays bounded.
  if (touched_.size() >= all_.size() + 4096) {
    allValid_ = false;
    touched_.clear();
    return;
  }
  touched_.push_back(id);
}

// Brings all_ in line with cache_. Normally it merges in just the touched ids: with all_ {2,5,9},
// 5 gone and 7 added, it copies 2, drops 5, inserts 7 and copies 9.
void Freelist::syncAll() {
  if (!allValid_) {
    all_.assign(cache_.begin(), cache_.end());
    common::SortPgids(all_);
    touched_.clear();
    allValid_ = true;
    return;
  }
  if (touched_.empty()) return;
  common::SortPgids(touched_);
  // An id that left and came back is listed twice and would otherwise be written twice.
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  merged_.clear();
  merged_.reserve(all_.size() + touched_.size());
  auto at = all_.begin();
  for (Pgid id : touched_) {
    auto next = std::lower_bound(at, all_.end(), id);
    merged_.insert(merged_.end(), at, next);
    at = next;
    if (at != all_.end() && *at == id) ++at;
    // touched_ says only that an id changed; cache_ decides whether it is in the set now.
    if (cache_.count(id)) merged_.push_back(id);
  }
  merged_.insert(merged_.end(), at, all_.end());
  all_.swap(merged_);
  touched_.clear();
}

// Expands the three span maps into page sets, which must agree, then checks that ids holds no
// duplicate and no page already free. Duplicates are found by comparing neighbours, so ids must be
// sorted.
void Freelist::verifyMaps(const Pgids& ids) const {
  std::set<Pgid> fromFreemaps, fromForward, fromBackward;
  for (auto& [size, starts] : freemaps_) {
    for (Pgid start : starts) {
      for (uint64_t i = 0; i < size; i++) {
        if (!fromFreemaps.insert(start + i).second) {
          Panicf("detected duplicated free page ID: {} in f.freemaps: {}", start + i,
                 FormatSet(fromFreemaps));
        }
      }
    }
  }
  for (auto& [start, size] : forwardMap_) {
    for (uint64_t i = 0; i < size; i++) {
      if (!fromForward.insert(start + i).second) {
        Panicf("detected duplicated free page ID: {} in f.forwardMap: {}", start + i,
               FormatSet(fromForward));
      }
    }
  }
  for (auto& [end, size] : backwardMap_) {
    for (uint64_t i = 0; i < size; i++) {
      if (!fromBackward.insert(end - i).second) {
        Panicf("detected duplicated free page ID: {} in f.backwardMap: {}", end - i,
               FormatSet(fromBackward));
      }
    }
  }
  if (fromFreemaps != fromForward) {
    Panicf("Detected mismatch, f.freemaps: {}, f.forwardMap: {}", FormatSet(fromFreemaps),
           FormatSet(fromForward));
  }
  if (fromFreemaps != fromBackward) {
    Panicf("Detected mismatch, f.freemaps: {}, f.backwardMap: {}", FormatSet(fromFreemaps),
           FormatSet(fromBackward));
  }
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0 && ids[i] == ids[i - 1]) {
      Panicf("detected duplicated free ID: {} in ids: {}", ids[i], FormatIds(ids));
    }
    if (fromFreemaps.count(ids[i])) {
      Panicf("detected overlapped free page ID: {} between ids: {} and existing f.freemaps: {}",
             ids[i], FormatIds(ids), FormatSet(fromFreemaps));
    }
  }
}

}  // namespace ostrel::lodestack::internal::freelist
