// Package-internal: what the cluster commands share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/api/request.h"
#include "internal/cluster/addr.h"
#include "internal/cluster/client.h"
#include "internal/cluster/cluster.h"
#include "kms/dispatch.h"
#include "sdk/kms/cluster_requests.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {

// One member's answer to a status query.
struct peerResult {
  internal::cluster::Addr Addr;
  internal::cluster::NodeID ID = -1;
  varrok::kms::ServerStatusResponse Stat;
  base::Error Err;
};

// Asks every member but self for its status, one thread each, and waits for
// all. The results come in the order the answers arrived.
// A missing client reads as every member down.
std::vector<peerResult> askMembers(const base::Context& ctx,
                                   const std::shared_ptr<internal::cluster::Client>& client,
                                   const internal::cluster::Cluster& members,
                                   internal::cluster::NodeID self);

// The operations of the six cluster commands.
base::Error addClusterNode(opCall& call, const sdk::kms::AddClusterNodeRequest& r);
base::Error removeClusterNode(opCall& call, const sdk::kms::RemoveClusterNodeRequest& r);
base::Error clusterStatus(opCall& call, const sdk::kms::ClusterStatusRequest& r);
base::Error editCluster(opCall& call, const sdk::kms::EditClusterRequest& r);
base::Error addHSM(opCall& call, const sdk::kms::AddHSMRequest& r);
base::Error removeHSM(opCall& call, const sdk::kms::RemoveHSMRequest& r);

// " [ method=... path=... ip=... identity=... ]": the suffix of a request's
// failures in the log, with what the client sent escaped.
std::string logSuffix(const internal::api::Request& req);

}  // namespace ostrel::kms
