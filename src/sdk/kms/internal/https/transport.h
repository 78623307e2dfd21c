// The default transport: HTTP/1.1 over TLS on Boost.Beast, with a pool of idle
// connections per host, dual-stack dialling and HTTPS proxies reached with
// HTTP CONNECT. Redirects are not followed (that is not a transport's job).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/gofmt.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/internal/https/tls_config.h"

namespace ostrel::sdk::kms::internal::https {

// A proxy that tunnels connections: "http" or "https" (HTTP CONNECT, the
// latter over TLS with the proxy), "socks5" or "socks5h" (SOCKS5, host names
// sent unresolved). Other schemes are refused when dialled.
struct Proxy {
  std::string Scheme = "http";
  // Host and optional port as written; IPv6 literals in brackets.
  std::string Host{};
  // Login for the proxy; the password is a secret: never printed.
  bool HasUser = false;
  std::string User{};
  std::string Password{};

  // Host and port, the scheme's default port filled in.
  std::string Addr() const;
};

// Chooses the proxy for a request's URL: none, or a proxy.
using ProxyFunc = std::function<base::Result<std::optional<Proxy>>(const URL& target)>;

// The proxy that the environment names for HTTPS requests: HTTPS_PROXY (or
// https_proxy), except for hosts that NO_PROXY (or no_proxy) lists and for
// loopback hosts. The variables are read once, when this is called.
ProxyFunc ProxyFromEnvironment();

// The same over another source of variables (a lookup returning nullptr for
// an unset variable).
ProxyFunc proxyFromLookup(const std::function<const char*(const char*)>& lookup);

// Told about the traffic of one connection. Called on the connection's user
// thread; released (destroyed) when the connection closes.
class ConnObserver {
 public:
  virtual ~ConnObserver() = default;
  virtual void Read(size_t n) = 0;
  virtual void Wrote(size_t n) = 0;
};

class Conn;
struct ConnDeleter {
  void operator()(Conn* c) const;
};
// An established connection that no request has used yet.
using ReadyConn = std::unique_ptr<Conn, ConnDeleter>;

struct TransportConfig {
  // Null: default settings.
  std::shared_ptr<const TLSConfig> TLS{};
  // Null: no proxy.
  ProxyFunc Proxy{};
  base::Duration DialTimeout = std::chrono::seconds(30);
  base::Duration KeepAlive = std::chrono::seconds(30);
  // The other address family is tried when the first has not connected by then.
  base::Duration FallbackDelay = std::chrono::milliseconds(300);
  base::Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  // The exchange that sets up a proxy tunnel (after the TCP dial).
  base::Duration TunnelTimeout = std::chrono::seconds(10);
  // Also serves "http" URLs, directly (never through a proxy) and without
  // TLS. Whoever sets it decides which hosts may be reached so.
  bool AllowPlainHTTP = false;
  // Asked before a new connection is dialled for a request to target
  // (scheme, host and port); a connection it gives is used instead.
  std::function<ReadyConn(const URL& target)> TakeConn{};
  base::Duration IdleConnTimeout = std::chrono::seconds(90);
  size_t MaxIdleConnsPerHost = 50;
  // Idle connections over all hosts, the oldest dropped first; 0: no limit.
  size_t MaxIdleConns = 0;
  // Unanswered keep-alive probes before the system drops a connection; 0:
  // the system's default.
  int KeepAliveCount = 0;
  // TCP_USER_TIMEOUT: how long sent data may stay unacknowledged before the
  // system drops the connection; 0: the system's default.
  base::Duration UserTimeout{0};
  // Called for each connection once it is made; the observer hears of the
  // bytes that pass its socket and is released when the connection closes.
  std::function<std::shared_ptr<ConnObserver>()> ObserveConn{};
};

// A transport with cfg's settings. Thread-safe; a response body may outlive
// the transport.
base::Result<std::shared_ptr<Transport>> NewTransport(TransportConfig cfg);

// Makes connections as a transport of the same settings would, for callers
// that pick among several before any request (and hand the one they keep to
// a transport through TakeConn). Thread-safe.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // One connection to url's host: TCP, the proxy tunnel when cfg's proxy
  // names one, then TLS for "https". Ends early, closing what it opened,
  // when ctx ends (from any thread).
  virtual base::Result<ReadyConn> Dial(const base::Context& ctx, const URL& url) = 0;
};
base::Result<std::shared_ptr<Dialer>> NewDialer(TransportConfig cfg);

}  // namespace ostrel::sdk::kms::internal::https
