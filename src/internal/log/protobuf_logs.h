// The protobuf library's own log lines, which would otherwise go straight to
// standard error.
#pragma once

namespace ostrel::internal::log {

// Routes the library's log lines through the default logger, at their level
// and prefixed "protobuf: ", except those the codec silences (it reports those
// failures itself). Once per process, before anything is encoded or decoded.
void CaptureProtobufLogs();

}  // namespace ostrel::internal::log
