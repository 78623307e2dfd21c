// A cluster of node processes under faults: the node set-up of NodeProcs,
// each node under its own uid in the test's private network, a firewall for
// partitions, a poller that records every node's status, a client workload
// with its history, and the final check of every invariant.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "internal/cluster/client.h"
#include "internal/metrics/metrics.h"
#include "kms/clustertest/checker.h"
#include "kms/clustertest/dump.h"
#include "kms/clustertest/firewall.h"
#include "kms/clustertest/history.h"
#include "kms/clustertest/netns.h"
#include "kms/clustertest/users.h"
#include "kms/clustertest/workload.h"
#include "kms/node_procs_test.h"

namespace ostrel::kms::clustertest {

using namespace std::chrono_literals;
namespace cluster = internal::cluster;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// OSTREL_SOAK=1 selects longer, randomized schedules.
inline bool Soak() {
  const char* v = std::getenv("OSTREL_SOAK");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

class ClusterTest : public kms::testing::NodeProcs {
 protected:
  static constexpr const char* kEnclave = "e";

  void SetUp() override {
    // Without the private network and nftables the faults cannot be made:
    // that fails the test, it does not skip it.
    ASSERT_FALSE(EnterPrivateNetwork()) << EnterPrivateNetwork().Message();
    NodeProcs::SetUp();
    ASSERT_FALSE(fw_.Open()) << fw_.Open().Message();
    ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is missing";
    heartbeat_ = kSanitized ? "200ms" : "100ms";
    election_ = kSanitized ? "1s" : "500ms";
    election_ms_ = kSanitized ? 1000ms : 500ms;

    auto exe = ReachableCopy(testnode_, dir_ / "bin");
    ASSERT_TRUE(exe) << exe.error().Message();
    testnode_ = *exe;
    for (const std::string& f : {cert_, key_file_}) ASSERT_FALSE(OpenForAll(f));

    auto m = internal::metrics::Metrics::New();
    ASSERT_TRUE(m);
    metrics_ = std::move(*m);
    cluster::PeerClientConfig pc;
    pc.Metrics = metrics_.get();
    auto key = shared_.PrivateKey(base::Context::Background(), base::AsBytes(hsm::kInternodeLabel));
    ASSERT_TRUE(key);
    pc.Peers = {key->Identity()};
    pc.PrivateKeys = {*key};
    pc.ElectionTimeout = election_ms_;
    auto peer = cluster::NewClient(std::move(pc));
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = *peer;

    seed_ = Soak() ? static_cast<unsigned>(std::random_device{}()) : 1u;
    rnd_.seed(seed_);
    RecordProperty("seed", static_cast<int>(seed_));
  }

  // How often a scenario repeats its fault: once, or more in soak runs.
  int rounds() const { return Soak() ? 6 : 1; }
  // A fault's length in election timeouts: fixed, or random in soak runs.
  double lengthOf(double plain) {
    if (!Soak()) return plain;
    return plain * std::uniform_real_distribution<double>(0.5, 3.0)(rnd_);
  }
  // One node of among, at random in soak runs.
  int pick(const std::vector<int>& among) {
    if (!Soak()) return among.front();
    return among[rnd_() % among.size()];
  }
  static std::vector<int> followersOf(const std::vector<int>& ids, int leader) {
    std::vector<int> out;
    for (int i : ids)
      if (i != leader) out.push_back(i);
    return out;
  }

  void TearDown() override {
    if (workload_) workload_->Stop();
    stopPoller();
    fw_.Close();
    // Stopped nodes take SIGKILL too (the process helper's destructor).
    for (auto& n : nodes_)
      if (n.proc) ::kill(n.proc->Pid(), SIGCONT);
  }

  // A node of its own uid with its own directory; nothing started.
  int newNode() {
    int i = addNode();
    nodes_[i].uid = kFirstNodeUID + static_cast<uid_t>(i);
    return i;
  }

  // n nodes of one membership sharing one database, started, with a leader
  // and the workload's enclave.
  std::vector<int> formCluster(int n) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) ids.push_back(newNode());
    startAsCluster(ids);
    {
      std::lock_guard lock(rounds_mu_);
      for (int i : ids) polled_[i] = nodes_[i].port;
    }
    int leader = leaderOf(ids);
    EXPECT_GE(leader, 0) << allStderr();
    if (leader < 0) return ids;
    bool made = eventually(20s, [&] {
      base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
      return !client(leader)->CreateEnclave(ctx, {.Name = kEnclave});
    });
    EXPECT_TRUE(made) << allStderr();
    seeded_.insert(kEnclave);
    return ids;
  }

  // Starts node i and has the poller ask it.
  void launch(int i) {
    start(i);
    std::lock_guard lock(rounds_mu_);
    polled_[i] = nodes_[i].port;
  }

  // The node's status as a peer reads it; nothing when it does not answer
  // in time (a busy machine may take a while for the handshake).
  std::optional<varrok::kms::ServerStatusResponse> peerStatus(
      int i, std::chrono::milliseconds limit = 5s) {
    return statusAt(nodes_[i].port, limit);
  }
  std::optional<varrok::kms::ServerStatusResponse> statusAt(uint16_t port,
                                                            std::chrono::milliseconds limit) {
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), limit);
    auto st = peer_->Status(ctx, cluster::Addr("127.0.0.1", std::to_string(port)));
    if (!st) return std::nullopt;
    return *st;
  }

  // formCluster with the workload on every node; empty when that failed.
  std::vector<int> loadedCluster(int n) {
    auto ids = formCluster(n);
    if (HasFailure()) return {};
    startWorkload(ids);
    return ids;
  }

  // The index of the leader that every node of live names, waiting for one;
  // -1 (a failure) when they agree on none.
  int leaderOf(const std::vector<int>& live, std::chrono::milliseconds limit = 30s) {
    int found = -1;
    bool agreed = eventually(limit, [&] {
      found = -1;
      int64_t leader = -1;
      for (int i : live) {
        auto st = peerStatus(i);
        if (!st || st->leaderid() < 0 || (leader >= 0 && st->leaderid() != leader)) return false;
        leader = st->leaderid();
        if (st->role() == "Leader") found = i;
      }
      if (found < 0) return false;
      auto st = peerStatus(found);
      return st && static_cast<int64_t>(st->id()) == leader;
    });
    if (agreed) return found;
    std::string views;
    for (int i : live) {
      auto st = peerStatus(i);
      views += "node " + std::to_string(i) + ": " +
               (st ? st->role() + " id " + std::to_string(st->id()) + " leader " +
                         std::to_string(st->leaderid()) + " commit " +
                         std::to_string(st->commit()) + " members " +
                         std::to_string(st->nodes_size())
                   : std::string("no answer")) +
               "\n";
    }
    ADD_FAILURE() << "no agreed leader\n" << views << history_.Summary() << tails();
    return -1;
  }

  // The poller stops asking node i.
  void forget(int i) {
    std::lock_guard lock(rounds_mu_);
    polled_.erase(i);
  }

  // The ID that node at's cluster.json gives node of; -1 when it lists none.
  int64_t idOf(int at, int of) {
    for (const auto& [id, a] : membersOf(at))
      if (a == nodes_[of].addr()) return id;
    return -1;
  }

  // The leaderless repair: each of ids, once it knows no leader, drops the
  // member gone from its membership (unless a repaired node has already won
  // and told it).
  void repairWithout(const std::vector<int>& ids, int64_t gone) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(election_ms_ * 20);
    for (int i : ids) {
      std::optional<varrok::kms::ServerStatusResponse> st;
      bool ready = eventually(limit, [&] {
        st = peerStatus(i);
        return st && (st->leaderid() < 0 || !st->nodes().contains(static_cast<uint32_t>(gone)));
      });
      ASSERT_TRUE(ready) << "node " << i << tails();
      if (!st->nodes().contains(static_cast<uint32_t>(gone))) continue;
      base::Error err = client(i)->EditCluster(
          base::Context::WithTimeout(base::Context::Background(), 10s),
          {.Host = nodes_[i].addr(), .Remove = {gone}});
      if (err) expectAPIError(err, 409, "cluster has a leader");
    }
  }

  // Faults, each noted in the history.
  void kill(int i) {
    forget(i);
    nodes_[i].proc->Stop(SIGKILL);
    history_.Note("SIGKILL node " + std::to_string(i));
  }
  void restart(int i) {
    launch(i);
    history_.Note("restarted node " + std::to_string(i));
  }
  void pause(int i) {
    ::kill(nodes_[i].proc->Pid(), SIGSTOP);
    history_.Note("SIGSTOP node " + std::to_string(i));
  }
  void resume(int i) {
    ::kill(nodes_[i].proc->Pid(), SIGCONT);
    history_.Note("SIGCONT node " + std::to_string(i));
  }
  // Cuts what node a sends to node b.
  void cut(int a, int b, Firewall::Cut how = Firewall::Cut::Drop) {
    ASSERT_FALSE(fw_.Block(nodes_[a].uid, nodes_[b].port, how));
    history_.Note("cut " + std::to_string(a) + " -> " + std::to_string(b));
  }
  // Cuts the test's clients off node i.
  void isolateClients(int i) {
    ASSERT_FALSE(fw_.Block(kClientUID, nodes_[i].port));
    history_.Note("clients cut off node " + std::to_string(i));
  }
  // The network is whole and every fault is over.
  void heal() {
    ASSERT_FALSE(fw_.Heal());
    history_.Note("healed", true);
  }

  void sleepElections(double n) {
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(election_ms_ * n));
  }

  // Clients on every node in targets (the others join later with Use).
  void startWorkload(const std::vector<int>& active) {
    std::vector<Target> targets;
    for (size_t i = 0; i < nodes_.size(); ++i)
      targets.push_back({nodes_[i].addr(), client(static_cast<int>(i))});
    Workload::Options o;
    o.Enclave = kEnclave;
    o.Timeout = election_ms_ * 6;
    workload_ = std::make_unique<Workload>(&history_, std::move(targets), o);
    for (size_t i = 0; i < nodes_.size(); ++i)
      workload_->Use(static_cast<int>(i),
                     std::find(active.begin(), active.end(), static_cast<int>(i)) != active.end());
    workload_->Start();
    startPoller();
  }

  // Acknowledged writes that began after from and ended before to.
  int acksBetween(Clock::time_point from, Clock::time_point to) const {
    int n = 0;
    for (const Op& op : history_.Ops())
      n += op.Write && op.Result == Outcome::Ok && op.Start > from && op.End < to;
    return n;
  }

  // Lets the workload run on for a while, then stops it, settles the cluster
  // of members and checks every invariant.
  void finish(const std::vector<int>& members) {
    // The liveness bound: a leader and an acknowledged write within ten
    // election timeouts of the last heal.
    const auto bound = election_ms_ * 10;
    auto healed = Clock::now();
    for (const Event& e : history_.Events())
      if (e.Heal) healed = e.At;
    eventually(std::chrono::duration_cast<std::chrono::milliseconds>(bound), [&] {
      for (const Op& op : history_.Ops())
        if (op.Write && op.Result == Outcome::Ok && op.Start >= healed) return true;
      return false;
    });
    sleepElections(1);
    if (workload_) workload_->Stop();

    // One more write through the leader, retried until it is acknowledged:
    // then every member holds the latest commit.
    int leader = leaderOf(members);
    ASSERT_GE(leader, 0) << allStderr();
    bool probed = eventually(30s, [&] {
      std::string name = "probe-" + std::to_string(probes_++);
      Op op = CreateKey(*client(leader), leader, nodes_[leader].addr(), kEnclave, name,
                        election_ms_ * 6);
      bool ok = op.Result == Outcome::Ok;
      history_.Add(std::move(op));
      return ok;
    });
    ASSERT_TRUE(probed) << history_.Summary() << allStderr();
    stopPoller();

    std::map<int, Dump> dumps;
    for (int i : members) {
      auto st = peerStatus(i);
      ASSERT_TRUE(st) << "node " << i << " does not answer";
      auto d = ReadDump(*client(i), nodes_[i].dir, st->commit());
      ASSERT_TRUE(d) << "node " << i << ": " << d.error().Message();
      dumps[i] = std::move(*d);
    }
    std::vector<Op> ops = history_.Ops();
    std::vector<std::string> problems = CheckPolls(rounds_);
    for (auto more : {CheckReads(ops), CheckDumps(ops, dumps, seeded_),
                      CheckLiveness(ops, history_.Events(), rounds_, bound)})
      problems.insert(problems.end(), more.begin(), more.end());
    if (!problems.empty()) {
      std::string text;
      for (size_t j = 0; j < problems.size() && j < 20; ++j) text += problems[j] + "\n";
      ADD_FAILURE() << problems.size() << " problems:\n" << text << history_.Summary()
                    << tails();
    }
    int acked = 0;
    for (const Op& op : ops) acked += op.Write && op.Result == Outcome::Ok;
    // A scenario that acknowledged nothing proved nothing.
    EXPECT_GT(acked, 1) << history_.Summary();
  }

  // The end of every node's standard error.
  std::string tails() const {
    std::string out;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      std::string e = stderrOf(static_cast<int>(i));
      if (e.size() > 3000) e = "..." + e.substr(e.size() - 3000);
      out += "--- node " + std::to_string(i) + "\n" + e;
    }
    return out;
  }

  void startPoller() {
    if (poller_.joinable()) return;
    polling_ = true;
    poller_ = std::thread([this] {
      while (polling_) {
        PollRound r;
        r.At = Clock::now();
        std::map<int, uint16_t> polled;
        {
          std::lock_guard lock(rounds_mu_);
          polled = polled_;
        }
        std::vector<std::pair<int, std::future<NodeView>>> asks;
        for (auto [n, port] : polled)
          asks.emplace_back(n, std::async(std::launch::async, [this, port] { return view(port); }));
        for (auto& [n, f] : asks) r.Nodes[n] = f.get();
        {
          std::lock_guard lock(rounds_mu_);
          rounds_.push_back(std::move(r));
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void stopPoller() {
    polling_ = false;
    if (poller_.joinable()) poller_.join();
  }
  NodeView view(uint16_t port) {
    NodeView v;
    v.Addr = "127.0.0.1:" + std::to_string(port);
    v.Sent = Clock::now();
    // A node that does not answer within an election timeout counts as down.
    auto st = statusAt(port, election_ms_);
    v.Received = Clock::now();
    if (!st) return v;
    v.Up = true;
    v.ID = st->id();
    v.Role = st->role();
    v.LeaderID = st->leaderid();
    v.Commit = st->commit();
    for (const auto& [id, a] : st->nodes()) v.Members.insert(a);
    return v;
  }

  std::chrono::milliseconds election_ms_{500};
  unsigned seed_ = 1;
  std::mt19937 rnd_;
  Firewall fw_;
  History history_;
  std::set<std::string> seeded_;
  std::unique_ptr<Workload> workload_;
  std::unique_ptr<internal::metrics::Metrics> metrics_;
  std::shared_ptr<cluster::Client> peer_;
  int probes_ = 0;
  std::atomic<bool> polling_{false};
  std::thread poller_;
  std::mutex rounds_mu_;
  std::map<int, uint16_t> polled_;  // running nodes by index, their ports; guarded by rounds_mu_
  std::vector<PollRound> rounds_;   // guarded by rounds_mu_ while the poller runs
};

}  // namespace ostrel::kms::clustertest
