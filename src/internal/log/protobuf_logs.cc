/*
 * Hands the protobuf library's log lines to this package's Log function, through a sink that maps
 * the library's numeric level to a Level.
 */
#include "internal/log/protobuf_logs.h"

#include <string>

#include "internal/log/logger.h"
#include "sdk/kms/protobuf/quiet.h"

namespace ostrel::internal::log {
namespace {

Level levelOf(int level) {
  switch (level) {
    case 0: return LevelInfo;
    case 1: return LevelWarn;
    default: return LevelError;
  }
}

}  // namespace

void CaptureProtobufLogs() {
  sdk::kms::protobuf::SetLogSink(
      [](int level, const std::string& message) { Log(levelOf(level), "protobuf: " + message); });
}

}  // namespace ostrel::internal::log
