// Page and transaction ids, id lists and the little-endian codec of the file.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

// Little-endian integers at any alignment: one load or store each where the
// machine is little-endian (the byte loops were not merged by the compiler).
template <class T>
inline T LoadLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
template <class T>
inline void StoreLE(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
inline uint16_t LoadU16(const uint8_t* p) { return LoadLE<uint16_t>(p); }
inline uint32_t LoadU32(const uint8_t* p) { return LoadLE<uint32_t>(p); }
inline uint64_t LoadU64(const uint8_t* p) { return LoadLE<uint64_t>(p); }
inline void StoreU16(uint8_t* p, uint16_t v) { StoreLE(p, v); }
inline void StoreU32(uint8_t* p, uint32_t v) { StoreLE(p, v); }
inline void StoreU64(uint8_t* p, uint64_t v) { StoreLE(p, v); }

}  // namespace ostrel::lodestack::internal::common
