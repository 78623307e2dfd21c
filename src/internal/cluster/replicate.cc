// The follower's side of replication: heartbeats, new commits and carried
// memberships from the leader.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/cluster/state.h"
#include "internal/log/log.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::cluster {

namespace {

base::Error apiError(int status, std::string text) {
  return sdk::kms::Error(status, std::move(text));
}

}  // namespace

// Handles one request under the exclusive lock: parse the carried map, check membership and commit
// number, accept the sender as leader, store the map, and apply the commit last. A refusal before
// setLeader(false) changes no state.
base::Error State::Replicate(const pellmor::kms::rpc::ReplicateRequest& req) {
  std::unique_lock lk(mu_);
  bool removed = false;
  // Runs before the lock is released: a node that left the cluster ends its
  // loop.
  struct OnExit {
    State* s;
    bool& removed;
    // onExit is declared after lk and so destroyed before it, on every return path. The reference
    // lets it see a value set later.
    ~OnExit() {
      if (removed) s->cancelLoop();
    }
  } onExit{this, removed};

  const NodeID sender = static_cast<NodeID>(req.nodeid());
  std::optional<cluster::Cluster> carried;
  if (!req.cluster().empty()) {
    pellmor::kms::Cluster msg;
    // The request carries a bare map; wrapped in a message, it goes through the address and
    // duplicate checks of UnmarshalPB.
    msg.mutable_nodes()->insert(req.cluster().begin(), req.cluster().end());
    cluster::Cluster c;
    if (base::Error err = c.UnmarshalPB(msg)) {
      log::Errorf("Failed to unmarshal cluster definition: {}", err);
      return apiError(400, "replication rejected: invalid cluster definition");
    }
    carried = std::move(c);
  }

  // A node on its own has no membership to check the sender against, so the carried map must list
  // both this node's address and the sender's ID. Leadership is not checked here: a lone leader
  // can be taken into a cluster.
  if (cluster_.size() < 2) {
    if (!carried || !carried->Lookup(addr_))
      return apiError(409, "replication rejected: not part of the cluster");
    if (carried->Get(sender) == nullptr)
      return apiError(409, "replication rejected: leader not part of the cluster");
  } else {
    if (isLeader_.load()) return apiError(409, "replication rejected: not a follower");
    if (cluster_.Get(sender) == nullptr)
      return apiError(409, "replication rejected: not part of the cluster");
    if (sender == id_)
      return apiError(409, "replication rejected: leader ID conflicts with own ID");
  }

  db::Commit local = db_->Commit();
  const uint64_t n = local.N;
  // With n = 7, 6 is refused as old and 9 because 8 is missing; 7 is a heartbeat and 8 is applied.
  if (req.commit() < n)
    return apiError(409, fmt::format("replication rejected: ahead of commit '{}'", req.commit()));
  if (req.commit() > n + 1)
    return apiError(409, fmt::format("replication rejected: missing commit '{}'", n + 1));
  if (req.commit() == n &&
      (req.type() != local.Type || req.change() != base::AsString(local.Change))) {
    // Another history: never follow it, never spread it. The operator removes
    // this node.
    log::Errorf(
        "Refused replication of commit {} from node {}: the commit differs from the local one", n,
        sender);
    return apiError(409, fmt::format("commit {} differs from the leader's", n));
  }

  // From here the sender counts as leader, even if a later step returns an error.
  setLeader(false);
  receivedHeartbeat_ = true;
  markHeartbeat(base::Time::Now());
  leaderID_ = sender;
  replicated_ = false;
  replicatedCluster_ = false;
  joinUntil_.reset();

  if (carried) {
    // The file is written before memory changes, so after a failure cluster_ and id_ keep their
    // old values.
    if (base::Error err = WriteCluster(clusterPath(), *carried)) {
      log::Errorf("Failed to write cluster definition: {}", err);
      return apiError(500, "failed to update cluster definition");
    }
    cluster_ = std::move(*carried);
    // sendHeartbeats compares this counter to notice a membership change between its two locks.
    clusterUpdates_++;
    if (std::optional<NodeID> id = cluster_.Lookup(addr_)) {
      // The leader's map decides the ID, which may differ from the one this node had, such as the
      // 0 that Init assigns.
      id_ = *id;
    } else {
      removed = true;
      leftCluster_ = true;
    }
  }

  // Past this line the commit is n + 1.
  if (req.commit() == n) return {};

  std::unique_ptr<db::Change> change = db::ChangeTypeOf(req.type());
  if (!change) {
    log::Errorf(
        "Failed to replicate change [ commit={} ] received from [ node={} ]: unknown change "
        "type {}",
        req.commit(), sender, req.type());
    return apiError(400, fmt::format("replication failed: unknown change type '{}'", req.type()));
  }
  if (base::Error err = sdk::kms::protobuf::DecodeBinary(req.change(), change->Message())) {
    log::Errorf("Failed to replicate change [ commit={} ] received from [ node={} ]: {}",
                req.commit(), sender, err);
    return apiError(400, "replication failed: invalid change");
  }
  // The Type() check makes the cast valid. The test uses the membership as updated above, so the
  // file goes only if this node is no longer in it. A file already absent sets no error code.
  if (change->Type() == db::RemoveNode::kType &&
      static_cast<const db::RemoveNode&>(*change).Msg.deleteclusteronnode() &&
      !cluster_.Lookup(addr_)) {
    std::error_code ec;
    std::filesystem::remove(clusterPath(), ec);
    if (ec) return apiError(500, "replication failed: failed to remove cluster definition");
  }
  return db_->Apply(*change);
}

}  // namespace ostrel::internal::cluster
