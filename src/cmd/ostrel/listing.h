// Writing a paged listing: the header with the first row, then the rows in
// writes of 100.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "cmd/ostrel/resource_format.h"
#include "sdk/kms/eof.h"
#include "sdk/kms/iter.h"

namespace ostrel::cmd {

inline constexpr size_t kListingBatch = 100;

// Walks it from first and writes one row per item. The end of the listing
// writes what is buffered; any other failure is returned and the buffered rows
// (fewer than a batch) are dropped. An empty listing writes nothing.
template <class T>
base::Error writeListing(const base::Context& ctx, sdk::kms::Iter<T>& it,
                         const sdk::kms::ListRequest& first, const std::string& header,
                         const std::function<std::string(const T&)>& row, base::Writer& w) {
  std::string buf;
  size_t rows = 0;
  for (base::Result<T> item = it.SeekTo(ctx, first);; item = it.Next(ctx)) {
    if (!item) {
      if (!base::Is(item.error(), sdk::kms::ErrEOF())) return item.error();
      return writeText(w, buf);
    }
    if (rows == 0) buf += header;
    buf += row(*item);
    if (++rows % kListingBatch == 0) {
      if (base::Error err = writeText(w, buf)) return err;
      buf.clear();
    }
  }
}

}  // namespace ostrel::cmd
