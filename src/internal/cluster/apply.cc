// The write path: a change applied on the leader and replicated to every
// member, or forwarded to the leader by a follower.
#include <google/protobuf/io/coded_stream.h>

#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "base/fan_out.h"
#include "internal/cluster/state.h"
#include "internal/log/log.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::cluster {

namespace {

namespace rpc = pellmor::kms::rpc;

const base::Error& errLeaderUnknown() {
  static const base::Error e = sdk::kms::Error(503, "cluster leader is unknown");
  return e;
}

base::Error errNotReplicated() {
  return sdk::kms::Error(500, "change committed but not replicated");
}

bool membershipChange(uint32_t type) {
  return type == db::AddNode::kType || type == db::RemoveNode::kType;
}

// These types pass below the write quorum. Adding a node is what raises the member count again, so
// blocking it would leave a cluster that is too small stuck there.
bool letThroughWithoutQuorum(uint32_t type) {
  return membershipChange(type) || type == db::AddHSM::kType || type == db::RemoveHSM::kType;
}

// What a follower needs to forward a change, read under the shared lock.
struct LeaderView {
  std::optional<base::Context> ctx;
  NodeID id = -1;
  NodeID leaderID = -1;
  std::optional<cluster::Addr> leader;
};

}  // namespace

base::Error State::forward(const db::Change& change, const base::Context& ctx,
                           const cluster::Addr& leader, NodeID id) {
  auto encoded = sdk::kms::protobuf::EncodeBinary(change.Message());
  if (!encoded) return encoded.error();
  rpc::ForwardRequest req;
  req.set_nodeid(static_cast<uint32_t>(id));
  req.set_type(change.Type());
  req.set_change(encoded->data(), encoded->size());
  return client_->Forward(ctx, leader, req);
}

// The type test comes first because the cast relies on it. Addr::Equal decides, so another
// loopback spelling of this node's address with the same port matches too.
bool State::removesSelf(const db::Change& change) const {
  if (change.Type() != db::RemoveNode::kType) return false;
  cluster::Addr addr;
  if (addr.UnmarshalPB(static_cast<const db::RemoveNode&>(change).Msg.node())) return false;
  return addr.Equal(addr_);
}

base::Error State::Apply(const db::Change& change) {
  // Call with mu_ held, shared or exclusive. The leader's address is copied out, so the view stays
  // valid after unlocking and no lock is held during the forwarded request.
  auto view = [&] {
    LeaderView v;
    v.ctx = loopContext();
    v.id = id_;
    v.leaderID = leaderID_;
    if (const cluster::Addr* a = cluster_.Get(leaderID_)) v.leader = *a;
    return v;
  };
  // A node asked to remove itself learns of its removal from the leader's
  // replication, which ends the loop whose context the forward runs under:
  // the forward then fails, though the removal was made.
  auto forwarded = [&](const LeaderView& v) -> base::Error {
    base::Error err = forward(change, *v.ctx, *v.leader, v.id);
    if (err && leftCluster_.load() && removesSelf(change)) return {};
    return err;
  };
  auto forwardOrFail = [&](const LeaderView& v) -> base::Error {
    if (v.leaderID < 0 || !v.leader || !v.ctx) return errLeaderUnknown();
    return forwarded(v);
  };

  // A follower gets by with a shared lock. If leaderID_ names this node although isLeader_ was
  // false, the role may be changing, and the code falls through to look again under the exclusive
  // lock.
  if (!isLeader_.load()) {
    LeaderView v;
    {
      std::shared_lock lk(mu_);
      v = view();
    }
    if (v.leaderID < 0 || !v.leader || !v.ctx) return errLeaderUnknown();
    if (v.leaderID != v.id) return forwarded(v);
  }

  std::unique_lock lk(mu_);
  // Checked again, as the role may have changed before the lock was granted.
  if (!isLeader_.load() || !started_.load()) {
    LeaderView v = view();
    lk.unlock();
    if (v.leaderID == v.id) return errLeaderUnknown();
    return forwardOrFail(v);
  }

  bool removedSelf = false, deleteFile = false;
  base::Error err = applyLocked(change, removedSelf, deleteFile);
  if (removedSelf) {
    // The node has left the cluster: its loop ends, whatever the outcome.
    if (deleteFile) {
      std::error_code ec;
      std::filesystem::remove(clusterPath(), ec);
      if (ec) log::Errorf("Failed to remove cluster definition: {}", ec.message());
    }
    // Only now, since the replication inside applyLocked runs under the loop's context and would
    // be cancelled with it.
    cancelLoop();
    setLeader(false);
  }
  return err;
}

// Runs with mu_ held exclusively. The order is: refuse what can't be done, finish an earlier
// replication, change the membership, commit to the database, replicate. An error from the last
// step comes after the commit, so the change stays in the local database.
base::Error State::applyLocked(const db::Change& change, bool& removedSelf, bool& deleteFile) {
  const uint32_t type = change.Type();
  if (joinUntil_) {
    // Until joinUntil_ passes, changes are turned away as if no leader were known; the first one
    // after it clears the mark.
    if (SteadyClock::now() < *joinUntil_) return errLeaderUnknown();
    joinUntil_.reset();
  }

  // With minWriteQuorum_ 3 and two members, an ordinary change gets a 503; a quorum of 0 turns the
  // check off.
  if (minWriteQuorum_ > 0 && cluster_.size() < static_cast<size_t>(minWriteQuorum_) &&
      !letThroughWithoutQuorum(type))
    return sdk::kms::Error(503, "write quorum not met");

  // The change must fit the replication limit of every member before
  // anything is changed: the request that carries it holds the membership,
  // one node more for an addition.
  {
    rpc::ReplicateRequest req;
    req.set_nodeid(static_cast<uint32_t>(id_));
    req.set_commit(db_->Commit().N + 1);
    req.set_type(type);
    size_t changeSize = change.Message().ByteSizeLong();
    cluster::Cluster members = cluster_.Clone();
    if (type == db::AddNode::kType) {
      const auto& m = static_cast<const db::AddNode&>(change).Msg;
      members.Add(cluster::Addr(m.node().host(), std::to_string(m.node().port())));
    }
    clusterMap(members, *req.mutable_cluster());
    // A 300-byte change adds 1 + 2 + 300 = 303 bytes, as its length takes two varint bytes. Only
    // the size is needed, so the change itself is not encoded.
    size_t size = req.ByteSizeLong();
    // The change field: its tag, its length and its bytes.
    size += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(changeSize) + changeSize;
    if (static_cast<int64_t>(size) > maxPeerBody_)
      return sdk::kms::Error(413, fmt::format("change of {} bytes exceeds the replication limit "
                                              "of {} bytes",
                                              size, maxPeerBody_));
  }

  // replicate sends the latest commit only. If that one is not marked as replicated, it goes out
  // again first, because a new commit would take its place and members could miss it.
  if (!replicated_) {
    if (base::Error err = replicate(cluster_)) return err;
  }

  const cluster::Cluster old = cluster_;
  if (type == db::RemoveNode::kType) {
    const auto& m = static_cast<const db::RemoveNode&>(change).Msg;
    cluster::Addr addr;
    if (base::Error err = addr.UnmarshalPB(m.node())) {
      log::Errorf("Failed to unmarshal node address: {}", err);
      return sdk::kms::Error(500, "failed to remove node from cluster");
    }
    cluster::Cluster next = cluster_.Clone();
    std::optional<NodeID> id = next.Lookup(addr);
    if (!id) return sdk::kms::Error(409, "node not part of the cluster");
    next.Remove(*id);
    // The file is written before cluster_ changes, so a failed write leaves the membership in
    // memory as it was.
    if (base::Error err = WriteCluster(clusterPath(), next)) {
      log::Errorf("Failed to write cluster definition: {}", err);
      return sdk::kms::Error(500, "failed to remove node from cluster");
    }
    if (*id == id_) {
      removedSelf = true;
      deleteFile = m.deleteclusteronnode();
    }
    cluster_ = std::move(next);
    clusterUpdates_++;
    replicatedCluster_ = false;
  } else if (type == db::AddNode::kType) {
    const auto& m = static_cast<const db::AddNode&>(change).Msg;
    cluster::Addr addr;
    if (base::Error err = addr.UnmarshalPB(m.node())) {
      log::Errorf("Failed to unmarshal node address: {}", err);
      return sdk::kms::Error(500, "failed to add node to cluster");
    }
    cluster::Cluster next = cluster_.Clone();
    if (!next.Add(addr).second) return sdk::kms::Error(409, "node already part of the cluster");
    // The new node gets a full copy of the database before it joins; the commit of this change is
    // then sent to it by replicate.
    auto snapshot = db_->Snapshot();
    if (!snapshot) {
      log::Errorf("Failed to read database: {}", snapshot.error());
      return sdk::kms::Error(500, "failed to add node to cluster");
    }
    std::optional<base::Context> ctx = loopContext();
    base::Error err =
        ctx ? client_->WriteDB(*ctx, addr, *snapshot->Stream, snapshot->Size) : base::Canceled();
    if (base::Error cerr = snapshot->Stream->Close(); cerr && !err) err = cerr;
    if (err) {
      log::Errorf("Failed to replicate database to {}: {}", addr.String(), err);
      return sdk::kms::Error(500, "failed to add node to cluster");
    }
    if (base::Error werr = WriteCluster(clusterPath(), next)) {
      log::Errorf("Failed to write cluster definition: {}", werr);
      return sdk::kms::Error(500, "failed to add node to cluster");
    }
    cluster_ = std::move(next);
    clusterUpdates_++;
    replicatedCluster_ = false;
  }

  if (base::Error err = db_->Apply(change)) return err;
  // The larger set is told. Removing one of three members sends to the old three, so the removed
  // node is included; adding a third sends to the new three. The node itself is skipped in
  // replicate.
  return replicate(old.size() > cluster_.size() ? old : cluster_);
}

base::Error State::replicate(const cluster::Cluster& members) {
  // Cleared first, so that a failed attempt leaves it false and the next change retries.
  replicated_ = false;
  db::Commit commit = db_->Commit();
  rpc::ReplicateRequest req;
  req.set_nodeid(static_cast<uint32_t>(id_));
  req.set_commit(commit.N);
  req.set_type(commit.Type);
  req.set_change(commit.Change.data(), commit.Change.size());
  // The map is cluster_, not members: a removed node receives a membership it is no longer in. It
  // is left out once a replication carrying it has succeeded.
  if (!replicatedCluster_) clusterMap(cluster_, *req.mutable_cluster());

  std::optional<base::Context> ctx = loopContext();
  std::vector<cluster::Addr> peers;
  for (const auto& [id, addr] : members)
    if (id != id_) peers.push_back(addr);
  base::Error err = base::FanOut(peers.size(), [&](size_t i) {
    if (!ctx) return base::Canceled();
    return client_->Replicate(*ctx, peers[i], req);
  });
  if (err) {
    log::Errorf("Failed to replicate change [ commit={} ]: {}", commit.N, err);
    return errNotReplicated();
  }
  replicated_ = true;
  replicatedCluster_ = true;
  // A successful replication also counts as a heartbeat and records this node as leader.
  leaderID_ = id_;
  markHeartbeat(base::Time::Now());
  receivedHeartbeat_ = true;
  return {};
}

}  // namespace ostrel::internal::cluster
