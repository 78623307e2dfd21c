// Three test nodes as child processes on 127.0.0.1: one leader over real
// TLS, a step-down when a follower dies, a leader again after its restart,
// and clean exits on SIGTERM.
#include "internal/cluster/cluster.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/db/db.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace cluster = internal::cluster;
namespace testkit = internal::testkit;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto kElection = 500ms;

class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = hsm::GenerateKey().value();
    hsm_key_ = key.String();
    auto node_key =
        key.PrivateKey(base::Context::Background(), base::AsBytes(hsm::kInternodeLabel)).value();
    node_name_ = node_key.Identity().String();
    node_cert_ = cluster::generateCertificate(node_key).value();

    testkit::Cert user = testkit::SelfSigned({.CommonName = "kms.example"});
    cert_ = dir_.Write("public.crt", user.CertPEM());
    key_file_ = dir_.Write("private.key", user.KeyPEM());

    // One database, copied to every node, and one membership.
    internal::db::Options opts;
    opts.HSMs = {std::make_shared<hsm::Key>(key)};
    {
      auto db = internal::db::DB::Open(base::Context::Background(), dir_ / "kms.db", &opts);
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_FALSE((*db)->Close());
    }
    cluster::Cluster::Map members;
    for (int i = 0; i < 3; ++i) {
      ports_[i] = testkit::FreePort();
      members[i] = cluster::Addr("127.0.0.1", std::to_string(ports_[i]));
    }
    for (int i = 0; i < 3; ++i) {
      dirs_[i] = dir_ / ("node" + std::to_string(i));
      std::filesystem::create_directories(dirs_[i]);
      std::filesystem::copy_file(dir_ / "kms.db", dirs_[i] + "/kms.db");
      ASSERT_FALSE(cluster::WriteCluster(dirs_[i] + "/cluster.json", cluster::Cluster(members)));
    }
  }

  void startNode(int i) {
    nodes_[i] = std::make_unique<testkit::Ostrel>();
    nodes_[i]->Start(
        {"--addr", "127.0.0.1:" + std::to_string(ports_[i]), "--dir", dirs_[i], "--cert", cert_,
         "--key", key_file_, "--heartbeat", "100ms", "--election", "500ms", "--shutdown", "1s"},
        {{"VARROK_KMS_HSM_KEY", hsm_key_}}, OSTREL_TESTNODE);
    ASSERT_TRUE(nodes_[i]->WaitForStderr("ostrel_testnode: started")) << nodes_[i]->Stderr();
  }

  // The node's status as a peer reads it.
  std::optional<varrok::kms::ServerStatusResponse> status(int i) {
    api::testing::ClientOptions o;
    o.key = node_cert_.PrivateKey;
    o.cert = node_cert_.Leaf;
    o.server_name = node_name_;
    api::testing::Client c(o);
    if (c.Connect(ports_[i])) return std::nullopt;
    auto resp = c.Do(http::verb::get, "/v1/rpc/status");
    if (!resp || resp->result_int() != 200) return std::nullopt;
    varrok::kms::ServerStatusResponse st;
    if (!google::protobuf::util::JsonStringToMessage(resp->body(), &st).ok()) return std::nullopt;
    return st;
  }

  // The leader that every live node names, once exactly one leads.
  std::optional<int64_t> agreedLeader(std::initializer_list<int> live) {
    std::optional<int64_t> leader;
    int leading = 0;
    for (int i : live) {
      auto st = status(i);
      if (!st || st->leaderid() < 0) return std::nullopt;
      if (leader && *leader != st->leaderid()) return std::nullopt;
      leader = st->leaderid();
      if (st->role() == "Leader") {
        ++leading;
        if (st->id() != *leader) return std::nullopt;
      }
    }
    if (leading != 1) return std::nullopt;
    return leader;
  }

  template <class F>
  static bool eventually(std::chrono::milliseconds limit, F f) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
      if (f()) return true;
    return false;
  }

  testkit::TempDir dir_;
  std::string hsm_key_, node_name_, cert_, key_file_;
  internal::crypto::x5O9::TLSCertificate node_cert_;
  uint16_t ports_[3] = {};
  std::string dirs_[3];
  std::unique_ptr<testkit::Ostrel> nodes_[3];
};

TEST_F(ThreeNodes, ElectKillRestartStop) {
  for (int i = 0; i < 3; ++i) startNode(i);
  std::optional<int64_t> leader;
  ASSERT_TRUE(eventually(20s,
                         [&] {
                           return (leader = agreedLeader({0, 1, 2})).has_value();
                         }))
      << nodes_[0]->Stderr() << nodes_[1]->Stderr() << nodes_[2]->Stderr();
  const int l = static_cast<int>(*leader);
  const int follower = (l + 1) % 3;

  // A dead follower fails the leader's heartbeat: it steps down.
  auto killed = nodes_[follower]->Stop(SIGKILL);
  EXPECT_EQ(killed.Signal, SIGKILL);
  EXPECT_TRUE(eventually(10s, [&] {
    auto st = status(l);
    return st && st->role() == "Follower";
  })) << nodes_[l]->Stderr();

  // Without a leader a forwarded write is refused, whoever gets it.
  for (int i : {l, (l + 2) % 3}) {
    api::testing::ClientOptions o;
    o.key = node_cert_.PrivateKey;
    o.cert = node_cert_.Leaf;
    o.server_name = node_name_;
    api::testing::Client c(o);
    ASSERT_FALSE(c.Connect(ports_[i]));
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
  startNode(follower);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(30s, [&] { return agreedLeader({0, 1, 2}).has_value(); }));
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 10 * kElection + 2s);

  for (int i = 0; i < 3; ++i) {
    auto st = nodes_[i]->Stop(SIGTERM, 5s);
    EXPECT_TRUE(st.Exited) << i << " signal " << st.Signal << nodes_[i]->Stderr();
    EXPECT_EQ(st.Code, 0) << i << nodes_[i]->Stderr();
    EXPECT_NE(nodes_[i]->Stderr().find("ostrel_testnode: received SIGTERM"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::kms
