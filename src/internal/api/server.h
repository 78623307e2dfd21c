// The HTTPS server: HTTP/1.1 over TLS, one thread per connection with
// blocking I/O, deadlines enforced by a watchdog, graceful shutdown.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "internal/api/http.h"
#include "internal/metrics/listener.h"

namespace ostrel::internal::api {

// What Serve returns once the server is shut down or closed.
const base::Error& ErrServerClosed();  // "api: server closed"

// Durations: 0 takes the fallback named, negative means no limit.
struct ServerOptions {
  std::shared_ptr<HTTPHandler> Handler;
  // Every connection's TLS context (its callbacks may switch contexts per
  // connection). A connection whose first bytes are plain HTTP is served
  // without TLS, one request, with HTTPRequest::TLS null, then closed.
  std::shared_ptr<SSL_CTX> TLS;

  // From accepting the connection to the end of the handshake; 0: the
  // smallest positive one of ReadHeaderTimeout, ReadTimeout and WriteTimeout.
  base::Duration HandshakeTimeout{0};
  // From the first byte of a request to the end of its header; 0: ReadTimeout.
  base::Duration ReadHeaderTimeout{0};
  // From the first byte of a request to the end of its body; 0: none.
  base::Duration ReadTimeout{0};
  // From the end of a request's header to the end of its response; 0: none.
  base::Duration WriteTimeout{0};
  // Waiting for the next request on a kept-alive connection; 0: ReadTimeout.
  // Also the longest a body read or a response write may go without moving
  // a byte, on every route (a client that drips its body or stops reading
  // its answer loses the connection); a handler that waits between writes
  // is not stalled.
  base::Duration IdleTimeout{0};
  // The most bytes of a request line and header lines.
  size_t MaxHeaderBytes = 1 << 20;
  // How long Close waits for the connections it cut to end their handlers;
  // 0: 5 s. A handler that ignores its context and its cut socket is then
  // given up on (Close reports it) rather than holding the shutdown forever.
  base::Duration CloseTimeout{0};

  // Runs after every handshake, resumed or not, before the first request is
  // read; an error closes the connection (and goes to ErrorLog).
  std::function<base::Error(SSL*)> VerifyConnection;
  // The most connections of a TLS context kind (TLSConfig::ConnKind) at
  // once, counted from the client hello on; the client hello of one more is
  // refused. Kinds not listed have no cap.
  std::map<int, size_t> MaxConns;

  // The parent of every request's context.
  base::Context BaseContext;
  // Where the server's own error lines go (handshake failures, accept
  // errors), one line per write; none: nowhere.
  std::shared_ptr<base::Writer> ErrorLog;
};

// Thread-safe. A request's context ends when its handler returns, when the
// connection is cut (a deadline passed, Close), when a response write fails,
// or when the client hangs up while the handler is not reading the body
// (there is none, or it was read to its end).
class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes the server and waits for the handlers still running to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown or Close (ErrServerClosed) or a
  // failure of the listener. The listener stays open; its io_context must
  // outlive the server. May run on several listeners at once.
  base::Error Serve(boost::asio::ip::tcp::acceptor& listener);
  // The same with counted connections.
  base::Error Serve(metrics::Listener& listener);

  // Stops accepting, closes connections that wait for a request, lets the
  // others finish their request and then closes them. Returns once all are
  // closed, or with ctx's error when ctx ends first (Close then cuts them).
  base::Error Shutdown(const base::Context& ctx);
  // Stops accepting, cuts every connection at once (which ends the contexts
  // of their requests) and waits, within CloseTimeout, until every
  // connection has ended with its handler; the handler calling Close is not
  // waited for. An error when some still run.
  base::Error Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ostrel::internal::api
