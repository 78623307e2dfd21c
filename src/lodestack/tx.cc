/*
 * Carries a transaction from begin to end. Lookups go through page(), which prefers the buffers in
 * pages_ over the database's own pages; a writer gathers new pages there through allocate().
 * Commit rebalances and spills the bucket tree, stores the free list, grows the file if the
 * high-water mark rose, writes the data pages and last the meta page that makes them reachable. A
 * transaction ends in close(), which nulls db_, so a null db_ marks one that is over.
 */
#include "lodestack/tx.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "lodestack/db.h"
#include "lodestack/errors.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/node.h"

namespace ostrel::lodestack {

using internal::common::Assert;
using internal::common::kMaxFileSize;
using internal::common::kMetaPageFlag;
using internal::common::kPageHeaderSize;
using internal::common::kPgidNoFreelist;
using internal::common::Meta;
using internal::common::Page;
using internal::common::PageOffset;
using internal::common::Pgid;

namespace {
// Largest piece of one positional write.
constexpr size_t kMaxWritePiece = 0x7FFFFFFE;
}  // namespace

namespace {

// One spare Tx block per thread. ASan builds go to the heap every time, so
// that a use after the end of a transaction is still caught.
struct SpareTx {
  void* block = nullptr;
  bool gone = false;
  ~SpareTx() {
    ::operator delete(block);
    block = nullptr;
    gone = true;
  }
};
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSpareTx = false;
#else
constexpr bool kKeepSpareTx = true;
#endif
thread_local SpareTx spareTx;

}  // namespace

void* Tx::operator new(size_t n) {
  if (kKeepSpareTx && n == sizeof(Tx)) {
    // The exchange empties the slot, so a second Tx alive on the same thread gets a heap block of
    // its own instead of sharing this one.
    if (void* p = std::exchange(spareTx.block, nullptr)) return p;
  }
  return ::operator new(n);
}

void Tx::operator delete(void* p, size_t n) {
  // Only an empty slot takes the block, so a thread holds at most one spare; when two transactions
  // end in a row, the second one's memory goes back to the heap.
  if (kKeepSpareTx && n == sizeof(Tx) && spareTx.block == nullptr && !spareTx.gone) {
    spareTx.block = p;
    return;
  }
  ::operator delete(p);
}

Tx::~Tx() {
  if (db_ != nullptr) {
    // Never committed: what it freed is pending no more; it took no pages.
    if (writable_) db_->freelist_->Rollback(meta_.txid);
    close();
  }
  // close() only releases these buckets. They sit in unions with empty destructors, so those built
  // by placement new must be destroyed by hand.
  for (size_t i = 0; i < inlineUsed_; i++) inlineBuckets_[i].b.~Bucket();
}

Tx::Tx() { root_ = newBucket(); }

void Tx::init(DB* db, bool writable) {
  db_ = db;
  writable_ = writable;
  meta_ = db->meta();
  root_->header_ = meta_.root;
  if (writable_) meta_.txid++;
}

void Tx::initRead(DB* db, const Meta& m, ReaderTable::Slot* slot) {
  db_ = db;
  meta_ = m;
  root_->header_ = meta_.root;
  slot_ = slot;
}

lodestack::Bucket* Tx::Bucket(std::string_view name) { return root_->NestedBucket(name); }

base::Result<lodestack::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}

Page Tx::page(Pgid id) {
  // Pages allocated by this writer must be looked up here first, because the file doesn't hold
  // them until write() has run.
  if (writable_ && !pages_.empty()) {
    if (auto it = pages_.find(id); it != pages_.end()) {
      Page p(it->second.data(), it->second.size());
      p.FastCheck(id);
      return p;
    }
  }
  Page p = db_->page(id);
  p.FastCheck(id);
  return p;
}

base::Result<Page> Tx::allocate(size_t count, bool filled) {
  auto buf = db_->allocate(meta_.txid, count, filled);
  if (!buf) return base::Fail(buf.error());
  Pgid id = Page(buf->data(), buf->size()).Id();
  std::vector<uint8_t>& slot = pages_[id];
  // Moved into the map before the view is made, so the returned Page points at memory that pages_
  // owns until write() swaps the map out or close() clears it.
  slot = std::move(*buf);
  return Page(slot.data(), slot.size());
}

int64_t Tx::Size() const {
  int64_t size = 0;
  // A meta that passed Validate always fits.
  PageOffset(meta_.pgid, db_ ? db_->pageSize_ : meta_.pageSize, &size);
  return size;
}

base::Error Tx::Commit() {
  Assert(!managed_, "managed tx commit not allowed");
  if (db_ == nullptr) return ErrTxClosed();
  if (!writable_) return ErrTxNotWritable();

  root_->rebalance();
  // Remembered before spill() and commitFreelist() allocate, so that a raised high-water mark can
  // be noticed below.
  Pgid opgid = meta_.pgid;
  if (base::Error err = root_->spill()) {
    rollback();
    return err;
  }
  // Copied only now, since spill() can give the root bucket a new root page.
  meta_.root.root = root_->header_.root;

  if (meta_.freelist != kPgidNoFreelist) {
    db_->freelist_->Free(meta_.txid, page(meta_.freelist));
  }
  if (db_->NoFreelistSync_) {
    meta_.freelist = kPgidNoFreelist;
  } else if (base::Error err = commitFreelist()) {
    rollback();
    return err;
  }

  // Grown before write() puts pages there. A commit that fits entirely into reused pages leaves
  // the mark alone and skips this.
  if (meta_.pgid > opgid) {
    int64_t end;
    base::Error err = PageOffset(meta_.pgid + 1, db_->pageSize_, &end)
                          ? db_->grow(end)
                          : base::Error::New("mmap too large");
    if (err) {
      rollback();
      return err;
    }
  }
  // Data pages go out, and are synced unless NoSync_ is set, before the meta that refers to them;
  // the other order could leave a meta on disk pointing at pages never written.
  if (base::Error err = write()) {
    rollback();
    return err;
  }
  if (base::Error err = writeMeta()) {
    rollback();
    return err;
  }
  close();
  return {};
}

base::Error Tx::commitFreelist() {
  // Rounds up with room to spare: with 4096-byte pages, an estimate of 4095 gives one page and
  // 4096 gives two.
  size_t count = db_->freelist_->EstimatedWritePageSize() / db_->pageSize_ + 1;
  auto p = allocate(count, true);
  if (!p) return p.error();
  // Follows allocate(), which may itself take pages from the list; written earlier, the stored
  // list would still offer them as free.
  db_->freelist_->Write(*p);
  meta_.freelist = p->Id();
  return {};
}

base::Error Tx::write() {
  std::map<Pgid, std::vector<uint8_t>> pages;
  pages.swap(pages_);
  for (auto& [id, buf] : pages) {
    int64_t off;
    if (!PageOffset(id, db_->pageSize_, &off) || buf.size() > uint64_t(kMaxFileSize - off))
      return base::Errorf("page {} lies beyond the largest file", id);
    std::span<const uint8_t> rest(buf);
    while (!rest.empty()) {
      // A 3 GiB buffer, for instance, goes out as 2147483646 bytes and then 1073741826.
      size_t n = std::min(rest.size(), kMaxWritePiece);
      if (base::Error err = db_->ops_.WriteAt(db_->file_, rest.first(n), off)) return err;
      rest = rest.subspan(n);
      off += int64_t(n);
    }
  }
  if (!db_->NoSync_) {
    if (base::Error err = db_->ops_.Sync(db_->file_)) return err;
  }
  for (auto& [id, buf] : pages) {
    // Only single-page buffers are zeroed and pooled for reuse. Larger ones die with the map,
    // except the free list's, which the database keeps.
    if (buf.size() != db_->pageSize_) {
      if (id == meta_.freelist) db_->freelistBuf_ = std::move(buf);
      continue;
    }
    std::memset(buf.data(), 0, buf.size());
    db_->pagePool_.push_back(std::move(buf));
  }
  return {};
}

base::Error Tx::writeMeta() {
  std::vector<uint8_t> buf(db_->pageSize_, 0);
  meta_.Write(Page(buf.data(), buf.size()));
  std::lock_guard lk(db_->metalock_);
  // The parity of txid picks the meta page: txid 7 goes to page 1 and leaves page 0, written by
  // txid 6, intact as the state to fall back on.
  base::Error err =
      db_->ops_.WriteAt(db_->file_, buf, int64_t(meta_.txid % 2) * int64_t(buf.size()));
  if (!err && !db_->NoSync_) err = db_->ops_.Sync(db_->file_);
  if (!err) db_->published_.Store(meta_);
  if (err) {
    // The meta page may or may not be on disk, and the page cache may already
    // show it: nothing more may begin on this handle. Set before metalock is
    // released, so no reader picks up the new meta.
    db_->failed_ = base::Wrapf(err, "database unusable after a failed commit: {}", err.Message());
    db_->logger_->Error(db_->failed_.Message());
    db_->readers_.SetGate(ReaderTable::kClosed);
  }
  return err;
}

base::Error Tx::Rollback() {
  Assert(!managed_, "managed tx rollback not allowed");
  if (db_ == nullptr) return ErrTxClosed();
  if (writable_) db_->freelist_->Rollback(meta_.txid);
  close();
  return {};
}

void Tx::rollback() {
  if (db_ == nullptr) return;
  if (writable_) {
    db_->freelist_->Rollback(meta_.txid);
    // A failed commit may already have taken pages from the list: rebuild it
    // from the last committed state.
    if (db_->data_ != nullptr && !db_->failed_) {
      // Skipped once failed_ is set, because after a failed meta write it is uncertain which state
      // the file holds.
      Meta m = db_->meta();
      if (m.freelist != kPgidNoFreelist) {
        // Asks the database and not this->page(), which could return a buffer of the commit being
        // dropped.
        db_->freelist_->Reload(db_->page(m.freelist));
      } else {
        db_->freelist_->NoSyncReload(db_->freepages());
      }
    }
  }
  close();
}

void Tx::close() {
  if (db_ == nullptr) return;
  DB* db = db_;
  // Cleared first, so that a second close(), or the destructor after a Commit, finds nothing left
  // to do.
  db_ = nullptr;
  for (size_t i = 0; i < inlineUsed_; i++) inlineBuckets_[i].b.release();
  for (auto& b : buckets_) b->release();
  nodes_.clear();
  arena_.Clear();
  pages_.clear();
  if (writable_) {
    // Must precede the unlock: the next writer may start at once, and clearing afterwards could
    // wipe out its entry.
    db->rwtx_ = nullptr;
    db->rwlock_.unlock();
  } else {
    db->removeTx(this);
  }
}

Node* Tx::newNode(lodestack::Bucket* b, bool isLeaf, Node* parent) {
  nodes_.push_back(std::make_unique<Node>());
  Node* n = nodes_.back().get();
  n->bucket = b;
  n->isLeaf = isLeaf;
  n->parent = parent;
  return n;
}

lodestack::Bucket* Tx::newBucket() {
  // The fifth bucket is the first to go to the heap. Neither kind moves when more are added, so
  // returned pointers hold while the Tx lives.
  if (inlineUsed_ < kInlineBuckets) {
    return new (&inlineBuckets_[inlineUsed_++].b) lodestack::Bucket(this);
  }
  buckets_.push_back(std::unique_ptr<lodestack::Bucket>(new lodestack::Bucket(this)));
  return buckets_.back().get();
}

WriteToResult Tx::WriteTo(base::Writer& w) {
  WriteToResult res;
  if (db_ == nullptr) {
    res.err = ErrTxClosed();
    return res;
  }
  size_t ps = db_->pageSize_;
  std::vector<uint8_t> buf(ps, 0);
  Page p(buf.data(), buf.size());
  p.SetFlags(kMetaPageFlag);
  Meta m = meta_;
  m.checksum = m.Sum64();
  m.Store(buf.data() + kPageHeaderSize);
  if (base::Error err = w.Write(buf)) {
    res.err = base::Errorf("meta 0 copy: {}", err.Message());
    return res;
  }
  res.n += int64_t(ps);

  p.SetId(1);
  // The second meta is one transaction older, so page 0 wins: a copy taken at txid 9 carries 9 and
  // 8. The checksum is computed again because the content changed.
  m.txid -= 1;
  m.checksum = m.Sum64();
  m.Store(buf.data() + kPageHeaderSize);
  if (base::Error err = w.Write(buf)) {
    res.err = base::Errorf("meta 1 copy: {}", err.Message());
    return res;
  }
  res.n += int64_t(ps);

  // The committed pages, straight from the file.
  int64_t off = 2 * int64_t(ps);
  int64_t end = Size();
  std::vector<uint8_t> chunk(std::max<size_t>(ps, 1 << 20));
  while (off < end) {
    size_t want = static_cast<size_t>(std::min<int64_t>(int64_t(chunk.size()), end - off));
    auto got = db_->ops_.ReadAt(db_->file_, std::span<uint8_t>(chunk.data(), want), off);
    if (!got) {
      res.err = got.error();
      return res;
    }
    if (*got > 0) {
      if (base::Error err = w.Write(std::span<const uint8_t>(chunk.data(), *got))) {
        res.err = err;
        return res;
      }
      res.n += int64_t(*got);
      off += int64_t(*got);
    }
    // The file ended before Size(). The bytes that did arrive have been passed on and counted, so
    // res.n is right even with this error.
    if (*got < want) {
      res.err = base::Error::New("EOF");
      return res;
    }
  }
  return res;
}

}  // namespace ostrel::lodestack
