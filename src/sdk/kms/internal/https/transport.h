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

// An HTTP proxy that tunnels TLS connections with CONNECT.
struct Proxy {
  // Host and port of the proxy.
  std::string Host{};
  // The Proxy-Authorization value ("Basic ..."), or empty. A secret: never
  // printed.
  std::string Authorization{};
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

}  // namespace ostrel::sdk::kms::internal::https
