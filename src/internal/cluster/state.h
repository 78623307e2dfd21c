// The consensus state of one node: its view of the membership, its role, the
// loop that runs elections and heartbeats, and the write path that applies a
// change on the leader and replicates it to every member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/rw_mutex.h"
#include "base/ticker.h"
#include "base/time.h"
#include "internal/cluster/addr.h"
#include "internal/cluster/client.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/signal.h"
#include "internal/db/change.h"
#include "internal/db/database.h"
#include "internal/protobuf/rpc.pb.h"

namespace ostrel::internal::metrics {
class Metrics;
}

namespace ostrel::internal::cluster {

// The largest body of a peer message: 4 times the command route's body limit,
// and the limit of the replicate and forward routes. A leader refuses a change
// whose replication would not fit, so that no change can wedge replication.
inline constexpr int64_t kMaxPeerBody = 4'000'000;

// The name of the cluster definition file in a node's data directory.
inline constexpr std::string_view kClusterFile = "cluster.json";

// What the server fills in before it starts the loop.
struct StateConfig {
  // The node's metric families; none counts nothing. Must outlive the state.
  metrics::Metrics* Metrics = nullptr;
  cluster::Addr Addr;
  // The data directory, where cluster.json lives.
  std::string Dir;
  std::shared_ptr<cluster::Client> Client;
  std::shared_ptr<db::Database> DB;
  cluster::Cluster Cluster;
  // The own ID in Cluster, -1 when absent.
  NodeID ID = -1;
  // The fewest members for ordinary writes; 0 for no minimum.
  int MinWriteQuorum = 0;
  // The node's effective election timeout (1500 ms when not positive): the
  // join window is ten of them.
  base::Duration ElectionTimeout{0};
  // The replication limit; not positive means kMaxPeerBody. Tests lower it.
  int64_t MaxPeerBody = 0;
  // Called whenever this node starts or stops being leader: before the role
  // is given up and after it is taken, with the membership at that moment.
  // Runs under the state's lock (shared or exclusive): it must not take it.
  std::function<void(bool leader, const cluster::Cluster& members)> OnRoleChange;
};

// Thread-safe. The accessors below the lock operations are read under the
// lock, the setters under its exclusive side.
class State {
 public:
  explicit State(StateConfig config);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The record's lock. Writer-preferring: a thread that holds the shared side
  // must never take it again, or it deadlocks behind a waiting writer (a
  // replication, a write, a restore). Lock order: the server's lock, this
  // lock, the database's apply lock, the atomic file writer's lock.
  void Lock() { mu_.Lock(); }
  void Unlock() { mu_.Unlock(); }
  void RLock() { mu_.RLock(); }
  void RUnlock() { mu_.RUnlock(); }
  bool TryLock() { return mu_.TryLock(); }
  bool TryRLock() { return mu_.TryRLock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }

  // Runs the loop on the calling thread until ctx ends (returns its error) or
  // a ticker is closed (stops and returns no error). Fails at once with
  // "cluster: already started" while the loop runs. The state must not be
  // destroyed while Start runs.
  base::Error Start(const base::Context& ctx, base::Ticker& heartbeats, base::Ticker& elections);
  // Ends a running loop and resets the role; nothing when none runs. The
  // loop's context is cancelled before the lock is taken, so that a write
  // waiting for a peer gives up at once.
  void Stop();
  // Fires once Start has set the loop up.
  std::shared_ptr<const Signal> Running();

  bool IsLeader() const { return isLeader_.load(); }
  // Callers hold the lock.
  base::Time LastHeartbeat() const { return lastHeartbeat_; }
  base::Time StartedAt() const { return startTime_; }

  // Grants the candidate's vote (no error) or refuses with a 409 API error.
  base::Error Vote(const pellmor::kms::rpc::VoteRequest& req);
  // Applies change on the leader and replicates it to every member, or
  // forwards it to the leader. No error once every member has it.
  base::Error Apply(const db::Change& change);
  // The follower's side of replication and heartbeats.
  base::Error Replicate(const pellmor::kms::rpc::ReplicateRequest& req);

  // Callers hold the lock.
  const cluster::Addr& Addr() const { return addr_; }
  const std::string& Dir() const { return dir_; }
  const std::shared_ptr<cluster::Client>& Client() const { return client_; }
  const std::shared_ptr<db::Database>& DB() const { return db_; }
  const cluster::Cluster& Cluster() const { return cluster_; }
  NodeID ID() const { return id_; }
  NodeID LeaderID() const { return leaderID_; }
  int MinWriteQuorum() const { return minWriteQuorum_; }
  // Whether the latest commit, and the membership, are known to be on every
  // member (meaningful while leader).
  bool Replicated() const { return replicated_; }
  bool ReplicatedCluster() const { return replicatedCluster_; }
  // The own address's text in the membership, empty when the own ID is not
  // a member (after a leaderless edit removed it).
  std::string OwnNode() const;

  // Callers hold the exclusive lock.
  // Replaces the database (a restore).
  void SetDB(std::shared_ptr<db::Database> db) { db_ = std::move(db); }
  // Replaces the membership without replicating it (the leaderless edit).
  void SetCluster(cluster::Cluster c);
  // A peer has just seeded the database of this joining node: client writes
  // are refused with 503 "cluster leader is unknown" until the leader's first
  // replication is accepted, or ten election timeouts pass, so that this
  // node does not commit something of its own in between.
  void BeginJoin();

 private:
  using SteadyClock = std::chrono::steady_clock;

  // The loop's context, or none while the loop does not run.
  std::optional<base::Context> loopContext() const;
  void cancelLoop();
  // Sets isLeader_, telling OnRoleChange. Only the loop thread under the
  // shared lock or a holder of the exclusive lock writes the flag.
  void setLeader(bool leader);
  void markHeartbeat(base::Time t);
  std::string clusterPath() const;
  // Fills msg with the membership's IDs and address texts.
  void clusterMap(const cluster::Cluster& c,
                  google::protobuf::Map<uint32_t, std::string>& out) const;

  void requestVotes();
  void sendHeartbeats();
  // The leader's send of its latest commit to members (the exclusive lock
  // held).
  base::Error replicate(const cluster::Cluster& members);
  base::Error forward(const db::Change& change, const base::Context& ctx,
                      const cluster::Addr& leader, NodeID id);
  // The leader's part of Apply, under the exclusive lock.
  // Whether change is a RemoveNode of this node's own address.
  bool removesSelf(const db::Change& change) const;
  base::Error applyLocked(const db::Change& change, bool& removedSelf, bool& deleteFile);

  metrics::Metrics* metrics_;
  base::RWMutex mu_;

  const cluster::Addr addr_;
  const std::string dir_;
  std::shared_ptr<cluster::Client> client_;
  std::shared_ptr<db::Database> db_;
  cluster::Cluster cluster_;
  NodeID id_;
  int minWriteQuorum_;
  NodeID leaderID_ = -1;

  // Guards ctx_ alone, so that Stop can cancel it without the state's lock.
  mutable std::mutex ctxMu_;
  std::optional<base::Context> ctx_;

  std::atomic<bool> started_{false};
  std::shared_ptr<Signal> startCh_;
  base::Time startTime_;
  std::atomic<bool> isLeader_{false};
  std::atomic<bool> isCandidate_{false};
  std::atomic<bool> receivedHeartbeat_{false};
  // Set once a replicated membership no longer lists this node.
  std::atomic<bool> leftCluster_{false};
  base::Time lastHeartbeat_;
  // Bumped with every write of lastHeartbeat_: how a round tells that a
  // leader was accepted meanwhile, whatever the clock reads.
  uint64_t heartbeatGen_ = 0;
  bool replicated_ = false;
  bool replicatedCluster_ = false;
  uint64_t clusterUpdates_ = 0;
  std::optional<SteadyClock::time_point> joinUntil_;

  const base::Duration electionTimeout_;
  const int64_t maxPeerBody_;
  std::function<void(bool, const cluster::Cluster&)> onRoleChange_;
};

}  // namespace ostrel::internal::cluster
