// Package-internal: the HTTPS client set-up of the vendor kinds. Each
// operation dials its own client and drops it when done; the client's
// destructor closes its idle connections and a race winner that no request
// took, so nothing survives the operation.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hsm/endpoint.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/internal/https/tls_config.h"
#include "sdk/kms/internal/https/transport.h"

namespace ostrel::hsm {

namespace https = sdk::kms::internal::https;

// A copy of cfg (an empty one when null) whose ServerName is name unless it
// has one, and whose protocols are "http/1.1" unless it has some; "h2" is
// dropped from them, since the transport speaks HTTP/1.1 only.
std::shared_ptr<const https::TLSConfig> newTLSConfig(const std::shared_ptr<const https::TLSConfig>& cfg,
                                                     const std::string& name);

// The client of one operation. Not thread-safe; one operation uses it.
class Client {
 public:
  Client(std::shared_ptr<https::Transport> t, URL base) : t_(std::move(t)), base_(std::move(base)) {}
  ~Client() { CloseIdleConnections(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The single endpoint's URL, or the race winner's; no trailing "/".
  const URL& BaseURL() const { return base_; }
  // The base URL with segments (escaped path text) joined to its path.
  URL Join(std::initializer_list<std::string_view> segments) const;
  // A request to Join(segments), under ctx.
  https::Request NewRequest(const base::Context& ctx, std::string method,
                            std::initializer_list<std::string_view> segments,
                            std::span<const uint8_t> body = {}) const;
  // Sends req once. The whole exchange, reading the reply included, ends at
  // the latest 60 s after it starts.
  base::Result<https::Response> Do(https::Request& req);
  void CloseIdleConnections();

 private:
  std::shared_ptr<https::Transport> t_;
  URL base_;
};

// What connect may change for tests; the defaults are the real limits.
struct connectLimits {
  base::Duration tunnel = std::chrono::seconds(10);
  base::Duration raceDial = std::chrono::seconds(10);
  base::Duration handshake = std::chrono::seconds(10);
};

// A client for the endpoint texts: errors carry the kind's name word
// ("%s: %v", "%s: failed to connect: %v") and are logged.
base::Result<std::unique_ptr<Client>> dial(const base::Context& ctx, std::string_view name,
                                           std::shared_ptr<const https::TLSConfig> tls,
                                           std::span<const std::string> endpoints);

// One URL: a pooled client. Several: the race below picks the base URL, and
// the winner's connection serves the first request.
base::Result<std::unique_ptr<Client>> connect(const base::Context& ctx,
                                              std::shared_ptr<const https::TLSConfig> tls,
                                              https::ProxyFunc proxy, const std::vector<URL>& urls,
                                              const connectLimits& limits = {});

struct Result {
  URL url;
  https::ReadyConn conn;
};

// Dials every URL at once; the first to finish TCP and TLS wins and the rest
// are aborted. Without a winner, the error of the task that failed first in
// time ("%s: %w", host and port). Every task has ended when it returns.
base::Result<Result> race(const base::Context& ctx, https::Dialer& dialer,
                          const std::vector<URL>& urls);

}  // namespace ostrel::hsm
