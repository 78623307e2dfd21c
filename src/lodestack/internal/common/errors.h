// The store's error values. Each is one value with a fixed text; compare with
// base::Is, which goes by identity.
#pragma once

#include "base/error.h"

namespace ostrel::lodestack::internal::common {

const base::Error& ErrDatabaseNotOpen();     // "database not open"
const base::Error& ErrInvalid();             // "invalid database"
const base::Error& ErrInvalidMapping();      // "database isn't correctly mapped"
const base::Error& ErrVersionMismatch();     // "version mismatch"
const base::Error& ErrChecksum();            // "checksum error"
const base::Error& ErrTimeout();             // "timeout"
const base::Error& ErrTxNotWritable();       // "tx not writable"
const base::Error& ErrTxClosed();            // "tx closed"
const base::Error& ErrDatabaseReadOnly();    // "database is in read-only mode"
const base::Error& ErrMaxSizeReached();      // "database reached maximum size"
const base::Error& ErrBucketNotFound();      // "bucket not found"
const base::Error& ErrBucketExists();        // "bucket already exists"
const base::Error& ErrBucketNameRequired();  // "bucket name required"
const base::Error& ErrKeyRequired();         // "key required"
const base::Error& ErrKeyTooLarge();         // "key too large"
const base::Error& ErrValueTooLarge();       // "value too large"
const base::Error& ErrIncompatibleValue();   // "incompatible value"

}  // namespace ostrel::lodestack::internal::common
