// Reading the answers of other nodes: messages, API errors and error replies.
#pragma once

#include <google/protobuf/message.h>

#include <optional>

#include "base/error.h"
#include "internal/api/http.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::api {

// Reads the whole body of resp (its length must be declared, else the API
// error 411 "request content length is negative") and decodes it: binary when
// "Content-Type" is exactly "application/octet-stream", JSON otherwise.
base::Error ReadMessage(HTTPResponse& resp, google::protobuf::Message& msg);

// The first API error along err's chain, depth-first through joined errors.
std::optional<sdk::kms::Error> IsError(const base::Error& err);

// The API error of a reply that is not a success: its status and the message
// read from at most 5000 body bytes ("text/plain" and "text/html" bodies as
// they are, "application/octet-stream" as a binary ErrResponse, anything else
// as a JSON one). Never fails: a read or decode failure becomes the message.
sdk::kms::Error ReadError(HTTPResponse& resp);

}  // namespace ostrel::internal::api
