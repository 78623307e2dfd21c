// The protobuf library logs a string field that is not valid UTF-8 and goes
// on; the codec reports such a field as an error of its own instead.
#pragma once

namespace ostrel::sdk::kms::protobuf {

// While one lives, the library's log lines made on this thread are dropped
// by the handler that the logger installs (see the logger's
// CaptureProtobufLogs).
class QuietLogs {
 public:
  QuietLogs();
  ~QuietLogs();
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;
};

// Whether a QuietLogs lives on this thread.
bool LogsQuiet();

}  // namespace ostrel::sdk::kms::protobuf
