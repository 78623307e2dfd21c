// The cluster commands.
#include "kms/cluster_ops.h"

#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::kms {

void addClusterOps(dispatchTable& t) {
  t.add<::varrok::kms::ClusterStatusRequest, sdk::kms::ClusterStatusRequest>(
      sdk::kms::cmds::kClusterStatus, true, &clusterStatus);
}

}  // namespace ostrel::kms
