// The write path on a simulated cluster ticked by hand: forwarding,
// replication, membership changes and what survives each failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <shared_mutex>

#include "internal/cluster/sim_test.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::cluster {
namespace {

using namespace std::chrono_literals;

using sim::Op;
using sim::Sim;

// Polls cond about once a millisecond for up to ten seconds, because the nodes change state on
// threads of their own. cond runs at least once and again on each round, so it may also do work
// such as ticking a node, and it must release its locks before it returns.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Elects node i of a sim ticked by hand: the first tick after a contact
// only clears it.
void elect(Sim& s, int i) {
  // The tick runs before the lock is taken, and the lock ends with each round, so the node can
  // change its state between two polls. A failed assertion here leaves only this helper; the
  // calling test runs on.
  ASSERT_TRUE(eventually([&] {
    s.TickElection(i);
    std::shared_lock lk(s.At(i));
    return s.At(i).IsLeader() && s.At(i).LeaderID() == s.At(i).ID();
  }));
}

db::AddNode addNode(const cluster::Addr& a) {
  db::AddNode c;
  EXPECT_FALSE(a.MarshalPB(*c.Msg.mutable_node()));
  return c;
}

// deleteFile decides whether the removed node also deletes its cluster.json.
db::RemoveNode removeNode(const cluster::Addr& a, bool deleteFile) {
  db::RemoveNode c;
  EXPECT_FALSE(a.MarshalPB(*c.Msg.mutable_node()));
  c.Msg.set_deleteclusteronnode(deleteFile);
  return c;
}

// Takes the node's shared lock itself, so a caller must not hold that lock already; SurvivalTable
// locks only after its last call to this.
size_t members(Sim& s, int i) {
  std::shared_lock lk(s.At(i));
  return s.At(i).Cluster().size();
}

// The membership file as text for comparison, one "id=address " per member. An unreadable file
// gives its error in angle brackets instead of failing the test, so it still compares as different
// from a good one.
std::string fileOf(Sim& s, int i) {
  auto c = ReadCluster(s.Dir(i) + "/cluster.json");
  if (!c) return "<" + c.error().Message() + ">";
  std::string out;
  for (const auto& [id, a] : *c) out += std::to_string(id) + "=" + a.String() + " ";
  return out;
}

// For use inside a network filter: an empty error lets the call pass. Giving the call's own op as
// the second argument refuses whatever is sent to that node.
base::Error refuseTo(int to, Op op, const sim::Call& c) {
  if (c.to == to && c.op == op) return base::Error::New("dial: connection refused");
  return {};
}

// No election has run, so node 1 knows no leader and must answer 503 itself, without trying the
// other members.
TEST(Apply, FollowerWithoutLeaderContactsNoOne) {
  Sim s({});
  s.Form(3);
  base::Error err = s.Write(1, "a");
  EXPECT_EQ(sim::StatusOf(err), 503);
  EXPECT_EQ(err.Message(), "cluster leader is unknown");
  EXPECT_EQ(s.net.Count(Op::kForward) + s.net.Count(Op::kReplicate), 0);
}

TEST(Apply, FollowerForwardsToLeader) {
  Sim s({});
  s.Form(3);
  elect(s, 0);
  // Node 2 learns who leads from this broadcast; without it the write below would end in 503 as in
  // the test above.
  s.TickHeartbeat(0);
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lk(s.At(2));
    return s.At(2).LeaderID() == 0;
  }));
  EXPECT_FALSE(s.Write(2, "a"));
  EXPECT_EQ(s.net.Count(Op::kForward), 1);
  // All three logs are read without polling: a write that succeeded is already on each member.
  for (int i = 0; i < 3; i++) EXPECT_EQ(s.Log(i).size(), 1u) << i;
  // The leader's own answer comes back unchanged.
  base::Error err = s.Write(2, std::string(10, 'x'));
  EXPECT_FALSE(err);
  // The failure is armed in the leader's database alone, so a 409 seen at node 2 has come back
  // through the forwarded call.
  s.DBOf(0)->FailApply(sdk::kms::Error(409, "enclave already exists"));
  err = s.Write(2, "a");
  EXPECT_EQ(sim::StatusOf(err), 409);
  EXPECT_EQ(err.Message(), "enclave already exists");
}

// A quorum of 3 refuses writes in a cluster of two, yet adding the third member must pass.
// Otherwise a cluster below its quorum could not grow to reach it.
TEST(Apply, WriteQuorum) {
  Sim s({.minWriteQuorum = 3});
  s.Form(2);
  elect(s, 0);
  base::Error err = s.Write(0, "a");
  EXPECT_EQ(err.Message(), "write quorum not met");
  EXPECT_EQ(sim::StatusOf(err), 503);
  int n = s.NewLoner();
  EXPECT_FALSE(s.At(0).Apply(addNode(s.AddrOf(n))));
  EXPECT_EQ(members(s, 0), 3u);
  EXPECT_FALSE(s.Write(0, "a"));
}

TEST(Apply, AddEqualAddressSendsNoSnapshot) {
  Sim s({});
  s.Form(2);
  elect(s, 0);
  // Names node 1 by localhost and its port. This must count as the same member, and the duplicate
  // must be found before a snapshot is sent, hence no WriteDB call.
  cluster::Addr same("localhost", s.AddrOf(1).Port());
  base::Error err = s.At(0).Apply(addNode(same));
  EXPECT_EQ(sim::StatusOf(err), 409);
  EXPECT_EQ(err.Message(), "node already part of the cluster");
  EXPECT_EQ(s.net.Count(Op::kWriteDB), 0);
}

TEST(Apply, FollowerDownThenBack) {
  Sim s({});
  s.Form(3);
  elect(s, 0);
  ASSERT_FALSE(s.Write(0, "a"));
  // Atomic because the test flips it while threads of the nodes may be inside the filter.
  std::atomic<bool> down{true};
  s.net.SetFilter([&](const sim::Call& c) { return down ? refuseTo(2, c.op, c) : base::Error(); });
  base::Error err = s.Write(0, "b");
  EXPECT_EQ(err.Message(), "change committed but not replicated");
  // The error does not undo the commit: nodes 0 and 1 hold two entries while node 2 stays at one.
  // The rest of the test depends on this gap.
  EXPECT_EQ(s.Log(0).size(), 2u);
  EXPECT_EQ(s.Log(1).size(), 2u);
  EXPECT_EQ(s.Log(2).size(), 1u);
  // One unreachable follower is enough to end the leadership here, although calls to node 1 still
  // pass.
  s.TickHeartbeat(0);
  ASSERT_TRUE(eventually([&] { return !s.At(0).IsLeader(); }));

  down = false;
  // Node 2 campaigns and is refused by the members one commit ahead.
  ASSERT_TRUE(eventually([&] {
    s.TickElection(2);
    return s.MetricsOf(2).ConsElections->With({"lost"}).Whole() >= 1;
  }));
  // Repeats node 2's request by hand to read the reason for the refusal: it offers commit 1 while
  // node 1 is at commit 2.
  pellmor::kms::rpc::VoteRequest req;
  req.set_nodeid(2);
  req.set_commit(1);
  EXPECT_EQ(s.At(1).Vote(req).Message(), "vote not granted: ahead of commit '1'");
  // It grants its vote to node 1 and catches up with its first broadcast.
  elect(s, 1);
  s.TickHeartbeat(1);
  ASSERT_TRUE(eventually([&] { return s.Log(2).size() == 2; }));
  EXPECT_EQ(s.Log(2), s.Log(0));
}

TEST(Apply, FollowerCommitChecks) {
  Sim s({});
  s.Form(2);
  auto db1 = s.DBOf(1);
  // Writes straight into node 1's database, with no leader involved, so e0 to e6 put it at commit
  // 7.
  for (int i = 0; i < 7; i++) ASSERT_FALSE(db1->Apply(sim::EnclaveChange("e" + std::to_string(i))));
  auto next = sim::EnclaveChange("e7");
  auto enc = sdk::kms::protobuf::EncodeBinary(next.Msg);
  ASSERT_TRUE(enc);
  // A resent commit 7 has to carry the stored type and bytes; other content under the same number
  // would be refused as a divergence.
  db::Commit at7 = db1->Commit();
  struct Case {
    uint64_t commit;
    std::string want;
    size_t logAfter;
  } cases[] = {
      {9, "replication rejected: missing commit '8'", 7},
      {6, "replication rejected: ahead of commit '6'", 7},
      {7, "", 7},
      {8, "", 8},
  };
  // With node 1 at 7, commit 9 leaves a gap at 8, commit 6 is behind, 7 is accepted as a repeat
  // without a new entry, and 8 is applied. The order matters, since the last case moves the log to
  // 8.
  for (const Case& c : cases) {
    pellmor::kms::rpc::ReplicateRequest req;
    req.set_nodeid(0);
    req.set_commit(c.commit);
    if (c.commit == 7) {
      req.set_type(at7.Type);
      req.set_change(at7.Change.data(), at7.Change.size());
    } else {
      // Commits 9 and 6 carry this change too, but their number is refused before it could be
      // applied.
      req.set_type(next.Type());
      req.set_change(enc->data(), enc->size());
    }
    EXPECT_EQ(s.At(1).Replicate(req).Message(), c.want) << c.commit;
    EXPECT_EQ(s.Log(1).size(), c.logAfter) << c.commit;
  }
  // No election ran in this test; node 1 took node 0 as its leader from the accepted requests.
  std::shared_lock lk(s.At(1));
  EXPECT_EQ(s.At(1).LeaderID(), 0);
}

// One request grows step by step, and each step removes the reason for the previous refusal so
// that the next rule shows.
TEST(Apply, ReplicateSenderRules) {
  Sim s({});
  s.Form(2);
  int loner = s.NewLoner();
  pellmor::kms::rpc::ReplicateRequest req;
  req.set_nodeid(0);
  // A node on its own takes nothing without a membership that lists it.
  EXPECT_EQ(s.At(loner).Replicate(req).Message(), "replication rejected: not part of the cluster");
  (*req.mutable_cluster())[0] = s.AddrOf(0).String();
  // The membership now names node 0 alone, so the receiver is still not listed.
  EXPECT_EQ(s.At(loner).Replicate(req).Message(), "replication rejected: not part of the cluster");
  (*req.mutable_cluster())[1] = s.AddrOf(loner).String();
  // The receiver is listed now, but sender 5 is neither of the IDs 0 and 1.
  req.set_nodeid(5);
  EXPECT_EQ(s.At(loner).Replicate(req).Message(),
            "replication rejected: leader not part of the cluster");
  (*req.mutable_cluster())[2] = "localhost:" + s.AddrOf(loner).Port();
  // IDs 1 and 2 now name the same node, once through localhost. The sender is still the unlisted
  // 5, so this message shows that the definition is checked before the sender.
  EXPECT_EQ(s.At(loner).Replicate(req).Message(),
            "replication rejected: invalid cluster definition");

  // A leader of two refuses anyone.
  elect(s, 0);
  pellmor::kms::rpc::ReplicateRequest hb;
  hb.set_nodeid(1);
  EXPECT_EQ(s.At(0).Replicate(hb).Message(), "replication rejected: not a follower");
  hb.set_nodeid(7);
  EXPECT_EQ(s.At(1).Replicate(hb).Message(), "replication rejected: not part of the cluster");
  // A request under node 1's own ID, sent to node 1, must not make it its own leader.
  hb.set_nodeid(1);
  EXPECT_EQ(s.At(1).Replicate(hb).Message(),
            "replication rejected: leader ID conflicts with own ID");
}

// Each failure of Apply on the leader, and what it leaves behind.
TEST(Apply, SurvivalTable) {
  struct Row {
    const char* name;
    // A value of 0 leaves the quorum unset, and the row then starts with one replicated commit.
    int minQuorum = 0;
    // Prepares the failure on a fresh three-node cluster led by node 0 with
    // one commit replicated; returns the change to apply.
    std::function<std::unique_ptr<db::Change>(Sim&, int loner)> setup;
    // As StatusOf reports it. The plain database error in this table was made without a status and
    // gives -1.
    int status;
    std::string text;
    // The first two compare the leader before and after the change; the last two are the values
    // its Replicated and ReplicatedCluster must have afterwards.
    bool membershipChanged, dbChanged, replicated, replicatedCluster;
  };
  auto enclave = [](const char* n) {
    return std::make_unique<db::CreateEnclave>(sim::EnclaveChange(n));
  };
  Row rows[] = {
      {"write quorum", 4, [&](Sim&, int) -> std::unique_ptr<db::Change> { return enclave("x"); },
       // Unchanged: this leader has not replicated anything yet.
       503, "write quorum not met", false, false, false, false},
      {"resend of the previous commit fails", 0,
       [&](Sim& s, int) -> std::unique_ptr<db::Change> {
         // Commit 2 stays on the leader and node 1. The next Apply has to resend it first, fails
         // at node 2 again, and so never stores "x".
         s.net.SetFilter([](const sim::Call& c) { return refuseTo(2, Op::kReplicate, c); });
         EXPECT_TRUE(s.Write(0, "unreplicated"));  // commit 2, not on node 2
         return enclave("x");
       },
       500, "change committed but not replicated", false, false, false, true},
      {"409 before the membership file is written", 0,
       [&](Sim& s, int loner) -> std::unique_ptr<db::Change> {
         // The loner was never added, so there is nothing to remove, and both replication flags
         // stay true.
         return std::make_unique<db::RemoveNode>(removeNode(s.AddrOf(loner), false));
       },
       409, "node not part of the cluster", false, false, true, true},
      {"500 before the membership file is written", 0,
       [&](Sim& s, int) -> std::unique_ptr<db::Change> {
         // The atomic writer cannot clear its temporary file.
         std::filesystem::create_directories(s.Dir(0) + "/cluster.json.tmp/x");
         // A non-empty directory stands where the temporary file should go. The membership in
         // memory must then stay as it was, just like the file.
         return std::make_unique<db::RemoveNode>(removeNode(s.AddrOf(2), false));
       },
       500, "failed to remove node from cluster", false, false, true, true},
      {"WriteDB of an addition fails", 0,
       [&](Sim& s, int loner) -> std::unique_ptr<db::Change> {
         // The snapshot goes out before the new membership is taken over, so a failure here leaves
         // memory, file and log untouched.
         s.net.SetFilter([](const sim::Call& c) {
           return c.op == Op::kWriteDB ? base::Error::New("dial: connection refused")
                                       : base::Error();
         });
         return std::make_unique<db::AddNode>(addNode(s.AddrOf(loner)));
       },
       500, "failed to add node to cluster", false, false, true, true},
      {"database Apply fails after a membership change", 0,
       [&](Sim& s, int loner) -> std::unique_ptr<db::Change> {
         // By now the new membership is in memory and in the file, and it stays there. No commit
         // was added, so Replicated remains true while ReplicatedCluster turns false.
         s.DBOf(0)->FailApply(base::Error::New("db: disk full"));
         return std::make_unique<db::AddNode>(addNode(s.AddrOf(loner)));
       },
       -1, "db: disk full", true, false, true, false},
      {"not replicated", 0,
       [&](Sim& s, int) -> std::unique_ptr<db::Change> {
         // The enclave is stored on the leader although node 1 refuses it. The membership did not
         // change, so ReplicatedCluster stays true.
         s.net.SetFilter([](const sim::Call& c) { return refuseTo(1, Op::kReplicate, c); });
         return enclave("x");
       },
       500, "change committed but not replicated", false, true, false, true},
      {"not replicated, a membership change", 0,
       [&](Sim& s, int) -> std::unique_ptr<db::Change> {
         // Here both the commit and the new membership are kept without having reached node 1, so
         // both flags are false.
         s.net.SetFilter([](const sim::Call& c) { return refuseTo(1, Op::kReplicate, c); });
         return std::make_unique<db::RemoveNode>(removeNode(s.AddrOf(2), false));
       },
       500, "change committed but not replicated", true, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own cluster, so that filters, armed failures and blocked files do not
    // reach the next row.
    Sim s({.minWriteQuorum = r.minQuorum});
    s.Form(3);
    int loner = s.NewLoner();
    elect(s, 0);
    // Three nodes cannot meet a quorum of 4, so this first write would fail in that row.
    if (r.minQuorum == 0) {
      ASSERT_FALSE(s.Write(0, "first"));
    }
    std::unique_ptr<db::Change> change = r.setup(s, loner);
    // Taken after setup, which may write by itself: the resend row has two entries here and two
    // after Apply, which counts as unchanged.
    size_t logBefore = s.Log(0).size();
    std::string fileBefore = fileOf(s, 0);
    size_t membersBefore = members(s, 0);

    base::Error err = s.At(0).Apply(*change);
    EXPECT_EQ(sim::StatusOf(err), r.status);
    EXPECT_EQ(err.Message(), r.text);
    EXPECT_EQ(members(s, 0) != membersBefore, r.membershipChanged);
    // The file must change exactly when the membership in memory does.
    EXPECT_EQ(fileOf(s, 0) != fileBefore, r.membershipChanged);
    EXPECT_EQ(s.Log(0).size() != logBefore, r.dbChanged);
    std::shared_lock lk(s.At(0));
    EXPECT_EQ(s.At(0).Replicated(), r.replicated);
    EXPECT_EQ(s.At(0).ReplicatedCluster(), r.replicatedCluster);
  }
}

TEST(Apply, AddUnreachableNodeChangesNothing) {
  Sim s({});
  s.Form(2);
  elect(s, 0);
  // The address belongs to no simulated node, so the addition fails before the membership or the
  // log is touched.
  base::Error err = s.At(0).Apply(addNode(cluster::Addr("127.0.0.1", "1")));
  EXPECT_EQ(err.Message(), "failed to add node to cluster");
  EXPECT_EQ(members(s, 0), 2u);
  EXPECT_TRUE(s.Log(0).empty());
}

TEST(Apply, JoinAndRemove) {
  Sim s({});
  s.Form(2);
  elect(s, 0);
  ASSERT_FALSE(s.Write(0, "a"));
  int j = s.NewLoner();
  // When this returns, the new node already has the snapshot and the membership, so the checks
  // below do not poll.
  ASSERT_FALSE(s.At(0).Apply(addNode(s.AddrOf(j))));
  // The new node took the leader's history, its new ID and the leader.
  EXPECT_EQ(s.Log(j), s.Log(0));
  EXPECT_FALSE(s.At(j).IsLeader());
  {
    std::shared_lock lk(s.At(j));
    EXPECT_EQ(s.At(j).ID(), 2);
    EXPECT_EQ(s.At(j).LeaderID(), 0);
    EXPECT_EQ(s.At(j).Cluster().size(), 3u);
  }
  EXPECT_EQ(fileOf(s, j), fileOf(s, 0));
  // The new node is a follower, so this write goes through the leader and must reach node 1 as
  // well.
  ASSERT_FALSE(s.Write(j, "through-the-new-node"));
  EXPECT_EQ(s.Log(1), s.Log(0));

  // The leader removes itself and deletes its file; the others keep both
  // and elect a new leader.
  ASSERT_FALSE(s.At(0).Apply(removeNode(s.AddrOf(0), true)));
  EXPECT_FALSE(std::filesystem::exists(s.Dir(0) + "/cluster.json"));
  EXPECT_FALSE(s.At(0).IsLeader());
  EXPECT_EQ(fileOf(s, 1), fileOf(s, j));
  EXPECT_EQ(members(s, 1), 2u);
  EXPECT_EQ(s.Log(1), s.Log(0));
  EXPECT_EQ(s.Log(j), s.Log(0));
  elect(s, 1);
  // Node j has to hear from the new leader before it can forward the write below.
  s.TickHeartbeat(1);
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lk(s.At(j));
    return s.At(j).LeaderID() == 1;
  }));
  base::Error err = s.Write(j, "after");
  EXPECT_FALSE(err) << err.Message();
}

TEST(Apply, RemovedFollowerEndsItsLoop) {
  Sim s({});
  s.Form(3);
  elect(s, 0);
  ASSERT_FALSE(s.At(0).Apply(removeNode(s.AddrOf(2), true)));
  EXPECT_FALSE(std::filesystem::exists(s.Dir(2) + "/cluster.json"));
  // The removed node still receives the commit that removes it.
  EXPECT_EQ(s.Log(2), s.Log(0));
  EXPECT_EQ(members(s, 0), 2u);
  // Its loop ended: a write through it goes nowhere.
  ASSERT_TRUE(eventually([&] { return !s.At(2).IsLeader(); }));
  EXPECT_TRUE(s.Write(2, "x"));
  EXPECT_FALSE(s.Write(0, "two-left"));
  // The removal is commit 1 and "two-left" is commit 2; node 2 stays at the removal.
  EXPECT_EQ(s.Log(0).size(), 2u);
  EXPECT_EQ(s.Log(2).size(), 1u);
}

// The fixes.

TEST(Apply, OversizedChangeRefusedBeforeAnythingChanges) {
  Sim s({.maxPeerBody = 2000});
  s.Form(3);
  elect(s, 0);
  ASSERT_FALSE(s.Write(0, "small"));
  // The name alone fills the 2000 bytes, so its encoding must exceed them. The checks pin just the
  // leading "20" and the ending, which keeps them independent of the exact overhead.
  base::Error err = s.Write(1, std::string(2000, 'n'));
  EXPECT_EQ(sim::StatusOf(err), 413);
  EXPECT_TRUE(err.Message().starts_with("change of 20"));
  EXPECT_TRUE(err.Message().ends_with(" bytes exceeds the replication limit of 2000 bytes"));
  EXPECT_EQ(s.Log(0).size(), 1u);
  {
    std::shared_lock lk(s.At(0));
    // The refusal must leave the leader nothing to resend.
    EXPECT_TRUE(s.At(0).Replicated());
  }
  // A membership counts: a change that fits alone but not beside the
  // membership is refused too.
  err = s.Write(0, std::string(1960, 'n'));
  EXPECT_EQ(sim::StatusOf(err), 413);
  EXPECT_FALSE(s.Write(2, "still-writable"));
  // "small" and "still-writable" make two entries; the two refused changes left none.
  for (int i = 0; i < 3; i++) EXPECT_EQ(s.Log(i).size(), 2u);
}

TEST(Apply, JoinWindowAndDivergence) {
  Sim s({.election = 30ms});
  s.Form(2);
  elect(s, 0);
  ASSERT_FALSE(s.Write(0, "a"));
  int j = s.NewLoner();
  // The database reaches the new node, the replication that follows does not.
  std::atomic<bool> cut{true};
  // Blocks replication from node 0 to the new node and nothing else, so the snapshot still
  // arrives.
  s.net.SetFilter([&](const sim::Call& c) {
    return cut && c.from == 0 && c.to == j && c.op == Op::kReplicate
               ? base::Error::New("dial: connection refused")
               : base::Error();
  });
  EXPECT_EQ(s.At(0).Apply(addNode(s.AddrOf(j))).Message(), "change committed but not replicated");
  // The snapshot holds "a" as commit 1; the addition itself is commit 2 and was cut off.
  ASSERT_EQ(s.Log(j).size(), 1u);
  // In the join window the new node refuses client writes.
  base::Error err = s.Write(j, "own");
  EXPECT_EQ(sim::StatusOf(err), 503);
  EXPECT_EQ(err.Message(), "cluster leader is unknown");
  EXPECT_EQ(s.Log(j).size(), 1u);

  // Once the window has passed (ten election timeouts), a write of its own
  // makes another commit 2; the leader's commit 2 is then refused.
  std::this_thread::sleep_for(350ms);
  ASSERT_FALSE(s.Write(j, "own"));
  cut = false;
  // The leader now reaches node j again, is refused over commit 2, and gives up its leadership.
  s.TickHeartbeat(0);
  ASSERT_TRUE(eventually([&] { return !s.At(0).IsLeader(); }));
  pellmor::kms::rpc::ReplicateRequest req;
  // Builds the leader's request by hand. Its membership lists all three nodes, so the sender and
  // membership checks pass and the differing commit is what gets refused.
  db::Commit c2 = s.DBOf(0)->Commit();
  req.set_nodeid(0);
  req.set_commit(2);
  req.set_type(c2.Type);
  req.set_change(c2.Change.data(), c2.Change.size());
  (*req.mutable_cluster())[0] = s.AddrOf(0).String();
  (*req.mutable_cluster())[1] = s.AddrOf(1).String();
  (*req.mutable_cluster())[2] = s.AddrOf(j).String();
  err = s.At(j).Replicate(req);
  EXPECT_EQ(sim::StatusOf(err), 409);
  EXPECT_EQ(err.Message(), "commit 2 differs from the leader's");
  // Nothing of the leader's was taken over.
  EXPECT_EQ(members(s, j), 1u);
  EXPECT_NE(s.Log(j), s.Log(0));
  EXPECT_EQ(s.Log(1), s.Log(0));
}

TEST(Apply, LongTransferDoesNotStall) {
  const base::Duration et = 60ms;
  Sim s({.heartbeat = 20ms, .election = et});
  s.Form(3);
  // This cluster runs on its own timers, so the leader is waited for instead of elected by hand.
  int leader = s.WaitLeader(10s);
  ASSERT_GE(leader, 0);
  ASSERT_FALSE(s.Write(leader, "a"));
  int j = s.NewLoner();
  s.net.SetFilter([&](const sim::Call& c) {
    // Holds the snapshot for 180 ms, three election timeouts, so the followers' timers can run out
    // during the transfer.
    if (c.op == Op::kWriteDB) std::this_thread::sleep_for(3 * et);
    return base::Error();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = s.At(leader).Apply(addNode(s.AddrOf(j)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err) << err.Message();
  // The transfer and a little more; a vote waiting for the lock would have
  // held it to the peer client's limits.
  EXPECT_LT(took, 3 * et + 2s);
  EXPECT_EQ(s.Log(j), s.Log(leader));
  // Leadership may have moved during the transfer. The write through the new node has to work
  // whichever member leads now.
  int now = s.WaitLeader(10s);
  ASSERT_GE(now, 0);
  EXPECT_FALSE(s.Write(j, "b"));
}

TEST(Apply, StopEndsWriteBlockedOnFollower) {
  // Long enough for a loaded sanitizer run; a Stop that waited for the peer
  // would take the peer client's 60 s.
  const base::Duration et = 500ms;
  Sim s({.election = et});
  s.Form(3);
  elect(s, 0);
  // The link swallows calls instead of refusing them, so the write waits on node 2 rather than
  // failing at once.
  s.net.SetLink(0, 2, {.blackhole = true});
  std::thread w(
      [&] { EXPECT_EQ(s.Write(0, "a").Message(), "change committed but not replicated"); });
  // Waits until replication calls are under way, so that Stop meets a blocked write and not one
  // that has yet to start.
  ASSERT_TRUE(eventually([&] { return s.net.Count(Op::kReplicate) >= 2; }));
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  // Stop has to cancel the pending call. The writer then gets the replication error, and the join
  // below returns promptly.
  s.At(0).Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, et);
  w.join();
}

}  // namespace
}  // namespace ostrel::internal::cluster
