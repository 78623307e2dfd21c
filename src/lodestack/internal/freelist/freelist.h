// The free-page list: pages the file no longer uses, and pages given up by a
// transaction that some reader may still see (pending under that transaction).
//
// Not thread-safe: the handle touches the reader ids only under its meta lock
// and everything else only from the single write transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lodestack/internal/common/page.h"
#include "lodestack/internal/common/types.h"

namespace ostrel::lodestack::internal::freelist {

using common::Page;
using common::Pgid;
using common::Pgids;
using common::Txid;

// The span-map kind ("hashmap"): free pages as maximal runs indexed by size,
// by first page and by last page.
class Freelist {
 public:
  // Replaces the free spans with the sorted ids.
  void Init(const Pgids& ids);
  // The first of n contiguous free pages taken for txid, or 0 when no span fits.
  Pgid Allocate(Txid txid, size_t n);
  // Makes the record p (and its overflow pages) pending under txid.
  void Free(Txid txid, const Page& p);
  // Forgets what txid freed.
  void Rollback(Txid txid);
  void AddReadonlyTXID(Txid txid);
  void RemoveReadonlyTXID(Txid txid);
  // Frees every pending page that no registered reader can still see.
  void ReleasePendingPages();
  // The same for the readers of these transaction numbers (repeats allowed)
  // in place of the registered ones.
  void ReleasePendingPages(std::vector<Txid> readers);

  size_t FreeCount() const;
  size_t PendingCount() const;
  size_t Count() const { return FreeCount() + PendingCount(); }
  // Bytes of the free-list page that Write fills.
  size_t EstimatedWritePageSize() const;

  // Writes every free and pending id into p, whose id and overflow are set,
  // and zeroes the rest of p.
  void Write(Page p);
  // Loads a free-list page: everything in it becomes free.
  void Read(const Page& p);
  // Read, then drops the ids that are pending in memory.
  void Reload(const Page& p);
  // Init with ids minus the pending ones.
  void NoSyncReload(const Pgids& ids);
  // All pending ids merged with the free ones into dst (at least Count() long).
  void Copyall(std::span<Pgid> dst) const;
  // The free ids, ascending.
  Pgids freePageIds() const;

  // Whether id is free or pending.
  bool Freed(Pgid id) const { return cache_.count(id) != 0; }
  // The free spans {start, size}, by start.
  std::vector<std::pair<Pgid, uint64_t>> spans() const;

 private:
  struct txPending {
    Pgids ids;
    std::vector<Txid> alloctx;
    Txid lastReleaseBegin = 0;
  };

  void release(Txid txid);
  void releaseRange(Txid begin, Txid end);
  void mergeSpans(Pgids ids);
  void mergeWithExistingSpan(Pgid start, Pgid end);
  void addSpan(Pgid start, uint64_t size);
  void delSpan(Pgid start, uint64_t size);
  void reindex();
  void verifyMaps(const Pgids& ids) const;
  // id becomes free or pending (enter) or stops being either (leave).
  void enter(Pgid id);
  void leave(Pgid id);
  void touch(Pgid id);
  // Brings all_ up to date with cache_.
  void syncAll();

  std::vector<Txid> readonlyTXIDs_;
  std::unordered_map<Pgid, Txid> allocs_;
  std::unordered_set<Pgid> cache_;
  std::map<Txid, txPending> pending_;

  uint64_t freePagesCount_ = 0;
  // Ordered by size so that the tie in Allocate goes to the smallest fitting
  // span and, within a size, to the lowest start.
  std::map<uint64_t, std::set<Pgid>> freemaps_;
  // forwardMap_ keeps the spans ordered for the walks that rebuild the list;
  // its nodes come from one pool, close together, so a walk does not miss the
  // cache on every step.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::map<Pgid, uint64_t> forwardMap_{&pool_};
  std::pmr::unordered_map<Pgid, uint64_t> backwardMap_{&pool_};

  // Every commit writes all free and pending ids, of which only a few changed
  // since the last: all_ holds them in order as of the last Write, touched_
  // the ids that entered or left cache_ since, so Write merges those few in
  // and copies the rest.
  Pgids all_;
  Pgids touched_;
  Pgids merged_;
  bool allValid_ = false;
};

}  // namespace ostrel::lodestack::internal::freelist
