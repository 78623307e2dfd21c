/*
 * Builds the node's route table on the mux it is given. Each row of limits becomes an api::Route
 * wrapped around a handler, which comes from endpointHandler for client paths and from one shared
 * rpcHandler for peer paths. The command, database and peer routes are also wrapped in request
 * counters before they reach the mux. The server's metrics must exist before this runs, because
 * the counters take a reference to them; setUp therefore creates them first.
 */
#include "kms/routes.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/cluster/state.h"
#include "kms/count_requests.h"
#include "kms/rpc.h"
#include "kms/server.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
using namespace std::chrono_literals;

constexpr int64_t kNoLimit = -1;

// One row of the table. The path is not part of the Route that newRoute builds; the caller hands
// it to the mux separately.
struct routeLimits {
  const char* path;
  const char* method;  // "": any
  base::Duration timeout;
  bool cancel;
  int64_t max_body;
  bool optional_cert;
  std::vector<std::string> methods = {};  // with method "": those the handler serves
};

std::shared_ptr<api::Route> newRoute(const routeLimits& s, std::shared_ptr<api::Handler> h) {
  auto r = std::make_shared<api::Route>();
  r->Method = s.method;
  r->Methods = s.methods;
  r->Timeout = s.timeout;
  r->CancelOnTimeout = s.cancel;
  r->MaxBody = s.max_body;
  r->AllowWithoutCert = s.optional_cert;
  r->Handler = std::move(h);
  return r;
}

// Keeps a path registered even when its endpoint has no handler: a null handler is replaced by one
// that answers 501.
std::shared_ptr<api::Handler> orNotBuilt(std::shared_ptr<api::Handler> h) {
  if (h) return h;
  return std::make_shared<api::HandlerFunc>(
      [](api::Request& req) { req.Fail(501, "not implemented"); });
}

}  // namespace

void registerRoutes(ServeMux& mux, Server& s) {
  // Served by the other endpoint files.
  const routeLimits plain[] = {
      {"/version", "GET", 10s, false, 0, true},
      {"/v1/debug/restart", "POST", 10s, false, 0, false},
      {"/v1/debug/pprof", "", 0s, false, 0, false, {"GET", "POST", "DELETE"}},
      {"/v1/debug/log", "", 0s, false, 1024, false, {"GET", "POST"}},
      {"/v1/health/live", "GET", 10s, false, 0, true},
      {"/v1/health/ready", "GET", 10s, false, 0, true},
      {"/v1/health/metrics", "GET", 15s, false, 0, true},
  };
  for (const routeLimits& p : plain)
    mux.Handle(p.path, newRoute(p, orNotBuilt(endpointHandler(s, p.path))));

  // The command route, for "/v1/kms" and every path under "/v1/kms/".
  const routeLimits kms = {"/v1/kms", "POST", 30s, true, 1'000'000, false};
  // A single counted route is registered under both patterns, so requests to "/v1/kms" and to
  // paths below it add up under the one label "/v1/kms".
  auto commands = countRequests(s.metrics(), "/v1/kms",
                                newRoute(kms, orNotBuilt(endpointHandler(s, "/v1/kms"))));
  mux.Handle("/v1/kms", commands);
  mux.Handle("/v1/kms/", commands);

  const routeLimits db = {"/v1/db", "", 0s, false, kNoLimit, false, {"GET", "PUT"}};
  mux.Handle("/v1/db", countRequests(s.metrics(), "/v1/db",
                                     newRoute(db, orNotBuilt(endpointHandler(s, "/v1/db")))));

  auto rpc = std::make_shared<rpcHandler>(s);
  const int64_t peer_body = internal::cluster::kMaxPeerBody;
  struct peerRoute {
    routeLimits route;
    void (rpcHandler::*serve)(api::Request&);
  } peers[] = {
      {{"/v1/rpc/forward", "POST", 15s, false, peer_body, false}, &rpcHandler::Forward},
      {{"/v1/rpc/vote", "POST", 15s, false, 1000, false}, &rpcHandler::Vote},
      {{"/v1/rpc/replicate", "POST", 15s, false, peer_body, false}, &rpcHandler::Replicate},
      {{"/v1/rpc/status", "GET", 15s, false, 1'000'000, false}, &rpcHandler::Status},
      {{"/v1/rpc/restart", "POST", 15s, false, 0, false}, &rpcHandler::Restart},
  };
  for (const peerRoute& p : peers) {
    // The lambda copies the member pointer, since the peers array is gone when this function
    // returns, and shares ownership of rpc, so the handler lives as long as the routes that use
    // it.
    auto h = std::make_shared<api::HandlerFunc>(
        [rpc, serve = p.serve](api::Request& req) { ((*rpc).*serve)(req); });
    mux.Handle(p.route.path, countRPCRequests(newRoute(p.route, h), s.metrics(), p.route.path));
  }
}

}  // namespace ostrel::kms
