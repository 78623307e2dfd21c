// Roles, elections, votes and heartbeats, on a simulated cluster ticked by
// hand.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "internal/cluster/sim_test.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::cluster {
namespace {

using namespace std::chrono_literals;

using sim::Op;
using sim::Sim;

// Waits until cond holds, at most 10 s.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string errText(const base::Error& e) { return e.Message(); }

// Elects node i of a sim ticked by hand: the first tick after a contact
// only clears it.
void elect(Sim& s, int i) {
  ASSERT_TRUE(eventually([&] {
    s.TickElection(i);
    std::shared_lock lk(s.At(i));
    return s.At(i).IsLeader() && s.At(i).LeaderID() == s.At(i).ID();
  }));
}

TEST(State, OneMemberLeadsAtStart) {
  Sim s({});
  int n = s.NewLoner();
  State& st = s.At(n);
  ASSERT_TRUE(st.Running()->Fired());
  {
    std::shared_lock lk(st);
    EXPECT_TRUE(st.IsLeader());
    EXPECT_EQ(st.LeaderID(), st.ID());
    EXPECT_EQ(st.LastHeartbeat(), st.StartedAt());
    EXPECT_FALSE(st.StartedAt().IsZero());
  }
  // Its heartbeats ask no one and succeed.
  s.TickHeartbeat(n);
  EXPECT_FALSE(s.Write(n, "a"));
  EXPECT_EQ(s.Log(n).size(), 1u);
  EXPECT_EQ(s.net.Count(Op::kReplicate), 0);
  EXPECT_TRUE(st.IsLeader());
}

TEST(State, StartTwiceStopAndRunning) {
  Sim s({});
  int n = s.NewLoner();
  State& st = s.At(n);
  base::Ticker a, b;
  EXPECT_EQ(errText(st.Start(base::Context::Background(), a, b)), "cluster: already started");
  st.Stop();
  auto sig = st.Running();
  EXPECT_FALSE(sig->Fired());
  EXPECT_FALSE(st.IsLeader());
  {
    std::shared_lock lk(st);
    EXPECT_EQ(st.LeaderID(), -1);
    EXPECT_TRUE(st.StartedAt().IsZero());
  }
  st.Stop();  // not running: nothing changes
  EXPECT_FALSE(st.Running()->Fired());

  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&] { EXPECT_TRUE(base::Is(st.Start(ctx, a, b), base::Canceled())); });
  EXPECT_TRUE(sig->Wait(base::Context::WithTimeout(base::Context::Background(), 10s)));
  EXPECT_TRUE(st.IsLeader());
  ctx.Cancel();
  loop.join();
  // A loop that ended with its context no longer claims to lead.
  EXPECT_FALSE(st.IsLeader());
  // A closed ticker stops the loop without an error.
  std::thread loop2([&] { EXPECT_FALSE(st.Start(base::Context::Background(), a, b)); });
  ASSERT_TRUE(eventually([&] { return st.IsLeader(); }));
  a.Close();
  loop2.join();
  EXPECT_FALSE(st.IsLeader());
  EXPECT_FALSE(st.Running()->Fired());
}

TEST(State, VoteRules) {
  Sim s({});
  s.Form(3);
  // Node 0 at commit 10.
  auto db0 = s.DBOf(0);
  for (int i = 0; i < 10; i++)
    ASSERT_FALSE(db0->Apply(sim::EnclaveChange("e" + std::to_string(i))));
  struct Case {
    uint32_t node;
    uint64_t commit;
    std::string want;  // empty: granted
  } cases[] = {
      {1, 10, ""},
      {1, 11, ""},
      {1, 9, "vote not granted: ahead of commit '9'"},
      {2, 12, "vote not granted: missing commit '11'"},
      {7, 10, "vote not granted: not part of the cluster"},
  };
  for (const Case& c : cases) {
    pellmor::kms::rpc::VoteRequest req;
    req.set_nodeid(c.node);
    req.set_commit(c.commit);
    base::Error err = s.At(0).Vote(req);
    EXPECT_EQ(errText(err), c.want) << c.node << " " << c.commit;
    if (err) {
      EXPECT_EQ(sim::StatusOf(err), 409);
    }
  }
  // Nothing was recorded: the voter is still without a leader.
  EXPECT_FALSE(s.At(0).IsLeader());
  std::shared_lock lk(s.At(0));
  EXPECT_EQ(s.At(0).LeaderID(), -1);
}

TEST(State, LeaderRefusesVotesNonMembersFirst) {
  Sim s({});
  s.Form(2);
  elect(s, 0);
  pellmor::kms::rpc::VoteRequest req;
  req.set_nodeid(9);
  EXPECT_EQ(errText(s.At(0).Vote(req)), "vote not granted: not part of the cluster");
  req.set_nodeid(1);
  EXPECT_EQ(errText(s.At(0).Vote(req)), "vote not granted: not a follower");
  // A write holding the lock refuses at once.
  s.At(0).Lock();
  EXPECT_EQ(errText(s.At(0).Vote(req)), "vote not granted: write in progress");
  s.At(0).Unlock();
}

TEST(State, SimultaneousCandidatesBothLose) {
  Sim s({});
  s.Form(2);
  // Both candidates' requests wait until both are asking, are then answered
  // by the other side while it is still campaigning, and return only when
  // both answers are in.
  std::mutex mu;
  std::condition_variable cv;
  int asking = 0, answered = 0;
  std::vector<std::string> answers;
  s.net.SetFilter([&](const sim::Call& c) -> base::Error {
    if (c.op != Op::kVote) return {};
    std::unique_lock lk(mu);
    asking++;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return asking >= 2; });
    lk.unlock();
    pellmor::kms::rpc::VoteRequest req;
    req.set_nodeid(static_cast<uint32_t>(c.from));
    base::Error err = s.At(c.to).Vote(req);
    lk.lock();
    answers.push_back(err.Message());
    answered++;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return answered >= 2; });
    return err;
  });
  s.TickElection(0);
  s.TickElection(1);
  ASSERT_TRUE(eventually([&] {
    return s.MetricsOf(0).ConsElections->With({"lost"}).Whole() == 1 &&
           s.MetricsOf(1).ConsElections->With({"lost"}).Whole() == 1;
  }));
  {
    // The vote tasks may still be on their way out of the filter.
    std::lock_guard lk(mu);
    EXPECT_EQ(answers, (std::vector<std::string>(2, "vote not granted: already voted")));
  }
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(s.At(i).IsLeader());
    std::shared_lock lk(s.At(i));
    EXPECT_EQ(s.At(i).LeaderID(), -1);
  }
}

TEST(State, FailedHeartbeatStepsDown) {
  Sim s({});
  s.Form(3);
  elect(s, 0);
  std::atomic<bool> cut{true};
  s.net.SetFilter([&](const sim::Call& c) -> base::Error {
    // Votes too, so that no tick left over from the election re-elects it.
    if (cut && c.from == 0 && c.to == 2 && (c.op == Op::kReplicate || c.op == Op::kVote))
      return base::Error::New("dial: connection refused");
    return {};
  });
  s.TickHeartbeat(0);
  ASSERT_TRUE(eventually([&] { return !s.At(0).IsLeader(); }));
  EXPECT_EQ(s.MetricsOf(0).ConsLeaderStepdown->With({}).Whole(), 1u);
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lk(s.At(0));
    return s.At(0).LeaderID() == -1;
  }));
  // The failed broadcast made no contact: the next election tick campaigns.
  cut = false;
  // (A tick may first clear the contact of its own won election.)
  int votes = s.net.Count(Op::kVote);
  ASSERT_TRUE(eventually([&] {
    s.TickElection(0);
    return s.net.Count(Op::kVote) > votes;
  }));
  ASSERT_TRUE(eventually([&] { return s.At(0).IsLeader(); }));
}

TEST(State, ElectionTicks) {
  Sim s({});
  s.Form(2);
  elect(s, 0);
  // Node 1 accepts a heartbeat: its next election tick only clears the
  // contact, the one after starts an election.
  s.TickHeartbeat(0);
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lk(s.At(1));
    return s.At(1).LeaderID() == 0;
  }));
  int votes = s.net.Count(Op::kVote);
  s.TickElection(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.net.Count(Op::kVote), votes);
  s.TickElection(1);
  ASSERT_TRUE(eventually([&] { return s.net.Count(Op::kVote) > votes; }));
  // The leader refuses: it is not a follower.
  ASSERT_TRUE(
      eventually([&] { return s.MetricsOf(1).ConsElections->With({"lost"}).Whole() == 1; }));
}

TEST(State, LeaderAcceptedDuringElectionStays) {
  Sim s({});
  s.Form(3);
  // Node 2 campaigns; its request to node 0 waits until a replication from
  // node 1 waits for node 2's lock, then fails: the election is lost while
  // a leader was accepted.
  std::atomic<bool> hold{true};
  std::atomic<bool> replicating{false};
  s.net.SetFilter([&](const sim::Call& c) -> base::Error {
    if (c.op == Op::kVote && c.from == 2 && c.to == 0 && hold) {
      eventually([&] { return replicating.load(); });
      std::this_thread::sleep_for(20ms);  // the replication is now waiting for the lock
      return base::Error::New("dial: connection refused");
    }
    return {};
  });
  s.TickElection(2);
  ASSERT_TRUE(eventually([&] { return s.net.Count(Op::kVote) >= 1; }));
  pellmor::kms::rpc::ReplicateRequest req;
  req.set_nodeid(1);
  std::thread rep([&] {
    replicating = true;
    EXPECT_FALSE(s.At(2).Replicate(req));
  });
  rep.join();
  // Phase 2 of the lost election leaves the accepted leader in place.
  ASSERT_TRUE(
      eventually([&] { return s.MetricsOf(2).ConsElections->With({"lost"}).Whole() == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lk(s.At(2));
    return s.At(2).LeaderID() == 1;
  }));
}

}  // namespace
}  // namespace ostrel::internal::cluster
