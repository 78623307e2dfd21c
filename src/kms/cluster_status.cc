// CLUSTER:STATUS: every member asked in parallel; one that does not answer is
// listed as down with its address, and the query itself does not fail.
#include <shared_mutex>
#include <vector>

#include "base/fan_out.h"
#include "internal/cluster/state.h"
#include "kms/cluster_ops.h"
#include "kms/server.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {

namespace cluster = internal::cluster;

base::Error clusterStatus(opCall& call, const sdk::kms::ClusterStatusRequest&) {
  auto own = call.server.status();
  if (!own) return own.error();
  ::varrok::kms::ClusterStatusResponse answer;
  if (own->nodes_size() == 1) {
    (*answer.mutable_nodesup())[own->id()] = std::move(*own);
    return sdk::kms::cmds::EncodePB(call.out, sdk::kms::cmds::kClusterStatus, &answer);
  }

  cluster::Cluster members;
  std::shared_ptr<cluster::Client> client;
  cluster::NodeID self = -1;
  {
    cluster::State& state = call.server.clusterState();
    std::shared_lock lock(state);
    members = state.Cluster();
    client = state.Client();
    self = state.ID();
  }
  struct result {
    cluster::NodeID id = -1;
    cluster::Addr addr;
    ::varrok::kms::ServerStatusResponse stat;
    base::Error err;
  };
  std::vector<result> results;
  results.reserve(std::max(members.size(), static_cast<size_t>(own->nodes_size())));
  {
    result r;
    r.id = static_cast<cluster::NodeID>(own->id());
    if (const cluster::Addr* a = members.Get(self)) r.addr = *a;
    r.stat = std::move(*own);
    results.push_back(std::move(r));
  }
  for (const auto& [id, addr] : members) {
    if (id == self) continue;
    result r;
    r.id = id;
    r.addr = addr;
    results.push_back(std::move(r));
  }
  base::FanOut(results.size() - 1, [&](size_t i) -> base::Error {
    result& r = results[i + 1];
    if (!client) {
      r.err = base::Error::New("cluster: no peer client");
      return {};
    }
    auto stat = client->Status(call.ctx, r.addr);
    if (stat)
      r.stat = std::move(*stat);
    else
      r.err = stat.error();
    return {};
  });
  if (base::Error err = call.ctx.Err()) return err;

  for (result& r : results) {
    const auto id = static_cast<uint32_t>(r.id);
    if (r.err)
      (*answer.mutable_nodesdown())[id] = r.addr.String();
    else
      (*answer.mutable_nodesup())[id] = std::move(r.stat);
  }
  return sdk::kms::cmds::EncodePB(call.out, sdk::kms::cmds::kClusterStatus, &answer);
}

}  // namespace ostrel::kms
