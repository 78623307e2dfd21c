// Binary and JSON encodings of the API messages. All functions are stateless
// and safe to call from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace ostrel::sdk::kms::protobuf {

// The binary encoding of msg, deterministic (map entries sorted by key). Fails,
// writing nothing, when a string field holds invalid UTF-8 or the encoding
// would exceed 2 GiB.
base::Result<base::Bytes> EncodeBinary(const ::google::protobuf::Message& msg);
// The same, appended to out; out is unchanged on failure.
base::Error AppendBinary(const ::google::protobuf::Message& msg, base::Bytes& out);

// Decodes the binary encoding data into msg (cleared first). Unknown fields are
// kept aside and ignored; malformed input and invalid UTF-8 in a string field
// are errors.
base::Error DecodeBinary(std::span<const uint8_t> data, ::google::protobuf::Message& msg);
inline base::Error DecodeBinary(std::string_view data, ::google::protobuf::Message& msg) {
  return DecodeBinary(base::AsBytes(data), msg);
}

struct JSONOptions {
  // Write the schema's field names ("ContinueAt") instead of the JSON names
  // ("continue_at").
  bool field_names = false;
};

// The canonical JSON mapping of msg on one line, fields holding their default
// left out. Fails when a string field holds invalid UTF-8 or a value has no
// JSON form (a Timestamp outside the years 1 to 9999, say).
base::Result<std::string> EncodeJSON(const ::google::protobuf::Message& msg, JSONOptions opts = {});

// Decodes the canonical JSON mapping into msg (cleared first). A member may use
// the field name or the JSON name; a member the message does not define is an
// error. Error texts do not quote the input.
base::Error DecodeJSON(std::string_view json, ::google::protobuf::Message& msg);

}  // namespace ostrel::sdk::kms::protobuf
