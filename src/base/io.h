// Byte stream interfaces shared by packages that pass streams to each other
// (log outputs, request and reply bodies), and a writer over a file descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace ostrel::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf and returns how many; 0 for a
  // non-empty buf means the end of input.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or returns why it could not.
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

// Writes to a file descriptor, retrying short writes. The descriptor is not
// owned. Thread-safe as far as the descriptor is (each Write may still be
// split into several system calls).
class FileWriter final : public Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  Error Write(std::span<const uint8_t> data) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A shared writer on standard error.
std::shared_ptr<FileWriter> Stderr();

}  // namespace ostrel::base
