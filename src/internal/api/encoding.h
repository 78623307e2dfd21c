// The encodings of API messages in request and reply bodies.
#pragma once

#include <cstdint>

#include "internal/api/http.h"

namespace ostrel::internal::api {

enum Encoding : uint32_t {
  EncodingJSON = 1,      // the canonical JSON mapping
  EncodingProtobuf = 2,  // the binary format
};

// Binary when the first "Content-Type" line is exactly
// "application/octet-stream", or when any "Accept" line, taken whole, is
// exactly that or begins with "application/*"; otherwise JSON. Lines are not
// split at commas and parameters are not parsed.
Encoding negotiateEncoding(const Header& h);

}  // namespace ostrel::internal::api
