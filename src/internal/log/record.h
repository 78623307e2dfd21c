// Log records and the stack frames they carry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "internal/log/level.h"
#include "sdk/kms/protobuf/log.pb.h"

namespace ostrel::internal::log {

// One stack frame.
struct Frame {
  std::string Function;  // the function's full name
  std::string File;      // the source path
  int Line = 0;

  base::Error MarshalPB(::varrok::kms::LogRecord::StackFrame& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::LogRecord::StackFrame& msg);
  bool operator==(const Frame&) const = default;
};

// One log event, passed and stored by value. Frames captured by NewRecord are
// kept as return addresses and named only when asked for, so a record that
// is never written with its frames costs no symbol lookup. Safe to read from
// many threads at once.
class Record {
 public:
  static constexpr size_t kMaxFrames = 6;

  log::Level Level = LevelInfo;
  std::string Message;
  base::Time Time;  // the zero time: the record has no time

  // The frames in use (at most 6), innermost first.
  std::vector<Frame> Frames() const;
  // Replaces the frames with the first 6 of frames.
  void SetFrames(std::span<const Frame> frames);
  void ClearFrames();

  // Fills an empty msg: level, time (a Timestamp), message and one frame each.
  base::Error MarshalPB(::varrok::kms::LogRecord& msg) const;
  // Reads msg back, keeping at most the first 6 frames.
  base::Error UnmarshalPB(const ::varrok::kms::LogRecord& msg);

 private:
  friend Record NewRecord(base::Time, log::Level, std::string, int);
  // Spare addresses for frames that turn out to have no name.
  static constexpr size_t kCapture = kMaxFrames + 4;

  std::array<uintptr_t, kCapture> pcs_{};
  uint8_t npcs_ = 0;
  std::shared_ptr<const std::vector<Frame>> frames_;  // frames given, not captured
};

// A record with those values and, when skip >= 0, up to 6 frames of the
// calling thread's stack: the first is NewRecord's caller for skip 0, that
// caller's caller for skip 1, and so on. Frames without a name are passed
// over; the list ends at the run time's thread or process entry.
Record NewRecord(base::Time time, log::Level level, std::string message, int skip);

}  // namespace ostrel::internal::log
