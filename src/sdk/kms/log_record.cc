/*
 * Converts log records and their stack frames to and from protobuf messages; a record hands each
 * frame of its trace to the frame's own conversion.
 */
#include "sdk/kms/log_record.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error StackFrame::MarshalPB(pb::LogRecord::StackFrame& msg) const {
  msg.set_function(Function);
  msg.set_file(File);
  msg.set_line(truncate32(Line));
  return {};
}

base::Error StackFrame::UnmarshalPB(const pb::LogRecord::StackFrame& msg) {
  Function = msg.function();
  File = msg.file();
  Line = msg.line();
  return {};
}

base::Error LogRecord::MarshalPB(pb::LogRecord& msg) const {
  msg.set_level(truncateSigned32(Level));
  *msg.mutable_time() = protobuf::Time(Time);
  msg.set_message(Message);
  msg.mutable_trace()->Reserve(static_cast<int>(Trace.size()));
  // The frame conversion has no failing path, so its result is dropped.
  for (const StackFrame& f : Trace) (void)f.MarshalPB(*msg.add_trace());
  return {};
}

base::Error LogRecord::UnmarshalPB(const pb::LogRecord& msg) {
  Level = msg.level();
  Time = protobuf::ToTime(msg.time());
  Message = msg.message();
  // Without the clear, reading into a used record would add the new frames after the old ones.
  Trace.clear();
  Trace.reserve(msg.trace_size());
  for (const pb::LogRecord::StackFrame& m : msg.trace()) (void)Trace.emplace_back().UnmarshalPB(m);
  return {};
}

}  // namespace ostrel::sdk::kms
