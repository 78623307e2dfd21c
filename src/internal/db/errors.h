// Error values of the state database that callers compare with base::Is.
#pragma once

#include "base/error.h"

namespace ostrel::internal::db {

// "db: no sealed root encryption key entry found"
extern const base::Error ErrNoSealedRootKey;
// "db: cannot remove last sealed root encryption key entry"
extern const base::Error ErrLastSealedRootKey;

}  // namespace ostrel::internal::db
