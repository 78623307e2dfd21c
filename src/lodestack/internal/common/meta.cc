/*
 * Encodes, checks and writes the meta record. Load and Store share one fixed field layout, and
 * Sum64 hashes the bytes Store produces, so a change of layout must be made in both and also
 * changes the checksum.
 */
#include "lodestack/internal/common/meta.h"

#include <cstring>

#include "lodestack/internal/common/errors.h"
#include "lodestack/internal/common/verify.h"

namespace ostrel::lodestack::internal::common {

Meta Meta::Load(const uint8_t* p) {
  Meta m;
  m.magic = LoadU32(p);
  m.version = LoadU32(p + 4);
  m.pageSize = LoadU32(p + 8);
  m.flags = LoadU32(p + 12);
  m.root = InBucket::Load(p + 16);
  m.freelist = LoadU64(p + 32);
  m.pgid = LoadU64(p + 40);
  m.txid = LoadU64(p + 48);
  m.checksum = LoadU64(p + 56);
  return m;
}

void Meta::Store(uint8_t* p) const {
  StoreU32(p, magic);
  StoreU32(p + 4, version);
  StoreU32(p + 8, pageSize);
  StoreU32(p + 12, flags);
  root.Store(p + 16);
  StoreU64(p + 32, freelist);
  StoreU64(p + 40, pgid);
  StoreU64(p + 48, txid);
  StoreU64(p + 56, checksum);
}

base::Error Meta::Validate() const {
  if (magic != kMagic) return ErrInvalid();
  if (version != kVersion) return ErrVersionMismatch();
  if (checksum != Sum64()) return ErrChecksum();
  // Every page below the high-water mark must have a file offset.
  int64_t end;
  // A zero page size needs its own test, since the product would be 0 and pass as a valid offset.
  if (pageSize == 0 || !PageOffset(pgid, pageSize, &end))
    return base::Wrapf(ErrInvalid(), "invalid database: page count {} does not fit a file", pgid);
  return {};
}

uint64_t Meta::Sum64() const {
  uint8_t buf[kMetaSize];
  Store(buf);
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < kMetaChecksummed; i++) {
    h ^= buf[i];
    h *= 1099511628211ull;
  }
  return h;
}

void Meta::Write(Page p) {
  if (root.root >= pgid) {
    Panicf("root bucket pgid ({}) above high water mark ({})", root.root, pgid);
  } else if (freelist >= pgid && freelist != kPgidNoFreelist) {
    Panicf("freelist pgid ({}) above high water mark ({})", freelist, pgid);
  }
  // Successive transactions alternate between the two meta pages: 7 goes to page 1, 8 to page 0,
  // leaving the previous meta in place.
  p.SetId(txid % 2);
  p.SetFlags(kMetaPageFlag);
  // Must follow any change to the other fields; the old checksum lies outside the hashed bytes.
  checksum = Sum64();
  Store(p.data() + kPageHeaderSize);
}

}  // namespace ostrel::lodestack::internal::common
