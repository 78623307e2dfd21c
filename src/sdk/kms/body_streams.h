// The streams of a database snapshot and of a profile archive: reply bodies
// (or their decompressors) read straight through, closed at their end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "sdk/kms/internal/https/http.h"

namespace ostrel::sdk::kms {

// The body closes itself once its end has been read, so a reader that stops
// at the end need not close it; Close stays harmless. One user at a time.
class closingStream : public base::Reader {
 public:
  explicit closingStream(std::unique_ptr<internal::https::Body> body) : Body(std::move(body)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Close();

  std::unique_ptr<internal::https::Body> Body;
};

// A database snapshot, decompressed.
struct ReadDBResponse final : closingStream {
  using closingStream::closingStream;
};

// A profile archive, decompressed.
struct ProfileResponse final : closingStream {
  using closingStream::closingStream;
};

}  // namespace ostrel::sdk::kms
