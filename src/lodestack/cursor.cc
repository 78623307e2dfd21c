/*
 * Walks a bucket's tree in key order by keeping the path from the root to the current leaf on a
 * stack, each level holding a page or an in-memory node and an index into it. First, Last and Seek
 * rebuild that path from the root, while Next and Prev climb it to the nearest level with room to
 * move and descend again, so they give none until a path exists. The private moves yield raw
 * entries with flags, and item turns these into what callers see. Delete is the one call that
 * changes the tree, and it does so through nodes.
 */
#include "lodestack/cursor.h"

#include <algorithm>

#include "lodestack/bucket.h"
#include "lodestack/db.h"
#include "lodestack/errors.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/node.h"
#include "lodestack/tx.h"

namespace ostrel::lodestack {

using internal::common::Assert;
using internal::common::Inode;
using internal::common::kBucketLeafFlag;
using internal::common::Panicf;
using internal::common::Pgid;

// A level with a node is read from the node and its page is ignored, here and in the searches
// below.
size_t Cursor::elemRef::count() const {
  return node != nullptr ? node->inodes.size() : page.Count();
}

bool Cursor::elemRef::isLeaf() const { return node != nullptr ? node->isLeaf : page.IsLeaf(); }

void Cursor::assertOpen() const { Assert(bucket_->tx_->db_ != nullptr, "tx closed"); }

Item Cursor::item(const Raw& r) {
  if (!r.key) return {};
  // The raw value of a nested bucket is withheld, so a key without a value marks a bucket, while a
  // plain key with an empty value still has one.
  if (r.flags & kBucketLeafFlag) return {r.key, std::nullopt};
  return {r.key, r.value};
}

Item Cursor::First() {
  assertOpen();
  return item(first());
}

Item Cursor::Last() {
  assertOpen();
  return item(last());
}

Item Cursor::Next() {
  assertOpen();
  return item(next());
}

Item Cursor::Prev() {
  assertOpen();
  return item(prev());
}

Item Cursor::Seek(std::string_view key) {
  assertOpen();
  Raw r = seek(key);
  const elemRef& top = stack_.back();
  // The search can stop one past the end of a leaf whose successor lies in the next one. With
  // leaves [a, c] and [m, p], seeking d ends in the first leaf at index 2 of 2, and next() moves
  // on to m.
  if (top.index >= top.count()) r = next();
  return item(r);
}

base::Error Cursor::Delete() {
  Tx* tx = bucket_->tx_;
  if (tx->db_ == nullptr) return ErrTxClosed();
  if (!tx->writable_) return ErrTxNotWritable();
  Raw r = keyValue();
  if (r.flags & kBucketLeafFlag) return ErrIncompatibleValue();
  // With no current key this is skipped and the call succeeds without a change.
  if (r.key) node()->del(*r.key);
  return {};
}

Cursor::Raw Cursor::seek(std::string_view key) {
  assertOpen();
  stack_.clear();
  search(key, bucket_->header_.root);
  return keyValue();
}

void Cursor::push(Pgid pgid, bool atEnd) {
  // No sound tree is this deep; a damaged file may hold a cycle.
  Assert(stack_.size() < kMaxTreeDepth, "page {}: tree deeper than {} levels", pgid, kMaxTreeDepth);
  lodestack::Bucket::PageNode pn;
  Tx* tx = bucket_->tx_;
  // Root 0 marks an inline bucket, which has no page of its own to look up, so it goes through
  // pageNode even for a reader.
  if (!tx->writable_ && bucket_->header_.root != 0) {
    // A reader's pages come straight from the mapping: it has no nodes and
    // no page buffers.
    pn.page = tx->db_->page(pgid);
    pn.page.FastCheck(pgid);
  } else {
    pn = bucket_->pageNode(pgid);
  }
  if (pn.node == nullptr && !pn.page.IsBranch() && !pn.page.IsLeaf()) {
    Panicf("invalid page type: {}: {:x}", pn.page.Id(), pn.page.Flags());
  }
  elemRef ref{pn.page, pn.node, 0};
  // The index stays 0 for an empty level, since count() - 1 would wrap around.
  if (atEnd && ref.count() > 0) ref.index = ref.count() - 1;
  stack_.push_back(ref);
}

Cursor::Raw Cursor::first() {
  stack_.clear();
  push(bucket_->header_.root, false);
  goToFirstElementOnTheStack();
  // An empty leaf (left by deletes before the commit) is skipped.
  if (stack_.back().count() == 0) return next();
  return keyValue();
}

Cursor::Raw Cursor::last() {
  stack_.clear();
  push(bucket_->header_.root, true);
  goToLastElementOnTheStack();
  if (stack_.back().count() == 0) return prev();
  return keyValue();
}

// Climbs from the leaf to the first level that has a further element, steps it, drops the levels
// below and descends along their first elements. A climb that finds none has changed no index, so
// the position holds.
Cursor::Raw Cursor::next() {
  if (stack_.empty()) return {};
  for (;;) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; i--) {
      elemRef& ref = stack_[i];
      // Adding to the index, rather than subtracting from the count, keeps an empty leaf from
      // wrapping.
      if (ref.index + 1 < ref.count()) {
        ref.index++;
        break;
      }
    }
    if (i < 0) return {};
    stack_.resize(i + 1);
    goToFirstElementOnTheStack();
    // The next round climbs from this empty leaf and so passes over it.
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

Cursor::Raw Cursor::prev() {
  if (stack_.empty()) return {};
  for (;;) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; i--) {
      elemRef& ref = stack_[i];
      if (ref.index > 0) {
        ref.index--;
        // Past the end of a leaf (a Seek beyond its last key): its last key.
        if (ref.index >= ref.count() && ref.count() > 0) ref.index = ref.count() - 1;
        break;
      }
    }
    // The climb reached past the root without changing an index, so the cursor stays on its first
    // element.
    if (i < 0) return {};
    stack_.resize(i + 1);
    goToLastElementOnTheStack();
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

namespace {
Pgid childPgid(const internal::common::Page& page, const Node* node, size_t index) {
  if (node != nullptr) {
    // A branch with no elements fails here too, as even index 0 is out of range.
    Assert(index < node->inodes.size(), "branch node with {} elements has no element {}",
           node->inodes.size(), index);
    return node->inodes[index].pgid;
  }
  Assert(index < page.Count(), "branch page {} with {} elements has no element {}", page.Id(),
         page.Count(), index);
  return page.BranchPageElement(index).pgid;
}
}  // namespace

void Cursor::goToFirstElementOnTheStack() {
  for (;;) {
    const elemRef& ref = stack_.back();
    if (ref.isLeaf()) break;
    // The child's number is worked out before push runs, because push may move the levels kept on
    // the heap and leave ref dangling.
    push(childPgid(ref.page, ref.node, ref.index), false);
  }
}

void Cursor::goToLastElementOnTheStack() {
  for (;;) {
    const elemRef& ref = stack_.back();
    if (ref.isLeaf()) break;
    push(childPgid(ref.page, ref.node, ref.index), true);
  }
}

// Descends one level per call, recording at each branch the child taken, and ends with nsearch in
// the leaf.
void Cursor::search(std::string_view key, Pgid pgid) {
  push(pgid, false);
  elemRef& ref = stack_.back();
  if (ref.isLeaf()) {
    nsearch(key);
    return;
  }
  size_t n = ref.count();
  size_t index;
  Pgid child;
  if (ref.node != nullptr) {
    const auto& in = ref.node->inodes;
    index = std::lower_bound(in.begin(), in.end(), key,
                             [](const Inode& a, std::string_view k) { return a.key < k; }) -
            in.begin();
    bool exact = index < n && in[index].key == key;
    // The lower bound is the first key not below the target, so without an exact match the child
    // is one to the left. With keys b, f, m, target g gives 2 and steps back to 1 (f); target a
    // stays at 0.
    if (!exact && index > 0) index--;
    child = childPgid(ref.page, ref.node, index);
  } else {
    // The child to follow is the last whose key is not above key (or the
    // first): one comparison per step, none for an exact match.
    ref.page.PrefetchBranchSearch();
    size_t lo = 0, hi = n;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (internal::common::KeyLess(key, ref.page.BranchPageElement(mid).key)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // Here lo counts the keys not above the target: for b, f, m and target g it ends at 2, giving
    // index 1, the same child as the node branch picks.
    index = lo > 0 ? lo - 1 : 0;
    child = ref.page.BranchPageElement(index).pgid;
  }
  // Stored before the recursion, since next, prev and node() retrace the path by these indexes.
  ref.index = index;
  search(key, child);
}

// Leaves the index at the first key not below the target, which equals the count when every key is
// smaller; keyValue then reports none.
void Cursor::nsearch(std::string_view key) {
  elemRef& ref = stack_.back();
  if (ref.node != nullptr) {
    const auto& in = ref.node->inodes;
    ref.index = std::lower_bound(in.begin(), in.end(), key,
                                 [](const Inode& a, std::string_view k) { return a.key < k; }) -
                in.begin();
    return;
  }
  ref.page.PrefetchLeafSearch();
  size_t lo = 0, hi = ref.page.Count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (internal::common::KeyLess(ref.page.LeafPageElement(mid).key, key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  ref.index = lo;
}

Cursor::Raw Cursor::keyValue() const {
  if (stack_.empty()) return {};
  const elemRef& ref = stack_.back();
  if (ref.count() == 0 || ref.index >= ref.count()) return {};
  if (ref.node != nullptr) {
    const Inode& in = ref.node->inodes[ref.index];
    return {in.key, in.value, in.flags};
  }
  auto e = ref.page.LeafPageElement(ref.index);
  return {e.key, e.value, e.flags};
}

// Gives the leaf as a node that can be changed. When the top level was read from a page, the path
// is retraced from the root, using the stored indexes to pick each child node.
Node* Cursor::node() {
  Assert(!stack_.empty(), "accessing a node with a zero-length cursor stack");
  const elemRef& top = stack_.back();
  if (top.node != nullptr && top.isLeaf()) return top.node;
  Node* n = stack_[0].node;
  if (n == nullptr) n = bucket_->node(stack_[0].page.Id(), nullptr);
  // The last level is left out because its index names an entry in the leaf, not a child.
  for (size_t i = 0; i + 1 < stack_.size(); i++) {
    Assert(!n->isLeaf, "expected branch node");
    n = n->childAt(stack_[i].index);
  }
  Assert(n->isLeaf, "expected leaf node");
  return n;
}

}  // namespace ostrel::lodestack
