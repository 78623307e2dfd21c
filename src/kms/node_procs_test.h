// Test nodes as child processes on 127.0.0.1: each a lone node at first (or
// given a membership), with one software HSM key shared by all or named keys
// per node; the administrator's client of the SDK, and status as a peer reads
// it.
#pragma once

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/cluster/cluster.h"
#include "internal/db/db.h"
#include "internal/protobuf/marshal.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/eventually.h"
#include "internal/testkit/files.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "kms/testnode/named_hsm.h"
#include "sdk/kms/client.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms::testing {

namespace api = internal::api;
namespace cluster = internal::cluster;
namespace testkit = internal::testkit;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

class NodeProcs : public ::testing::Test {
 protected:
  // A named software key, as --hsm gives it.
  struct namedKey {
    std::string name;
    hsm::Key key;
  };

  struct node {
    uint16_t port = 0;
    std::string dir;
    // Empty: the shared key from the environment.
    std::vector<namedKey> hsms;
    std::unique_ptr<testkit::Ostrel> proc;
    // The uid the node runs as; 0: the test's own.
    uid_t uid = 0;
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  };

  void SetUp() override {
    shared_ = hsm::GenerateKey().value();
    testkit::Cert user = testkit::SelfSigned({.CommonName = "kms.example"});
    cert_ = dir_.Write("public.crt", user.CertPEM());
    key_file_ = dir_.Write("private.key", user.KeyPEM());
  }

  // A new node's index; its directory is made, nothing is started.
  int addNode(std::vector<namedKey> hsms = {}) {
    node n;
    n.port = testkit::FreePort();
    n.dir = dir_ / ("node" + std::to_string(nodes_.size()));
    std::filesystem::create_directories(n.dir);
    n.hsms = std::move(hsms);
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }

  // Gives nodes one membership of them all (IDs in index order).
  void sameMembership(const std::vector<int>& which) {
    cluster::Cluster::Map members;
    int64_t id = 0;
    for (int i : which) members[id++] = cluster::Addr("127.0.0.1", std::to_string(nodes_[i].port));
    for (int i : which)
      ASSERT_FALSE(cluster::WriteCluster(nodes_[i].dir + "/cluster.json", cluster::Cluster(members)));
  }

  void start(int i) {
    node& n = nodes_[i];
    std::vector<std::string> args = {"--addr",      n.addr(),   "--dir",      n.dir,
                                     "--cert",      cert_,      "--key",      key_file_,
                                     "--heartbeat", heartbeat_, "--election", election_,
                                     "--shutdown",  "1s"};
    for (const namedKey& k : n.hsms) {
      args.push_back("--hsm");
      args.push_back(k.name + "=" + k.key.String());
    }
    std::string exe = testnode_;
    if (n.uid != 0) {
      // Its files are its own.
      std::error_code ec;
      ::chown(n.dir.c_str(), n.uid, n.uid);
      for (auto it = std::filesystem::recursive_directory_iterator(n.dir, ec);
           !ec && it != std::filesystem::end(it); it.increment(ec))
        ::lchown(it->path().c_str(), n.uid, n.uid);
      // The uid is set in the child, which then runs the node in its place.
      std::string id = std::to_string(n.uid);
      args.insert(args.begin(),
                  {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", testnode_});
      exe = "/usr/bin/setpriv";
    }
    n.proc = std::make_unique<testkit::Ostrel>();
    n.proc->Start(args, {{"VARROK_KMS_HSM_KEY", shared_.String()}}, exe);
    ASSERT_TRUE(n.proc->WaitForStderr("ostrel_testnode: started")) << n.proc->Stderr();
  }

  // Stops with SIGTERM and expects a clean exit.
  void stop(int i) {
    auto st = nodes_[i].proc->Stop(SIGTERM, 5s);
    EXPECT_TRUE(st.Exited && st.Code == 0)
        << i << " signal " << st.Signal << " code " << st.Code << nodes_[i].proc->Stderr();
  }

  std::string stderrOf(int i) const { return nodes_[i].proc ? nodes_[i].proc->Stderr() : ""; }
  std::string allStderr() const {
    std::string all;
    for (size_t i = 0; i < nodes_.size(); ++i)
      all += "--- node " + std::to_string(i) + "\n" + stderrOf(static_cast<int>(i));
    return all;
  }

  // The HSMs of a node as the server has them: the one whose name is the
  // smallest derives the administrator's key.
  hsm::Key adminHSM(int i) const {
    const node& n = nodes_[i];
    if (n.hsms.empty()) return shared_;
    const namedKey* least = &n.hsms.front();
    for (const namedKey& k : n.hsms)
      if (k.name < least->name) least = &k;
    return least->key;
  }
  hsm::Key peerHSM(int i) const {
    return nodes_[i].hsms.empty() ? shared_ : nodes_[i].hsms.front().key;
  }

  // The administrator's client of node i, talking to it alone.
  std::unique_ptr<sdk::kms::Client> client(int i) {
    sdk::kms::Config cfg;
    cfg.Endpoints = {nodes_[i].addr()};
    cfg.APIKey = adminHSM(i).PrivateKey(base::Context::Background(), {}).value();
    auto tls = std::make_shared<sdk::kms::TLSConfig>();
    tls->InsecureSkipVerify = true;
    cfg.TLS = tls;
    return sdk::kms::NewClient(std::move(cfg)).value();
  }

  // A raw HTTPS client of node i: as its administrator or as a peer.
  api::testing::ClientOptions rawOptions(int i, bool as_peer) {
    hsm::Key k = as_peer ? peerHSM(i) : adminHSM(i);
    auto key = k.PrivateKey(base::Context::Background(),
                            as_peer ? base::AsBytes(hsm::kInternodeLabel) : std::span<const uint8_t>())
                   .value();
    auto cert = cluster::generateCertificate(key).value();
    api::testing::ClientOptions o;
    o.key = cert.PrivateKey;
    o.cert = cert.Leaf;
    if (as_peer) o.server_name = key.Identity().String();
    return o;
  }

  // The node's status as a peer reads it.
  std::optional<varrok::kms::ServerStatusResponse> status(int i) {
    api::testing::Client c(rawOptions(i, true));
    if (c.Connect(nodes_[i].port)) return std::nullopt;
    auto resp = c.Do(http::verb::get, "/v1/rpc/status");
    if (!resp || resp->result_int() != 200) return std::nullopt;
    varrok::kms::ServerStatusResponse st;
    if (!google::protobuf::util::JsonStringToMessage(resp->body(), &st).ok()) return std::nullopt;
    return st;
  }

  // The leader that every live node names, once exactly one leads.
  std::optional<int64_t> agreedLeader(const std::vector<int>& live) {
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
  // The index of the agreed leader among live, waiting for one.
  int waitLeader(const std::vector<int>& live, std::chrono::milliseconds limit = 20s) {
    int found = -1;
    bool ok = eventually(limit, [&] {
      auto id = agreedLeader(live);
      if (!id) return false;
      for (int i : live) {
        auto st = status(i);
        if (st && static_cast<int64_t>(st->id()) == *id) found = i;
      }
      return found >= 0;
    });
    EXPECT_TRUE(ok) << allStderr();
    return found;
  }

  template <class F>
  static bool eventually(std::chrono::milliseconds limit, F f) {
    return testkit::Eventually(limit, std::move(f));
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The members in a node's cluster.json.
  std::map<int64_t, std::string> membersOf(int i) {
    std::map<int64_t, std::string> out;
    auto c = cluster::ReadCluster(nodes_[i].dir + "/cluster.json");
    if (!c) return out;
    for (const auto& [id, a] : *c) out[id] = a.String();
    return out;
  }

  // The node's HSMs as its server has them.
  std::vector<std::shared_ptr<hsm::HSM>> hsmsOf(int i) const {
    std::vector<std::shared_ptr<hsm::HSM>> out;
    for (const namedKey& k : nodes_[i].hsms)
      out.push_back(std::make_shared<testnode::NamedHSM>(k.name, k.key));
    if (out.empty()) out.push_back(std::make_shared<hsm::Key>(shared_));
    return out;
  }

  // Opens the database of a stopped node (creating it when absent).
  std::unique_ptr<internal::db::DB> openDB(int i) {
    internal::db::Options opts;
    opts.HSMs = hsmsOf(i);
    auto db = internal::db::DB::Open(base::Context::Background(), nodes_[i].dir + "/kms.db", &opts);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Adds enclaves to the database of a stopped node; with ring_versions, the
  // first one gets a key of that many versions (to make the file large).
  void seedDB(int i, std::initializer_list<std::string> enclaves, uint32_t ring_versions = 0) {
    auto db = openDB(i);
    ASSERT_TRUE(db);
    for (const std::string& name : enclaves) {
      internal::db::CreateEnclave c;
      c.Msg.set_name(name);
      c.Msg.mutable_enclave()->mutable_key()->set_key(std::string(32, 'e'));
      c.Msg.mutable_enclave()->mutable_key()->set_type(1);
      *c.Msg.mutable_enclave()->mutable_createdat() =
          internal::protobuf::Time(base::Time::Unix(1, 0));
      ASSERT_FALSE(db->Apply(c));
    }
    if (ring_versions > 0) {
      internal::db::CreateSecretKeyRing ring;
      ring.Msg.set_enclave(*enclaves.begin());
      ring.Msg.set_name("big");
      for (uint32_t v = 1; v <= ring_versions; ++v) {
        auto& ver = (*ring.Msg.mutable_versions())[v];
        std::string bytes(32, '\0');
        for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>(v * 31 + b * 7);
        ver.mutable_key()->set_key(bytes);
        ver.mutable_key()->set_type(1);
        ver.mutable_hmackey()->set_key(bytes);
        ver.mutable_hmackey()->set_hash(1);
      }
      ASSERT_FALSE(db->Apply(ring));
    }
    ASSERT_FALSE(db->Close());
  }

  // What the database of a stopped node holds: its cluster ID, latest commit
  // and enclave names.
  struct dbFacts {
    std::string id;
    uint64_t commit = 0;
    std::vector<std::string> enclaves;
    bool operator==(const dbFacts&) const = default;
  };
  dbFacts factsOf(int i) {
    dbFacts f;
    auto db = openDB(i);
    if (!db) return f;
    f.id = db->Info().ID;
    f.commit = db->Commit().N;
    db->ListEnclaves("")([&](auto* e, const base::Error& err) {
      if (err || e == nullptr) return false;
      f.enclaves.push_back(e->Key);
      return true;
    });
    db->Close();
    return f;
  }

  // The API error in a client call's failure.
  static std::optional<sdk::kms::Error> apiError(const base::Error& err) {
    if (const sdk::kms::Error* e = sdk::kms::AsError(err)) return *e;
    return std::nullopt;
  }
  static void expectAPIError(const base::Error& err, int code, const std::string& text) {
    auto e = apiError(err);
    ASSERT_TRUE(e) << (err ? err.Message() : "no error");
    EXPECT_EQ(e->Code, code) << e->Err;
    EXPECT_EQ(e->Err, text);
  }

  // Starts the nodes as members of one cluster, all with the first one's
  // database (made when absent); the index of the leader they agree on.
  int startAsCluster(const std::vector<int>& which) {
    const int first = *which.begin();
    if (!std::filesystem::exists(nodes_[first].dir + "/kms.db")) {
      auto db = openDB(first);
      if (!db) return -1;
      EXPECT_FALSE(db->Close());
    }
    for (int i : which)
      if (i != first)
        std::filesystem::copy_file(nodes_[first].dir + "/kms.db", nodes_[i].dir + "/kms.db");
    sameMembership(which);
    for (int i : which) start(i);
    return waitLeader(which);
  }

  testkit::TempDir dir_;
  // The node executable and the timers every node gets.
  std::string testnode_ = OSTREL_TESTNODE;
  std::string heartbeat_ = "100ms", election_ = "500ms";
  hsm::Key shared_;
  std::string cert_, key_file_;
  std::vector<node> nodes_;
};

}  // namespace ostrel::kms::testing
