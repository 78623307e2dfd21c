/*
 * Stores keys and nested buckets in a tree of pages. Lookups go down with a cursor; changes go
 * into in-memory nodes reached through the cursor, and spill turns those into pages. A nested
 * bucket is the value of a leaf element flagged kBucketLeafFlag: a header, followed by a leaf page
 * image while its root is 0. A write transaction keeps each child it opens in buckets_, so that
 * all users of a name change the same object and spill can find it. Children spill first, because
 * their new headers are put into leaves of the parent.
 */
#include "lodestack/bucket.h"

#include <cstring>
#include <string>
#include <vector>

#include "lodestack/cursor.h"
#include "lodestack/db.h"
#include "lodestack/errors.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/node.h"
#include "lodestack/tx.h"

namespace ostrel::lodestack {

using internal::common::Assert;
using internal::common::Inode;
using internal::common::kBucketHeaderSize;
using internal::common::kBucketLeafFlag;
using internal::common::kLeafPageFlag;
using internal::common::kPageHeaderSize;
using internal::common::Panic;
using internal::common::Panicf;
using internal::common::Pgid;

namespace {

// Two lowercase digits a byte, so a name with unprintable bytes can go into a panic message: "k1"
// gives "6b31". The loop variable is unsigned because a negative char would index before kDigits.
std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

lodestack::Cursor Bucket::Cursor() { return lodestack::Cursor(this); }

// A null db_ marks an ended transaction. It is tested first, so a finished reader reports closed
// and not read-only.
base::Error Bucket::checkWritable() const {
  if (tx_->db_ == nullptr) return ErrTxClosed();
  if (!tx_->writable_) return ErrTxNotWritable();
  return {};
}

Bucket* Bucket::NestedBucket(std::string_view name) {
  // A writer must get the same object each time, as its unsaved changes hang off it. A reader has
  // nothing to share and opens a new one per call.
  if (tx_->writable_) {
    if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
  }
  lodestack::Cursor c = Cursor();
  auto r = c.seek(name);
  // seek may stop on another key when the name is absent, so the key is compared as well as the
  // flag.
  if (!r.key || *r.key != name || !(r.flags & kBucketLeafFlag)) return nullptr;
  Bucket* child = openBucket(r.value);
  if (tx_->writable_) buckets_.emplace(std::string(name), child);
  return child;
}

Bucket* Bucket::openBucket(std::string_view value) {
  // The writer never stores a nested bucket in an inline image; one found
  // there is damage, and its pages would escape the reachable-page scan.
  if (header_.root == 0 && page_.valid()) Panic("inline bucket holds a nested bucket");
  Bucket* child = tx_->newBucket();
  Assert(value.size() >= kBucketHeaderSize, "bucket value of {} bytes is shorter than its header",
         value.size());
  // The value may lie at any offset: the header is copied out.
  child->header_ = InBucket::Load(reinterpret_cast<const uint8_t*>(value.data()));
  // Root 0 means that the page image follows the header in the same value. page_ is a view of
  // those bytes, not a copy, so the value must outlive it; dereference deals with a moving
  // mapping.
  if (child->header_.root == 0) {
    Assert(value.size() >= kBucketHeaderSize + kPageHeaderSize,
           "inline bucket value of {} bytes has no page", value.size());
    child->page_ = Page(reinterpret_cast<const uint8_t*>(value.data()) + kBucketHeaderSize,
                        value.size() - kBucketHeaderSize);
    // forEachPageNode stops after the image, so a branch here would have children that no walk
    // reaches.
    Assert(child->page_.IsLeaf(), "inline bucket image with flags {:x} is not a leaf",
           child->page_.Flags());
  }
  return child;
}

// A key with an empty value gives an optional that holds an empty view, which differs from none.
// The view is the stored bytes themselves.
std::optional<std::string_view> Bucket::Get(std::string_view key) {
  auto r = Cursor().seek(key);
  if ((r.flags & kBucketLeafFlag) || !r.key || *r.key != key) return std::nullopt;
  return r.value;
}

base::Error Bucket::Put(std::string_view key, std::string_view value) {
  // The checks run from transaction to key to value, and the sizes are settled before a byte of
  // either is read.
  if (base::Error err = checkWritable()) return err;
  if (key.empty()) return ErrKeyRequired();
  if (key.size() > MaxKeySize) return ErrKeyTooLarge();
  if (value.size() > MaxValueSize) return ErrValueTooLarge();
  lodestack::Cursor c = Cursor();
  auto r = c.seek(key);
  if (r.key && *r.key == key && (r.flags & kBucketLeafFlag)) return ErrIncompatibleValue();
  // The node keeps views, so the bytes must live in the arena and not in the caller's buffers.
  std::string_view k = tx_->arena_.Copy(key);
  std::string_view v = tx_->arena_.Copy(value);
  // The seek left the cursor where the key is or belongs, so node() gives the leaf to change. The
  // first argument finds the place and the second is the key stored; here they are equal.
  c.node()->put(k, k, v, 0, 0);
  return {};
}

base::Error Bucket::Delete(std::string_view key) {
  if (base::Error err = checkWritable()) return err;
  lodestack::Cursor c = Cursor();
  auto r = c.seek(key);
  // A missing key returns before the cursor is asked for a node, so nothing is marked for writing.
  if (!r.key || *r.key != key) return {};
  if (r.flags & kBucketLeafFlag) return ErrIncompatibleValue();
  c.node()->del(key);
  return {};
}

base::Result<Bucket*> Bucket::createInline(lodestack::Cursor& c, std::string_view name) {
  // An empty inline bucket: a zero header and an empty leaf page image.
  uint8_t* v = tx_->arena_.Zeroed(kBucketHeaderSize + kPageHeaderSize);
  // The flag is the one field to set: zeros elsewhere already mean no elements, and the zero root
  // makes openBucket take the value as inline.
  Page(v + kBucketHeaderSize, kPageHeaderSize).SetFlags(kLeafPageFlag);
  std::string_view value(reinterpret_cast<const char*>(v), kBucketHeaderSize + kPageHeaderSize);
  std::string_view k = tx_->arena_.Copy(name);
  c.node()->put(k, k, value, 0, kBucketLeafFlag);
  // A bucket holding a nested bucket is not inline any more.
  page_ = Page();
  // The image has to be gone by now: openBucket panics for a parent with root 0 and a valid page_.
  // The elements are not lost, since pageNode gives rootNode_ before it looks at the image.
  return NestedBucket(name);
}

base::Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  if (base::Error err = checkWritable()) return base::Fail(err);
  if (name.empty()) return base::Fail(ErrBucketNameRequired());
  lodestack::Cursor c = Cursor();
  auto r = c.seek(name);
  if (r.key && *r.key == name) {
    return base::Fail((r.flags & kBucketLeafFlag) ? ErrBucketExists() : ErrIncompatibleValue());
  }
  return createInline(c, name);
}

base::Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (base::Error err = checkWritable()) return base::Fail(err);
  if (name.empty()) return base::Fail(ErrBucketNameRequired());
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
  lodestack::Cursor c = Cursor();
  auto r = c.seek(name);
  if (r.key && *r.key == name) {
    if (!(r.flags & kBucketLeafFlag)) return base::Fail(ErrIncompatibleValue());
    Bucket* child = openBucket(r.value);
    // Cached just as in NestedBucket; otherwise a later lookup would open a second object and the
    // changes made to this one would be missed by spill.
    buckets_.emplace(std::string(name), child);
    return child;
  }
  return createInline(c, name);
}

// Works from the bottom up: nested buckets go first, each freeing its own pages, then the child's
// tree, and last the element that names it.
base::Error Bucket::DeleteBucket(std::string_view name) {
  if (base::Error err = checkWritable()) return err;
  lodestack::Cursor c = Cursor();
  auto r = c.seek(name);
  if (!r.key || *r.key != name) return ErrBucketNotFound();
  if (!(r.flags & kBucketLeafFlag)) return ErrIncompatibleValue();

  Bucket* child = NestedBucket(name);
  // Collect the names first: deleting while the cursor walks the child's nodes
  // would shift the elements under it and skip buckets, leaking their pages.
  std::vector<std::string> names;
  base::Error err = child->ForEachBucket([&](std::string_view k) {
    names.emplace_back(k);
    return base::Error();
  });
  if (err) return err;
  for (const std::string& n : names) {
    if (base::Error e = child->DeleteBucket(n)) {
      return base::Errorf("delete bucket: {}", e.Message());
    }
  }

  // Left in the map, this dead object would be handed out by NestedBucket for a bucket created
  // later under the same name.
  if (auto it = buckets_.find(name); it != buckets_.end()) buckets_.erase(it);
  // With the node caches empty, free() walks the tree as stored and gives each page to the
  // freelist directly. For an inline child it does nothing, as there is no page of its own.
  child->nodes_.clear();
  child->rootNode_ = nullptr;
  child->free();
  // The steps above changed only the child's nodes, so the cursor from the first seek still stands
  // on the element.
  c.node()->del(name);
  return {};
}

base::Error Bucket::ForEachBucket(const std::function<base::Error(std::string_view)>& fn) {
  // Answers a closed transaction with an error; a cursor on one would fail an assertion instead.
  if (tx_->db_ == nullptr) return ErrTxClosed();
  lodestack::Cursor c = Cursor();
  for (auto r = c.first(); r.key; r = c.next()) {
    if (r.flags & kBucketLeafFlag) {
      if (base::Error err = fn(*r.key)) return err;
    }
  }
  return {};
}

void Bucket::free() {
  if (header_.root == 0) return;
  lodestack::Tx* tx = tx_;
  forEachPageNode([tx](const PageNode& pn, int) {
    if (pn.node != nullptr) {
      pn.node->free();
    } else {
      tx->db_->freelist_->Free(tx->meta_.txid, pn.page);
    }
  });
  // Makes a second call harmless, and makes write() store a header that says inline.
  header_.root = 0;
}

void Bucket::forEachPageNode(const std::function<void(const PageNode&, int)>& fn) {
  if (page_.valid()) {
    fn(PageNode{page_, nullptr}, 0);
    return;
  }
  forEachPageNode(header_.root, 0, fn);
}

// Visits a page before its children. The root has depth 0, so with a limit of 128 the deepest
// allowed level is 127; a cycle of page ids ends at the assertion.
void Bucket::forEachPageNode(Pgid pgid, int depth,
                             const std::function<void(const PageNode&, int)>& fn) {
  Assert(size_t(depth) < kMaxTreeDepth, "page {}: tree deeper than {} levels", pgid, kMaxTreeDepth);
  PageNode pn = pageNode(pgid);
  fn(pn, depth);
  if (pn.node != nullptr) {
    if (pn.node->isLeaf) return;
    // Copied: fn may not change the elements, but keep the walk independent of them.
    std::vector<Pgid> kids;
    for (const Inode& in : pn.node->inodes) kids.push_back(in.pgid);
    for (Pgid k : kids) forEachPageNode(k, depth + 1, fn);
  } else if (pn.page.IsBranch()) {
    for (size_t i = 0; i < pn.page.Count(); i++) {
      forEachPageNode(pn.page.BranchPageElement(i).pgid, depth + 1, fn);
    }
  }
}

// Sets either page or node, not both. A node wins over its page because it holds this
// transaction's changes. An inline bucket has the single id 0.
Bucket::PageNode Bucket::pageNode(Pgid id) {
  if (header_.root == 0) {
    if (id != 0) Panicf("inline bucket non-zero page access(2): {} != 0", id);
    if (rootNode_ != nullptr) return {Page(), rootNode_};
    // Only the top-level bucket has no image: its root 0 (a meta page) is damage.
    if (!page_.valid()) Panic("bucket without a root page or an inline image");
    return {page_, nullptr};
  }
  // node() requires a writer, so a reader's map is empty and the test spares it the hashing.
  if (!nodes_.empty()) {
    if (auto it = nodes_.find(id); it != nodes_.end()) return {Page(), it->second};
  }
  return {tx_->page(id), nullptr};
}

// Reads a page into a node once and returns that node from then on. A null parent makes it the
// root; the node of an inline bucket is cached under id 0.
Node* Bucket::node(Pgid pgid, Node* parent) {
  Assert(tx_->writable_, "nodes map expected");
  if (auto it = nodes_.find(pgid); it != nodes_.end()) return it->second;
  Node* n = tx_->newNode(this, false, parent);
  if (parent == nullptr) {
    rootNode_ = n;
  } else {
    parent->children.push_back(n);
  }
  Page p = page_;
  if (p.valid()) {
    internal::common::Verify(
        [&] { Assert(pgid == 0, "The page ID ({}) isn't 0 for an inline bucket", pgid); });
  } else {
    p = tx_->page(pgid);
  }
  n->read(p);
  nodes_[pgid] = n;
  return n;
}

size_t Bucket::maxInlineBucketSize() const { return tx_->db_->pageSize_ / 4; }

// Looks at rootNode_ alone, so an untouched bucket gives false even if it is stored inline; spill
// then skips it. With 1024-byte pages the limit is 256: a 3-byte key with a 300-byte value counts
// 16 + 3 + 300 = 319 and is too big. An emptied leaf passes.
bool Bucket::inlineable() const {
  Node* n = rootNode_;
  if (n == nullptr || !n->isLeaf) return false;
  size_t size = kPageHeaderSize;
  size_t limit = maxInlineBucketSize();
  for (const Inode& in : n->inodes) {
    size += 16 + in.key.size() + in.value.size();
    if (in.flags & kBucketLeafFlag) return false;
    if (size > limit) return false;
  }
  return true;
}

// Builds the inline value, header first and page image after it. Needs a root node, and free()
// must have run so that the stored root is 0.
std::string_view Bucket::write() {
  Node* n = rootNode_;
  size_t size = kBucketHeaderSize + n->size();
  uint8_t* buf = tx_->arena_.Zeroed(size);
  header_.Store(buf);
  n->write(Page(buf + kBucketHeaderSize, size - kBucketHeaderSize));
  return {reinterpret_cast<const char*>(buf), size};
}

void Bucket::rebalance() {
  // Rebalancing a node may drop others from the cache; those are skipped.
  std::vector<std::pair<Pgid, Node*>> snapshot(nodes_.begin(), nodes_.end());
  for (auto [id, n] : snapshot) {
    // The node is compared too, since an id may by now be cached with another node.
    auto it = nodes_.find(id);
    if (it != nodes_.end() && it->second == n) n->rebalance();
  }
  for (auto& [name, child] : buckets_) child->rebalance();
}

base::Error Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      // Must come before write(): it gives up the pages the child had and sets its root to 0.
      child->free();
      value = child->write();
    } else {
      // The child's spill settles its new root, so the header can be stored only after it.
      if (base::Error err = child->spill()) return err;
      uint8_t* buf = tx_->arena_.Zeroed(kBucketHeaderSize);
      child->header_.Store(buf);
      value = std::string_view(reinterpret_cast<const char*>(buf), kBucketHeaderSize);
    }
    // Nothing of it changed: its element stays as it is.
    if (child->rootNode_ == nullptr) continue;

    lodestack::Cursor c = Cursor();
    // Opening or creating the child required this element, so not finding it means the tree is
    // damaged.
    auto r = c.seek(name);
    if (!r.key || *r.key != name) {
      Panicf("misplaced bucket header: {} -> {}", Hex(name), Hex(r.key.value_or("")));
    }
    if (!(r.flags & kBucketLeafFlag)) Panicf("unexpected bucket header flag: {:x}", r.flags);
    std::string_view k = tx_->arena_.Copy(name);
    c.node()->put(k, k, value, 0, kBucketLeafFlag);
  }

  // Tested after the loop, because putting a child's header may have just created this bucket's
  // root node.
  if (rootNode_ == nullptr) return {};
  if (base::Error err = rootNode_->spill()) return err;
  // A split may have put a new root above the old one, so the top is looked up again before its id
  // is recorded.
  rootNode_ = rootNode_->root();
  if (rootNode_->pgid >= tx_->meta_.pgid) {
    Panicf("pgid ({}) above high water mark ({})", rootNode_->pgid, tx_->meta_.pgid);
  }
  header_.root = rootNode_->pgid;
  return {};
}

// Cuts the ties to the old file mapping, so it must run while that mapping can still be read.
// Images already in the arena stay where they are.
void Bucket::dereference() {
  if (rootNode_ != nullptr) rootNode_->root()->dereference();
  // An inline image inside the old mapping moves with it.
  if (page_.valid() && tx_->db_->inMapping(page_.data())) {
    std::string_view copy = tx_->arena_.Copy(
        std::string_view(reinterpret_cast<const char*>(page_.data()), page_.size()));
    page_ = Page(reinterpret_cast<const uint8_t*>(copy.data()), copy.size());
  }
  for (auto& [name, child] : buckets_) child->dereference();
}

// header_ and tx_ are kept, so a caller still holding the Bucket gets ErrTxClosed from
// checkWritable.
void Bucket::release() {
  // A reader's buckets hold neither (and clearing an empty hash map still
  // clears its table).
  if (!buckets_.empty()) buckets_.clear();
  if (!nodes_.empty()) nodes_.clear();
  rootNode_ = nullptr;
  page_ = Page();
}

}  // namespace ostrel::lodestack
