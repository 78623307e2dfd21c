// The store's error values; compare with base::Is.
#pragma once

#include "lodestack/internal/common/errors.h"

namespace ostrel::lodestack {

using internal::common::ErrBucketExists;
using internal::common::ErrBucketNameRequired;
using internal::common::ErrBucketNotFound;
using internal::common::ErrChecksum;
using internal::common::ErrDatabaseNotOpen;
using internal::common::ErrDatabaseReadOnly;
using internal::common::ErrIncompatibleValue;
using internal::common::ErrInvalid;
using internal::common::ErrInvalidMapping;
using internal::common::ErrKeyRequired;
using internal::common::ErrKeyTooLarge;
using internal::common::ErrMaxSizeReached;
using internal::common::ErrTimeout;
using internal::common::ErrTxClosed;
using internal::common::ErrTxNotWritable;
using internal::common::ErrValueTooLarge;
using internal::common::ErrVersionMismatch;

}  // namespace ostrel::lodestack
