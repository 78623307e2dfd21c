// One record of a server's log stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sdk/kms/protobuf/log.pb.h"

namespace ostrel::sdk::kms {

// One stack frame of the logging call.
struct StackFrame {
  std::string Function{};
  std::string File{};
  int64_t Line = 0;  // travels as its low 32 bits; a negative line wraps

  base::Error MarshalPB(::varrok::kms::LogRecord::StackFrame& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::LogRecord::StackFrame& msg);
  bool operator==(const StackFrame&) const = default;
};

struct LogRecord {
  // DEBUG -4, INFO 0, WARN 4, ERROR 8; travels as its low 32 bits, signed.
  int64_t Level = 0;
  std::string Message{};
  base::Time Time{};
  std::vector<StackFrame> Trace{};

  base::Error MarshalPB(::varrok::kms::LogRecord& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::LogRecord& msg);
  bool operator==(const LogRecord&) const = default;
};

}  // namespace ostrel::sdk::kms
