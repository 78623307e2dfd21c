// The interface of every log handler and the options they share.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "internal/log/level.h"
#include "internal/log/record.h"

namespace ostrel::internal::log {

// Handlers are compared by identity. Implementations are thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether the handler wants records of level.
  virtual bool Enabled(log::Level level) const = 0;
  // Writes r; a failed write is returned.
  virtual base::Error Handle(const Record& r) = 0;
  // A level below which Enabled is false now and for ever, or kNoFloor. A
  // handler list turns away levels below every handler's floor with one load.
  virtual log::Level Floor() const { return kNoFloor; }
};

struct HandlerOptions {
  // Records below this level are not wanted; absent: INFO.
  LevelSource Level;
  // A write that finds the output busy is dropped instead of waiting, so a
  // slow output never holds up the threads that log.
  bool WriteAsync = false;
  // Frames are written for records at or above this level; absent: ERROR.
  LevelSource TraceLevel;

  bool Enabled(log::Level level) const { return level >= Level.Get(LevelInfo); }
  bool Traced(log::Level level) const { return level >= TraceLevel.Get(LevelError); }
  log::Level Floor() const { return Level.Fixed() ? Level.Get(LevelInfo) : kNoFloor; }
};

// An output that takes one whole buffer per write, so that records never
// interleave. Thread-safe.
class SyncWriter {
 public:
  SyncWriter(std::shared_ptr<base::Writer> w, bool async) : w_(std::move(w)), async_(async) {}

  // Hands data to the output in one call. When async and another write is
  // under way, data is dropped and success reported.
  base::Error Write(std::span<const uint8_t> data) {
    std::unique_lock lock(mu_, std::defer_lock);
    if (async_) {
      if (!lock.try_lock()) return {};
    } else {
      lock.lock();
    }
    return w_->Write(data);
  }

  const std::shared_ptr<base::Writer>& Output() const { return w_; }

 private:
  std::shared_ptr<base::Writer> w_;
  std::mutex mu_;
  bool async_;
};

}  // namespace ostrel::internal::log
