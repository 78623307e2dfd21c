#include "sdk/kms/log_stream.h"

#include <span>
#include <utility>

#include "sdk/kms/eof.h"
#include "sdk/kms/protobuf/marshal.h"

namespace ostrel::sdk::kms {
namespace {

// Fills buf from r: ErrEOF when r ends before the first byte, "unexpected EOF"
// when it ends later.
base::Error readFull(base::Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    base::Result<size_t> n = r.Read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? ErrEOF() : internal::https::ErrUnexpectedEOF();
    got += *n;
  }
  return {};
}

}  // namespace

base::Error readLogRecord(base::Reader& r, base::Bytes& buf, LogRecord& rec) {
  uint8_t head[4];
  if (base::Error err = readFull(r, head)) return err;
  const uint32_t size = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 |
                        uint32_t{head[3]};
  if (size > kMaxLogRecord) return base::Error::New("kms: log record too large");
  if (buf.size() < size) buf.resize(kMaxLogRecord);
  std::span<uint8_t> msg(buf.data(), size);
  // Once a length has arrived, its record is due: an end before all of it is
  // a cut stream, not a clean end.
  if (base::Error err = readFull(r, msg))
    return base::Is(err, ErrEOF()) ? internal::https::ErrUnexpectedEOF() : err;
  LogRecord fresh;
  if (base::Error err =
          protobuf::Unmarshal<::varrok::kms::LogRecord>(std::span<const uint8_t>(msg), fresh))
    return err;
  rec = std::move(fresh);
  return {};
}

LogResponse::LogResponse(std::unique_ptr<internal::https::Body> body)
    : r_(std::move(body)), buf_(kMaxLogRecord) {}

std::optional<LogRecord> LogResponse::Next() {
  if (err_) return std::nullopt;
  LogRecord rec;
  err_ = readLogRecord(*r_, buf_, rec);
  if (!err_) return rec;
  r_->Close();
  return std::nullopt;
}

base::Error LogResponse::Close() {
  base::Error err = r_->Close();
  if (!err_) err_ = std::move(err);
  return err_;
}

}  // namespace ostrel::sdk::kms
