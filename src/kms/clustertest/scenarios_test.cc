// Faults on real node processes under a workload of writes through every node
// and reads, each scenario ending in the full invariant check: crashes and
// restarts, pauses, partitions, a client cut off from the leader, a rolling
// restart. OSTREL_SOAK=1 repeats each with random choices and durations.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kms/clustertest/cluster_fixture_test.h"

namespace ostrel::kms::clustertest {
namespace {

// The namespace is entered on the main thread before any test makes a thread.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { EnterPrivateNetwork(); }
};
[[maybe_unused]] ::testing::Environment* const network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

class Scenario : public ClusterTest {
 protected:
  // Rounds on a loaded cluster of three, once elections settle: the leader
  // or a follower goes through fault (which waits and checks what was
  // acknowledged meanwhile), then the cluster heals; the final check.
  void faultRounds(bool ofLeader,
                   const std::function<void(int n, const std::vector<int>& ids)>& fault) {
    auto ids = loadedCluster(3);
    ASSERT_FALSE(ids.empty());
    for (int r = 0; r < rounds(); ++r) {
      sleepElections(2);
      int leader = leaderOf(ids);
      ASSERT_GE(leader, 0);
      fault(ofLeader ? leader : pick(followersOf(ids, leader)), ids);
      heal();
    }
    finish(ids);
  }
};

// A node that is gone for a while: killed and restarted on the same
// directory, or stopped beyond the election timeout and continued.
struct Outage {
  const char* name;
  bool of_leader;  // else a follower
  bool pause;      // SIGSTOP and SIGCONT, else SIGKILL and a restart
  double length;   // in election timeouts
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class Outaged : public Scenario, public ::testing::WithParamInterface<Outage> {};

TEST_P(Outaged, Recovers) {
  const Outage& o = GetParam();
  faultRounds(o.of_leader, [&](int n, const std::vector<int>&) {
    o.pause ? pause(n) : kill(n);
    auto gone = Clock::now();
    sleepElections(lengthOf(o.length));
    // Without that member no write can reach every member (and without the
    // leader no other can win an election): nothing is acknowledged until
    // it is back, and nothing acknowledged is lost (the final check).
    EXPECT_EQ(acksBetween(gone, Clock::now()), 0) << history_.Summary();
    o.pause ? resume(n) : restart(n);
  });
}

INSTANTIATE_TEST_SUITE_P(Nodes, Outaged,
                         ::testing::Values(Outage{"LeaderKilled", true, false, 2},
                                           Outage{"FollowerKilled", false, false, 2},
                                           Outage{"FollowerStopped", false, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which node is cut, and in which direction.
struct Partition {
  const char* name;
  bool of_leader;  // else a follower
  bool outgoing;   // what the node sends is cut
  bool incoming;   // what it receives is cut
  Firewall::Cut how;
};

void PrintTo(const Partition& p, std::ostream* os) { *os << p.name; }

class Partitioned : public Scenario, public ::testing::WithParamInterface<Partition> {};

TEST_P(Partitioned, Healed) {
  const Partition& p = GetParam();
  faultRounds(p.of_leader, [&](int n, const std::vector<int>& ids) {
    for (int other : ids) {
      if (other == n) continue;
      if (p.outgoing) cut(n, other, p.how);
      if (p.incoming) cut(other, n, p.how);
    }
    auto split = Clock::now();
    sleepElections(lengthOf(3));
    // When the leader cannot reach a member no write is acknowledged; a
    // follower that only cannot send still takes replication (its answers
    // travel on the leader's connection), so writes through the others go on.
    if (p.incoming || p.of_leader) {
      EXPECT_EQ(acksBetween(split + election_ms_, Clock::now()), 0) << history_.Summary();
    } else {
      EXPECT_GT(acksBetween(split + election_ms_, Clock::now()), 0) << history_.Summary();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, Partitioned,
    ::testing::Values(Partition{"FollowerOut", false, true, false, Firewall::Cut::Drop},
                      Partition{"FollowerIn", false, false, true, Firewall::Cut::Drop},
                      Partition{"FollowerBoth", false, true, true, Firewall::Cut::Drop},
                      Partition{"LeaderOut", true, true, false, Firewall::Cut::Drop},
                      Partition{"LeaderBoth", true, true, true, Firewall::Cut::Reset}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scenario, ClientCutOffFromLeaderWritesThroughFollower) {
  auto ids = loadedCluster(3);
  ASSERT_FALSE(ids.empty());
  sleepElections(2);
  int leader = leaderOf(ids);
  ASSERT_GE(leader, 0);
  isolateClients(leader);
  auto cutoff = Clock::now();
  sleepElections(lengthOf(4));
  // The followers forward to the leader, which the clients cannot reach.
  int through_followers = 0;
  for (const Op& op : history_.Ops())
    through_followers += op.Write && op.Result == Outcome::Ok && op.Start > cutoff &&
                         op.Node != leader;
  EXPECT_GT(through_followers, 0) << history_.Summary();
  heal();
  finish(ids);
}

TEST_F(Scenario, RollingRestart) {
  auto ids = loadedCluster(3);
  ASSERT_FALSE(ids.empty());
  for (int r = 0; r < rounds(); ++r) {
    for (int i : ids) {
      sleepElections(1);
      ASSERT_GE(leaderOf(ids), 0) << tails();
      forget(i);
      stop(i);
      history_.Note("stopped node " + std::to_string(i));
      restart(i);
    }
    heal();
  }
  finish(ids);
}

}  // namespace
}  // namespace ostrel::kms::clustertest
