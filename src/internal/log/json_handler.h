// One JSON object per line per record: the JSON form of log streams.
#pragma once

#include <memory>

#include "base/io.h"
#include "internal/log/handler.h"

namespace ostrel::internal::log {

// Writes records as the canonical JSON form of the log record message:
// "level" (left out for INFO), "time" (RFC 3339, UTC), "message", "trace"
// (frames with "function", "file", "line", only at or above the trace
// level); empty fields are left out. Thread-safe.
class JSONHandler final : public Handler {
 public:
  JSONHandler(std::shared_ptr<base::Writer> w, HandlerOptions opts)
      : out_(std::move(w), opts.WriteAsync), opts_(std::move(opts)) {}

  bool Enabled(log::Level level) const override { return opts_.Enabled(level); }
  log::Level Floor() const override { return opts_.Floor(); }
  // An encoding failure (text that is not UTF-8, a time outside years 1 to
  // 9999) writes nothing and is returned.
  base::Error Handle(const Record& r) override;

 private:
  SyncWriter out_;
  HandlerOptions opts_;
};

std::shared_ptr<JSONHandler> NewJSONHandler(std::shared_ptr<base::Writer> w,
                                            HandlerOptions opts = {});

}  // namespace ostrel::internal::log
