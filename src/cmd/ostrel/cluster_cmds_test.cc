// The cluster and HSM-entry commands against three `ostrel server` nodes on
// loopback: forming the cluster with add, the node and HSM tables and the
// status report with every node up and with one stopped, the HSM-entry
// refusals, restarts of named nodes, the leaderless repair with edit, and rm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrel/server_node_test.h"
#include "internal/testkit/eventually.h"
#include "mtls/private_key.h"
#include "sdk/kms/client.h"

namespace ostrel::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::Node;
using testing::NodeOptions;
using ToolRun = testing::Run;
namespace testkit = internal::testkit;
using namespace std::chrono_literals;

std::string quoted(const std::string& addr) { return "\"" + addr + "\""; }
std::string escaped(const std::string& s) { return std::regex_replace(s, std::regex("[.]"), "\\."); }

using testkit::Eventually;

class ClusterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      nodes_.push_back(std::make_unique<Node>(NodeOptions{key_, &tls_, "100ms"}));
      ASSERT_TRUE(nodes_.back()->Up()) << nodes_.back()->Process().Stderr();
    }
  }

  Node& n(int i) { return *nodes_[i]; }
  const std::string& addr(int i) { return nodes_[i]->Addr(); }

  // Node i's own entry in its cluster status, as its administrator reads it.
  std::optional<sdk::kms::ServerStatusResponse> own(int i) {
    sdk::kms::Config cfg;
    cfg.Endpoints = {addr(i)};
    cfg.APIKey = *mtls::ParsePrivateKey(n(i).Admin());
    auto tls = std::make_shared<sdk::kms::TLSConfig>();
    tls->InsecureSkipVerify = true;
    cfg.TLS = tls;
    auto client = sdk::kms::NewClient(std::move(cfg));
    if (!client) return std::nullopt;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
    auto st = (*client)->ClusterStatus(ctx, {});
    if (!st) return std::nullopt;
    for (const auto& [id, s] : st->NodesUp)
      if (s.Host == addr(i)) return s;
    return std::nullopt;
  }

  // Waits until the live nodes name one leader, which leads; its ID.
  int64_t waitLeader(std::initializer_list<int> live) {
    int64_t leader = -1;
    bool ok = Eventually(20s, [&] {
      std::optional<int64_t> agreed;
      int leading = 0;
      for (int i : live) {
        auto st = own(i);
        if (!st || st->LeaderID < 0 || (agreed && *agreed != st->LeaderID)) return false;
        agreed = st->LeaderID;
        if (st->Role == "Leader") ++leading;
      }
      leader = *agreed;
      return leading == 1;
    });
    EXPECT_TRUE(ok) << stderrs();
    return ok ? leader : -1;
  }

  std::string stderrs() {
    std::string all;
    for (size_t i = 0; i < nodes_.size(); ++i)
      all += "--- node " + std::to_string(i) + "\n" + nodes_[i]->Process().Stderr();
    return all;
  }

  hsm::Key key_ = *hsm::GenerateKey();
  testkit::Cert tls_ = testkit::SelfSigned(testkit::LoopbackServer());
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterCommands, ThreeNodes) {
  // Added through the leader, then through a follower, which forwards.
  ToolRun r = n(0).Tool({"add", addr(1)});
  ASSERT_EQ(r.status, 0) << r.err << stderrs();
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(waitLeader({0, 1}), 0);
  r = n(1).Tool({"add", "https://" + addr(2)});
  ASSERT_EQ(r.status, 0) << r.err << stderrs();
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(waitLeader({0, 1, 2}), 0);
  // The node that took the command and the new one print the new membership.
  for (int i : {1, 2})
    EXPECT_TRUE(Eventually(5s, [&] {
      return n(i).Process().Stdout().find("Node 2: " + addr(2)) != std::string::npos;
    })) << i << n(i).Process().Stdout();

  ToolRun ls = n(2).Tool({"ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_THAT(ls.out, MatchesRegex("Node Status  Role     Uptime      Host\n"
                                   "   0 UP      Leader   [^ ]+ +" + escaped(addr(0)) + "\n"
                                   "   1 UP      Follower [^ ]+ +" + escaped(addr(1)) + "\n"
                                   "   2 UP      Follower [^ ]+ +" + escaped(addr(2)) + "\n"));
  ToolRun stat = n(1).Tool({"stat"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  for (int i : {0, 1, 2})
    EXPECT_THAT(stat.out, HasSubstr("●  Node " + std::to_string(i) + " at " + addr(i) + "\n"));
  EXPECT_THAT(stat.out, HasSubstr("   HSMs        1\n"));
  EXPECT_THAT(stat.out, MatchesRegex("(.|\n)*\nFetched status information for 3 nodes in [^ ]+\n"
                                     "All \\[3/3\\] nodes are up ✔\n"));
  const std::string allUp = "HSM             Configured Sealed Key\n"
                            "hsm:varrok:soft [3/3]   OK [3/3]   OK\n";
  EXPECT_EQ(n(0).Tool({"ls-hsm"}).out, allUp);

  // Refusals, each naming the node that answered.
  struct {
    int via;
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {0, {"add", "localhost:" + addr(2).substr(addr(2).find(':') + 1)},
       "Error: failed to add node 'localhost:" + addr(2).substr(addr(2).find(':') + 1) + "': " +
           quoted(addr(0)) + ": node already part of the cluster\n"},
      {1, {"add-hsm", "hsm:varrok:soft"},
       "Error: failed to add HSM: " + quoted(addr(1)) +
           ": sealed root encryption key entry already exists for HSM\n"},
      {2, {"add-hsm", "-f", "hsm:none"},
       "Error: failed to add HSM: " + quoted(addr(2)) + ": no such HSM configured\n"},
      {2, {"rm-hsm", "hsm:varrok:soft"},
       "Error: failed to remove HSM: " + quoted(addr(2)) + ": cannot remove currently active HSM\n"},
      {1, {"rm", "127.0.0.1:1"},
       "Error: failed to remove node '127.0.0.1:1': " + quoted(addr(1)) +
           ": node not part of the cluster\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun got = n(c.via).Tool(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // Every member has the HSM configured: a new entry replaces the old.
  r = n(2).Tool({"add-hsm", "--force", "hsm:varrok:soft"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(n(1).Tool({"ls-hsm"}).out, allUp);

  // A stopped member is down in every table; the others are still there.
  ASSERT_EQ(::kill(n(2).Process().Pid(), SIGSTOP), 0);
  ls = n(0).Tool({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_THAT(ls.out, MatchesRegex("(.|\n)*\n   1 UP      [^\n]*" + escaped(addr(1)) + "\n"
                                   "   2 DOWN    ----     ----        " + escaped(addr(2)) + "\n"));
  stat = n(0).Tool({"stat"});
  EXPECT_EQ(stat.status, 0) << stat.err;
  EXPECT_THAT(stat.out, HasSubstr("\n● Node 2 at " + addr(2) + "\n\n"
                                  "Fetched status information for 3 nodes in "));
  EXPECT_THAT(stat.out, EndsWith("Currently, 2/3 nodes are up and 1/3 nodes are down or not "
                                 "reachable\n"));
  EXPECT_EQ(n(1).Tool({"ls-hsm"}).out, "HSM             Configured Sealed Key\n"
                                       "hsm:varrok:soft [2/3]      [2/3]\n");
  ASSERT_EQ(::kill(n(2).Process().Pid(), SIGCONT), 0);
  ASSERT_GE(waitLeader({0, 1, 2}), 0);

  // Two named nodes: a stranger's key is refused by each, one line each on
  // standard output; the administrator's restarts both.
  ToolRun stranger = n(0).Tool({"restart", addr(0), addr(1)}, mtls::GenerateKey()->String());
  EXPECT_EQ(stranger.status, 1);
  EXPECT_THAT(stranger.out, MatchesRegex("Error: [^\n]*" + escaped(quoted(addr(0))) + "[^\n]*\n"
                                         "Error: [^\n]*" + escaped(quoted(addr(1))) + "[^\n]*\n"));
  const size_t banners[] = {n(0).banners(), n(1).banners(), n(2).banners()};
  r = n(0).Tool({"restart", addr(0), addr(1)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (int i : {0, 1})
    EXPECT_TRUE(n(i).WaitForBanners(banners[i] + 1)) << i << n(i).Process().Stderr();
  ASSERT_GE(waitLeader({0, 1, 2}), 0);

  // With a leader known the edit is refused. A dead member keeps the others
  // from electing one, until each survivor drops it.
  ToolRun early = n(1).Tool({"edit", "--rm", "2", addr(1)});
  EXPECT_EQ(early.err,
            "Error: failed to edit cluster: " + quoted(addr(1)) + ": cluster has a leader\n");
  ASSERT_TRUE(n(2).Process().Stop(SIGKILL).Signal == SIGKILL);
  ASSERT_TRUE(Eventually(10s, [&] {
    auto a = own(0), b = own(1);
    return a && b && a->LeaderID < 0 && b->LeaderID < 0;
  })) << stderrs();
  r = n(0).Tool({"edit", "--rm", "2", addr(0)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The first may already have won an election with the other's vote and
  // sent it the smaller membership.
  r = n(1).Tool({"edit", "--rm", "2", addr(1)});
  if (r.status != 0) {
    EXPECT_EQ(r.err, "Error: failed to edit cluster: " + quoted(addr(1)) + ": cluster has a leader\n");
  }
  EXPECT_EQ(r.out, "");
  const int64_t leader = waitLeader({0, 1});
  ASSERT_GE(leader, 0);
  for (int i : {0, 1}) {
    ToolRun two = n(i).Tool({"ls"});
    EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 3) << i << two.out;
  }
  const int follower = leader == 0 ? 1 : 0;

  // A follower removed: it ends, and the table lists the leader alone.
  r = n(static_cast<int>(leader)).Tool({"rm", addr(follower)});
  EXPECT_EQ(r.status, 0) << r.err << stderrs();
  const auto ended = n(follower).Process().Wait(10s);
  EXPECT_TRUE(ended.Exited && ended.Code == 0)
      << ended.Signal << " " << ended.Code << stderrs() << n(follower).Process().Stdout();
  // Its last words are the goodbye, not a banner claiming it is up.
  EXPECT_THAT(n(follower).Process().Stdout(), EndsWith("\n\n=> Stopping server... Goodbye.\n"));
  ls = n(leader).Tool({"ls"});
  EXPECT_THAT(ls.out, MatchesRegex("Node Status  Role     Uptime      Host\n"
                                   "   " + std::to_string(leader) + " UP      Leader   [^ ]+ +" +
                                   escaped(addr(static_cast<int>(leader))) + "\n"));
  EXPECT_EQ(n(static_cast<int>(leader)).Process().Stop(SIGTERM).Code, 0);
}

}  // namespace
}  // namespace ostrel::cmd
