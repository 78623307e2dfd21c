// Three test nodes as child processes on 127.0.0.1: one leader over real
// TLS, a step-down when a follower dies, a leader again after its restart,
// and clean exits on SIGTERM.
#include <gtest/gtest.h>

#include "kms/node_procs_test.h"

namespace ostrel::kms::testing {
namespace {

constexpr auto kElection = 500ms;

class ThreeNodes : public NodeProcs {};

TEST_F(ThreeNodes, ElectKillRestartStop) {
  for (int i = 0; i < 3; ++i) addNode();
  const int l = startAsCluster({0, 1, 2});
  ASSERT_GE(l, 0);
  const int follower = (l + 1) % 3;

  // A dead follower fails the leader's heartbeat: it steps down.
  auto killed = nodes_[follower].proc->Stop(SIGKILL);
  EXPECT_EQ(killed.Signal, SIGKILL);
  EXPECT_TRUE(eventually(10s, [&] {
    auto st = status(l);
    return st && st->role() == "Follower";
  })) << stderrOf(l);

  // Without a leader a forwarded write is refused, whoever gets it.
  for (int i : {l, (l + 2) % 3}) {
    api::testing::Client c(rawOptions(i, true));
    ASSERT_FALSE(c.Connect(nodes_[i].port));
    http::request<http::string_body> req(http::verb::post, "/v1/rpc/forward", 11);
    req.set(http::field::host, "x");
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"node_id":0,"type":3,"change":""})";
    ASSERT_TRUE(c.Send(std::move(req)));
    auto resp = c.Receive();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result_int(), 503) << i << ": " << resp->body();
    EXPECT_EQ(resp->body(), R"({"Message":"cluster leader is unknown"})") << i;
  }

  // Back on its directory, the cluster has a leader again soon.
  start(follower);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(30s, [&] { return agreedLeader({0, 1, 2}).has_value(); }));
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 10 * kElection + 2s);

  for (int i = 0; i < 3; ++i) {
    stop(i);
    EXPECT_NE(stderrOf(i).find("ostrel_testnode: received SIGTERM"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::kms::testing
