/*
 * Adapts a byte stream to a handler: Write reads the level once and reports success without
 * building a record when there is no handler or it declines.
 */
#include "internal/log/log_writer.h"

namespace ostrel::internal::log {
namespace {

class LogWriter final : public base::Writer {
 public:
  LogWriter(std::shared_ptr<Handler> h, LevelSource level) : h_(std::move(h)), level_(level) {}

  // Kept out of line so that the skip of 1 drops this frame and the trace starts at the caller.
  [[gnu::noinline]] base::Error Write(std::span<const uint8_t> data) override {
    log::Level level = level_.Get(LevelInfo);
    if (!h_ || !h_->Enabled(level)) return {};
    std::string msg(reinterpret_cast<const char*>(data.data()), data.size());
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    Record r = NewRecord(base::Time::Now(), level, std::move(msg), 1);
    return h_->Handle(r);
  }

 private:
  std::shared_ptr<Handler> h_;
  LevelSource level_;
};

}  // namespace

std::shared_ptr<base::Writer> NewLogWriter(std::shared_ptr<Handler> h, LevelSource level) {
  return std::make_shared<LogWriter>(std::move(h), std::move(level));
}

}  // namespace ostrel::internal::log
