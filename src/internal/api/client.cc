/*
 * Turns HTTP replies into decoded messages or API errors. Both readers fill a pooled buffer from
 * the body and pick the decoder by comparing the whole Content-Type value, so one with parameters
 * counts as JSON. ReadMessage needs a declared length and passes failures on; ReadError copes
 * without one and folds failures into the error it returns.
 */
#include "internal/api/client.h"

#include <algorithm>
#include <string_view>

#include "internal/api/body.h"
#include "internal/pool/pool.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::internal::api {
namespace {

namespace pb = sdk::kms::protobuf;
namespace http = boost::beast::http;

constexpr size_t kMaxErrorMessage = 5000;

// The view points into resp.Header and lasts only while that field is unchanged; a missing header
// gives an empty view, which leads to JSON.
std::string_view contentType(const HTTPResponse& resp) {
  auto it = resp.Header.find(http::field::content_type);
  return it == resp.Header.end() ? std::string_view() : std::string_view(it->value());
}

}  // namespace

base::Error ReadMessage(HTTPResponse& resp, google::protobuf::Message& msg) {
  if (resp.ContentLength < 0) return sdk::kms::Error(411, "request content length is negative");
  // A declared length of 10 MB still asks the pool for only 65536 bytes before any data is read.
  pool::Buffer buf(static_cast<size_t>(std::min<int64_t>(resp.ContentLength, 65536)));
  if (!resp.Body) return ErrUnexpectedEOF();
  if (base::Error err = readFull(*resp.Body, resp.ContentLength, *buf)) return err;
  if (contentType(resp) == "application/octet-stream") return pb::DecodeBinary(*buf, msg);
  return pb::DecodeJSON(base::AsString(*buf), msg);
}

std::optional<sdk::kms::Error> IsError(const base::Error& err) {
  if (const sdk::kms::Error* e = sdk::kms::AsError(err)) return *e;
  return std::nullopt;
}

sdk::kms::Error ReadError(HTTPResponse& resp) {
  size_t limit = kMaxErrorMessage;
  // 16 declared bytes lower the limit to 16; 6000 or an unknown length leave it at 5000.
  if (resp.ContentLength >= 0) limit = std::min(limit, static_cast<size_t>(resp.ContentLength));
  pool::Buffer buf(limit);
  if (resp.Body) {
    if (base::Error err = readUpTo(*resp.Body, limit, *buf))
      return sdk::kms::Error(resp.StatusCode, err.Message());
  }
  const std::string_view type = contentType(resp);
  if (type == "text/plain" || type == "text/html")
    return sdk::kms::Error(resp.StatusCode, std::string(base::AsString(*buf)));
  varrok::kms::ErrResponse msg;
  base::Error err = type == "application/octet-stream" ? pb::DecodeBinary(*buf, msg)
                                                       : pb::DecodeJSON(base::AsString(*buf), msg);
  if (err) return sdk::kms::Error(resp.StatusCode, err.Message());
  return sdk::kms::Error(resp.StatusCode, msg.message());
}

}  // namespace ostrel::internal::api
