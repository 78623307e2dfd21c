// A simulated cluster: consensus states in one process, a fake database that
// keeps its whole commit log, and a fake peer client that passes every message
// through its binary encoding to another state, with faults per directed link.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/ticker.h"
#include "internal/cluster/client.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/state.h"
#include "internal/db/change.h"
#include "internal/db/database.h"
#include "internal/metrics/metrics.h"

namespace ostrel::internal::cluster::sim {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The database: a commit log, nothing else.

class FakeDatabase final : public db::Database {
 public:
  FakeDatabase() = default;
  explicit FakeDatabase(std::vector<db::Commit> log) : log_(std::move(log)) {}

  std::vector<db::Commit> Log() const;
  // While set, every Apply (or Snapshot) fails with the error.
  void FailApply(base::Error err);
  void FailSnapshot(base::Error err);
  // The database a snapshot stream of another holds.
  static base::Result<std::shared_ptr<FakeDatabase>> Restore(const std::string& data);

  base::Error Close() override { return {}; }
  db::Info Info() const override { return {}; }
  key::SecretKey RootKey() const override { return {}; }
  db::Commit Commit() const override;
  base::Result<std::vector<std::string>> ListHSMs() const override { return unsupported(); }
  base::Error Apply(const db::Change& change) override;
  base::Result<pellmor::kms::Enclave> GetEnclave(std::string_view) const override {
    return unsupported();
  }
  base::Result<pellmor::kms::SecretKeyRing> GetSecretKeyRing(std::string_view,
                                                             std::string_view) const override {
    return unsupported();
  }
  base::Result<pellmor::kms::Identity> GetIdentity(std::string_view,
                                                   const mtls::Identity&) const override {
    return unsupported();
  }
  base::Result<db::IdentityAndPolicy> GetIdentityAndPolicy(std::string_view,
                                                           const mtls::Identity&) const override {
    return unsupported();
  }
  base::Result<pellmor::kms::Policy> GetPolicy(std::string_view, std::string_view) const override {
    return unsupported();
  }
  // The consensus never lists; these sequences must not be run.
  db::Seq<pellmor::kms::Enclave> ListEnclaves(std::string_view) const override {
    return db::Seq<pellmor::kms::Enclave>(db::ListSource{});
  }
  db::Seq<pellmor::kms::SecretKeyRing> ListSecretKeys(std::string_view,
                                                      std::string_view) const override {
    return db::Seq<pellmor::kms::SecretKeyRing>(db::ListSource{});
  }
  db::Seq<pellmor::kms::Identity> ListIdentities(std::string_view,
                                                 std::string_view) const override {
    return db::Seq<pellmor::kms::Identity>(db::ListSource{});
  }
  db::Seq<pellmor::kms::Policy> ListPolicies(std::string_view, std::string_view) const override {
    return db::Seq<pellmor::kms::Policy>(db::ListSource{});
  }
  lodestack::WriteToResult WriteTo(base::Writer&) const override { return {}; }
  base::Result<db::SnapshotStream> Snapshot() const override;

 private:
  static base::Unexpected<base::Error> unsupported() {
    return base::Fail(base::Error::New("fake database: not supported"));
  }
  mutable std::mutex mu_;
  std::vector<db::Commit> log_;
  base::Error failApply_, failSnapshot_;
};

// ---------------------------------------------------------------------------
// The network.

enum class Op { kForward, kReplicate, kVote, kWriteDB };

struct Call {
  int from = -1, to = -1;
  Op op = Op::kReplicate;
};

// The faults of one directed link. A request goes along from -> to, its
// answer along to -> from, so a lost answer leaves the request done.
struct LinkFault {
  double drop = 0;          // chance that a message is lost
  base::Duration delay{0};  // added to every message
  bool blackhole = false;   // messages vanish; the sender waits for its context
};

class Network;

// The state a node runs and its loop thread, as the sim keeps them.
struct Endpoint {
  cluster::Addr addr;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<State> state;  // none while down
  int inflight = 0;
  uint64_t incarnation = 0;  // bumped at every crash
};

class Network {
 public:
  explicit Network(uint64_t seed) : rng_(seed) {}

  int Add(cluster::Addr addr);
  void Up(int i, std::shared_ptr<State> s);
  // Refuses new messages to node i and waits for those in flight.
  void Down(int i);

  void SetLink(int from, int to, LinkFault f);
  void ClearFaults();
  // Only nodes of one group reach each other (a message across fails at
  // once); nodes in no group reach all.
  void Partition(std::vector<std::vector<int>> groups);

  // Runs first for every message; an error drops it. Tests use it to watch,
  // hold back or refuse particular calls.
  void SetFilter(std::function<base::Error(const Call&)> f);
  // The number of calls of op that reached delivery or a fault.
  int Count(Op op) const { return counts_[static_cast<int>(op)].load(); }

  std::shared_ptr<cluster::Client> ClientFor(int from);

  // Carries one call; deliver runs on the target's state.
  base::Error Send(const base::Context& ctx, int from, const cluster::Addr& to, Op op,
                   const std::function<base::Error(State&)>& deliver);

 private:
  int find(const cluster::Addr& a) const;
  // The fault a message meets on from -> to: none, lost, or a wait.
  base::Error traverse(const base::Context& ctx, int from, int to, bool answer);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Endpoint>> nodes_;
  std::map<std::pair<int, int>, LinkFault> links_;
  std::map<int, int> group_;
  std::function<base::Error(const Call&)> filter_;
  std::mt19937_64 rng_;
  std::atomic<int> counts_[4] = {};
};

// ---------------------------------------------------------------------------
// The cluster.

// Intervals of leadership, stamped from one sequence.
struct Leadership {
  int node;
  uint64_t from, to;  // to == UINT64_MAX while open
  std::set<std::string> members;
};

class Sim {
 public:
  struct Options {
    uint64_t seed = 1;
    // Periodic ticks when positive; else the test ticks by hand.
    base::Duration heartbeat{0};
    base::Duration election{0};
    int minWriteQuorum = 0;
    int64_t maxPeerBody = 0;
  };

  explicit Sim(Options o);
  ~Sim();

  // n nodes whose cluster.json lists all of them; all booted.
  void Form(int n);
  // A fresh node whose cluster.json lists only itself; booted.
  int NewLoner();
  // Starts node i from its directory and its database; false when its
  // cluster.json does not let it start.
  bool Boot(int i);
  // Ends node i's loop and takes it off the network; its database and
  // cluster.json stay.
  void Crash(int i);
  bool Up(int i) const { return nodes_[i]->state != nullptr; }

  int Size() const { return static_cast<int>(nodes_.size()); }
  State& At(int i) { return *nodes_[i]->state; }
  std::shared_ptr<State> StateOf(int i) { return nodes_[i]->state; }
  const cluster::Addr& AddrOf(int i) const { return nodes_[i]->addr; }
  std::string Dir(int i) const { return nodes_[i]->dir; }
  metrics::Metrics& MetricsOf(int i) { return *nodes_[i]->metrics; }
  // The node's database as it stands (a restore may have replaced it).
  std::shared_ptr<FakeDatabase> DBOf(int i);
  std::vector<db::Commit> Log(int i) { return DBOf(i)->Log(); }

  void TickElection(int i) { nodes_[i]->election->Tick(); }
  void TickHeartbeat(int i) { nodes_[i]->heartbeat->Tick(); }

  // The leaders now among the nodes that are up.
  std::vector<int> Leaders();
  // Waits for a node with a membership of two or more to lead; -1 on timeout.
  int WaitLeader(base::Duration timeout);
  // A CreateEnclave change through node i.
  base::Error Write(int i, const std::string& name);

  std::vector<Leadership> LeadershipLog();

  Network net;
  Options opts;

 private:
  struct Node {
    int index;
    cluster::Addr addr;
    std::string dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<metrics::Metrics> metrics;
    std::shared_ptr<State> state;
    std::unique_ptr<base::Ticker> heartbeat, election;
    std::thread loop;
  };
  int newNode();
  void roleChanged(int node, bool leader, const cluster::Cluster& members);

  std::string root_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::mt19937_64 rng_;
  std::mutex leadMu_;
  uint64_t seq_ = 0;
  std::vector<Leadership> leadership_;
};

// The CreateEnclave change named name.
db::CreateEnclave EnclaveChange(const std::string& name);
// The status of an API error, 0 for none, -1 for another error.
int StatusOf(const base::Error& err);

}  // namespace ostrel::internal::cluster::sim
