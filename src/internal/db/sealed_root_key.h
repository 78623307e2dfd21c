// Package-internal: editing the sealed-root-key record.
#pragma once

#include <string_view>

#include "base/error.h"
#include "internal/protobuf/db.pb.h"

namespace ostrel::internal::db {

// Turns name's entry into a tombstone (an empty value): ErrNoSealedRootKey when
// it is absent or already empty, ErrLastSealedRootKey when no other entry holds
// a sealed key. The caller writes the record.
base::Error removeSealedKey(pellmor::kms::SealedRootKey& record, std::string_view name);

}  // namespace ostrel::internal::db
