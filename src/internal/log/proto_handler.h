// The binary log stream: each record a 4-byte big-endian length followed by
// that many bytes of a LogRecord message, records back to back.
#pragma once

#include <memory>

#include "base/base64.h"
#include "base/io.h"
#include "internal/log/handler.h"

namespace ostrel::internal::log {

// Readers refuse records longer than this, so the writer never makes one.
inline constexpr size_t kMaxStreamRecord = 4096;

// Encodes one record of the stream into out (the length prefix and the
// message). A record that would not fit kMaxStreamRecord has its message cut
// and, when that is not enough, its outermost frames dropped. Text that is not
// UTF-8 is an error.
base::Error AppendStreamRecord(const ::varrok::kms::LogRecord& msg, base::Bytes& out);

// Writes the binary log stream; frames only for records at or above the
// trace level. Thread-safe.
class ProtoHandler final : public Handler {
 public:
  ProtoHandler(std::shared_ptr<base::Writer> w, HandlerOptions opts)
      : out_(std::move(w), opts.WriteAsync), opts_(std::move(opts)) {}

  bool Enabled(log::Level level) const override { return opts_.Enabled(level); }
  log::Level Floor() const override { return opts_.Floor(); }
  // An encoding failure writes nothing and is returned.
  base::Error Handle(const Record& r) override;

 private:
  SyncWriter out_;
  HandlerOptions opts_;
};

std::shared_ptr<ProtoHandler> NewProtoHandler(std::shared_ptr<base::Writer> w,
                                              HandlerOptions opts = {});

}  // namespace ostrel::internal::log
