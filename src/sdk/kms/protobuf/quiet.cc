/*
 * Routes the protobuf library's log lines through one handler for the whole process, which drops
 * them while the current thread's counter is above zero and otherwise passes them to the sink or,
 * without one, to the previous handler.
 */
#include "sdk/kms/protobuf/quiet.h"

#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <mutex>
#include <utility>

namespace ostrel::sdk::kms::protobuf {
namespace {

namespace gp = ::google::protobuf;
using Sink = std::function<void(int, const std::string&)>;

// A count, not a flag, so that nested QuietLogs objects work.
thread_local int quiet = 0;

std::mutex mu;
std::shared_ptr<const Sink> sink;  // guarded by mu
gp::LogHandler* fallback = nullptr;

void handle(gp::LogLevel level, const char* file, int line, const std::string& message) {
  if (quiet > 0) return;
  std::shared_ptr<const Sink> s;
  {
    std::lock_guard lock(mu);
    // Copied under the lock but called outside it, so a sink may call SetLogSink itself and stays
    // alive until it returns.
    s = sink;
  }
  if (s) {
    (*s)(static_cast<int>(level), message);
  } else if (fallback) {
    fallback(level, file, line, message);
  }
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { fallback = gp::SetLogHandler(&handle); });
}

}  // namespace

QuietLogs::QuietLogs() {
  install();
  ++quiet;
}
QuietLogs::~QuietLogs() { --quiet; }

void SetLogSink(Sink s) {
  install();
  std::lock_guard lock(mu);
  sink = s ? std::make_shared<const Sink>(std::move(s)) : nullptr;
}

}  // namespace ostrel::sdk::kms::protobuf
