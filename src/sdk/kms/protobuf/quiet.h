// The protobuf library logs a string field that is not valid UTF-8 and goes
// on; the codec reports such a field as an error of its own instead.
#pragma once

#include <functional>
#include <string>

namespace ostrel::sdk::kms::protobuf {

// While one lives, the library's log lines made on this thread are dropped.
// The first one installs the library's log handler that does so.
class QuietLogs {
 public:
  QuietLogs();
  ~QuietLogs();
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;
};

// Where the library's other log lines go: to sink, with the library's level
// (0 info, 1 warning, 2 error, 3 fatal) and text; without one (or after a
// null sink), where the library writes them by default.
void SetLogSink(std::function<void(int level, const std::string& message)> sink);

}  // namespace ostrel::sdk::kms::protobuf
