// The cluster commands' operations.
#pragma once

#include "base/error.h"
#include "kms/dispatch.h"
#include "sdk/kms/cluster_requests.h"

namespace ostrel::kms {

// CLUSTER:STATUS: this node's status and every other member's.
base::Error clusterStatus(opCall& call, const sdk::kms::ClusterStatusRequest& req);

}  // namespace ostrel::kms
