// Liveness, readiness and the metrics exposition: what orchestrators and
// monitoring ask of a node, with or without a client certificate.
#pragma once

#include "internal/api/route.h"

namespace ostrel::kms {

class Server;

class healthHandler {
 public:
  explicit healthHandler(Server& s) : s_(s) {}

  // "/v1/health/live": always 200.
  void IsLive(internal::api::Request& req);
  // "/v1/health/ready": 200, or with the query "write" 503 while no leader
  // is known or the membership is below the write quorum.
  void IsReady(internal::api::Request& req);
  // "/v1/health/metrics": the OpenMetrics text, the leaderless gauge updated.
  void Metrics(internal::api::Request& req);

 private:
  Server& s_;
};

}  // namespace ostrel::kms
