// Reads arbitrary bytes as a log record's message, repeats its text and
// frames as the first input byte says (so records outgrow the stream's
// limit), and writes it as one record of the binary log stream, directly and
// through a Record. What is written must be one well-framed record within the
// limit whose text and frames are the original's, cut at the end only.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/base64.h"
#include "internal/log/proto_handler.h"
#include "internal/log/record.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/log.pb.h"

namespace base = ostrel::base;
namespace ilog = ostrel::internal::log;
namespace pb = ostrel::sdk::kms::protobuf;
using ::varrok::kms::LogRecord;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameFrame(const LogRecord::StackFrame& a, const LogRecord::StackFrame& b) {
  return a.function() == b.function() && a.file() == b.file() && a.line() == b.line();
}

void checkStreamRecord(const LogRecord& in) {
  const base::Bytes head = {'x', 'y'};
  base::Bytes out = head;
  if (ilog::AppendStreamRecord(in, out)) {
    check(out == head);
    return;
  }
  check(out.size() >= head.size() + 4 && std::equal(head.begin(), head.end(), out.begin()));
  const uint8_t* p = out.data() + head.size();
  const size_t n = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
  check(n <= ilog::kMaxStreamRecord && n == out.size() - head.size() - 4);

  LogRecord got;
  check(!pb::DecodeBinary(std::span<const uint8_t>(p + 4, n), got));
  check(got.level() == in.level());
  check(got.time().seconds() == in.time().seconds() && got.time().nanos() == in.time().nanos());
  check(in.message().starts_with(got.message()));
  check(got.trace_size() <= in.trace_size());
  for (int i = 0; i < got.trace_size(); ++i) check(sameFrame(got.trace(i), in.trace(i)));
  // Only a record that does not fit is cut.
  if (in.ByteSizeLong() <= ilog::kMaxStreamRecord) {
    check(got.message() == in.message() && got.trace_size() == in.trace_size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder logs every refused string; refusals are expected here.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  LogRecord msg;
  if (pb::DecodeBinary(std::span<const uint8_t>(data + 1, size - 1), msg)) return 0;

  // Repeat the text and the frames, within bounds.
  const std::string text = msg.message();
  const size_t copies = std::min<size_t>(1 + (mode & 15) * 16, 65536 / (text.size() + 1));
  for (size_t i = 1; i < copies; ++i) msg.mutable_message()->append(text);
  const int frames = msg.trace_size();
  for (int k = 0; k < (mode >> 4) && frames > 0 && msg.trace_size() < 512; ++k) {
    for (int i = 0; i < frames; ++i) *msg.add_trace() = LogRecord::StackFrame(msg.trace(i));
  }

  checkStreamRecord(msg);

  // The same through a Record, as the handler writes it.
  ilog::Record rec;
  check(!rec.UnmarshalPB(msg));
  check(rec.Level == msg.level() && rec.Message == msg.message());
  const auto recFrames = rec.Frames();
  check(recFrames.size() == std::min<size_t>(msg.trace_size(), ilog::Record::kMaxFrames));
  LogRecord written;
  check(!rec.MarshalPB(written));
  check(written.trace_size() == static_cast<int>(recFrames.size()));
  for (int i = 0; i < written.trace_size(); ++i) check(sameFrame(written.trace(i), msg.trace(i)));
  checkStreamRecord(written);
  return 0;
}
