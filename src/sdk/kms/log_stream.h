// The client's side of a server's log stream: records back to back, each a
// 4-byte big-endian length and that many bytes of a LogRecord message.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/error.h"
#include "base/io.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/log_record.h"

namespace ostrel::sdk::kms {

// The largest record a log stream may carry.
inline constexpr size_t kMaxLogRecord = 4096;

// Reads one record of a log stream from r into rec, using buf (kMaxLogRecord
// bytes) for its message. ErrEOF when r ends cleanly before a record,
// "unexpected EOF" when it ends inside the length or the message, "kms: log record too large" above
// kMaxLogRecord bytes; read and decoding errors pass through.
base::Error readLogRecord(base::Reader& r, base::Bytes& buf, LogRecord& rec);

// LogRecord values one at a time; after the first failure it reads no more.
// One user at a time.
class LogResponse {
 public:
  explicit LogResponse(std::unique_ptr<internal::https::Body> body);

  // The next record, or none at the end or after a failure; the body is then
  // closed.
  std::optional<LogRecord> Next();
  // Closes the body; returns the first error met: ErrEOF after a clean end of
  // the stream, else the failure (or the close error when there was none).
  base::Error Close();

 private:
  std::unique_ptr<internal::https::Body> r_;
  base::Bytes buf_;
  base::Error err_;
};

}  // namespace ostrel::sdk::kms
