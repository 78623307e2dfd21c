/*
 * Defines the store's error values, one accessor function per error. A single macro supplies each
 * body, so the accessors differ just in name and text.
 */
#include "lodestack/internal/common/errors.h"

namespace ostrel::lodestack::internal::common {

// The static is built on the first call, and later calls return a reference to that same object.
// Comparison by identity depends on this: building a new Error per call would give equal texts but
// different values.
#define LODESTACK_ERROR(name, text)                      \
  const base::Error& name() {                            \
    static const base::Error e = base::Error::New(text); \
    return e;                                            \
  }

LODESTACK_ERROR(ErrDatabaseNotOpen, "database not open")
LODESTACK_ERROR(ErrInvalid, "invalid database")
LODESTACK_ERROR(ErrInvalidMapping, "database isn't correctly mapped")
LODESTACK_ERROR(ErrVersionMismatch, "version mismatch")
LODESTACK_ERROR(ErrChecksum, "checksum error")
LODESTACK_ERROR(ErrTimeout, "timeout")
LODESTACK_ERROR(ErrTxNotWritable, "tx not writable")
LODESTACK_ERROR(ErrTxClosed, "tx closed")
LODESTACK_ERROR(ErrDatabaseReadOnly, "database is in read-only mode")
LODESTACK_ERROR(ErrMaxSizeReached, "database reached maximum size")
LODESTACK_ERROR(ErrBucketNotFound, "bucket not found")
LODESTACK_ERROR(ErrBucketExists, "bucket already exists")
LODESTACK_ERROR(ErrBucketNameRequired, "bucket name required")
LODESTACK_ERROR(ErrKeyRequired, "key required")
LODESTACK_ERROR(ErrKeyTooLarge, "key too large")
LODESTACK_ERROR(ErrValueTooLarge, "value too large")
LODESTACK_ERROR(ErrIncompatibleValue, "incompatible value")

#undef LODESTACK_ERROR

}  // namespace ostrel::lodestack::internal::common
