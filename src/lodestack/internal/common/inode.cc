/*
 * Converts between the element records of a branch or leaf page and a vector of Inodes. The page's
 * flags choose the form in both directions, so they must be set before writing. Reading copies no
 * key or value bytes, so the page memory has to outlive the Inodes.
 */
#include "lodestack/internal/common/inode.h"

#include <cstdint>
#include <cstring>

#include "lodestack/internal/common/verify.h"

namespace ostrel::lodestack::internal::common {

Inodes ReadInodeFromPage(const Page& p) {
  Inodes inodes(p.Count());
  bool leaf = p.IsLeaf();
  for (size_t i = 0; i < inodes.size(); i++) {
    Inode& in = inodes[i];
    if (leaf) {
      LeafElement e = p.LeafPageElement(i);
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      BranchElement e = p.BranchPageElement(i);
      in.pgid = e.pgid;
      in.key = e.key;
    }
    Assert(!in.key.empty(), "read: zero-length inode key");
  }
  return inodes;
}

// Data is packed behind the element array in element order, key then value. Two leaf elements
// "a"="xy" and "b"="" start their data at 16 + 32 = 48; the first stores distance 48 - 16 = 32,
// the second 51 - 32 = 19, and 52 is returned. The header's count is not written here.
uint32_t WriteInodeToPage(const Inodes& inodes, Page p) {
  bool leaf = p.IsLeaf();
  // Branch and leaf elements are both 16 bytes, so the leaf size serves for either form.
  uint64_t off = kPageHeaderSize + kLeafPageElementSize * inodes.size();
  uint64_t need = off;
  for (size_t i = 0; i < inodes.size(); i++) {
    // An element finds its key by a 32-bit distance. A leaf of a few values
    // near the size limit is never split, and a distance cut to 32 bits would
    // point at other bytes of the record: stop before anything is written.
    uint64_t dist = need - (kPageHeaderSize + kLeafPageElementSize * i);
    Assert(dist <= UINT32_MAX, "write: element {} lies {} bytes before its key", i, dist);
    need += inodes[i].key.size() + (leaf ? inodes[i].value.size() : 0);
  }
  Assert(need <= p.size(), "write: {} bytes of elements do not fit a page record of {}", need,
         p.size());
  uint8_t* base = p.data();
  for (size_t i = 0; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    Assert(!in.key.empty(), "write: zero-length inode key");
    uint64_t elem = kPageHeaderSize + kLeafPageElementSize * i;
    uint8_t* e = base + elem;
    uint32_t pos = static_cast<uint32_t>(off - elem);
    if (leaf) {
      StoreU32(e, in.flags);
      StoreU32(e + 4, pos);
      StoreU32(e + 8, static_cast<uint32_t>(in.key.size()));
      StoreU32(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      // A branch that names its own page as a child would send a descent round in a loop.
      Assert(in.pgid != p.Id(), "write: circular dependency occurred");
      StoreU32(e, pos);
      StoreU32(e + 4, static_cast<uint32_t>(in.key.size()));
      StoreU64(e + 8, in.pgid);
    }
    std::memcpy(base + off, in.key.data(), in.key.size());
    off += in.key.size();
    if (leaf && !in.value.empty()) {
      std::memcpy(base + off, in.value.data(), in.value.size());
      off += in.value.size();
    }
  }
  return static_cast<uint32_t>(off);
}

}  // namespace ostrel::lodestack::internal::common
