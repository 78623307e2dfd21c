// The 64-byte meta record at byte 16 of pages 0 and 1.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "lodestack/internal/common/page.h"
#include "lodestack/internal/common/types.h"

namespace ostrel::lodestack::internal::common {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kMetaSize = 64;
// The checksum covers the meta bytes before it.
inline constexpr size_t kMetaChecksummed = 56;

struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  InBucket root;
  Pgid freelist = 0;
  Pgid pgid = 0;
  Txid txid = 0;
  uint64_t checksum = 0;

  // Decodes the 64 bytes at p, which need no alignment.
  static Meta Load(const uint8_t* p);
  void Store(uint8_t* p) const;

  // "invalid database", "version mismatch" or "checksum error", in that order
  // of checks; then "invalid database" when pgid pages of pageSize bytes
  // exceed the largest file.
  base::Error Validate() const;
  // FNV-1a 64 of the first 56 encoded bytes.
  uint64_t Sum64() const;
  // Checks the meta's invariants, then writes the meta page header (id txid % 2,
  // flags meta), stores the new checksum in this meta and copies it to byte 16.
  void Write(Page p);
};

}  // namespace ostrel::lodestack::internal::common
