// Tools that work on a state database file while no server holds it. Each
// waits at most 3 seconds for the file lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace ostrel::internal::db {

// Checks, without decrypting anything, that the file is sound as a whole
// (the page store's reachable-page scan) and holds the records of a state
// database: the cluster bucket with a sealed root key and the cluster
// information.
base::Error Verify(const std::string& path);

// The sealed root keys by HSM name; tombstones are left out.
base::Result<std::map<std::string, base::Bytes>> ListSealedKeys(const std::string& path);

// Turns name's entry into a tombstone. ErrNoSealedRootKey when there is no
// such sealed key, ErrLastSealedRootKey when it is the only one.
base::Error RemoveSealedKey(const std::string& path, std::string_view name);

}  // namespace ostrel::internal::db
