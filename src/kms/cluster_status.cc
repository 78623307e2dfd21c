// CLUSTER:STATUS, and the status query that the HSM commands share: every
// member asked in parallel; one that does not answer is listed as down with
// its address, and the query itself does not fail.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/escape.h"
#include "base/fan_out.h"
#include "internal/cluster/state.h"
#include "kms/cluster_ops.h"
#include "kms/server.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {

namespace cluster = internal::cluster;

// A failed query is kept in that member's Err while the callback itself reports success, so the
// results hold an entry for the members that are down too.
std::vector<peerResult> askMembers(const base::Context& ctx,
                                   const std::shared_ptr<cluster::Client>& client,
                                   const cluster::Cluster& members, cluster::NodeID self) {
  std::vector<std::pair<cluster::NodeID, cluster::Addr>> others;
  for (const auto& [id, addr] : members)
    if (id != self) others.emplace_back(id, addr);
  std::mutex mu;
  std::vector<peerResult> results;
  results.reserve(others.size());
  base::FanOut(others.size(), [&](size_t i) -> base::Error {
    peerResult r;
    r.ID = others[i].first;
    r.Addr = others[i].second;
    if (!client) {
      r.Err = base::Error::New("cluster: no peer client");
    } else {
      auto st = client->Status(ctx, r.Addr);
      if (st)
        r.Stat = std::move(*st);
      else
        r.Err = st.error();
    }
    // Taken only once the query is over: the lock covers the append alone, so a slow member does
    // not hold up the others' queries.
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
    return {};
  });
  return results;
}

std::string logSuffix(const internal::api::Request& req) {
  return fmt::format(" [ method={} path={} ip={} identity={} ]", base::Escape(req->Method),
                     base::Escape(req->URL.Path), req->RemoteAddr, req.Identity.String());
}

base::Error clusterStatus(opCall& call, const sdk::kms::ClusterStatusRequest&) {
  auto own = call.server.status();
  if (!own) return own.error();
  ::varrok::kms::ClusterStatusResponse answer;
  // A lone node has nobody to ask, so it answers without reading the cluster state. std::move is
  // only a cast here: the id is still read before the status is moved into the map.
  if (own->nodes_size() == 1) {
    (*answer.mutable_nodesup())[own->id()] = std::move(*own);
    return sdk::kms::cmds::EncodePB(call.out, sdk::kms::cmds::kClusterStatus, &answer);
  }

  cluster::Cluster members;
  std::shared_ptr<cluster::Client> client;
  cluster::NodeID self = -1;
  {
    // Copies are taken under the shared lock, which is dropped before the queries, as those may
    // wait on the network. The shared_ptr keeps the client alive meanwhile.
    cluster::State& state = call.server.clusterState();
    std::shared_lock lock(state);
    members = state.Cluster();
    client = state.Client();
    self = state.ID();
  }
  std::vector<peerResult> results = askMembers(call.ctx, client, members, self);
  // An ended context can make the queries fail too, and running members would then be listed as
  // down; the command returns the context's error instead.
  if (base::Error err = call.ctx.Err()) return err;

  (*answer.mutable_nodesup())[own->id()] = std::move(*own);
  for (peerResult& r : results) {
    const auto id = static_cast<uint32_t>(r.ID);
    if (r.Err)
      (*answer.mutable_nodesdown())[id] = r.Addr.String();
    else
      (*answer.mutable_nodesup())[id] = std::move(r.Stat);
  }
  return sdk::kms::cmds::EncodePB(call.out, sdk::kms::cmds::kClusterStatus, &answer);
}

}  // namespace ostrel::kms
