// Buckets: ordered collections of byte-string keys, each holding a plain value
// or a nested bucket.
//
// A Bucket belongs to one transaction and is used by the thread running it.
// What it returns stays valid until the transaction ends; the Bucket object
// itself lives as long as the Tx object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "lodestack/internal/common/page.h"

namespace ostrel::lodestack {

struct TestPeer;

class Cursor;
class Tx;
struct Node;
class Checker;

using internal::common::InBucket;

inline constexpr size_t MaxKeySize = 32768;
// Deeper page trees are taken for damage (a cycle) rather than walked for ever.
inline constexpr size_t kMaxTreeDepth = 128;
inline constexpr size_t MaxValueSize = (size_t{1} << 31) - 2;

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // A new cursor over this bucket.
  lodestack::Cursor Cursor();
  // The nested bucket of that name, or nullptr when the name is missing or
  // holds a plain value. (A member cannot share its class's name, hence not
  // "Bucket".)
  Bucket* NestedBucket(std::string_view name);
  // The value, or none when the key is missing or names a nested bucket.
  std::optional<std::string_view> Get(std::string_view key);
  // Inserts or replaces the key's plain value. Key and value are copied.
  base::Error Put(std::string_view key, std::string_view value);
  // Removes the key; a missing key is no error.
  base::Error Delete(std::string_view key);
  // A new, empty nested bucket.
  base::Result<Bucket*> CreateBucket(std::string_view name);
  // The existing nested bucket or a new empty one.
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Removes the nested bucket, everything in it and its pages.
  base::Error DeleteBucket(std::string_view name);
  // Calls fn with the name of every nested bucket in key order; stops at and
  // returns fn's first error.
  base::Error ForEachBucket(const std::function<base::Error(std::string_view name)>& fn);

  lodestack::Tx* Tx() const { return tx_; }
  // The bucket header {root page, sequence}; root 0 for an inline bucket.
  const InBucket& header() const { return header_; }

  // Fraction of a page that a split fills.
  double FillPercent = 0.5;

 private:
  friend class lodestack::Tx;
  friend class lodestack::Cursor;
  friend struct Node;
  friend class Checker;
  friend class DB;
  friend struct TestPeer;

  struct PageNode {
    internal::common::Page page;
    Node* node = nullptr;
  };

  explicit Bucket(lodestack::Tx* tx) : tx_(tx) {}

  base::Error checkWritable() const;
  Bucket* openBucket(std::string_view value);
  base::Result<Bucket*> createInline(lodestack::Cursor& c, std::string_view name);
  PageNode pageNode(internal::common::Pgid id);
  Node* node(internal::common::Pgid pgid, Node* parent);
  bool inlineable() const;
  size_t maxInlineBucketSize() const;
  std::string_view write();
  void rebalance();
  base::Error spill();
  void dereference();
  void free();
  void forEachPageNode(const std::function<void(const PageNode&, int depth)>& fn);
  void forEachPageNode(internal::common::Pgid pgid, int depth,
                       const std::function<void(const PageNode&, int depth)>& fn);
  // Drops the caches when the transaction ends.
  void release();

  InBucket header_;
  lodestack::Tx* tx_;
  // Child buckets opened in this (write) transaction, by name.
  std::map<std::string, Bucket*, std::less<>> buckets_;
  // An inline bucket's page image, inside its value.
  internal::common::Page page_;
  Node* rootNode_ = nullptr;
  // Nodes made in this (write) transaction, by the page they came from.
  std::unordered_map<internal::common::Pgid, Node*> nodes_;
};

}  // namespace ostrel::lodestack
