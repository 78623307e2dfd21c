// The stream of a database snapshot.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/io.h"

namespace ostrel::internal::db {

// A byte stream that its reader must close. Used by one thread at a time.
class ReadCloser : public base::Reader {
 public:
  // Ends the stream; later reads fail. Closing again is no error.
  virtual base::Error Close() = 0;
};

struct SnapshotStream {
  // Closed on destruction when the caller did not close it.
  std::unique_ptr<ReadCloser> Stream;
  // The number of bytes the stream yields up to its end.
  int64_t Size = 0;
};

}  // namespace ostrel::internal::db
