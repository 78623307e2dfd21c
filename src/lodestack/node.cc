/*
 * Turns page contents into sorted in-memory elements, lets a write transaction edit them, and lays
 * them out on freshly allocated pages. Edits through put and del touch only memory, and del marks
 * the node for rebalance, which merges small nodes and works upwards through the parents. Spill
 * works from the children up: it splits what is too large, writes each piece and records its new
 * page id and first key in the parent. A node's key stays the one its parent has on record, even
 * when its first element changes, until spill updates both.
 */
#include "lodestack/node.h"

#include <algorithm>

#include "lodestack/bucket.h"
#include "lodestack/db.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/tx.h"

namespace ostrel::lodestack {

using internal::common::Assert;
using internal::common::Inode;
using internal::common::kBranchPageFlag;
using internal::common::kLeafPageFlag;
using internal::common::kPageHeaderSize;
using internal::common::Panic;
using internal::common::Panicf;

namespace {

// Gives the position of the first element whose key is not less than the one sought, or the size
// if there is none, so callers must compare the key themselves to tell a match from an insertion
// point.
size_t lowerBound(const Inodes& inodes, std::string_view key) {
  return std::lower_bound(inodes.begin(), inodes.end(), key,
                          [](const Inode& in, std::string_view k) { return in.key < k; }) -
         inodes.begin();
}

std::string_view firstKey(const Node* n) {
  return n->inodes.empty() ? std::string_view() : n->inodes[0].key;
}

}  // namespace

Node* Node::root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

// Must count bytes as sizeLessThan and splitIndex do, since spill takes its page count from here:
// a 3-byte key with a 5-byte value adds 24.
size_t Node::size() const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += 16 + in.key.size() + in.value.size();
  return sz;
}

bool Node::sizeLessThan(size_t v, size_t start) const {
  size_t sz = kPageHeaderSize;
  for (size_t i = start; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    sz += 16 + in.key.size() + in.value.size();
    // Exactly v bytes counts as not less. Stopping here avoids summing the rest of a large node.
    if (sz >= v) return false;
  }
  return true;
}

Node* Node::childAt(size_t index) {
  if (isLeaf) Panicf("invalid childAt({}) on a leaf node", index);
  Assert(index < inodes.size(), "childAt({}) of a node with {} elements", index, inodes.size());
  return bucket->node(inodes[index].pgid, this);
}

// Searches by the child's recorded key, not its current first element, which may have changed
// since the parent stored it.
size_t Node::childIndex(const Node* child) const { return lowerBound(inodes, child->key); }

Node* Node::nextSibling() {
  if (parent == nullptr) return nullptr;
  size_t index = parent->childIndex(this);
  if (index + 1 >= parent->numChildren()) return nullptr;
  return parent->childAt(index + 1);
}

Node* Node::prevSibling() {
  if (parent == nullptr) return nullptr;
  size_t index = parent->childIndex(this);
  if (index == 0) return nullptr;
  return parent->childAt(index - 1);
}

// Replaces the element at oldKey, or inserts one there if it is absent. Only views are stored, so
// the bytes must outlive their use here, and newKey must fit the order at oldKey's position
// because nothing is sorted again.
void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid,
               uint32_t flags) {
  Pgid hwm = bucket->tx_->meta_.pgid;
  if (pgid >= hwm) Panicf("pgId ({}) above high water mark ({})", pgid, hwm);
  if (oldKey.empty()) Panic("put: zero-length old key");
  if (newKey.empty()) Panic("put: zero-length new key");
  size_t index = lowerBound(inodes, oldKey);
  if (index == inodes.size() || inodes[index].key != oldKey) {
    inodes.insert(inodes.begin() + index, Inode{});
  }
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = pgid;
}

void Node::del(std::string_view k) {
  size_t index = lowerBound(inodes, k);
  // An absent key leaves the node untouched and unmarked, so rebalance will skip it.
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.erase(inodes.begin() + index);
  unbalanced = true;
}

void Node::read(const Page& p) {
  pgid = p.Id();
  isLeaf = p.IsLeaf();
  inodes = internal::common::ReadInodeFromPage(p);
  if (!inodes.empty()) {
    key = inodes[0].key;
    Assert(!key.empty(), "read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::write(Page p) const {
  Assert(p.Count() == 0 && p.Flags() == 0, "node cannot be written into a not empty page");
  p.SetFlags(isLeaf ? kLeafPageFlag : kBranchPageFlag);
  if (inodes.size() >= 0xFFFF) Panicf("inode overflow: {} (pgid={})", inodes.size(), p.Id());
  p.SetCount(static_cast<uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  internal::common::WriteInodeToPage(inodes, p);
}

std::vector<Node*> Node::split(size_t pageSize) {
  // Where each new node's elements begin, found first: cutting the rest off
  // again and again would copy it once per page and keep each copy's room, a
  // cost square in the elements of one large transaction.
  double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  size_t threshold = static_cast<size_t>(double(pageSize) * fill);
  std::vector<size_t> starts{0};
  for (;;) {
    size_t start = starts.back();
    // Cutting needs at least five elements left, so a node of four large ones stays whole and
    // spans several pages.
    if (inodes.size() - start <= 2 * 2 || sizeLessThan(pageSize, start)) break;
    starts.push_back(splitIndex(start, threshold));
  }
  std::vector<Node*> nodes{this};
  if (starts.size() == 1) return nodes;
  Tx* tx = bucket->tx_;
  if (parent == nullptr) {
    parent = tx->newNode(bucket, false, nullptr);
    parent->children.push_back(this);
  }
  for (size_t i = 1; i < starts.size(); i++) {
    Node* next = tx->newNode(bucket, isLeaf, parent);
    parent->children.push_back(next);
    size_t end = i + 1 < starts.size() ? starts[i + 1] : inodes.size();
    next->inodes.assign(inodes.begin() + starts[i], inodes.begin() + end);
    nodes.push_back(next);
  }
  // Shortened last, because the loop above still copies the later elements from here.
  inodes.resize(starts[1]);
  return nodes;
}

size_t Node::splitIndex(size_t start, size_t threshold) const {
  size_t sz = kPageHeaderSize;
  size_t index = start;
  for (size_t i = start; i + 2 < inodes.size(); i++) {
    index = i;
    size_t el = 16 + inodes[i].key.size() + inodes[i].value.size();
    // The first two elements are taken whatever their size, so each cut moves forward and split
    // ends. With five elements from 0, i stops at 2 at the latest, giving pieces of two and three.
    if (i - start >= 2 && sz + el > threshold) break;
    sz += el;
  }
  return index;
}

base::Error Node::spill() {
  // Reached again when a new root spills its children, which are already written by then.
  if (spilled) return {};
  Tx* tx = bucket->tx_;
  size_t pageSize = tx->db_->pageSize_;
  std::stable_sort(children.begin(), children.end(),
                   [](const Node* a, const Node* b) { return firstKey(a) < firstKey(b); });
  // Spilling a child may add its new siblings to this list.
  for (size_t i = 0; i < children.size(); i++) {
    Node* child = children[i];
    if (base::Error err = child->spill()) return err;
  }
  children.clear();

  for (Node* n : split(pageSize)) {
    if (n->pgid > 0) {
      tx->db_->freelist_->Free(tx->meta_.txid, tx->page(n->pgid));
      // Zero marks the page as given up, so a later free cannot release it twice.
      n->pgid = 0;
    }
    // Rounds up to whole pages: with 4096-byte pages, 4097 bytes take two.
    auto p = tx->allocate((n->size() + pageSize - 1) / pageSize);
    if (!p) return p.error();
    if (p->Id() >= tx->meta_.pgid) {
      Panicf("pgid ({}) above high water mark ({})", p->Id(), tx->meta_.pgid);
    }
    n->pgid = p->Id();
    n->write(*p);
    n->spilled = true;
    if (n->parent != nullptr) {
      // The old key finds the parent's entry: a node recorded as "b" that now starts with "a" has
      // its entry renamed in place instead of gaining a second one. A node new from split has no
      // key yet, so its entry is inserted.
      std::string_view k = n->key.empty() ? n->inodes[0].key : n->key;
      n->parent->put(k, n->inodes[0].key, {}, n->pgid, 0);
      n->key = n->inodes[0].key;
      Assert(!n->key.empty(), "spill: zero-length node key");
    }
  }
  // A parent made by the split above has no page yet.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return {};
}

void Node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  Tx* tx = bucket->tx_;
  size_t threshold = static_cast<size_t>(double(tx->db_->pageSize_) * bucket->FillPercent) / 2;
  // Both tests must pass to leave the node alone: a branch needs three elements and a leaf two,
  // however many bytes they fill.
  if (size() > threshold && inodes.size() > minKeys()) return;

  if (parent == nullptr) {
    // A root branch with one child is replaced by that child.
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      children = child->children;
      for (const Inode& in : inodes) {
        // Only children already loaded as nodes hold a parent pointer to correct.
        if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) {
          it->second->parent = this;
        }
      }
      child->parent = nullptr;
      // The map entry goes first, since free zeroes the page id used to find it.
      bucket->nodes_.erase(child->pgid);
      child->free();
    }
    return;
  }

  if (inodes.empty()) {
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    free();
    // The del above marked the parent, so this call goes on up the tree. The parent pointer is
    // still usable because free gives up the page, not the node.
    parent->rebalance();
    return;
  }

  // Without a sibling, the source or target below would be null.
  Assert(parent->numChildren() > 1, "parent must have at least 2 children");

  Node* source;
  Node* target;
  // The source is the right-hand node in both cases, so appending its elements keeps the keys
  // sorted. A merged node may outgrow a page; split cuts it at spill.
  if (parent->childIndex(this) == 0) {
    target = this;
    source = nextSibling();
  } else {
    source = this;
    target = prevSibling();
  }
  if (!source->isLeaf) {
    for (const Inode& in : source->inodes) {
      auto it = bucket->nodes_.find(in.pgid);
      if (it == bucket->nodes_.end()) continue;
      Node* child = it->second;
      if (child->parent != nullptr) child->parent->removeChild(child);
      child->parent = target;
      target->children.push_back(child);
    }
  }
  target->inodes.insert(target->inodes.end(), source->inodes.begin(), source->inodes.end());
  parent->del(source->key);
  parent->removeChild(source);
  bucket->nodes_.erase(source->pgid);
  source->free();
  parent->rebalance();
}

void Node::removeChild(Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

// Has to run while the mapping that the views point into is still the current one, as inMapping
// decides what is copied. It descends through the children list only.
void Node::dereference() {
  DB* db = bucket->tx_->db_;
  Arena& arena = bucket->tx_->arena_;
  // Only bytes in the mapping need a copy; the rest is the transaction's own.
  auto own = [&](std::string_view s) { return db->inMapping(s.data()) ? arena.Copy(s) : s; };
  if (!key.empty()) key = own(key);
  for (Inode& in : inodes) {
    Assert(!in.key.empty(), "dereference: zero-length inode key");
    in.key = own(in.key);
    if (!in.value.empty()) in.value = own(in.value);
  }
  for (Node* child : children) child->dereference();
}

void Node::free() {
  if (pgid == 0) return;
  Tx* tx = bucket->tx_;
  tx->db_->freelist_->Free(tx->meta_.txid, tx->page(pgid));
  pgid = 0;
}

}  // namespace ostrel::lodestack
