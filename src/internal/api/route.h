// The settings of one API path and the checks that run before its handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "internal/api/http.h"
#include "internal/api/request.h"
#include "mem/size.h"

namespace ostrel::internal::api {

// An endpoint. Implementations are shared by all connections and must be
// thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeAPI(Request& req) = 0;
};

// A function used as a Handler.
class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(std::function<void(Request&)> f) : f_(std::move(f)) {}
  void ServeAPI(Request& req) override { f_(req); }

 private:
  std::function<void(Request&)> f_;
};

// Read-only once registered, so any number of connections may use one Route.
struct Route final : HTTPHandler {
  // The one method accepted; empty accepts any.
  std::string Method;
  // With an empty Method: the methods the handler serves, when it serves
  // several; any other is refused here, before the body limit is judged.
  std::vector<std::string> Methods;
  // 0 or negative: no time limit.
  base::Duration Timeout{0};
  // Also end the handler's context when Timeout passes (the connection's
  // deadlines then come 100 ms later).
  bool CancelOnTimeout = false;
  // The most body bytes accepted; negative: no limit.
  mem::Size MaxBody = 0;
  // Serve clients that sent no certificate (with the zero identity).
  bool AllowWithoutCert = false;
  std::shared_ptr<api::Handler> Handler;

  // Checks, in this order: TLS, the client certificate, the method (or
  // methods), then sets
  // the handler's deadline, the body limit and the connection deadlines, and
  // calls Handler. A failed check is answered with an error reply in the
  // negotiated encoding and the handler is not called.
  void ServeHTTP(ResponseWriter& w, HTTPRequest& r) override;
};

}  // namespace ostrel::internal::api
