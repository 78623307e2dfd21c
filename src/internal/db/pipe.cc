/*
 * Lends each write's bytes to the reader instead of buffering them: Write publishes its span as
 * pending_, Read copies from its front, and the last byte taken wakes the writer. One mutex and
 * one condition variable carry both directions and the two closes.
 */
#include "internal/db/pipe.h"

#include <algorithm>
#include <cstring>

namespace ostrel::internal::db {

const base::Error& ErrClosedPipe() {
  static const base::Error err = base::Error::New("io: read/write on closed pipe");
  return err;
}

base::Error Pipe::Write(std::span<const uint8_t> data) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  if (readClosed_ || writeClosed_) return ErrClosedPipe();
  if (data.empty()) return {};
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || readClosed_ || writeClosed_; });
  bool done = pending_.empty();
  // Forgets the caller's memory, which may be gone after the return.
  pending_ = {};
  return done ? base::Error{} : ErrClosedPipe();
}

base::Result<size_t> Pipe::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  if (buf.empty()) return readClosed_ ? base::Fail(ErrClosedPipe()) : base::Result<size_t>(0);
  cv_.wait(lock, [&] { return !pending_.empty() || readClosed_ || writeClosed_; });
  if (readClosed_) return base::Fail(ErrClosedPipe());
  if (!pending_.empty()) {
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    // A short read leaves the rest pending: 10 bytes read through a 4-byte buffer go out as 4, 4
    // and 2.
    pending_ = pending_.subspan(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }
  if (writeErr_) return base::Fail(writeErr_);
  return size_t{0};
}

void Pipe::CloseRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

void Pipe::CloseWrite(base::Error err) {
  std::lock_guard lock(mu_);
  if (!writeClosed_) {
    writeClosed_ = true;
    writeErr_ = std::move(err);
  }
  cv_.notify_all();
}

}  // namespace ostrel::internal::db
