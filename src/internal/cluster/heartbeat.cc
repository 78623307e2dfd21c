// The leader's heartbeat broadcast, and the step-down when it fails.
#include <shared_mutex>
#include <vector>

#include "base/fan_out.h"
#include "internal/cluster/state.h"
#include "internal/log/log.h"
#include "internal/metrics/metrics.h"

namespace ostrel::internal::cluster {

// Broadcasts the last commit under the shared lock, then settles the flags under the exclusive
// one. The same request serves as heartbeat and catch-up: a follower already at this commit only
// notes the leader, and one that is a single commit behind applies it.
void State::sendHeartbeats() {
  uint64_t notedGen, notedUpdates, n;
  bool notedZero;
  {
    std::shared_lock lk(mu_);
    if (!isLeader_.load()) return;
    std::optional<base::Context> ctx = loopContext();
    if (!ctx) return;

    db::Commit commit = db_->Commit();
    n = commit.N;
    pellmor::kms::rpc::ReplicateRequest req;
    req.set_nodeid(static_cast<uint32_t>(id_));
    req.set_commit(commit.N);
    req.set_type(commit.Type);
    req.set_change(commit.Change.data(), commit.Change.size());
    // The map goes along until a broadcast has succeeded with it.
    if (!replicatedCluster_) clusterMap(cluster_, *req.mutable_cluster());

    std::vector<cluster::Addr> peers;
    for (const auto& [id, addr] : cluster_)
      if (id != id_) peers.push_back(addr);
    base::Error err = base::FanOut(
        peers.size(), [&](size_t i) { return client_->Replicate(*ctx, peers[i], req); });
    if (metrics_) metrics_->ConsHeartbeats->With({"send"}).Inc();
    // An error from the broadcast ends the leadership at once; leaderID_ and the flags follow
    // below, under the exclusive lock.
    if (err) {
      log::Debugf("Failed to replicate change [ commit={} ]: {}", n, err);
      if (metrics_) metrics_->ConsLeaderStepdown->With({}).Inc();
      setLeader(false);
    } else {
      receivedHeartbeat_ = true;
    }
    // Noted while the shared lock still keeps writers out, so a difference found later must come
    // from the gap between the locks.
    notedGen = heartbeatGen_;
    notedZero = lastHeartbeat_.IsZero();
    notedUpdates = clusterUpdates_;
  }

  std::lock_guard lk(mu_);
  // A write or a membership change in between has settled these itself.
  if (notedZero || heartbeatGen_ != notedGen || db_->Commit().N != n ||
      clusterUpdates_ != notedUpdates)
    return;
  if (isLeader_.load()) {
    markHeartbeat(base::Time::Now());
    replicated_ = true;
    replicatedCluster_ = true;
  } else {
    leaderID_ = -1;
    replicated_ = false;
    replicatedCluster_ = false;
  }
}

}  // namespace ostrel::internal::cluster
