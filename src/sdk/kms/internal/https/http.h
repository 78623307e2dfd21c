// The HTTP exchange as the client library sees it: URLs, header fields, one
// request and its response, and the Transport that performs an exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace ostrel::sdk::kms::internal::https {

// An absolute URL as a request carries it; every part is kept in its escaped
// form, as it travels.
struct URL {
  std::string Scheme{};    // "https"
  std::string Host{};      // host and optional port; IPv6 literals in brackets
  std::string Path{};      // "/v1/kms/my%2Fenclave"; empty means "/"
  std::string RawQuery{};  // without the "?"

  // "scheme://host/path?query".
  std::string String() const;
  // Path and query as the request line carries them ("/" when empty).
  std::string Target() const;
};

// Parses an absolute URL; the error quotes s.
base::Result<URL> ParseURL(std::string_view s);

// base with elems appended to its path: elements joined by single slashes and
// the result cleaned of empty and dot segments; a trailing slash is kept only
// when the last element ends with one. Elements are escaped path text.
URL JoinPath(const URL& base, std::span<const std::string_view> elems);

// s escaped as exactly one path segment: everything but unreserved characters
// is percent-encoded, and so are the dots of "." and "..", so no value can add
// or remove a segment.
std::string PathEscape(std::string_view s);

// Header fields in the order they were added; names compare case-insensitively.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of the name.
  void Set(std::string name, std::string value);
  // The first value of the name; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One request. The body is either bytes that the caller keeps alive until
// RoundTrip returns (they may be sent more than once) or a stream that is read
// once. Not thread-safe; a transport may change Url.Host (the balancer does).
struct Request {
  std::string Method;
  URL Url;
  // The Host header; empty: Url.Host.
  std::string Host;
  Header Headers;
  std::span<const uint8_t> Body;
  // A body read once, instead of Body; not owned.
  base::Reader* BodyStream = nullptr;
  // Length of BodyStream's body; -1: unknown, sent in chunks.
  int64_t ContentLength = 0;
  base::Context Ctx;

  // A request whose Host header is url's host, carrying body.
  static Request New(base::Context ctx, std::string method, URL url,
                     std::span<const uint8_t> body = {});
  // Whether the request can be sent again as it is.
  bool Replayable() const { return BodyStream == nullptr; }
  std::string_view HostHeader() const { return Host.empty() ? Url.Host : Host; }
};

// The body of a response. Read returns 0 at the end; Close gives up the rest of
// the body (the connection is then not reused) and may be called more than
// once. Destroying a body closes it. One user at a time.
class Body : public base::Reader {
 public:
  virtual base::Error Close() = 0;
};

// Read fails with this when a body ends before its declared length.
const base::Error& ErrUnexpectedEOF();  // "unexpected EOF"

// Fills buf from r, or fails: ErrUnexpectedEOF when r ends first.
base::Error ReadFull(base::Reader& r, std::span<uint8_t> buf);

// A response, its body unread. Move-only.
struct Response {
  int StatusCode = 0;
  std::string Reason;
  Header Headers;
  // The declared body length; -1 when unknown (a chunked reply, say).
  int64_t ContentLength = -1;
  // Never null in a response from a transport.
  std::unique_ptr<https::Body> Body;
  // The request's Host header and the URL it was last sent to.
  std::string RequestHost;
  URL RequestURL;
};

// Performs one HTTP exchange with the host of the request's URL. Implementations
// are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(Request& req) = 0;
  // Closes the connections that wait idle for a next request; those in use
  // are not touched.
  virtual void CloseIdleConnections() {}
};

// The payload of a network failure: whether it was a time-out, and whether
// the TLS handshake failed (no request byte was sent then).
struct NetError final : base::ErrorPayload {
  explicit NetError(bool timeout, bool handshake = false)
      : timeout(timeout), handshake(handshake) {}
  bool timeout;
  bool handshake;
};
base::Error netError(std::string message, bool timeout = false);
// A failed handshake, keeping cause (when set) reachable.
base::Error handshakeError(std::string message, base::Error cause = {});

}  // namespace ostrel::sdk::kms::internal::https
