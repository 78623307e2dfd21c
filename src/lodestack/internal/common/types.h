// Page and transaction ids, id lists and the little-endian codec of the file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::lodestack::internal::common {

using Pgid = uint64_t;
using Txid = uint64_t;
// A list of page ids; ascending wherever it is called sorted.
using Pgids = std::vector<Pgid>;

// Sorts ids ascending.
void SortPgids(Pgids& ids);

// Both sorted lists in one new sorted list, duplicates kept; b itself when a is
// empty and a itself when b is empty.
Pgids Merge(const Pgids& a, const Pgids& b);

// Merges sorted a and b into dst, which must hold at least len(a) + len(b) ids.
void Mergepgids(std::span<Pgid> dst, std::span<const Pgid> a, std::span<const Pgid> b);

// The largest file (and mapping) the store handles, in bytes.
inline constexpr int64_t kMaxFileSize = 0xFFFFFFFFFFFF;

// pages * pageSize as a byte offset; false when it exceeds kMaxFileSize, so
// that an offset made of a damaged count never wraps.
inline bool PageOffset(uint64_t pages, uint64_t pageSize, int64_t* out) {
  uint64_t bytes;
  if (__builtin_mul_overflow(pages, pageSize, &bytes) || bytes > uint64_t(kMaxFileSize))
    return false;
  *out = int64_t(bytes);
  return true;
}

inline uint16_t LoadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadU64(const uint8_t* p) {
  return uint64_t(LoadU32(p)) | uint64_t(LoadU32(p + 4)) << 32;
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace ostrel::lodestack::internal::common
