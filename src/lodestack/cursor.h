// Cursors walk a bucket in key order.
//
// A Cursor belongs to its bucket's transaction and is used by the thread
// running it; what it returns stays valid until the transaction ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lodestack/internal/common/page.h"

namespace ostrel::lodestack {

class Bucket;
struct Node;

// One cursor position: key is none past either end; value is none when the key
// names a nested bucket.
struct Item {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
  explicit operator bool() const { return key.has_value(); }
};

class Cursor {
 public:
  // The first key of the bucket.
  Item First();
  // The last key of the bucket.
  Item Last();
  // The key after the current one. After a none the position is unchanged.
  Item Next();
  // The key before the current one. After a none the position is unchanged.
  Item Prev();
  // The first key not less than key.
  Item Seek(std::string_view key);
  // Removes the current key.
  base::Error Delete();

  lodestack::Bucket* Bucket() const { return bucket_; }

 private:
  friend class lodestack::Bucket;

  struct elemRef {
    internal::common::Page page;
    Node* node = nullptr;
    size_t index = 0;
    size_t count() const;
    bool isLeaf() const;
  };
  struct Raw {
    std::optional<std::string_view> key;
    std::string_view value;
    uint32_t flags = 0;
  };

  // The path from the root to the current position. The levels of any tree
  // of a few million keys fit inside, so a look-up allocates nothing; deeper
  // ones go on the heap.
  class Path {
   public:
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    void clear() { n_ = 0; }
    // Shrinks to n levels.
    void resize(size_t n) { n_ = n; }
    elemRef& operator[](size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    const elemRef& operator[](size_t i) const {
      return i < kInline ? inline_[i] : more_[i - kInline];
    }
    elemRef& back() { return (*this)[n_ - 1]; }
    const elemRef& back() const { return (*this)[n_ - 1]; }
    void push_back(const elemRef& r) {
      if (n_ < kInline) {
        inline_[n_] = r;
      } else {
        more_.resize(n_ - kInline);
        more_.push_back(r);
      }
      n_++;
    }

   private:
    static constexpr size_t kInline = 8;
    elemRef inline_[kInline];
    std::vector<elemRef> more_;
    size_t n_ = 0;
  };

  explicit Cursor(lodestack::Bucket* b) : bucket_(b) {}

  void assertOpen() const;
  Raw seek(std::string_view key);
  Raw first();
  Raw last();
  Raw next();
  Raw prev();
  void push(internal::common::Pgid pgid, bool atEnd);
  void goToFirstElementOnTheStack();
  void goToLastElementOnTheStack();
  void search(std::string_view key, internal::common::Pgid pgid);
  void nsearch(std::string_view key);
  Raw keyValue() const;
  Node* node();
  static Item item(const Raw& r);

  lodestack::Bucket* bucket_;
  Path stack_;
};

}  // namespace ostrel::lodestack
