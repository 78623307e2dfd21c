// Faults on real node processes under a workload of writes through every node
// and reads, each scenario ending in the full invariant check: crashes and
// restarts, pauses, partitions, a client cut off from the leader, a rolling
// restart. OSTREL_SOAK=1 repeats each with random choices and durations.
#include <gtest/gtest.h>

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
  void SetUp() override {
    ClusterTest::SetUp();
    if (HasFatalFailure()) return;
    seed_ = Soak() ? static_cast<unsigned>(std::random_device{}()) : 1u;
    rnd_.seed(seed_);
    RecordProperty("seed", static_cast<int>(seed_));
  }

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
  std::vector<int> followersOf(const std::vector<int>& ids, int leader) {
    std::vector<int> out;
    for (int i : ids)
      if (i != leader) out.push_back(i);
    return out;
  }

  unsigned seed_ = 1;
  std::mt19937 rnd_;
};

TEST_F(Scenario, LeaderKilledAndRestarted) {
  auto ids = formCluster(3);
  ASSERT_FALSE(HasFailure());
  startWorkload(ids);
  for (int r = 0; r < rounds(); ++r) {
    sleepElections(2);
    int leader = leaderOf(ids);
    ASSERT_GE(leader, 0) << tails();
    kill(leader);
    sleepElections(lengthOf(2));
    restart(leader);
    heal();
  }
  finish(ids);
}

TEST_F(Scenario, FollowerKilledAndRestarted) {
  auto ids = formCluster(3);
  ASSERT_FALSE(HasFailure());
  startWorkload(ids);
  for (int r = 0; r < rounds(); ++r) {
    sleepElections(2);
    int leader = leaderOf(ids);
    ASSERT_GE(leader, 0) << tails();
    int f = pick(followersOf(ids, leader));
    kill(f);
    auto dead = Clock::now();
    sleepElections(lengthOf(2));
    // Without the follower no write can reach every member: none is
    // acknowledged, and none is lost (the final check).
    EXPECT_EQ(acksBetween(dead, Clock::now()), 0) << history_.Summary();
    restart(f);
    heal();
  }
  finish(ids);
}

TEST_F(Scenario, FollowerStoppedBeyondElectionTimeout) {
  auto ids = formCluster(3);
  ASSERT_FALSE(HasFailure());
  startWorkload(ids);
  for (int r = 0; r < rounds(); ++r) {
    sleepElections(2);
    int leader = leaderOf(ids);
    ASSERT_GE(leader, 0) << tails();
    int f = pick(followersOf(ids, leader));
    pause(f);
    auto stopped = Clock::now();
    sleepElections(lengthOf(3));
    EXPECT_EQ(acksBetween(stopped, Clock::now()), 0) << history_.Summary();
    resume(f);
    heal();
  }
  finish(ids);
}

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
  auto ids = formCluster(3);
  ASSERT_FALSE(HasFailure());
  startWorkload(ids);
  for (int r = 0; r < rounds(); ++r) {
    sleepElections(2);
    int leader = leaderOf(ids);
    ASSERT_GE(leader, 0) << tails();
    int n = p.of_leader ? leader : pick(followersOf(ids, leader));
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
    heal();
  }
  finish(ids);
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
  auto ids = formCluster(3);
  ASSERT_FALSE(HasFailure());
  startWorkload(ids);
  sleepElections(2);
  int leader = leaderOf(ids);
  ASSERT_GE(leader, 0) << tails();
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
  auto ids = formCluster(3);
  ASSERT_FALSE(HasFailure());
  startWorkload(ids);
  for (int r = 0; r < rounds(); ++r) {
    for (int i : ids) {
      sleepElections(1);
      ASSERT_GE(leaderOf(ids), 0) << tails();
      {
        std::lock_guard lock(rounds_mu_);
        polled_.erase(i);
      }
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
