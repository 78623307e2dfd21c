// Byte counts and their text form.
#pragma once

#include <cstdint>
#include <string>

#include "base/io.h"

namespace ostrel::mem {

// A signed count of bytes.
using Size = int64_t;

// The text of a byte count: format 'B' or 'b' for binary units (KiB ... PiB,
// upper or lower case), 'D' or 'd' for decimal ones (KB ... PB). A negative
// precision gives as many fraction digits as needed to read back the exact
// fraction; any other format gives "%" and the format character.
std::string FormatSize(Size size, char format, int precision);

// FormatSize(size, 'D', -1).
inline std::string String(Size size) { return FormatSize(size, 'D', -1); }

// Yields at most n bytes of r, then the end of input. Refers to r, which must
// outlive it. Not thread-safe.
class LimitedReader final : public base::Reader {
 public:
  LimitedReader(base::Reader& r, Size n) : r_(r), left_(n) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  base::Reader& r_;
  Size left_;
};

inline LimitedReader LimitReader(base::Reader& r, Size n) { return LimitedReader(r, n); }

}  // namespace ostrel::mem
