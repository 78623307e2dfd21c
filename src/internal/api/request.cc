/*
 * Carries one API request from its body to its reply. ReadMessage decodes the body by ContentType,
 * and the error and message repliers encode by the same field before they end in Reply, which sets
 * the length, the status and then the bytes. SetLimit and SetContext swap fields of the shared
 * HTTPRequest for the request's lifetime, so a limit must be set before the body is read.
 */
#include "internal/api/request.h"

#include <algorithm>

#include "base/gofmt.h"
#include "internal/api/body.h"
#include "internal/api/client.h"
#include "internal/pool/pool.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::internal::api {
namespace {

namespace pb = sdk::kms::protobuf;
namespace http = boost::beast::http;

constexpr size_t kReplyBuffer = 65536;
constexpr std::string_view kBinaryType = "application/octet-stream";
constexpr std::string_view kJSONType = "application/json";

// Encodes msg into out; an error leaves out unspecified.
base::Error encode(Encoding enc, const google::protobuf::Message& msg, base::Bytes& out) {
  out.clear();
  if (enc == EncodingProtobuf) return pb::AppendBinary(msg, out);
  auto json = pb::EncodeJSON(msg, {.field_names = true});
  if (!json) return json.error();
  out.assign(json->begin(), json->end());
  return {};
}

// Error texts may quote what the client sent (a path, a name); bytes that are
// not UTF-8 would make the reply unencodable, so each run becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool bad = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    // A run of bad bytes yields one replacement: "a", 0xFF, 0xFE, "b" becomes "a", U+FFFD, "b".
    // The flag is cleared by the next valid rune.
    if (r < 0) {
      if (!bad) out += "\xEF\xBF\xBD";
      bad = true;
    } else {
      out.append(s.substr(i, n));
      bad = false;
    }
    i += n;
  }
  return out;
}

}  // namespace

Request::Request(ResponseWriter& w, HTTPRequest& r)
    : HTTP(&r), Response(&w), body_(r.Body), context_(r.Context) {}

Request::~Request() {
  // This runs before limited_ is destroyed, so the HTTP request is not left pointing at a freed
  // LimitedBody.
  HTTP->Body = body_;
  HTTP->Context = context_;
}

base::Error Request::Fail(int status, std::string_view message) {
  varrok::kms::ErrResponse msg;
  msg.set_message(validUTF8(message));
  return ReplyMessage(status, &msg);
}

base::Error Request::Error(const base::Error& err) {
  if (auto api_err = IsError(err)) return Fail(api_err->Status(), api_err->Message());
  return Fail(500, err.Message());
}

base::Error Request::ReadMessage(google::protobuf::Message& msg) {
  // Must precede the cast below, where -1 would turn into a huge size_t.
  if (HTTP->ContentLength < 0) return sdk::kms::Error(411, "request content length is negative");
  // The declared length is only the client's claim, so the size asked of the pool is capped: a
  // declared 1 GiB asks for 64 KiB at first.
  pool::Buffer buf(static_cast<size_t>(std::min<int64_t>(HTTP->ContentLength, kReplyBuffer)));
  if (base::Error err = readFull(*HTTP->Body, HTTP->ContentLength, *buf)) return err;
  if (ContentType == EncodingProtobuf) return pb::DecodeBinary(*buf, msg);
  return pb::DecodeJSON(base::AsString(*buf), msg);
}

base::Error Request::Reply(int status, std::span<const uint8_t> body) {
  Response->Header().set(http::field::content_length, std::to_string(body.size()));
  Response->WriteHeader(status);
  if (body.empty()) return {};
  return Response->Write(body);
}

base::Error Request::ReplyMessage(int status, const google::protobuf::Message* msg) {
  if (!msg) return Reply(status, {});
  pool::Buffer buf(kReplyBuffer);
  // Encoding finishes before any header or status is set, so a failure can still change the reply
  // to a 500. If the error message cannot be encoded either, the 500 goes out with an empty body.
  if (base::Error err = encode(ContentType, *msg, *buf)) {
    status = 500;
    varrok::kms::ErrResponse failure;
    failure.set_message(err.Message());
    if (encode(ContentType, failure, *buf)) buf->clear();
  }
  Response->Header().set(http::field::content_type,
                         ContentType == EncodingProtobuf ? kBinaryType : kJSONType);
  return Reply(status, *buf);
}

base::Error Request::SetTimeout(base::Duration d) {
  if (d <= base::Duration::zero()) return {};
  // Computed once, so that reads and writes end at the same instant.
  Deadline deadline = base::Context::Clock::now() + d;
  for (auto set : {&api::SetReadDeadline, &api::SetWriteDeadline}) {
    base::Error err = set(*Response, deadline);
    if (!err) continue;
    if (err.SameAs(ErrNotSupported()))
      return sdk::kms::Error(500,
                             fmt::format("route '{}' does not support timeouts", HTTP->URL.Path));
    return sdk::kms::Error(500, fmt::format("failed to set timeout on route '{}'", HTTP->URL.Path));
  }
  return {};
}

base::Error Request::SetLimit(mem::Size n) {
  if (n < 0) return {};
  const int64_t declared = HTTP->ContentLength;
  if (declared > n) return errBodyTooLarge();
  // With n = 1000, a declared 400 gives a limit of 400, an unknown length gives 1000, and a
  // declared 1500 was refused above.
  const int64_t limit = declared >= 0 ? declared : n;
  // A further call wraps the reader set by the previous one, so the vector keeps them all until
  // the request ends. Holding them by pointer keeps HTTP->Body valid when the vector grows.
  limited_.push_back(std::make_unique<LimitedBody>(*HTTP->Body, limit, *Response));
  HTTP->Body = limited_.back().get();
  return {};
}

}  // namespace ostrel::internal::api
