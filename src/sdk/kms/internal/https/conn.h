// Package-internal: one client connection and the steps that set it up. All
// I/O of a connection runs on the thread that uses it, through the
// connection's own io_context; operations are started asynchronously and the
// caller runs the context until they complete, so that a timer or a posted
// abort can close the socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/kms/internal/https/addr.h"
#include "sdk/kms/internal/https/tls_config.h"
#include "sdk/kms/internal/https/transport.h"

namespace ostrel::sdk::kms::internal::https {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The most bytes of a response header.
inline constexpr uint32_t kMaxResponseHeader = 1 << 20;
// The most a connection buffers: a header and one read of the parser. The
// parser has no limit of its own for a chunk line or a trailer section.
inline constexpr size_t kMaxBuffered = kMaxResponseHeader + (64 << 10);

// The TLS layer with an https proxy, under a tunnelled connection.
using HopStream = net::ssl::stream<tcp::socket>;

// A TCP socket, or the TLS stream with an https proxy that tunnels to the
// target, that tells an observer (when there is one) of the bytes it moves.
// The observer lives as long as the socket.
class Socket {
 public:
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  Socket(tcp::socket s, std::shared_ptr<ConnObserver> o) : s_(std::move(s)), o_(std::move(o)) {}
  Socket(std::unique_ptr<HopStream> hop, std::shared_ptr<ConnObserver> o)
      : s_(hop->get_executor()), hop_(std::move(hop)), o_(std::move(o)) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  tcp::socket& next_layer() noexcept { return hop_ ? hop_->next_layer() : s_; }
  lowest_layer_type& lowest_layer() noexcept { return next_layer().lowest_layer(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          auto done = [h = std::move(handler), o = o_.get()](boost::system::error_code ec,
                                                             size_t n) mutable {
            if (o) o->Read(n);
            std::move(h)(ec, n);
          };
          if (hop_) {
            hop_->async_read_some(b, std::move(done));
          } else {
            s_.async_read_some(b, std::move(done));
          }
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          auto done = [h = std::move(handler), o = o_.get()](boost::system::error_code ec,
                                                             size_t n) mutable {
            if (o) o->Wrote(n);
            std::move(h)(ec, n);
          };
          if (hop_) {
            hop_->async_write_some(b, std::move(done));
          } else {
            s_.async_write_some(b, std::move(done));
          }
        },
        token, b);
  }

 private:
  tcp::socket s_;
  std::unique_ptr<HopStream> hop_;
  std::shared_ptr<ConnObserver> o_;
};

// Resumable sessions by connection key and server name, the most recently
// used kept. Thread-safe.
class SessionCache {
 public:
  explicit SessionCache(size_t capacity) : capacity_(capacity) {}
  ~SessionCache();
  // Takes over session (one reference).
  void put(const std::string& key, SSL_SESSION* session);
  // A new reference to the session of key, or nullptr.
  SSL_SESSION* get(const std::string& key);
  void remove(const std::string& key);

 private:
  std::mutex mu_;
  size_t capacity_;
  // Most recently used last.
  std::vector<std::pair<std::string, SSL_SESSION*>> entries_;
};

// The SSL_CTX of a transport with the settings it was built from.
struct TLSContext {
  std::shared_ptr<const TLSConfig> cfg;
  std::unique_ptr<net::ssl::context> ctx;
  std::unique_ptr<SessionCache> sessions;  // null: no resumption
};

// Builds the client context: verification, versions, cipher suites, ALPN
// (the configured protocols, "http/1.1" when none; none at all without alpn)
// and the client-certificate callback.
base::Result<std::shared_ptr<TLSContext>> newTLSContext(std::shared_ptr<const TLSConfig> cfg,
                                                        bool alpn = true);

// Not thread-safe: one user at a time, except for Abort.
class Conn {
 public:
  using ErrorCode = boost::system::error_code;

  explicit Conn(std::string key) : key(std::move(key)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the context until the operation that start begins calls its
  // completion; closes every socket when deadline passes first.
  template <class Start>
  ErrorCode run(Start&& start, std::optional<Clock::time_point> deadline = std::nullopt);

  // Closes every socket of the connection (on its own thread).
  void closeAll();

  // Connects the raw socket to host and port, trying the addresses of the
  // first family and, after the fallback delay, the other's in parallel.
  base::Error dial(const HostPort& addr, const TransportConfig& cfg);
  // The connecting part of dial: the primary addresses in order, and the
  // fallbacks in parallel once the fallback delay has passed or the primaries
  // have all failed. where names the address in errors.
  base::Error connect(const std::vector<tcp::endpoint>& primaries,
                      const std::vector<tcp::endpoint>& fallbacks, const std::string& where,
                      Clock::time_point deadline, const TransportConfig& cfg);
  // Asks the proxy that the raw socket is connected to for a tunnel to
  // target (host and port): first TLS with an https proxy (proxyTLS, the
  // proxy's host as name), then CONNECT or SOCKS5 within cfg's tunnel limit.
  // The error does not name the proxy.
  base::Error tunnel(const Proxy& proxy, const std::string& target, const TLSContext& proxyTLS,
                     const TransportConfig& cfg);
  // Runs the TLS handshake over the raw socket (or the tunnel); name is what
  // SNI and verification use.
  base::Error handshake(const TLSContext& tls, const std::string& name, base::Duration timeout);
  // Serves the connection without TLS from now on.
  void startPlain();

  // Calls f with the stream that requests travel on (TLS or plain).
  template <class F>
  void withStream(F&& f) {
    if (stream) {
      f(*stream);
    } else {
      f(*plain);
    }
  }
  // The TCP socket under the request stream; null before one is set up.
  tcp::socket* lowest();
  // Whether received bytes wait in the TLS layer.
  bool pendingTLS();

  // Whether the peer has closed or sent something while the connection was idle.
  bool stale();

  // Declared first: destroyed last, after every socket bound to it.
  net::io_context ioc;
  tcp::socket raw{ioc};
  std::unique_ptr<HopStream> hop;  // with an https proxy, until the stream takes it
  std::optional<boost::beast::ssl_stream<Socket>> stream;
  std::optional<Socket> plain;  // plain HTTP instead of stream
  std::shared_ptr<ConnObserver> observer;  // until the stream takes it
  SessionCache* sessions = nullptr;
  std::string sessionKey;
  boost::beast::flat_buffer buf{kMaxBuffered};
  std::vector<tcp::socket*> dialing;
  tcp::resolver* resolving = nullptr;

  const std::string key;
  bool aborted = false;   // the request's context ended
  bool timedOut = false;  // a deadline of run passed
  bool reused = false;    // served an earlier request
  bool resumed = false;   // the handshake resumed a cached session
  Clock::time_point idleSince{};
  std::string certErr;  // why the client-certificate callback failed
};

// Closes a connection from any thread when the request's context ends, until
// disarmed. Thread-safe.
class AbortSwitch {
 public:
  explicit AbortSwitch(Conn* c) : conn_(c) {}
  void fire();
  // Stops further aborts; true when one was fired (the connection must then
  // not be reused: the abort may still be queued on its context).
  bool disarm();

 private:
  std::mutex mu_;
  Conn* conn_;
  bool fired_ = false;
};

// Idle connections of a transport made by NewTransport, and how many of them
// the peer has closed; for tests.
struct IdleStats {
  size_t idle = 0;
  size_t stale = 0;
};
IdleStats idleStats(Transport& t);

template <class Start>
Conn::ErrorCode Conn::run(Start&& start, std::optional<Clock::time_point> deadline) {
  bool done = false;
  bool timerPending = false;
  ErrorCode result;
  net::steady_timer timer(ioc);
  if (deadline) {
    timerPending = true;
    timer.expires_at(*deadline);
    timer.async_wait([&](ErrorCode ec) {
      timerPending = false;
      if (!ec && !done) {
        timedOut = true;
        closeAll();
      }
    });
  }
  start([&](ErrorCode ec) {
    done = true;
    result = ec;
    if (timerPending) timer.cancel();
  });
  ioc.restart();
  while (!done || timerPending) {
    try {
      if (ioc.run_one() == 0) break;
    } catch (const std::length_error&) {
      // Beast throws for a header or trailer field longer than it can store.
      // The operation is gone; the connection cannot be used any more.
      done = true;
      result = boost::beast::http::error::header_limit;
      closeAll();
      if (timerPending) timer.cancel();
    }
  }
  if (!done) return net::error::operation_aborted;
  return result;
}

}  // namespace ostrel::sdk::kms::internal::https
