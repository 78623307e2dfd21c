// The cluster commands: membership changes, status, and the leaderless edit
// of the cluster definition. The HSM entries are in hsm_ops.cc.
#include <mutex>

#include "base/escape.h"
#include "internal/cluster/state.h"
#include "internal/db/change.h"
#include "internal/log/log.h"
#include "kms/cluster_ops.h"
#include "kms/server.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::kms {
namespace {

namespace cluster = internal::cluster;
namespace cmds = sdk::kms::cmds;
namespace log = internal::log;

// Steps 1 and 2 of both membership commands: Host as the stored address.
base::Error nodeAddr(const std::string& host, pellmor::kms::Addr& msg) {
  // Text that does not parse is the client's mistake, answered 400 with the host escaped and
  // shortened. A failure to marshal the parsed address is answered 500, and its detail goes to the
  // log alone.
  auto a = cluster::ParseAddr(host);
  if (!a) return sdk::kms::Error(400, fmt::format("invalid node addr {}", base::EscapeShort(host)));
  if (base::Error err = a->MarshalPB(msg)) {
    log::Errorf("Failed to marshal node addr {}: {}", a->String(), err.Message());
    return sdk::kms::Error(500, "invalid node addr");
  }
  return {};
}

}  // namespace

base::Error addClusterNode(opCall& call, const sdk::kms::AddClusterNodeRequest& r) {
  internal::db::AddNode change;
  if (base::Error err = nodeAddr(r.Host, *change.Msg.mutable_node())) return err;
  if (base::Error err = call.server.clusterState().Apply(change)) return err;
  // Sent only after Apply succeeds, so a refused change raises no signal.
  call.server.notify(SignalNodeAdded);
  return {};
}

base::Error removeClusterNode(opCall& call, const sdk::kms::RemoveClusterNodeRequest& r) {
  internal::db::RemoveNode change;
  if (base::Error err = nodeAddr(r.Host, *change.Msg.mutable_node())) return err;
  // Passed on inside the change itself, so it is applied together with the removal.
  change.Msg.set_deleteclusteronnode(r.DeleteClusterOnHost);
  if (base::Error err = call.server.clusterState().Apply(change)) return err;
  call.server.notify(SignalNodeRemoved);
  return {};
}

// Removes members while there is no leader, by rewriting the cluster file directly and not through
// Apply. An empty Remove list passes the checks and writes the same members again.
base::Error editCluster(opCall& call, const sdk::kms::EditClusterRequest& r) {
  auto& state = call.server.clusterState();
  // Held from the leader check to SetCluster, so the check, the file and the members in memory
  // belong to one state.
  std::lock_guard lock(state);
  // A negative LeaderID() counts as no leader; 0 is a node id like the others and is refused.
  if (state.IsLeader() || state.LeaderID() >= 0)
    return sdk::kms::Error(409, "cluster has a leader");
  // The edits go to a copy, so an unknown id halfway has no effect: with Remove {1, 9} and no node
  // 9, node 1 leaves the copy but stays in the file and in the state.
  cluster::Cluster members = state.Cluster().Clone();
  for (int64_t id : r.Remove) {
    if (members.Get(id) == nullptr)
      return sdk::kms::Error(409, fmt::format("node '{}' is not part of the cluster", id));
    members.Remove(id);
  }
  const std::string path = state.Dir() + "/" + std::string(cluster::kClusterFile);
  // The file is written before memory changes; if writing fails, the state keeps its old members.
  if (base::Error err = cluster::WriteCluster(path, members)) return err;
  state.SetCluster(std::move(members));
  return {};
}

void addClusterOps(dispatchTable& t) {
  namespace pb = varrok::kms;
  using namespace sdk::kms;
  // The two type names differ only in namespace: the pb one is the wire message, the plain one the
  // request struct the handler takes.
  t.add<pb::AddClusterNodeRequest, AddClusterNodeRequest>(cmds::kClusterAddNode, false,
                                                          &addClusterNode);
  t.add<pb::RemoveClusterNodeRequest, RemoveClusterNodeRequest>(cmds::kClusterRemoveNode, false,
                                                                &removeClusterNode);
  t.add<pb::ClusterStatusRequest, ClusterStatusRequest>(cmds::kClusterStatus, true,
                                                        &clusterStatus);
  t.add<pb::EditClusterRequest, EditClusterRequest>(cmds::kClusterEdit, false, &editCluster);
  t.add<pb::AddHSMRequest, AddHSMRequest>(cmds::kClusterAddHSM, false, &addHSM);
  t.add<pb::RemoveHSMRequest, RemoveHSMRequest>(cmds::kClusterRemoveHSM, false, &removeHSM);
}

}  // namespace ostrel::kms
