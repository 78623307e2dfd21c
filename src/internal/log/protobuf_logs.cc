#include "internal/log/protobuf_logs.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "internal/log/logger.h"
#include "sdk/kms/protobuf/quiet.h"

namespace ostrel::internal::log {
namespace {

Level levelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: return LevelInfo;
    case google::protobuf::LOGLEVEL_WARNING: return LevelWarn;
    default: return LevelError;
  }
}

void handle(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  if (sdk::kms::protobuf::LogsQuiet()) return;
  Log(levelOf(level), "protobuf: " + message);
}

}  // namespace

void CaptureProtobufLogs() { google::protobuf::SetLogHandler(&handle); }

}  // namespace ostrel::internal::log
