// Upload streams whose length is known before they are read, so that a
// request can declare it instead of sending chunks.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/io.h"

namespace ostrel::sdk::kms {

// Reads bytes held in memory; they must outlive the reader.
class BytesReader final : public base::Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // The bytes not read yet.
  int64_t Len() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::span<const uint8_t> data_;
};

// Reads an open file from its current offset; the descriptor is not owned.
class FileReader final : public base::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // The bytes of a regular file from the current offset to its end, as the
  // file system reports its size; -1 for pipes, devices and failed queries.
  int64_t Size() const;

 private:
  int fd_;
};

// The length a request declares for r: a BytesReader's bytes left, a
// FileReader's file size; -1 (unknown) for anything else.
int64_t uploadLength(const base::Reader* r);

}  // namespace ostrel::sdk::kms
