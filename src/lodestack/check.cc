/*
 * Walks the page trees of a database to prove that they are sound, and derives the free pages from
 * the same walk. For each bucket a first pass records every page reached, and a second pass, run
 * only if the first found nothing, checks the order of the keys. The first problem is stored and
 * ends the walk, so what has been recorded is complete only when no problem is set. DB::Check uses
 * a strict walk and then compares the stored free list with the pages reached, while DB::freepages
 * returns the pages that no bucket reached.
 */
#include "lodestack/check.h"

#include <fmt/format.h>

#include <algorithm>

#include "lodestack/bucket.h"
#include "lodestack/db.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/tx.h"

namespace ostrel::lodestack {

using internal::common::Meta;
using internal::common::Page;
using internal::common::Panic;
using internal::common::Panicf;
using internal::common::Pgid;
using internal::common::Pgids;

namespace {
// Lists the page ids from the root down, so root 3, branch 7 and leaf 12 give "[3 7 12]".
std::string FormatPath(const std::vector<Pgid>& path) {
  return fmt::format("[{}]", fmt::join(path, " "));
}
}  // namespace

std::string KeyToString(std::string_view key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * key.size());
  // The bytes must be unsigned: a negative char shifted right would index before the table. Byte
  // 0xAB gives digits 10 and 11, "ab".
  for (unsigned char c : key) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Later texts are dropped, so a caller may go on reporting until it next looks at stopped(), and
// the root cause is the one kept.
void Checker::report(std::string text) {
  if (!problem_) problem_ = std::move(text);
}

// The bucket's own pages are checked before its nested buckets are looked up, because finding
// those relies on a sound tree.
void Checker::recursivelyCheckBucket(Bucket* b) {
  // An inline bucket owns no pages.
  if (b->header().root == 0) return;
  checkInvariantProperties(b->header().root);
  if (stopped()) return;
  b->ForEachBucket([&](std::string_view name) {
    recursivelyCheckBucket(b->NestedBucket(name));
    // This error's text reaches nobody: the result of ForEachBucket is dropped and the real
    // problem is already in problem_.
    return stopped() ? base::Error::New("stopped") : base::Error();
  });
}

// The page walk must come first. The key-order pass has no guard of its own against cycles and
// would recurse without end on a page that leads back to itself.
void Checker::checkInvariantProperties(Pgid root) {
  Path path{root};
  forEachPage(path);
  if (stopped()) return;
  recursivelyCheckPageKeyOrder(root);
}

// Whether page id, of kind flags (0: a branch or a leaf), lies with its overflow inside the file
// and below the high-water mark, and carries its id; read through its header only, so that nothing
// past the file is touched.
bool Checker::pageInside(Pgid id, uint16_t flags, const Path& path) {
  DB* db = tx_.db_;
  Pgid hwm = tx_.meta_.pgid;
  // The smaller limit counts: with a high-water mark of 100 and 80 readable pages, id 79 passes
  // and id 80 is reported. Ids 0 and 1 never pass.
  uint64_t pages = std::min<uint64_t>(hwm, db->readablePages_);
  if (id < 2 || id >= pages) {
    report(fmt::format("page {}: outside the file or the high-water mark {} (stack: {})", id, hwm,
                       FormatPath(path)));
    return false;
  }
  Page h(db->data_ + id * db->pageSize_, internal::common::kPageHeaderSize);
  if (h.Id() != id || (flags ? h.Flags() != flags : !h.IsBranch() && !h.IsLeaf())) {
    report(fmt::format("page {}: header names page {} of type {} (stack: {})", id, h.Id(), h.Typ(),
                       FormatPath(path)));
    return false;
  }
  // The subtraction cannot wrap, since id < pages holds here. With 12 pages, page 10 may have one
  // overflow page (11) but not two.
  if (h.Overflow() >= pages - id) {
    report(
        fmt::format("page {}: {} overflow pages run past the file or the high-water mark {} "
                    "(stack: {})",
                    id, h.Overflow(), hwm, FormatPath(path)));
    return false;
  }
  return true;
}

// The last id in path is the page to visit. All levels share one vector, so each push is undone
// before the next child or an early return.
void Checker::forEachPage(Path& path) {
  // This has to precede tx_.page(), which would otherwise be handed an id that has not been
  // checked.
  if (strict_ && !pageInside(path.back(), 0, path)) return;
  Page p = tx_.page(path.back());
  verifyPageReachable(p, tx_.meta_.pgid, path);
  // Stop at once: a page reached twice may be a cycle.
  if (stopped()) return;
  if (!p.IsBranch()) return;
  for (size_t i = 0; i < p.Count(); i++) {
    path.push_back(p.BranchPageElement(i).pgid);
    forEachPage(path);
    path.pop_back();
    if (stopped()) return;
  }
}

void Checker::verifyPageReachable(const Page& p, Pgid hwm, const Path& path) {
  Pgid id = p.Id();
  if (id > hwm)
    report(fmt::format("page {}: out of bounds: {} (stack: {})", id, hwm, FormatPath(path)));
  // The whole span is claimed for the page: id 7 with 2 overflow pages maps 7, 8 and 9 to 7. A
  // later reference to 8 is therefore caught even though 8 has no record of its own.
  for (Pgid i = id; i <= id + p.Overflow(); i++) {
    if (reachable_.count(i)) {
      report(fmt::format("page {}: multiple references (stack: {})", i, FormatPath(path)));
    }
    reachable_[i] = id;
  }
  if (!p.IsBranch() && !p.IsLeaf()) {
    report(fmt::format("page {}: invalid type: {} (stack: {})", id, p.Typ(), FormatPath(path)));
  }
}

void Checker::recursivelyCheckPageKeyOrder(Pgid root) {
  checkPageKeyOrder(root, std::nullopt, std::nullopt, {});
}

// Returns the last key of the subtree, or nothing if its page is empty. The caller compares that
// key with its next separator, which catches a child that runs into its neighbour. Path is taken
// by value, so the push below needs no pop.
std::optional<std::string_view> Checker::checkPageKeyOrder(Pgid pgid,
                                                           std::optional<std::string_view> low,
                                                           std::optional<std::string_view> high,
                                                           Path path) {
  Page p = tx_.page(pgid);
  path.push_back(pgid);
  if (p.IsLeaf()) {
    std::optional<std::string_view> running = low;
    for (size_t i = 0; i < p.Count(); i++) {
      std::string_view k = p.LeafPageElement(i).key;
      verifyKeyOrder(pgid, "leaf", i, k, running, high, path);
      running = k;
    }
    if (p.Count() == 0) return std::nullopt;
    return running;
  }
  if (p.IsBranch()) {
    std::optional<std::string_view> running = low;
    for (size_t i = 0; i < p.Count() && !stopped(); i++) {
      auto e = p.BranchPageElement(i);
      verifyKeyOrder(e.pgid, "branch", i, e.key, running, high, path);
      // A child's keys end before the next separator; the last child inherits the parent's bound.
      // With separators "a" and "m", child 0 gets the range from "a" up to "m", and child 1 starts
      // at "m".
      std::optional<std::string_view> next = high;
      if (i + 1 < p.Count()) next = p.BranchPageElement(i + 1).key;
      running = checkPageKeyOrder(e.pgid, e.key, next, path);
    }
    if (p.Count() == 0) return std::nullopt;
    return running;
  }
  report(fmt::format("unexpected page type (flags: {:x}) for pgId:{}", p.Flags(), pgid));
  return std::nullopt;
}

// The first key on a page may equal prev, which then comes from an ancestor: a separator can be
// the very first key below it. Later keys must be strictly greater than their predecessor. The
// upper bound is exclusive, so with high "m" the key "lz" passes and "m" does not.
void Checker::verifyKeyOrder(Pgid pgid, std::string_view kind, size_t index, std::string_view key,
                             std::optional<std::string_view> prev,
                             std::optional<std::string_view> high, const Path& path) {
  if (strict_) {
    if ((prev && (index == 0 ? *prev > key : *prev >= key)) || (high && key >= *high)) {
      report(fmt::format("key {} on {} page({}) out of order (stack: {})", index, kind, pgid,
                         FormatPath(path)));
    }
    return;
  }
  if (index == 0 && prev && *prev > key) {
    report(fmt::format(
        "the first key[{}]=(hex){} on {} page({}) needs to be >= the key in the ancestor ({}). "
        "Stack: {}",
        0, KeyToString(key), kind, pgid, KeyToString(*prev), FormatPath(path)));
  }
  if (index > 0 && prev) {
    if (*prev > key) {
      report(fmt::format(
          "key[{}]=(hex){} on {} page({}) needs to be > (found <) than previous element (hex){}. "
          "Stack: {}",
          index, KeyToString(key), kind, pgid, KeyToString(*prev), FormatPath(path)));
    } else if (*prev == key) {
      report(fmt::format(
          "key[{}]=(hex){} on {} page({}) needs to be > (found =) than previous element (hex){}. "
          "Stack: {}",
          index, KeyToString(key), kind, pgid, KeyToString(*prev), FormatPath(path)));
    }
  }
  if (high && key >= *high) {
    report(fmt::format(
        "key[{}]=(hex){} on {} page({}) needs to be < than key of the next element in ancestor "
        "(hex){}. Pages stack: {}",
        index, KeyToString(key), kind, pgid, KeyToString(*high), FormatPath(path)));
  }
}

base::Error DB::Check() {
  auto tx = beginTx();
  if (!tx) return tx.error();
  Checker ck(**tx, true);
  ck.recursivelyCheckBucket((*tx)->root_);
  const Meta m = (*tx)->meta_;
  // The free list is looked at only after a walk without problems, and pageInside also demands the
  // free-list flag before the page is read.
  if (!ck.problem() && m.freelist != internal::common::kPgidNoFreelist &&
      ck.pageInside(m.freelist, internal::common::kFreelistPageFlag, {m.freelist})) {
    Page p = page(m.freelist);
    for (Pgid i = m.freelist; i <= m.freelist + p.Overflow(); i++) {
      if (ck.reachable().count(i)) ck.report(fmt::format("page {}: free list and reachable", i));
    }
    // The entry count and entries must lie inside the list's pages.
    size_t room = (p.size() - internal::common::kPageHeaderSize) / 8;
    uint64_t first = p.Count() == 0xFFFF ? 1 : 0;
    uint64_t count =
        first ? internal::common::LoadU64(p.data() + internal::common::kPageHeaderSize) : p.Count();
    if (count > room - first) {
      ck.report(fmt::format("free-list page {}: {} entries do not fit", m.freelist, count));
    } else {
      // Each listed id must be in range, occur once, and belong neither to a bucket nor to the
      // pages of the list itself.
      std::unordered_set<Pgid> seen;
      for (Pgid id : p.FreelistPageIds()) {
        if (id < 2 || id >= m.pgid) {
          ck.report(fmt::format("free page {} outside 2..{}", id, m.pgid - 1));
        } else if (!seen.insert(id).second) {
          ck.report(fmt::format("free page {} listed twice", id));
        } else if (ck.reachable().count(id) ||
                   (id >= m.freelist && id <= m.freelist + p.Overflow())) {
          ck.report(fmt::format("page {}: free and reachable", id));
        }
        if (ck.problem()) break;
      }
    }
  }
  (*tx)->Rollback();
  if (ck.problem()) return base::Wrapf(ErrInvalid(), "invalid database: {}", *ck.problem());
  return {};
}

// Collects the complement of the walk in ascending order: with a high-water mark of 8 and pages 2,
// 3 and 5 reached, the result is 4, 6 and 7.
Pgids DB::freepages() {
  auto tx = beginTx();
  if (!tx) Panic("freepages: failed to open read only tx");
  Checker ck(**tx);
  ck.recursivelyCheckBucket((*tx)->root_);
  // A walk that stopped early has not seen all pages in use, and the loop below would return the
  // unseen ones as free.
  if (ck.problem()) Panicf("freepages: failed to get all reachable pages ({})", *ck.problem());
  Pgids fids;
  for (Pgid i = 2; i < (*tx)->meta_.pgid; i++) {
    if (!ck.reachable().count(i)) fids.push_back(i);
  }
  if ((*tx)->Rollback()) Panic("freepages: failed to rollback tx");
  return fids;
}

}  // namespace ostrel::lodestack
