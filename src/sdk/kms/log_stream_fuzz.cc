// Reads arbitrary bytes as a server's log stream, handed out in reads of a
// size the first input byte picks. Every record must come out as its framing
// and message say, and the stream must stop with the error its bytes call for.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/error.h"
#include "sdk/kms/eof.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/log_record.h"
#include "sdk/kms/log_stream.h"
#include "sdk/kms/protobuf/marshal.h"

namespace base = ostrel::base;
namespace kms = ostrel::sdk::kms;
namespace pb = ostrel::sdk::kms::protobuf;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class ChunkedReader final : public base::Reader {
 public:
  ChunkedReader(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), data_.size(), chunk_});
    std::copy_n(data_.data(), n, buf.data());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder logs every refused string; refusals are expected here.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  ChunkedReader r(stream, 1 + data[0] * 17);
  base::Bytes buf;
  for (size_t pos = 0;;) {
    kms::LogRecord rec{.Level = 99, .Message = "before"};
    const kms::LogRecord before = rec;
    const base::Error err = kms::readLogRecord(r, buf, rec);
    const std::span<const uint8_t> rest = stream.subspan(pos);
    if (rest.empty()) {
      check(base::Is(err, kms::ErrEOF()));
      break;
    }
    if (rest.size() < 4) {
      check(base::Is(err, kms::internal::https::ErrUnexpectedEOF()));
      break;
    }
    const size_t n = size_t{rest[0]} << 24 | size_t{rest[1]} << 16 | size_t{rest[2]} << 8 | rest[3];
    if (n > kms::kMaxLogRecord) {
      check(err && err.Message() == "kms: log record too large");
      break;
    }
    if (rest.size() - 4 < n) {
      check(base::Is(err, kms::internal::https::ErrUnexpectedEOF()));
      break;
    }
    kms::LogRecord want;
    const base::Error wantErr = pb::Unmarshal<::varrok::kms::LogRecord>(rest.subspan(4, n), want);
    if (wantErr) {
      check(err && err.Message() == wantErr.Message());
      check(rec == before);
      break;
    }
    check(!err && rec == want);
    // A record read writes a message that reads back to it.
    auto again = pb::Marshal(rec);
    check(again.has_value());
    kms::LogRecord back;
    check(!pb::Unmarshal(std::span<const uint8_t>(*again), back) && back == rec);
    pos += 4 + n;
  }
  return 0;
}
