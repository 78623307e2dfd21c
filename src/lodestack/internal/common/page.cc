/*
 * Holds the out-of-line parts of the page view: decoding free-list pages, text forms, and the
 * failure paths that the inline accessors jump to. Free-list decoding checks the stored count
 * against the record size before it reads entries.
 */
#include "lodestack/internal/common/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "lodestack/internal/common/verify.h"

namespace ostrel::lodestack::internal::common {

std::string Page::Typ() const {
  switch (Flags()) {
    case kBranchPageFlag:
      return "branch";
    case kLeafPageFlag:
      return "leaf";
    case kMetaPageFlag:
      return "meta";
    case kFreelistPageFlag:
      return "freelist";
  }
  return fmt::format("unknown<{:02x}>", Flags());
}

// A wrong id is reported first; when the id matches, the flags must be what failed in FastCheck.
void Page::NotPage(Pgid id) const {
  Assert(Id() == id, "Page expected to be: {}, but self identifies as {}", id, Id());
  Panicf("assertion failed: page {}: has unexpected type/flags: {:x}", Id(), Flags());
}

// A 16-bit count of 0xFFFF is a marker: the real count is then the first 8-byte slot and the ids
// start at slot 1. Smaller counts are taken as they are, with ids from slot 0.
std::pair<size_t, size_t> Page::FreelistPageCount() const {
  Assert(Flags() == kFreelistPageFlag,
         "can't get freelist page count from a non-freelist page: {:2x}", Flags());
  if (Count() < 0xFFFF) return {0, Count()};
  Assert(size_ >= kPageHeaderSize + 8, "freelist page {}: count lies outside the page", Id());
  uint64_t n = LoadU64(data_ + kPageHeaderSize);
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    Panicf("leading element count {} overflows int", n);
  }
  return {1, static_cast<size_t>(n)};
}

Pgids Page::FreelistPageIds() const {
  Assert(Flags() == kFreelistPageFlag,
         "can't get freelist page IDs from a non-freelist page: {:2x}", Flags());
  auto [idx, count] = FreelistPageCount();
  if (count == 0) return {};
  size_t room = (size_ - kPageHeaderSize) / 8;
  // Subtracting idx from room avoids a sum that could wrap with a damaged count. A 4096-byte
  // record has room for (4096 - 16) / 8 = 510 slots, so at most 509 ids behind a leading count.
  Assert(idx <= room && count <= room - idx, "freelist page {}: {} entries lie outside the page",
         Id(), count);
  Pgids ids(count);
  const uint8_t* p = data_ + kPageHeaderSize + 8 * idx;
  for (size_t i = 0; i < count; i++) ids[i] = LoadU64(p + 8 * i);
  return ids;
}

std::string Page::String() const {
  return fmt::format("ID: {}, Type: {}, count: {}, overflow: {}", Id(), Typ(), Count(), Overflow());
}

void Page::ElementOutside(size_t i) const {
  Panicf("assertion failed: page {}: element {} lies outside the page", Id(), i);
}

void SortPages(std::vector<Page>& pages) {
  std::sort(pages.begin(), pages.end(),
            [](const Page& a, const Page& b) { return a.Id() < b.Id(); });
}

std::string InBucket::String() const { return fmt::format("<pgid={},seq={}>", root, sequence); }

}  // namespace ostrel::lodestack::internal::common
