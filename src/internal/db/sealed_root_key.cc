/*
 * Removes a sealed root key by emptying its entry, and refuses when no other entry would still
 * hold one.
 */
#include "internal/db/sealed_root_key.h"

#include "internal/db/errors.h"

namespace ostrel::internal::db {

const base::Error ErrNoSealedRootKey =
    base::Error::New("db: no sealed root encryption key entry found");
const base::Error ErrLastSealedRootKey =
    base::Error::New("db: cannot remove last sealed root encryption key entry");

base::Error removeSealedKey(pellmor::kms::SealedRootKey& record, std::string_view name) {
  auto& keys = *record.mutable_keys();
  auto it = keys.find(std::string(name));
  if (it == keys.end() || it->second.empty()) return ErrNoSealedRootKey;
  bool other = false;
  // Tombstones do not count: with "a" sealed and "b" empty, removing "a" is refused.
  for (const auto& [n, sealed] : keys)
    if (n != name && !sealed.empty()) other = true;
  if (!other) return ErrLastSealedRootKey;
  it->second.clear();
  return {};
}

}  // namespace ostrel::internal::db
