// The client of a cluster: its construction, the request path for command
// batches and what the operations of this package share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/kms/certificate.h"
#include "sdk/kms/config.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/internal/https/load_balancer.h"

namespace ostrel::sdk::kms {

// The argument of Send.
struct BatchRequest {
  // A server to which the request goes directly; empty: the balancer chooses.
  std::string Host{};
  // The enclave of the commands; empty for cluster commands.
  std::string Enclave{};
  // Command frames back to back; must stay alive until Send returns.
  std::span<const uint8_t> Body{};
};

// Built only by NewClient; nothing in it changes afterwards but the
// balancer's host list and suspensions. Safe for use by many threads at once:
// the client holds no lock of its own, its transport and balancer are
// thread-safe.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts a batch to "/v1/kms", or to "/v1/kms/" and the enclave name as one
  // escaped path segment. Returns the response of status 200 with its body
  // unread (the caller reads it; destroying the response closes it), or a
  // HostError: a transport failure, or the API error read from a reply of any
  // other status. Errors name Host as passed, or the balancer's endpoint with
  // "https://" in front.
  base::Result<Response> Send(const base::Context& ctx, const BatchRequest& req) const;

  // A copy of the balancer's current host list.
  std::vector<std::string> Hosts() const;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(Config cfg);
  friend struct clientTestPeer;
  Client() = default;

  // GET "/v1/health/live" directly at host: no error when it answers 200.
  // The balancer probes suspended endpoints with it.
  base::Error live(const base::Context& ctx, const std::string& host) const;

  // A request goes exactly to the host in its URL.
  std::shared_ptr<internal::https::Transport> direct_;
  // The balancer chooses the host and fails over; declared last so that its
  // prober stops before the rest goes.
  std::unique_ptr<internal::https::LoadBalancer> lb_;
};

// Checks cfg and builds a client; nothing is sent. Errors: the four
// "kms: invalid config: ..." messages, or GenerateCertificate's.
base::Result<std::unique_ptr<Client>> NewClient(Config cfg);

// An endpoint as the client keeps it: surrounding white space trimmed, then
// one leading "http://" removed, then one leading "https://".
std::string normalizeEndpoint(std::string_view endpoint);

// host with a leading "http://" removed and "https://" in front unless it
// begins with it already.
std::string httpsURL(std::string_view host);

// The API error of a reply whose status is not 200: its status and the message
// read from its body. Closes the body.
base::Error errorFromResponse(Response& resp);

// A transport failure as HostError reports it: it tells whether it timed out.
base::Error transportError(const base::Error& err);

}  // namespace ostrel::sdk::kms
