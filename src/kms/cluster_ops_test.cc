// The cluster commands on test nodes: forming a cluster from lone nodes,
// status with members down, removals, the leaderless repair, and refusals
// that change nothing.
#include <signal.h>

#include "kms/node_procs_test.h"

namespace ostrel::kms::testing {
namespace {

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class ClusterOps : public NodeProcs {
 protected:
  std::map<int, uint64_t> commits(std::initializer_list<int> which) {
    std::map<int, uint64_t> out;
    for (int i : which) {
      auto st = status(i);
      out[i] = st ? st->commit() : ~0ull;
    }
    return out;
  }

  int64_t idOf(int i) {
    auto st = status(i);
    return st ? static_cast<int64_t>(st->id()) : -1;
  }
};

TEST_F(ClusterOps, LoneNodesJoinStatusShowsTheDownAndEditRepairs) {
  const int a = addNode(), b = addNode(), c = addNode();
  seedDB(a, {"alpha", "beta"});
  for (int i : {a, b, c}) start(i);

  // To the leader, then to a follower, which forwards it.
  base::Error err = client(a)->AddNode(bg(), {.Host = nodes_[b].addr()});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  ASSERT_EQ(waitLeader({a, b}), a);
  err = client(b)->AddNode(bg(), {.Host = nodes_[c].addr()});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  ASSERT_EQ(waitLeader({a, b, c}), a);
  for (int i : {a, b, c})
    EXPECT_TRUE(nodes_[i].proc->WaitForStderr("ostrel_testnode: node added", 5s)) << i;
  const auto members = membersOf(a);
  EXPECT_EQ(members.size(), 3u);
  for (int i : {b, c}) EXPECT_EQ(membersOf(i), members) << i;
  ASSERT_TRUE(eventually(5s, [&] {
    auto cs = commits({a, b, c});
    return cs[a] == cs[b] && cs[b] == cs[c];
  }));

  // Refusals leave every node as it was.
  const auto before = commits({a, b, c});
  err = client(a)->AddNode(bg(), {.Host = "localhost:" + std::to_string(nodes_[b].port)});
  expectAPIError(err, 409, "node already part of the cluster");
  const std::string nowhere = "127.0.0.1:" + std::to_string(testkit::FreePort());
  err = client(b)->AddNode(bg(), {.Host = nowhere});
  expectAPIError(err, 500, "failed to add node to cluster");
  err = client(a)->AddNode(bg(), {.Host = "127.0.0.1"});
  expectAPIError(err, 400, "invalid node addr 127.0.0.1");
  err = client(a)->AddNode(bg(), {.Host = "127.0.0.1:70000"});
  expectAPIError(err, 500, "invalid node addr");
  EXPECT_EQ(commits({a, b, c}), before);
  for (int i : {a, b, c}) EXPECT_EQ(membersOf(i), members) << i;
  EXPECT_EQ(waitLeader({a, b, c}), a);

  auto all = client(b)->ClusterStatus(bg(), {});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->NodesUp.size(), 3u);
  EXPECT_TRUE(all->NodesDown.empty());

  // A stopped member, then a dead one, is listed down with its address, well
  // within the command route's 30 seconds.
  const int64_t cid = idOf(c);
  for (int sig : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(::kill(nodes_[c].proc->Pid(), sig), 0);
    auto t0 = std::chrono::steady_clock::now();
    auto st = client(a)->ClusterStatus(bg(), {});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_EQ(st->NodesDown, (std::map<int64_t, std::string>{{cid, nodes_[c].addr()}}));
    EXPECT_EQ(st->NodesUp.size(), 2u);
    EXPECT_TRUE(st->NodesUp.contains(idOf(a)) && st->NodesUp.contains(idOf(b)));
    if (sig == SIGSTOP) {
      ASSERT_EQ(::kill(nodes_[c].proc->Pid(), SIGCONT), 0);
      ASSERT_GE(waitLeader({a, b, c}, 30s), 0);
      // With a leader known, the edit is refused.
      err = client(b)->EditCluster(bg(), {.Host = nodes_[b].addr(), .Remove = {cid}});
      expectAPIError(err, 409, "cluster has a leader");
    }
  }
  nodes_[c].proc->Wait(5s);

  // Without the dead member no leader can be elected; the edit on each
  // survivor drops it, and a leader appears.
  ASSERT_TRUE(eventually(20s, [&] {
    auto sa = status(a), sb = status(b);
    return sa && sb && sa->leaderid() < 0 && sb->leaderid() < 0;
  })) << allStderr();
  err = client(a)->EditCluster(bg(), {.Host = nodes_[a].addr(), .Remove = {cid, 77}});
  expectAPIError(err, 409, "node '77' is not part of the cluster");
  EXPECT_EQ(membersOf(a), members);
  for (int i : {a, b}) {
    err = client(i)->EditCluster(bg(), {.Host = nodes_[i].addr(), .Remove = {cid}});
    if (i == b && err) {
      // Edited first, a needs only b's vote, and may have won it before
      // b's own edit arrives, which is then refused.
      expectAPIError(err, 409, "cluster has a leader");
      EXPECT_EQ(waitLeader({a, b}, 30s), a);
      continue;
    }
    ASSERT_FALSE(err) << i << ": " << err.Message();
    EXPECT_EQ(membersOf(i).size(), 2u);
    EXPECT_FALSE(membersOf(i).contains(cid));
  }
  EXPECT_GE(waitLeader({a, b}, 30s), 0);

  for (int i : {a, b}) stop(i);
  const auto facts = factsOf(a);
  EXPECT_EQ(facts.enclaves, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(factsOf(b), facts);
  EXPECT_EQ(factsOf(c), facts);
}

TEST_F(ClusterOps, LoneStatusAndRemovals) {
  const int lone = addNode();
  start(lone);
  auto st = client(lone)->ClusterStatus(bg(), {});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->NodesUp.size(), 1u);
  EXPECT_TRUE(st->NodesDown.empty());
  stop(lone);

  const int a = addNode(), b = addNode(), c = addNode();
  const int leader = startAsCluster({a, b, c});
  ASSERT_GE(leader, 0);
  int f1 = -1, f2 = -1;
  for (int i : {a, b, c})
    if (i != leader) (f1 < 0 ? f1 : f2) = i;

  // A follower, asked to remove itself: it learns of its removal before the
  // leader's answer to its forward arrives, and ends; still a success.
  base::Error err = client(f1)->RemoveNode(bg(), {.Host = nodes_[f1].addr()});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  auto ended = nodes_[f1].proc->Wait(10s);
  EXPECT_TRUE(ended.Exited && ended.Code == 0) << stderrOf(f1);
  EXPECT_EQ(membersOf(f1).size(), 2u);
  EXPECT_EQ(membersOf(leader).size(), 2u);
  EXPECT_EQ(waitLeader({leader, f2}), leader);

  // The leader itself, with its cluster definition.
  err = client(leader)->RemoveNode(bg(),
                                   {.Host = nodes_[leader].addr(), .DeleteClusterOnHost = true});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  ended = nodes_[leader].proc->Wait(10s);
  EXPECT_TRUE(ended.Exited && ended.Code == 0) << stderrOf(leader);
  EXPECT_FALSE(std::filesystem::exists(nodes_[leader].dir + "/cluster.json"));
  EXPECT_EQ(waitLeader({f2}), f2);
  EXPECT_EQ(membersOf(f2).size(), 1u);
  EXPECT_TRUE(nodes_[f2].proc->WaitForStderr("ostrel_testnode: node removed", 5s));

  // Next time it is a lone node of its own.
  start(leader);
  EXPECT_EQ(waitLeader({leader}), leader);
  EXPECT_EQ(membersOf(leader),
            (std::map<int64_t, std::string>{{0, nodes_[leader].addr()}}));
  for (int i : {leader, f2}) stop(i);
}

}  // namespace
}  // namespace ostrel::kms::testing
