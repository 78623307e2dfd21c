// Elections: the candidate's round and the voter's rules.
#include <shared_mutex>
#include <vector>

#include "base/fan_out.h"
#include "internal/cluster/state.h"
#include "internal/log/log.h"
#include "internal/metrics/metrics.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::cluster {

namespace {

base::Error refuse(std::string text) { return sdk::kms::Error(409, std::move(text)); }

}  // namespace

// Runs one election in two steps. Votes are collected under the shared lock, so a Vote call
// arriving meanwhile can still take the lock and be refused through isCandidate_. The outcome is
// then recorded under the exclusive lock. A shared lock cannot be upgraded, so it is released in
// between, and heartbeatGen_ shows whether that gap changed anything.
void State::requestVotes() {
  uint64_t noted;
  {
    std::shared_lock lk(mu_);
    if (isLeader_.load()) return;
    std::optional<base::Context> ctx = loopContext();
    if (!ctx) return;

    isCandidate_ = true;
    pellmor::kms::rpc::VoteRequest req;
    req.set_nodeid(static_cast<uint32_t>(id_));
    req.set_node(OwnNode());
    req.set_commit(db_->Commit().N);

    std::vector<cluster::Addr> peers;
    for (const auto& [id, addr] : cluster_)
      if (id != id_) peers.push_back(addr);
    // An error from the fan-out loses the round; there is no counting towards a majority.
    base::Error err = base::FanOutCancelOnError(
        *ctx, peers.size(),
        [&](const base::Context& c, size_t i) { return client_->RequestVote(c, peers[i], req); });
    if (err) {
      log::Debugf("Failed to request vote: {}", err);
      if (metrics_) metrics_->ConsElections->With({"lost"}).Inc();
    } else {
      setLeader(true);
      receivedHeartbeat_ = true;
      log::Debugf("Node {} won leader election is now the cluster leader", id_);
      if (metrics_) metrics_->ConsElections->With({"won"}).Inc();
    }
    noted = heartbeatGen_;
    isCandidate_ = false;
  }

  std::lock_guard lk(mu_);
  if (heartbeatGen_ != noted) return;  // another leader was accepted meanwhile
  if (isLeader_.load()) {
    leaderID_ = id_;
    markHeartbeat(base::Time::Now());
  } else {
    leaderID_ = -1;
  }
  // While replicatedCluster_ is false, sendHeartbeats adds the membership map to its requests, so
  // a new leader starts by spreading its own.
  replicated_ = false;
  replicatedCluster_ = false;
}

base::Error State::Vote(const pellmor::kms::rpc::VoteRequest& req) {
  // A write holds or awaits the lock: this node has a leader, and waiting
  // here could close a cycle with that leader's replication to the
  // candidate.
  if (!mu_.TryRLock()) return refuse("vote not granted: write in progress");
  // TryRLock already holds the lock; adopting it only makes sure that it is released on return.
  std::shared_lock lk(mu_, std::adopt_lock);

  if (cluster_.Get(static_cast<NodeID>(req.nodeid())) == nullptr)
    return refuse("vote not granted: not part of the cluster");
  if (isCandidate_.load()) return refuse("vote not granted: already voted");
  if (isLeader_.load()) return refuse("vote not granted: not a follower");
  // The candidate may be level with this node or one commit ahead. With n = 7, 7 and 8 pass, 6 is
  // too old, and 9 means that this node lacks 8.
  uint64_t n = db_->Commit().N;
  if (req.commit() < n)
    return refuse(fmt::format("vote not granted: ahead of commit '{}'", req.commit()));
  if (req.commit() > n + 1)
    return refuse(fmt::format("vote not granted: missing commit '{}'", n + 1));
  return {};
}

}  // namespace ostrel::internal::cluster
