// Membership changes on a cluster under load, each ending in the full
// invariant check: joins through the leader and through a follower (and one
// of an address where nothing listens), removal of a follower and of the
// leader, and the leaderless repair after a member is lost for good.
#include <gtest/gtest.h>

#include "kms/clustertest/cluster_fixture_test.h"

namespace ostrel::kms::clustertest {
namespace {

using Membership = ClusterTest;

base::Context within(std::chrono::seconds s) {
  return base::Context::WithTimeout(base::Context::Background(), s);
}

TEST_F(Membership, JoinsThroughLeaderAndFollowerUnderLoad) {
  const int j1 = newNode(), j2 = newNode();
  launch(j1);
  launch(j2);
  auto ids = loadedCluster(3);
  ASSERT_FALSE(ids.empty());
  sleepElections(2);
  int leader = leaderOf(ids);
  ASSERT_GE(leader, 0);

  // Nothing listens there: refused, and nothing changes.
  base::Error err = client(leader)->AddNode(
      within(30s), {.Host = "127.0.0.1:" + std::to_string(internal::testkit::FreePort())});
  expectAPIError(err, 500, "failed to add node to cluster");

  history_.Note("join node " + std::to_string(j1) + " through the leader");
  err = client(leader)->AddNode(within(30s), {.Host = nodes_[j1].addr()});
  ASSERT_FALSE(err) << err.Message() << tails();
  workload_->Use(j1, true);
  ids.push_back(j1);
  sleepElections(2);

  leader = leaderOf(ids);
  ASSERT_GE(leader, 0) << tails();
  int f = followersOf(ids, leader).front();
  history_.Note("join node " + std::to_string(j2) + " through follower " + std::to_string(f));
  err = client(f)->AddNode(within(30s), {.Host = nodes_[j2].addr()});
  ASSERT_FALSE(err) << err.Message() << tails();
  workload_->Use(j2, true);
  ids.push_back(j2);
  sleepElections(2);
  heal();
  finish(ids);
  EXPECT_EQ(membersOf(j2).size(), 5u);
}

TEST_F(Membership, RemovalOfFollowerAndOfLeader) {
  auto ids = loadedCluster(4);
  ASSERT_FALSE(ids.empty());
  sleepElections(2);
  int leader = leaderOf(ids);
  ASSERT_GE(leader, 0);

  // Each removed node learns of its removal, drops its cluster definition
  // and ends.
  auto remove = [&](int gone) {
    workload_->Use(gone, false);
    forget(gone);
    history_.Note("remove node " + std::to_string(gone));
    base::Error err = client(leader)->RemoveNode(
        within(30s), {.Host = nodes_[gone].addr(), .DeleteClusterOnHost = true});
    ASSERT_FALSE(err) << err.Message() << tails();
    auto ended = nodes_[gone].proc->Wait(10s);
    EXPECT_TRUE(ended.Exited && ended.Code == 0) << stderrOf(gone);
    EXPECT_FALSE(std::filesystem::exists(nodes_[gone].dir + "/cluster.json"));
    ids.erase(std::find(ids.begin(), ids.end(), gone));
  };
  remove(followersOf(ids, leader).front());
  sleepElections(2);
  remove(leader);
  // The others elect a leader of their own.
  heal();
  finish(ids);
  for (int i : ids) EXPECT_EQ(membersOf(i).size(), 2u);
}

TEST_F(Membership, EditRepairsAfterMemberLostForGood) {
  auto ids = loadedCluster(3);
  ASSERT_FALSE(ids.empty());
  sleepElections(2);
  int leader = leaderOf(ids);
  ASSERT_GE(leader, 0);
  const int lost = followersOf(ids, leader).front();
  const int64_t lost_id = idOf(lost, lost);
  ASSERT_GE(lost_id, 0);
  workload_->Use(lost, false);
  kill(lost);
  ids.erase(std::find(ids.begin(), ids.end(), lost));

  // No election can win without it: the others end up without a leader,
  // and then each drops it from its membership.
  repairWithout(ids, lost_id);
  history_.Note("edited the membership");
  heal();
  finish(ids);
  for (int i : ids) EXPECT_EQ(membersOf(i).size(), 2u);
}

// Clients write to a lone node while it is added. Either it joins and then
// holds exactly the cluster's state, or its own writes make it refuse the
// leader's commits: then the old members, left without a leader, drop it
// with CLUSTER:EDIT and go on. Never does it end silently different.
TEST_F(Membership, JoinOfNodeTakingWrites) {
  const int j = newNode();
  launch(j);
  auto ids = loadedCluster(3);
  ASSERT_FALSE(ids.empty());
  workload_->Use(j, true);
  sleepElections(2);
  int leader = leaderOf(ids);
  ASSERT_GE(leader, 0);
  history_.Note("join node " + std::to_string(j) + " while it takes writes");
  base::Error err = client(leader)->AddNode(within(30s), {.Host = nodes_[j].addr()});
  // Whatever the node did before this belongs to its own old cluster.
  history_.Unsettle(j, Clock::now());
  if (!err) {
    ids.push_back(j);
  } else {
    const int64_t j_id = idOf(leader, j);
    if (j_id >= 0) {
      workload_->Use(j, false);
      repairWithout(ids, j_id);
      history_.Note("edited the membership");
    }
    history_.Unsettle(j, Clock::now() + 1h);
    forget(j);
  }
  sleepElections(2);
  heal();
  finish(ids);
  RecordProperty("joined", err ? "no" : "yes");
}

}  // namespace
}  // namespace ostrel::kms::clustertest
