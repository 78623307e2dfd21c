/*
 * Builds log records, names their stack frames and converts both to and from protobuf. A record
 * holds its frames as raw addresses in pcs_, set by NewRecord, or as a shared vector in frames_,
 * set by SetFrames. Frames prefers the vector and otherwise looks the addresses up anew on each
 * call.
 */
#include "internal/log/record.h"

#include <algorithm>
#include <limits>

#include "internal/sys/stack.h"

namespace ostrel::internal::log {

std::vector<Frame> Record::Frames() const {
  std::vector<Frame> out;
  if (frames_) return *frames_;
  // Nameless symbols take no place in the result: with two of them among the first eight
  // addresses, the loop stops after the eighth with six frames.
  for (size_t i = 0; i < npcs_ && out.size() < kMaxFrames; ++i) {
    const sys::Symbol& s = sys::Symbolize(pcs_[i]);
    if (s.entry) break;
    if (s.function.empty()) continue;
    out.push_back(Frame{s.function, s.file, s.line});
  }
  return out;
}

void Record::SetFrames(std::span<const Frame> frames) {
  npcs_ = 0;
  if (frames.size() > kMaxFrames) frames = frames.first(kMaxFrames);
  if (frames.empty()) {
    frames_.reset();
    return;
  }
  // The vector is const and shared, so copying a Record copies a pointer and not the frames.
  frames_ = std::make_shared<const std::vector<Frame>>(frames.begin(), frames.end());
}

void Record::ClearFrames() {
  npcs_ = 0;
  frames_.reset();
}

__attribute__((noinline)) Record NewRecord(base::Time time, log::Level level, std::string message,
                                           int skip) {
  Record r;
  r.Level = level;
  r.Message = std::move(message);
  r.Time = time;
  // The added one stands for NewRecord's own frame, which noinline keeps on the stack. A negative
  // skip leaves npcs_ at 0.
  if (skip >= 0)
    r.npcs_ = static_cast<uint8_t>(sys::Callers(static_cast<size_t>(skip) + 1, r.pcs_));
  return r;
}

base::Error Frame::MarshalPB(::varrok::kms::LogRecord::StackFrame& msg) const {
  msg.set_function(Function);
  msg.set_file(File);
  msg.set_line(static_cast<uint32_t>(Line));
  return {};
}

base::Error Frame::UnmarshalPB(const ::varrok::kms::LogRecord::StackFrame& msg) {
  Function = msg.function();
  File = msg.file();
  Line = static_cast<int>(msg.line());
  return {};
}

base::Error Record::MarshalPB(::varrok::kms::LogRecord& msg) const {
  msg.set_level(Level);
  auto* ts = msg.mutable_time();
  ts->set_seconds(Time.UnixSeconds());
  ts->set_nanos(Time.Nanosecond());
  msg.set_message(Message);
  for (const Frame& f : Frames()) {
    if (base::Error err = f.MarshalPB(*msg.add_trace())) return err;
  }
  return {};
}

base::Error Record::UnmarshalPB(const ::varrok::kms::LogRecord& msg) {
  Level = msg.level();
  Time = base::Time::Unix(msg.time().seconds(), msg.time().nanos());
  Message = msg.message();
  std::vector<Frame> frames;
  for (int i = 0; i < msg.trace_size() && frames.size() < kMaxFrames; ++i) {
    Frame f;
    if (base::Error err = f.UnmarshalPB(msg.trace(i))) return err;
    frames.push_back(std::move(f));
  }
  SetFrames(frames);
  return {};
}

}  // namespace ostrel::internal::log
