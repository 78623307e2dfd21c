// Package-internal: a synchronous in-memory pipe. Every write waits until
// readers have taken all its bytes or the read end is closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/error.h"

namespace ostrel::internal::db {

// "io: read/write on closed pipe"
const base::Error& ErrClosedPipe();

// One writer thread and one reader thread may use it at once.
class Pipe {
 public:
  // Hands data to the reader; ErrClosedPipe when an end closes first.
  base::Error Write(std::span<const uint8_t> data);
  // Up to buf.size() bytes of the pending write, waiting for one; 0 at the
  // end after CloseWrite without an error, the error after CloseWrite with
  // one, ErrClosedPipe after CloseRead.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  void CloseRead();
  // The first close decides what the reader sees at the end.
  void CloseWrite(base::Error err);

 private:
  std::mutex writeMu_;  // one write at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const uint8_t> pending_;
  bool readClosed_ = false;
  bool writeClosed_ = false;
  base::Error writeErr_;
};

}  // namespace ostrel::internal::db
