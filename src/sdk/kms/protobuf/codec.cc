/*
 * Encodes and decodes protobuf messages as binary or JSON and reports failures as errors. Binary
 * encoding appends to the caller's buffer and restores its former length on failure.
 */
#include "sdk/kms/protobuf/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>

#include "sdk/kms/protobuf/quiet.h"
#include "sdk/kms/protobuf/utf8.h"

namespace ostrel::sdk::kms::protobuf {

namespace gp = ::google::protobuf;

base::Error AppendBinary(const gp::Message& msg, base::Bytes& out) {
  // This also caches the sizes that SerializeWithCachedSizes relies on, so msg must not change in
  // between.
  size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX))
    return base::Errorf("protobuf: {} too large to encode ({} bytes)",
                        msg.GetDescriptor()->full_name(), size);
  size_t at = out.size();
  out.resize(at + size);
  gp::io::ArrayOutputStream array(out.data() + at, static_cast<int>(size));
  gp::io::CodedOutputStream coded(&array);
  // Writes map entries in key order, so the map's own iteration order does not show in the bytes.
  coded.SetSerializationDeterministic(true);
  {
    QuietLogs quiet;  // invalid UTF-8 is reported below
    msg.SerializeWithCachedSizes(&coded);
  }
  if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
    out.resize(at);
    return base::Errorf("protobuf: failed to encode {}", msg.GetDescriptor()->full_name());
  }
  // Checked in the encoding: see CheckUTF8.
  if (base::Error err =
          CheckUTF8Encoded(*msg.GetDescriptor(), std::span(out).subspan(at, size))) {
    // Wiped before the cut, since shrinking the buffer need not erase the bytes.
    explicit_bzero(out.data() + at, size);
    out.resize(at);
    return err;
  }
  return {};
}

base::Result<base::Bytes> EncodeBinary(const gp::Message& msg) {
  base::Bytes out;
  if (base::Error err = AppendBinary(msg, out)) return base::Fail(err);
  return out;
}

base::Error DecodeBinary(std::span<const uint8_t> data, gp::Message& msg) {
  bool parsed = false;
  // The parser takes an int length; longer input is not parsed and ends in the general error
  // below.
  if (data.size() <= static_cast<size_t>(INT_MAX)) {
    QuietLogs quiet;  // invalid UTF-8 is reported below
    parsed = msg.ParseFromArray(data.data(), static_cast<int>(data.size()));
  }
  if (parsed) return {};
  // Runs only after a failed parse, to find a more telling reason; any other error it gives is
  // replaced by the general one.
  if (base::Error err = CheckUTF8Encoded(*msg.GetDescriptor(), data);
      err && err.Message().ends_with("holds invalid UTF-8"))
    return err;
  return base::Errorf("protobuf: invalid binary encoding of {}", msg.GetDescriptor()->full_name());
}

base::Result<std::string> EncodeJSON(const gp::Message& msg, JSONOptions opts) {
  if (base::Error err = CheckUTF8(msg)) return base::Fail(err);
  gp::util::JsonPrintOptions po;
  po.preserve_proto_field_names = opts.field_names;
  std::string out;
  auto status = gp::util::MessageToJsonString(msg, &out, po);
  if (!status.ok())
    return base::Fail(
        base::Errorf("protobuf: cannot encode {} as JSON: {}", msg.GetDescriptor()->full_name(),
                     std::string_view(status.message().data(), status.message().size())));
  return out;
}

base::Error DecodeJSON(std::string_view json, gp::Message& msg) {
  msg.Clear();
  gp::util::JsonParseOptions po;
  po.ignore_unknown_fields = false;
  auto status = gp::util::JsonStringToMessage(gp::StringPiece(json.data(), json.size()), &msg, po);
  if (status.ok()) return {};
  // The input may carry secrets (a plaintext, say): the parser's excerpt of it
  // after a line break and any quoted value are left out. A quoted value may
  // itself hold quotes and line breaks, so it ends at the last quote.
  std::string text(status.message().data(), status.message().size());
  // Without a quote, open is npos and the test is false; without a line break, any quote passes.
  if (size_t open = text.find('"'); open < text.find('\n')) {
    size_t close = text.rfind('"');
    // One character after the closing quote goes too, so that no double space stays: 'bad "x"
    // here' has quotes at 4 and 6, loses 4 characters and becomes 'bad here'. A lone quote drops
    // the rest of the text.
    text.erase(open,
               close > open ? close - open + (close + 1 < text.size() ? 2 : 1) : std::string::npos);
  }
  // Without a line break, find gives npos and the text keeps its length.
  text.resize(std::min(text.size(), text.find('\n')));
  if (text.empty()) text = "malformed input";
  return base::Errorf("protobuf: invalid JSON for {}: {}", msg.GetDescriptor()->full_name(), text);
}

}  // namespace ostrel::sdk::kms::protobuf
