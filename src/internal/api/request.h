// One API request: the HTTP request, its response writer, the negotiated
// encoding and the caller's identity, with the readers and repliers that
// every endpoint uses.
#pragma once

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "internal/api/encoding.h"
#include "internal/api/http.h"
#include "mem/size.h"
#include "mtls/identity.h"

namespace ostrel::internal::api {

// Used by the one thread that serves the request. While it lives it may
// replace the HTTP request's Body and Context; both are put back when it is
// destroyed.
class Request {
 public:
  Request(ResponseWriter& w, HTTPRequest& r);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The HTTP request's fields, directly: req->Method, req->URL.Path, ...
  HTTPRequest* operator->() const { return HTTP; }

  HTTPRequest* HTTP;
  ResponseWriter* Response;
  // Decodes the request body and encodes every reply.
  Encoding ContentType = EncodingJSON;
  // The caller's identity; zero when the caller sent no certificate.
  mtls::Identity Identity;
  // Filled in by the handlers that take an enclave from the path.
  std::string Enclave;

  // Replies status with an error reply (an ErrResponse) holding message.
  base::Error Fail(int status, std::string_view message);
  template <class... Args>
  base::Error Failf(int status, fmt::format_string<Args...> f, Args&&... args) {
    return Fail(status, fmt::format(f, std::forward<Args>(args)...));
  }
  // Replies the status and text of the API error in err's chain, or 500 with
  // err's own text when there is none.
  base::Error Error(const base::Error& err);

  // Reads the whole body (its length must be declared) and decodes it into
  // msg by ContentType; JSON members the message does not know are errors.
  base::Error ReadMessage(google::protobuf::Message& msg);

  // Writes "Content-Length", the status and body; no "Content-Type".
  base::Error Reply(int status, std::span<const uint8_t> body);
  // Writes msg encoded by ContentType with its "Content-Type"; no message: an
  // empty body without "Content-Type". An encoding failure turns the reply
  // into 500 with the encoder's text.
  base::Error ReplyMessage(int status, const google::protobuf::Message* msg);

  // Sets the connection's read and write deadlines to now plus d; d <= 0
  // does nothing. Fails with 500 "route '<path>' does not support timeouts"
  // or 500 "failed to set timeout on route '<path>'".
  base::Error SetTimeout(base::Duration d);
  // Limits the body to n bytes (negative: no limit). A declared length above
  // the limit fails with 413 "request body exceeds request body limit",
  // leaving the body alone; otherwise reading past the limit fails so.
  base::Error SetLimit(mem::Size n);

  // Gives the request a new context (a handler's deadline).
  void SetContext(base::Context ctx) { HTTP->Context = std::move(ctx); }

 private:
  base::Reader* body_;
  base::Context context_;
  std::vector<std::unique_ptr<base::Reader>> limited_;
};

}  // namespace ostrel::internal::api
