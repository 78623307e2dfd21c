// A write transaction's editable copy of one branch or leaf page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lodestack/internal/common/inode.h"
#include "lodestack/internal/common/page.h"

namespace ostrel::lodestack {

class Bucket;

using internal::common::Inodes;
using internal::common::Page;
using internal::common::Pgid;

// Nodes belong to their transaction, which frees them when it ends. Elements
// refer to bytes the node does not own (the mapping, the transaction's copies)
// until dereference copies those in the mapping.
struct Node {
  Bucket* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  // The first key when read or last written: the key the parent knows it by.
  std::string_view key;
  // The page it was read from or last written to; 0 when new or given up.
  Pgid pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  Inodes inodes;

  Node* root();
  size_t minKeys() const { return isLeaf ? 1 : 2; }
  size_t size() const;
  // Whether the elements from start on fill less than v bytes of a page.
  bool sizeLessThan(size_t v, size_t start = 0) const;
  Node* childAt(size_t index);
  size_t childIndex(const Node* child) const;
  size_t numChildren() const { return inodes.size(); }
  Node* nextSibling();
  Node* prevSibling();
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid,
           uint32_t flags);
  void del(std::string_view key);
  void read(const Page& p);
  void write(Page p) const;
  std::vector<Node*> split(size_t pageSize);
  // Where the node holding the elements from start on is cut.
  size_t splitIndex(size_t start, size_t threshold) const;
  base::Error spill();
  void rebalance();
  void removeChild(Node* target);
  void dereference();
  void free();
};

}  // namespace ostrel::lodestack
