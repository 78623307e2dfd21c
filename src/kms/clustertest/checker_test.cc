// The checker on made-up histories: each kind of fault it exists to catch is
// reported, and a sound history passes.
#include "kms/clustertest/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/kms/error.h"

namespace ostrel::kms::clustertest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One origin for all made-up times, so that operations, polls and events can be placed relative to
// each other.
const Clock::time_point t0 = Clock::now();

// Each operation lasts 5 ms: one at 98 ends at 103.
Op write(const std::string& name, Outcome r, int at_ms = 0, int node = 0) {
  Op op;
  op.Start = t0 + std::chrono::milliseconds(at_ms);
  op.End = op.Start + 5ms;
  op.Node = node;
  op.Command = "KEY:CREATE";
  op.Arg = name;
  op.Write = true;
  op.Result = r;
  return op;
}

// Dumps built from the same names and commit are equal, so a test changes just the part it is
// about. The set's order leaves Lines sorted for the names used here, as CheckDumps needs.
Dump dumpOf(std::set<std::string> names, uint64_t commit = 7) {
  Dump d;
  d.Commit = commit;
  d.Cluster = "0 127.0.0.1:1\n1 127.0.0.1:2\n";
  d.Names = names;
  for (const std::string& n : names) d.Lines.push_back(n + " v1");
  return d;
}

// Answered between t0 and t0 + 5ms.
NodeView view(const std::string& addr, const std::string& role, uint64_t commit,
              std::set<std::string> members) {
  // With these times any two views overlap, so CheckPolls compares no commits until a test moves
  // Sent. ID and LeaderID stay at -1.
  return {.Up = true, .Addr = addr, .Role = role, .Commit = commit, .Members = members,
          .Sent = t0, .Received = t0 + 5ms};
}

// Failed promises that the write is on no node, and CheckDumps reports it if it turns up. An error
// that leaves this open must therefore be Unknown, as must one that is no API error at all.
TEST(Classify, Outcomes) {
  struct {
    base::Error err;
    Outcome want;
  } cases[] = {
      {{}, Outcome::Ok},
      {sdk::kms::Error(404, "enclave does not exist"), Outcome::Failed},
      {sdk::kms::Error(503, "cluster leader is unknown"), Outcome::Failed},
      {sdk::kms::Error(503, "write quorum not met"), Outcome::Failed},
      {sdk::kms::Error(500, "change committed but not replicated"), Outcome::Unknown},
      {sdk::kms::Error(409, "key already exists"), Outcome::Unknown},
      {sdk::kms::Error(500, "internal server error"), Outcome::Unknown},
      {base::Errorf("read: connection reset by peer"), Outcome::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Classify(c.err), c.want) << (c.err ? c.err.Message() : "no error");
}

// "e" has no write behind it and passes only because it is passed as seeded.
TEST(CheckDumps, SoundHistoryPasses) {
  std::vector<Op> ops = {write("e/a", Outcome::Ok), write("e/b", Outcome::Failed),
                         write("e/c", Outcome::Unknown)};
  // The unknown write may be anywhere, as long as it is everywhere alike.
  EXPECT_THAT(CheckDumps(ops, {{0, dumpOf({"e", "e/a", "e/c"})}, {1, dumpOf({"e", "e/a", "e/c"})}},
                         {"e"}),
              IsEmpty());
  EXPECT_THAT(CheckDumps(ops, {{0, dumpOf({"e", "e/a"})}, {1, dumpOf({"e", "e/a"})}}, {"e"}),
              IsEmpty());
}

TEST(CheckDumps, FaultsAreReported) {
  std::vector<Op> ops = {write("e/a", Outcome::Ok), write("e/b", Outcome::Failed)};
  // Same name and commit but another line, so nothing except the comparison of Lines can report
  // it.
  Dump diverged = dumpOf({"e/a"});
  diverged.Lines = {"e/a v2"};
  Dump other_members = dumpOf({"e/a"});
  other_members.Cluster = "0 127.0.0.1:1\n";
  struct {
    const char* name;
    std::map<int, Dump> dumps;
    std::string want;
  } cases[] = {
      {"lost write", {{0, dumpOf({"e/a"})}, {1, dumpOf({})}}, "lost write: KEY:CREATE e/a"},
      {"failed write applied", {{0, dumpOf({"e/a", "e/b"})}}, "failed write applied"},
      {"invented write", {{0, dumpOf({"e/a", "e/zz"})}}, "invented write: node 0 holds e/zz"},
      {"divergent dumps", {{0, dumpOf({"e/a"})}, {1, diverged}}, "dumps of nodes 0 and 1 differ"},
      {"commits", {{0, dumpOf({"e/a"})}, {1, dumpOf({"e/a"}, 8)}}, "end at commits 7 and 8"},
      {"memberships", {{0, dumpOf({"e/a"})}, {1, other_members}}, "different memberships"},
  };
  // Contains, because a fault may yield more than one line: the lost write also makes the two
  // dumps differ.
  for (const auto& c : cases) {
    EXPECT_THAT(CheckDumps(ops, c.dumps, {}), Contains(HasSubstr(c.want))) << c.name;
  }
}

TEST(CheckPolls, OverlappingLeadersAndCommitGaps) {
  std::set<std::string> three = {"a", "b", "c"};
  // Nodes 0 to 2 list each other and are within one commit; node 3 shares no member with them, so
  // neither its role nor its commit 0 matters.
  PollRound sound{t0, {{0, view("a", "Leader", 5, three)},
                       {1, view("b", "Follower", 4, three)},
                       {2, view("c", "Follower", 5, three)},
                       // A lone node being added leads itself.
                       {3, view("d", "Leader", 0, {"d"})}}};
  EXPECT_THAT(CheckPolls({sound}), IsEmpty());

  PollRound two_leaders = sound;
  two_leaders.Nodes[1].Role = "Leader";
  // The sound round adds nothing, so exactly one line is expected from the two.
  EXPECT_THAT(CheckPolls({sound, two_leaders}),
              ElementsAre(HasSubstr("nodes 0 and 1 both lead overlapping memberships")));

  // A stale leader whose view shares two members with the new one.
  PollRound split = sound;
  // {b, c} shares two members with node 0's three, just enough to be reported.
  split.Nodes[2] = view("c", "Leader", 5, {"b", "c"});
  EXPECT_THAT(CheckPolls({split}), ElementsAre(HasSubstr("nodes 0 and 2 both lead")));

  // Node 1 answered after the others had: it lags.
  PollRound gap = sound;
  gap.Nodes[1].Commit = 3;
  // 10 ms is after the 5 ms at which the others had answered, so their commit 5 binds node 1: 3 +
  // 1 is still below 5. It is reported against node 0 and node 2 alike.
  gap.Nodes[1].Sent = t0 + 10ms;
  gap.Nodes[1].Received = t0 + 11ms;
  EXPECT_THAT(CheckPolls({gap}), ElementsAre(HasSubstr("nodes 0 and 1 are at commits 5 and 3"),
                                             HasSubstr("nodes 1 and 2 are at commits 3 and 5")));
  // Answers at overlapping times may straddle writes.
  gap.Nodes[1].Sent = t0;
  EXPECT_THAT(CheckPolls({gap}), IsEmpty());
  // Puts the lag back, so that only Up = false can account for the empty result.
  gap.Nodes[1].Sent = t0 + 10ms;
  // A node that is down says nothing.
  gap.Nodes[1].Up = false;
  EXPECT_THAT(CheckPolls({gap}), IsEmpty());
}

TEST(CheckReads, StaleRead) {
  // A write's Op turned into a read that starts at 100 ms on node 2; the error text must match the
  // one CheckReads looks for.
  Op read = write("e/a", Outcome::Failed, 100, 2);
  read.Command = "KEY:STATUS";
  read.Write = false;
  read.Error = "key does not exist";
  EXPECT_THAT(CheckReads({write("e/a", Outcome::Ok, 0), read}),
              ElementsAre(HasSubstr("stale read: KEY:STATUS e/a on node 2")));
  // Overlapping the write, the read may miss it.
  EXPECT_THAT(CheckReads({write("e/a", Outcome::Ok, 98), read}), IsEmpty());
}

TEST(CheckLiveness, LeaderAndWriteAfterHeal) {
  // The heal at 1 s and the bound of 5 s make a window from 1 s to 6 s. The cut is no heal and
  // does not open one.
  std::vector<Event> events = {{t0, "cut", false}, {t0 + 1s, "healed", true}};
  std::set<std::string> two = {"a", "b"};
  PollRound led{t0 + 1500ms, {{0, view("a", "Leader", 1, two)}, {1, view("b", "Follower", 1, two)}}};
  // view leaves LeaderID at -1, which counts as knowing no leader, so both nodes are made to name
  // node 0.
  led.Nodes[0].LeaderID = led.Nodes[1].LeaderID = 0;
  std::vector<Op> ops = {write("e/a", Outcome::Ok, 1200)};
  EXPECT_THAT(CheckLiveness(ops, events, {led}, 5s), IsEmpty());

  PollRound leaderless = led;
  leaderless.Nodes[1].LeaderID = -1;
  // Both halves fail at once: node 1 names no leader, and the write at 500 ms was acknowledged
  // before the heal at 1000 ms.
  EXPECT_THAT(CheckLiveness({write("e/a", Outcome::Ok, 500)}, events, {leaderless}, 5s),
              ElementsAre(HasSubstr("no agreed leader"), HasSubstr("no acknowledged write")));
  // Too late counts as never.
  EXPECT_THAT(CheckLiveness({write("e/a", Outcome::Ok, 7000)}, events, {led}, 5s),
              ElementsAre(HasSubstr("no acknowledged write")));
}

}  // namespace
}  // namespace ostrel::kms::clustertest
