// Restarts: refused without a way to restart, a fresh run of an
// ostrel_testnode process in place, and a whole cluster of three brought back.
#include "kms/restart_handler.h"

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <filesystem>

#include "hsm/key.h"
#include "internal/db/db.h"
#include "internal/testkit/eventually.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "kms/operator_fixture_test.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

namespace cluster = internal::cluster;
namespace testkit = internal::testkit;
using namespace std::chrono_literals;
using testing::http::verb;

using testkit::Eventually;

class Restart : public testing::OperatorNode {};

TEST_F(Restart, InProcess) {
  // No hook or callback is registered at this point, which is what the two 501 cases below depend
  // on.
  start();
  // The first two cases get 403 although nothing could restart the node either, so the identity is
  // judged first. A peer of the cluster has no more right to restart than a stranger.
  struct Case {
    const char* name;
    testing::ClientOptions who;
    std::string target;
    int status;
    std::string reply;
  } cases[] = {
      {"not the administrator", stranger(), "/v1/debug/restart", 403,
       R"({"Message":"access denied: insufficient permissions"})"},
      {"a peer", peer(), "/v1/debug/restart?self", 403,
       R"({"Message":"access denied: insufficient permissions"})"},
      {"nothing to restart with", admin(), "/v1/debug/restart?self", 501,
       R"({"Message":"restarting the server process not supported on linux"})"},
      {"nor for the cluster", admin(), "/v1/debug/restart", 501,
       R"({"Message":"restarting the server process not supported on linux"})"},
  };
  for (const Case& c : cases) {
    auto r = call(c.who, verb::post, c.target);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->result_int(), c.status) << c.name;
    EXPECT_EQ(r->body(), c.reply) << c.name;
  }

  // A hook and a signal callback: both run, on tasks of their own, after the
  // answer; the hook may close the server that asked for it.
  std::atomic<int> hooks{0}, signals{0};
  s_.SetRestart([&]() -> base::Error {
    hooks++;
    return {};
  });
  s_.Register(SignalRestart, [&] { signals++; });
  // One baseline serves both counters, as each request raises both by one: they go from 0 to 1
  // with the first target and from 1 to 2 with the second.
  for (const char* target : {"/v1/debug/restart?self", "/v1/debug/restart"}) {
    int before = hooks;
    auto r = call(admin(), verb::post, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200) << target << r->body();
    EXPECT_TRUE(r->body().empty());
    // The answer is sent before the tasks start, so the counters may still be unchanged when it
    // arrives and have to be polled.
    EXPECT_TRUE(Eventually(5s, [&] { return hooks == before + 1 && signals == before + 1; }));
  }
  // Run within the request, Close would wait for that very request to finish. From its own task it
  // lets the 200 go out first, and the live check below then finds no server.
  s_.SetRestart([&]() -> base::Error {
    s_.Close();
    return {};
  });
  auto r = call(admin(), verb::post, "/v1/debug/restart?self");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_TRUE(Eventually(5s, [&] { return !call({}, verb::get, "/v1/health/live"); }));
}

// Nodes as ostrel_testnode processes sharing one HSM key.
class Processes : public ::testing::Test {
 protected:
  // Derives two identities from the one key: the internode label gives the peer that reads the
  // status route, and the empty label gives the administrator that asks for restarts.
  void SetUp() override {
    key_ = std::make_unique<hsm::Key>(hsm::GenerateKey().value());
    auto node_key =
        key_->PrivateKey(base::Context::Background(), base::AsBytes(hsm::kInternodeLabel)).value();
    peer_ = testing::clientFor(node_key, node_key.Identity().String());
    admin_ = testing::clientFor(
        key_->PrivateKey(base::Context::Background(), std::span<const uint8_t>()).value());
    testkit::Cert user = testkit::SelfSigned({.CommonName = "kms.example"});
    cert_ = dir_.Write("public.crt", user.CertPEM());
    keyFile_ = dir_.Write("private.key", user.KeyPEM());
  }

  // n nodes with one database and membership.
  void makeNodes(int n) {
    internal::db::Options opts;
    opts.HSMs = {std::make_shared<hsm::Key>(*key_)};
    {
      // The database is created once and closed before it is copied, so the nodes start from the
      // same complete file and each then works on its own copy.
      auto db = internal::db::DB::Open(base::Context::Background(), dir_ / "kms.db", &opts);
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_FALSE((*db)->Close());
    }
    // Member i is listed under id i with its port. All ports are chosen before the first node is
    // prepared, because each cluster.json has to list the complete membership.
    cluster::Cluster::Map members;
    for (int i = 0; i < n; ++i) {
      ports_.push_back(testkit::FreePort());
      members[i] = cluster::Addr("127.0.0.1", std::to_string(ports_[i]));
    }
    for (int i = 0; i < n; ++i) {
      dirs_.push_back(dir_ / ("node" + std::to_string(i)));
      std::filesystem::create_directories(dirs_[i]);
      std::filesystem::copy_file(dir_ / "kms.db", dirs_[i] + "/kms.db");
      ASSERT_FALSE(cluster::WriteCluster(dirs_[i] + "/cluster.json", cluster::Cluster(members)));
      nodes_.push_back(std::make_unique<testkit::Ostrel>());
      // With a heartbeat of 100ms, five fit into the election timeout of 500ms. Short times let a
      // leader emerge well within the limits the tests poll for.
      nodes_[i]->Start(
          {"--addr", "127.0.0.1:" + std::to_string(ports_[i]), "--dir", dirs_[i], "--cert", cert_,
           "--key", keyFile_, "--heartbeat", "100ms", "--election", "500ms", "--shutdown", "1s"},
          {{"VARROK_KMS_HSM_KEY", key_->String()}}, OSTREL_TESTNODE);
    }
    // Waiting begins only after the last node was launched, so the nodes start side by side and
    // can reach each other.
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(nodes_[i]->WaitForStderr("ostrel_testnode: started")) << nodes_[i]->Stderr();
  }

  // A refused connection, a status other than 200 and an unreadable body all give nullopt, so that
  // a poll can simply try again while a node is restarting.
  std::optional<varrok::kms::ServerStatusResponse> status(int i) {
    testing::Client c(peer_);
    // Connect returns an error, which is true on failure.
    if (c.Connect(ports_[i])) return std::nullopt;
    auto resp = c.Do(verb::get, "/v1/rpc/status");
    if (!resp || resp->result_int() != 200) return std::nullopt;
    varrok::kms::ServerStatusResponse st;
    if (!google::protobuf::util::JsonStringToMessage(resp->body(), &st).ok()) return std::nullopt;
    return st;
  }
  // Returns the HTTP status, or -1 when the node could not be reached or gave no answer.
  int restart(int i, const std::string& target) {
    testing::Client c(admin_);
    if (c.Connect(ports_[i])) return -1;
    auto resp = c.Do(verb::post, target);
    return resp ? resp->result_int() : -1;
  }
  // How many times node i has reported its start.
  int starts(int i) {
    int n = 0;
    std::string err = nodes_[i]->Stderr();
    // Stepping one character past the start of a match is enough to keep the same line from being
    // counted twice.
    for (size_t at = 0; (at = err.find("ostrel_testnode: started", at)) != std::string::npos; ++at)
      n++;
    return n;
  }
  // True when each node answers and names the same leader; a negative id means none is known.
  // Answers of 1, 1, 1 agree, while 1, -1, 1 or 1, 2, 1 do not, and a node that is down makes it
  // false.
  bool leaderAgreed() {
    std::optional<int64_t> leader;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      auto st = status(static_cast<int>(i));
      if (!st || st->leaderid() < 0 || (leader && *leader != st->leaderid())) return false;
      leader = st->leaderid();
    }
    return true;
  }

  // Members are destroyed in reverse order, so the node processes declared last go before the
  // directory they work in.
  testkit::TempDir dir_;
  std::unique_ptr<hsm::Key> key_;
  testing::ClientOptions peer_, admin_;
  std::string cert_, keyFile_;
  std::vector<uint16_t> ports_;
  std::vector<std::string> dirs_;
  std::vector<std::unique_ptr<testkit::Ostrel>> nodes_;
};

TEST_F(Processes, RestartInPlace) {
  makeNodes(1);
  ASSERT_TRUE(Eventually(10s, [&] { return leaderAgreed(); }));
  std::this_thread::sleep_for(2s);  // an uptime the fresh run cannot have yet
  auto before = status(0);
  ASSERT_TRUE(before);
  // The same process id after a second start shows that the program was replaced within its
  // process and not launched as a new one.
  pid_t pid = nodes_[0]->Pid();

  ASSERT_EQ(restart(0, "/v1/debug/restart?self"), 200);
  // The output keeps the line of the first run, so the fresh run makes it two.
  ASSERT_TRUE(Eventually(10s, [&] { return starts(0) == 2; })) << nodes_[0]->Stderr();
  ASSERT_TRUE(Eventually(10s, [&] { return leaderAgreed(); })) << nodes_[0]->Stderr();
  auto after = status(0);
  ASSERT_TRUE(after);
  EXPECT_EQ(nodes_[0]->Pid(), pid);
  EXPECT_EQ(after->host(), before->host());
  EXPECT_EQ(after->commit(), before->commit());
  EXPECT_EQ(after->hsms().size(), before->hsms().size());
  // Whole seconds are compared, so the first run needs the sleep above to be clearly ahead of the
  // fresh one.
  EXPECT_LT(after->uptime().seconds(), before->uptime().seconds());
  EXPECT_EQ(std::vector<std::string>(after->hsms().begin(), after->hsms().end()),
            std::vector<std::string>(before->hsms().begin(), before->hsms().end()));
  // The fresh run still has to end in an orderly way with exit code 0.
  auto end = nodes_[0]->Stop();
  EXPECT_TRUE(end.Exited && end.Code == 0) << nodes_[0]->Stderr();
}

TEST_F(Processes, RestartTheCluster) {
  makeNodes(3);
  ASSERT_TRUE(Eventually(15s, [&] { return leaderAgreed(); }));
  // Node 1 asks nodes 0 and 2 and then restarts itself. A 200 means that neither of the two calls
  // failed.
  ASSERT_EQ(restart(1, "/v1/debug/restart"), 200);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Eventually(15s, [&] { return starts(i) == 2; })) << i << nodes_[i]->Stderr();
  EXPECT_TRUE(Eventually(15s, [&] { return leaderAgreed(); }));
  for (int i = 0; i < 3; ++i) {
    auto end = nodes_[i]->Stop();
    EXPECT_TRUE(end.Exited && end.Code == 0) << nodes_[i]->Stderr();
  }
}

// A member that cannot be asked: named in the answer, and nobody else is kept
// from restarting.
TEST_F(Processes, RestartWithAMemberDown) {
  makeNodes(3);
  ASSERT_TRUE(Eventually(15s, [&] { return leaderAgreed(); }));
  // Stopping the process does not change the membership, so node 0 still tries to reach node 2.
  nodes_[2]->Stop();
  // Uses a client of its own because the restart helper returns only the status, and the body is
  // needed here.
  testing::Client c(admin_);
  ASSERT_FALSE(c.Connect(ports_[0]));
  auto resp = c.Do(verb::post, "/v1/debug/restart");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result_int(), 500);
  EXPECT_NE(resp->body().find("127.0.0.1:" + std::to_string(ports_[2])), std::string::npos)
      << resp->body();
  // Node 1 has to restart whether it is asked before or after the member that is down.
  ASSERT_TRUE(Eventually(15s, [&] { return starts(1) == 2; })) << nodes_[1]->Stderr();
  // Node 0 answers 500 and returns before it would restart itself, so it has reported only its
  // first start.
  EXPECT_EQ(starts(0), 1);
}

}  // namespace
}  // namespace ostrel::kms
