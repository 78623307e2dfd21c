// The request of a log stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms {

struct LogRequest {
  // Not carried in the message: it selects the server.
  std::string Host{};
  // Lowest level to stream (DEBUG -4, INFO 0, WARN 4, ERROR 8).
  int64_t Level = 0;
  // Only records whose message contains this text.
  std::string Message{};
  // Replay kept records from this time on; always written, also when zero.
  base::Time Since{};
  // Lowest level that carries stack frames.
  int64_t TraceLevel = 0;

  base::Error MarshalPB(::varrok::kms::LogRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::LogRequest& msg);
  bool operator==(const LogRequest&) const = default;
};

}  // namespace ostrel::sdk::kms
