// Human-readable log lines: the server's standard error and plain-text log
// streams.
#pragma once

#include <atomic>
#include <memory>

#include "base/io.h"
#include "internal/log/handler.h"

namespace ostrel::internal::log {

// Writes "2006-01-02 15:04:05 LEVEL message" lines, with the frames below
// for records at or above the trace level. Colours only when the output is a
// terminal. Thread-safe.
class TermHandler final : public Handler {
 public:
  TermHandler(std::shared_ptr<base::Writer> w, HandlerOptions opts);

  bool Enabled(log::Level level) const override { return opts_.Enabled(level); }
  log::Level Floor() const override { return opts_.Floor(); }
  base::Error Handle(const Record& r) override;

 private:
  SyncWriter out_;
  HandlerOptions opts_;
  std::atomic<bool> color_;
};

std::shared_ptr<TermHandler> NewTermHandler(std::shared_ptr<base::Writer> w,
                                            HandlerOptions opts = {});

}  // namespace ostrel::internal::log
