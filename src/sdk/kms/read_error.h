// Reading the API error from a reply whose status is not 200.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "sdk/kms/error.h"

namespace ostrel::sdk::kms {

// The most bytes of an error reply's body that are read.
inline constexpr size_t kMaxErrorReply = 5000;

// How many body bytes to read for an error reply that declares
// content_length (-1 when unknown).
constexpr size_t errorReplyLimit(int64_t content_length) {
  return content_length >= 1 && content_length <= static_cast<int64_t>(kMaxErrorReply)
             ? static_cast<size_t>(content_length)
             : kMaxErrorReply;
}

// What the client has of an error reply.
struct ErrorReply {
  int Status = 0;
  // The Content-Type header as sent; empty when absent.
  std::string_view ContentType;
  // The declared content length; -1 when unknown.
  int64_t ContentLength = -1;
  // The body bytes read; only the first errorReplyLimit(ContentLength) count.
  std::string_view Body;
  // Set when reading the body failed before Body was complete.
  base::Error ReadErr{};
};

// The reply's status with the message read from its body: the Message of an
// ErrResponse for "application/octet-stream" (binary) and "application/json"
// (canonical JSON, unknown fields refused), matched exactly; the body as text
// for any other type. Never fails: problems become the message.
Error readError(const ErrorReply& reply);

}  // namespace ostrel::sdk::kms
