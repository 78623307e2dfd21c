// Transactions: one consistent view of the database (read), or the one change
// being built (write).
//
// A Tx is used by one thread at a time (it may be handed to another thread,
// which then owns it). Buckets, cursors, keys and values it returns are valid
// only until it ends. A Tx that is destroyed while still open rolls back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "lodestack/arena.h"
#include "lodestack/bucket.h"
#include "lodestack/internal/common/meta.h"
#include "lodestack/readers.h"

namespace ostrel::lodestack {

struct TestPeer;

class DB;
struct Node;
class Checker;

// The result of Tx::WriteTo: the bytes that reached the sink, and the failure.
struct WriteToResult {
  int64_t n = 0;
  base::Error err;
};

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // A thread keeps the memory of its last transaction for its next one:
  // readers begin and end one after another, on every request.
  static void* operator new(size_t n);
  static void operator delete(void* p, size_t n);

  // The top-level bucket of that name, or nullptr.
  lodestack::Bucket* Bucket(std::string_view name);
  // The top-level bucket of that name, created when missing.
  base::Result<lodestack::Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Writes the changes and a new meta page; the transaction ends either way,
  // except that a read transaction gets "tx not writable" and stays open.
  base::Error Commit();
  // Ends the transaction without writing.
  base::Error Rollback();
  // Streams a complete copy of the database as this transaction sees it: a
  // valid database file of Size() bytes. Meant for read transactions.
  WriteToResult WriteTo(base::Writer& w);
  // The size of that copy: the high-water mark in bytes.
  int64_t Size() const;
  bool Writable() const { return writable_; }

  // The transaction's own meta (for tools and tests).
  const internal::common::Meta& meta() const { return meta_; }
  // The top-level bucket (for tools and tests).
  lodestack::Bucket* root() const { return root_; }

 private:
  friend class DB;
  friend class lodestack::Bucket;
  friend class Cursor;
  friend struct Node;
  friend class Checker;
  friend struct TestPeer;

  // Makes the top-level bucket, so that init, which runs under the handle's
  // meta lock, allocates nothing.
  Tx();
  void init(DB* db, bool writable);
  // A reader of meta m, holding slot until it ends.
  void initRead(DB* db, const internal::common::Meta& m, ReaderTable::Slot* slot);
  internal::common::Page page(internal::common::Pgid id);
  base::Result<internal::common::Page> allocate(size_t count, bool filled = false);
  base::Error commitFreelist();
  base::Error write();
  base::Error writeMeta();
  // Ends the transaction after a failed commit or an abort, rebuilding the free
  // list from the last committed state.
  void rollback();
  void close();
  Node* newNode(lodestack::Bucket* b, bool isLeaf, Node* parent);
  lodestack::Bucket* newBucket();

  bool writable_ = false;
  bool managed_ = false;
  DB* db_ = nullptr;
  internal::common::Meta meta_;
  lodestack::Bucket* root_ = nullptr;
  ReaderTable::Slot* slot_ = nullptr;
  std::map<internal::common::Pgid, std::vector<uint8_t>> pages_;

  Arena arena_;
  std::vector<std::unique_ptr<Node>> nodes_;
  // The first buckets live inside the Tx, so that a read of a nested bucket
  // allocates none; the rest on the heap.
  static constexpr size_t kInlineBuckets = 4;
  union BucketRoom {
    BucketRoom() {}
    ~BucketRoom() {}
    lodestack::Bucket b;
  };
  BucketRoom inlineBuckets_[kInlineBuckets];
  size_t inlineUsed_ = 0;
  std::vector<std::unique_ptr<lodestack::Bucket>> buckets_;
};

}  // namespace ostrel::lodestack
