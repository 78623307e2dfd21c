// The HTTP exchange as handlers see it: the request, the response writer,
// and the answer a client received.
#pragma once

#include <openssl/types.h>

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace ostrel::internal::api {

// Header lines; names compare without regard to case, and a name may occur
// on several lines.
using Header = boost::beast::http::fields;

using Deadline = base::Context::Clock::time_point;

// The error of a connection control that a response writer does not offer.
const base::Error& ErrNotSupported();  // "feature not supported"

struct URL {
  std::string Path;      // percent-decoded
  std::string RawQuery;  // after "?", as sent
};

// One request received by the server. The server fills it in; a handler may
// replace Context and Body for the handlers it calls. Not thread-safe.
struct HTTPRequest {
  std::string Method;
  std::string Target;  // the request target as sent
  api::URL URL;
  int Version = 11;  // 10 or 11
  std::string Host;
  api::Header Header;
  // The declared body length; -1 when unknown (a chunked body).
  int64_t ContentLength = 0;
  // Never null: a request without a body reads as empty.
  base::Reader* Body = nullptr;
  base::Context Context;
  // The TLS connection, or nullptr when the request came in the clear.
  SSL* TLS = nullptr;
  std::string RemoteAddr;
};

// Writes the response to one request. The status and header lines go out with
// the first body bytes (or at the end of the request); without a declared
// "Content-Length" the server frames the body itself. Used by the one thread
// that serves the request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header lines to send; changes after WriteHeader have no effect.
  virtual api::Header& Header() = 0;
  // Chooses the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (choosing 200 when no status was chosen).
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Sends what is buffered.
  virtual void Flush() {}

  // The writer this one wraps, or itself. Connection controls that a writer
  // does not offer are looked for along this chain.
  virtual ResponseWriter& Unwrap() { return *this; }
  // Connection deadlines: passing one ends the connection. ErrNotSupported
  // when the writer has no connection to control.
  virtual base::Error SetReadDeadline(Deadline) { return ErrNotSupported(); }
  virtual base::Error SetWriteDeadline(Deadline) { return ErrNotSupported(); }
  // Asks that the connection be closed after this response; false when the
  // writer cannot.
  virtual bool CloseAfterReply() { return false; }
  // Cuts the connection at once: what is not sent yet is dropped and a body
  // in progress gets no end (no last chunk, no close_notify), so the client
  // sees a broken transfer rather than a short but complete one. Later writes
  // fail. False when the writer has no connection to cut.
  virtual bool Abort() { return false; }
};

// Controls along a writer's Unwrap chain, as the first writer offering them
// has them.
base::Error SetReadDeadline(ResponseWriter& w, Deadline d);
base::Error SetWriteDeadline(ResponseWriter& w, Deadline d);
bool CloseAfterReply(ResponseWriter& w);
bool Abort(ResponseWriter& w);

// What serves requests. Implementations are shared by all connections and
// must be thread-safe.
class HTTPHandler {
 public:
  virtual ~HTTPHandler() = default;
  virtual void ServeHTTP(ResponseWriter& w, HTTPRequest& r) = 0;
};

// An answer a client received: status, header lines and a body to read.
struct HTTPResponse {
  int StatusCode = 0;
  api::Header Header;
  int64_t ContentLength = -1;  // -1 when unknown
  base::Reader* Body = nullptr;
};

}  // namespace ostrel::internal::api
