// The page record: its 16-byte header, the branch and leaf elements behind it,
// the free-list entries, and the 16-byte bucket header.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lodestack/internal/common/types.h"

namespace ostrel::lodestack::internal::common {

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kBranchPageElementSize = 16;
inline constexpr size_t kLeafPageElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;

inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;

// Leaf element flag: the value is a nested bucket.
inline constexpr uint32_t kBucketLeafFlag = 0x01;

// A node page holds at most this many elements.
inline constexpr size_t kMaxNodeElements = 0xFFFE;

// The meta's freelist field when no free-list page is stored.
inline constexpr Pgid kPgidNoFreelist = 0xFFFFFFFFFFFFFFFFull;

// a < b, byte by byte. Most keys differ within their first eight bytes,
// which are compared here as one number, without a call.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y;
    }
  }
  return a < b;
}

struct LeafElement {
  uint32_t flags = 0;
  std::string_view key;
  std::string_view value;
};

struct BranchElement {
  Pgid pgid = 0;
  std::string_view key;
};

// A view of one page record where it lies: in the mapping, in a page buffer or
// inside an inline bucket's value. size bounds every read of the record: an
// element that points outside it is an invariant failure, never a stray read.
// The setters are for page buffers only; the mapping is read-only.
class Page {
 public:
  Page() = default;
  // size must be at least kPageHeaderSize.
  Page(uint8_t* data, size_t size) : data_(data), size_(size) {}
  Page(const uint8_t* data, size_t size) : data_(const_cast<uint8_t*>(data)), size_(size) {}

  bool valid() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  Pgid Id() const { return LoadU64(data_); }
  uint16_t Flags() const { return LoadU16(data_ + 8); }
  uint16_t Count() const { return LoadU16(data_ + 10); }
  uint32_t Overflow() const { return LoadU32(data_ + 12); }
  void SetId(Pgid id) { StoreU64(data_, id); }
  void SetFlags(uint16_t f) { StoreU16(data_ + 8, f); }
  void SetCount(uint16_t c) { StoreU16(data_ + 10, c); }
  void SetOverflow(uint32_t o) { StoreU32(data_ + 12, o); }

  bool IsLeaf() const { return Flags() == kLeafPageFlag; }
  bool IsBranch() const { return Flags() == kBranchPageFlag; }

  // "branch", "leaf", "meta", "freelist" or "unknown<%02x>".
  std::string Typ() const;
  // An invariant failure unless the page carries id and a valid kind.
  void FastCheck(Pgid id) const {
    uint16_t f = Flags();
    if (Id() != id || (f != kBranchPageFlag && f != kLeafPageFlag && f != kMetaPageFlag &&
                       f != kFreelistPageFlag)) [[unlikely]]
      NotPage(id);
  }
  // (index of the first entry, number of entries) of a free-list page.
  std::pair<size_t, size_t> FreelistPageCount() const;
  // The entries of a free-list page.
  Pgids FreelistPageIds() const;
  // "ID: %d, Type: %s, count: %d, overflow: %d".
  std::string String() const;

  // Element i, located through its position field; bounds-checked. Inline:
  // every step of a look-up's binary search takes one.
  LeafElement LeafPageElement(size_t i) const {
    uint64_t elem = kPageHeaderSize + uint64_t(i) * kLeafPageElementSize;
    if (!Inside(elem, kLeafPageElementSize, size_)) [[unlikely]]
      ElementOutside(i);
    const uint8_t* e = data_ + elem;
    LeafElement out;
    out.flags = LoadU32(e);
    uint64_t pos = LoadU32(e + 4), ksize = LoadU32(e + 8), vsize = LoadU32(e + 12);
    if (!Inside(elem + pos, ksize + vsize, size_)) [[unlikely]]
      ElementOutside(i);
    const char* k = reinterpret_cast<const char*>(e + pos);
    out.key = std::string_view(k, ksize);
    out.value = std::string_view(k + ksize, vsize);
    return out;
  }
  // Asks the caches, all at once, for the lines a binary search over the page
  // reads: a miss on an element and then on its key, step after step, would
  // wait out one memory latency after another. A branch's keys lie together
  // behind its elements; a leaf's lie apart, between the values, and are
  // asked for one by one when there are few.
  void PrefetchBranchSearch() const {
    size_t n = Count();
    if (n == 0) return;
    uint64_t last = kPageHeaderSize + uint64_t(n - 1) * kBranchPageElementSize;
    if (!Inside(last, kBranchPageElementSize, size_)) return;
    uint64_t end = last + LoadU32(data_ + last) + LoadU32(data_ + last + 4);
    PrefetchUpTo(end);
  }
  void PrefetchLeafSearch() const {
    size_t n = Count();
    uint64_t elems = kPageHeaderSize + uint64_t(n) * kLeafPageElementSize;
    if (elems > size_) return;
    PrefetchUpTo(elems);
    if (n > kPrefetchKeys) return;
    for (size_t i = 0; i < n; i++) {
      uint64_t elem = kPageHeaderSize + uint64_t(i) * kLeafPageElementSize;
      uint64_t pos = elem + LoadU32(data_ + elem + 4);
      if (pos < size_) __builtin_prefetch(data_ + pos);
    }
  }
  BranchElement BranchPageElement(size_t i) const {
    uint64_t elem = kPageHeaderSize + uint64_t(i) * kBranchPageElementSize;
    if (!Inside(elem, kBranchPageElementSize, size_)) [[unlikely]]
      ElementOutside(i);
    const uint8_t* e = data_ + elem;
    BranchElement out;
    uint64_t pos = LoadU32(e), ksize = LoadU32(e + 4);
    out.pgid = LoadU64(e + 8);
    if (!Inside(elem + pos, ksize, size_)) [[unlikely]]
      ElementOutside(i);
    out.key = std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
    return out;
  }

 private:
  static constexpr size_t kPrefetchKeys = 16;
  static constexpr uint64_t kPrefetchBytes = 8192;

  // The lines after the header's, up to end, within the record and a bound.
  void PrefetchUpTo(uint64_t end) const {
    end = std::min({end, uint64_t(size_), kPrefetchBytes});
    for (uint64_t off = 64; off < end; off += 64) __builtin_prefetch(data_ + off);
  }
  // Whether [off, off + n) lies inside a record of size bytes, without overflow.
  static bool Inside(uint64_t off, uint64_t n, uint64_t size) {
    return off <= size && n <= size - off;
  }
  [[noreturn, gnu::cold, gnu::noinline]] void ElementOutside(size_t i) const;
  [[noreturn, gnu::cold, gnu::noinline]] void NotPage(Pgid id) const;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Sorts pages by ascending id.
void SortPages(std::vector<Page>& pages);

// The bucket header {root, sequence} at the start of a bucket value and in the meta.
struct InBucket {
  Pgid root = 0;
  uint64_t sequence = 0;

  static InBucket Load(const uint8_t* p) { return {LoadU64(p), LoadU64(p + 8)}; }
  void Store(uint8_t* p) const {
    StoreU64(p, root);
    StoreU64(p + 8, sequence);
  }
  // "<pgid=%d,seq=%d>".
  std::string String() const;
};

}  // namespace ostrel::lodestack::internal::common
