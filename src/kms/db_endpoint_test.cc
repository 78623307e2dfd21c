// "/v1/db" on test nodes: backups plain and compressed, restores of them,
// refusals, bad uploads that leave the old database serving, and a slow
// backup reader beside the cluster's writes.
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <random>

#include "internal/db/offline.h"
#include "kms/node_procs_test.h"
#include "sdk/kms/upload.h"

namespace ostrel::kms::testing {
namespace {

// The whole body of a backup.
base::Result<std::string> readAll(base::Reader& r) {
  // A read of 0 bytes is the end of the body. An error drops what was collected so far, so a
  // backup cut short cannot pass for a whole one.
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Looks for the temporary names in a node's directory: exactly "kms.db.restore", which the restore
// handler builds from the database path, or anything that begins with "kms.db.backup".
bool leftovers(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name == "kms.db.restore" || name.starts_with("kms.db.backup")) return true;
  }
  return false;
}

class DBEndpoint : public NodeProcs {
 protected:
  // A GET of "/v1/db" with the given "Accept" lines.
  std::optional<http::response<http::string_body>> get(int i, std::vector<std::string> accept,
                                                       bool as_peer = false) {
    api::testing::Client c(rawOptions(i, as_peer));
    if (c.Connect(nodes_[i].port)) return std::nullopt;
    http::request<http::string_body> req(http::verb::get, "/v1/db", 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& a : accept) req.insert(http::field::accept, a);
    if (!c.Send(std::move(req))) return std::nullopt;
    return c.Receive();
  }

  // The upload goes through the SDK client. Body is only a pointer to the local reader, which
  // lives until WriteDB returns.
  base::Error restore(int i, const std::string& bytes) {
    sdk::kms::BytesReader body(base::AsBytes(bytes));
    return client(i)->WriteDB(base::Context::Background(),
                              {.Host = nodes_[i].addr(), .Body = &body});
  }
};

TEST_F(DBEndpoint, PlainAndCompressedBackupsRestore) {
  const int a = addNode(), b = addNode();
  seedDB(a, {"alpha", "beta"});
  start(a);
  start(b);

  auto plain = get(a, {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->result_int(), 200) << plain->body();
  EXPECT_EQ((*plain)["Content-Type"], "application/octet-stream");
  EXPECT_EQ(plain->count(http::field::content_encoding), 0u);
  std::string file = dir_.Write("plain.db", plain->body());
  // An error value is true when something failed, so EXPECT_FALSE here means that the downloaded
  // file is a sound database.
  EXPECT_FALSE(internal::db::Verify(file));

  // Only a whole "Accept" line of "*/*" or "gzip" asks for compression.
  struct {
    std::vector<std::string> accept;
    bool gzip;
  } negotiation[] = {
      {{"application/*", "gzip"}, true},
      {{"*/*"}, true},
      {{"gzip, deflate"}, false},
  };
  for (const auto& n : negotiation) {
    auto resp = get(a, n.accept);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result_int(), 200);
    EXPECT_EQ((*resp)["Content-Encoding"] == "gzip", n.gzip) << n.accept.front();
    // Nothing is written to node a between these requests, so a plain answer must match the first
    // backup byte for byte.
    if (!n.gzip) {
      EXPECT_EQ(resp->body(), plain->body());
    }
  }

  // The client's backup is compressed and reads back as the same file.
  auto backup = client(a)->ReadDB(base::Context::Background(), {});
  ASSERT_TRUE(backup) << backup.error().Message();
  auto unzipped = readAll(*backup);
  ASSERT_TRUE(unzipped) << unzipped.error().Message();
  EXPECT_EQ(*unzipped, plain->body());

  // The second upload replaces the database that the first one brought, so this also shows that a
  // restored node takes another restore. It needs node b's HSMs to unseal what node a sealed.
  for (const std::string* bytes : {&plain->body(), &*unzipped}) {
    base::Error err = restore(b, *bytes);
    EXPECT_FALSE(err) << err.Message() << stderrOf(b);
    EXPECT_TRUE(status(b)) << stderrOf(b);
  }
  EXPECT_FALSE(leftovers(nodes_[a].dir));
  EXPECT_FALSE(leftovers(nodes_[b].dir));

  // Who may call, and how.
  auto by_peer = get(a, {}, /*as_peer=*/true);
  // A peer may PUT, since that is how a leader seeds a joining node, but a GET is for the
  // administrator alone.
  ASSERT_TRUE(by_peer);
  EXPECT_EQ(by_peer->result_int(), 403);
  {
    api::testing::Client c(rawOptions(a, false));
    ASSERT_FALSE(c.Connect(nodes_[a].port));
    auto resp = c.Do(http::verb::post, "/v1/db");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result_int(), 405);
    EXPECT_EQ(resp->body(), R"({"Message":"invalid HTTP method 'POST' for route"})");
    std::vector<std::string> allow;
    // The allowed methods come as separate "Allow" lines, so they are gathered with equal_range
    // and compared in the order they were sent.
    auto [first, last] = resp->equal_range(http::field::allow);
    for (auto it = first; it != last; ++it) allow.emplace_back(it->value());
    EXPECT_EQ(allow, (std::vector<std::string>{"GET", "PUT"}));
  }
  {
    // A certificate from a freshly generated HSM key: neither the administrator nor a peer. The
    // body is a good database, so only the identity can be the reason for the refusal.
    api::testing::ClientOptions stranger = rawOptions(a, false);
    auto key = hsm::GenerateKey().value().PrivateKey(base::Context::Background(), {}).value();
    auto cert = cluster::generateCertificate(key).value();
    stranger.key = cert.PrivateKey;
    stranger.cert = cert.Leaf;
    api::testing::Client c(stranger);
    ASSERT_FALSE(c.Connect(nodes_[a].port));
    auto resp = c.Do(http::verb::put, "/v1/db", plain->body());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result_int(), 403);
  }

  stop(a);
  stop(b);
  // Node a's facts are first checked against literal names, so two empty databases could not pass
  // as equal.
  auto want = factsOf(a);
  EXPECT_EQ(want.enclaves, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(factsOf(b), want);
}

TEST_F(DBEndpoint, BadUploadsLeaveTheOldDatabaseServing) {
  const int n = addNode();
  seedDB(n, {"kept"});
  // A sound database that this node's key cannot unseal.
  std::string foreign;
  {
    internal::db::Options opts;
    opts.HSMs = {std::make_shared<hsm::Key>(hsm::GenerateKey().value())};
    std::string path = dir_ / "foreign.db";
    auto db = internal::db::DB::Open(base::Context::Background(), path, &opts);
    ASSERT_TRUE(db);
    // Closed before the bytes are read, so the upload is a database at rest. It passes Verify and
    // is refused only when the node opens it with its own HSMs.
    ASSERT_FALSE((*db)->Close());
    foreign = readFile(path);
  }
  start(n);

  struct {
    const char* name;
    std::string upload;
    // The start of the line expected in the node's log. The client gets one and the same message
    // for all three cases, so the log alone tells the failed step. An empty upload is written and
    // synced without trouble and fails at Verify.
    const char* record;
  } cases[] = {
      {"no database", std::string(8192, 'x'), "failed to verify database snapshot: "},
      {"empty", "", "failed to verify database snapshot: "},
      {"sealed by another key", foreign, "failed to open restored database: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err = restore(n, tc.upload);
    auto api_err = apiError(err);
    ASSERT_TRUE(api_err) << err.Message();
    EXPECT_EQ(api_err->Code, 500);
    EXPECT_EQ(api_err->Err, "failed to restore state");
    // The log line comes from another process by another path than the response, so it may arrive
    // a little later.
    EXPECT_TRUE(nodes_[n].proc->WaitForStderr(tc.record, 2s)) << stderrOf(n);
    EXPECT_FALSE(leftovers(nodes_[n].dir));
    // Still serving from the old file.
    EXPECT_TRUE(status(n)) << stderrOf(n);
    auto backup = get(n, {});
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->result_int(), 200);
  }
  stop(n);
  // Checked once more on the stopped node: three refused uploads changed nothing.
  EXPECT_EQ(factsOf(n).enclaves, std::vector<std::string>{"kept"});
}

// A PUT to a member of a cluster is refused; a follower's backup read at
// 1 KiB/s holds back none of the cluster's writes.
TEST_F(DBEndpoint, ClusterRefusesRestoresAndOutrunsSlowBackups) {
  const int a = addNode(), b = addNode(), c = addNode();
  // About 4 MB of random keys: far more than the connection's buffers take.
  seedDB(a, {"alpha", "beta"});
  {
    auto db = openDB(a);
    ASSERT_TRUE(db);
    // A fixed seed gives the same bytes on each run, and random bytes do not compress. The key
    // material alone is 2 enclaves * 10000 versions * 64 bytes = 1280000 bytes, well above the
    // limit checked on the slow reader below.
    std::mt19937_64 rng(7);
    for (const char* enclave : {"alpha", "beta"}) {
      internal::db::CreateSecretKeyRing ring;
      ring.Msg.set_enclave(enclave);
      ring.Msg.set_name("big");
      for (uint32_t v = 1; v <= 10000; ++v) {
        auto& ver = (*ring.Msg.mutable_versions())[v];
        std::string bytes(32, '\0');
        for (char& ch : bytes) ch = static_cast<char>(rng());
        ver.mutable_key()->set_key(bytes);
        ver.mutable_key()->set_type(1);
        // set_key has copied the bytes, so the same buffer can be filled again for the HMAC key.
        for (char& ch : bytes) ch = static_cast<char>(rng());
        ver.mutable_hmackey()->set_key(bytes);
        ver.mutable_hmackey()->set_hash(1);
      }
      ASSERT_FALSE(db->Apply(ring));
    }
    ASSERT_FALSE(db->Close());
  }
  const int leader = startAsCluster({a, b, c});
  ASSERT_GE(leader, 0);
  // Node b if a leads, otherwise a; either way a node other than the leader.
  const int follower = leader == a ? b : a;

  // The refusal depends on the size of the cluster and not on the role, so leader and follower
  // must answer alike.
  for (int i : {leader, follower}) {
    base::Error err = restore(i, readFile(nodes_[a].dir + "/kms.db"));
    auto api_err = apiError(err);
    ASSERT_TRUE(api_err) << err.Message();
    EXPECT_EQ(api_err->Code, 422);
    EXPECT_EQ(api_err->Err, "only single-node clusters accept state to restore");
  }

  // A small window, so that the node's writes wait for the reader.
  api::testing::ClientOptions slow_opts = rawOptions(follower, false);
  slow_opts.receive_buffer = 4096;
  api::testing::Client reader(slow_opts);
  ASSERT_FALSE(reader.Connect(nodes_[follower].port));
  // Sent raw so that the client does not read the answer by itself. There is no "Accept" line, so
  // the backup comes uncompressed.
  ASSERT_TRUE(reader.SendRaw("GET /v1/db HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::atomic<bool> reading{true};
  std::atomic<size_t> got{0};
  std::thread slow([&] {
    char buf[1024];
    while (reading.load()) {
      size_t n = reader.ReadSome(buf);
      if (n == 0) break;
      got += n;
      // At most 1024 bytes a second. Reaching the 100000 bytes of the check below would take about
      // 97 seconds, so the backup is still under way when the writes are done.
      std::this_thread::sleep_for(1s);
    }
  });

  // Writes forwarded to the leader replicate to the follower meanwhile.
  for (int w = 0; w < 3; ++w) {
    internal::db::CreateEnclave change;
    change.Msg.set_name("during-" + std::to_string(w));
    change.Msg.mutable_enclave()->mutable_key()->set_key(std::string(32, 'k'));
    change.Msg.mutable_enclave()->mutable_key()->set_type(1);
    // The change travels as serialized bytes inside a JSON message, with its type beside it so
    // that the leader can decode it. The route is called with a peer's credentials.
    pellmor::kms::rpc::ForwardRequest fwd;
    fwd.set_nodeid(0);
    fwd.set_type(internal::db::CreateEnclave::kType);
    fwd.set_change(change.Msg.SerializeAsString());
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(fwd, &json).ok());
    api::testing::Client peer(rawOptions(leader, true));
    ASSERT_FALSE(peer.Connect(nodes_[leader].port));
    http::request<http::string_body> req(http::verb::post, "/v1/rpc/forward", 11);
    req.set(http::field::content_type, "application/json");
    req.body() = json;
    ASSERT_TRUE(peer.Send(std::move(req)));
    auto resp = peer.Receive();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result_int(), 200) << resp->body() << allStderr();
  }
  // Far from the end of about 2 MB.
  EXPECT_LT(got.load(), 100'000u);
  auto st = status(follower);
  ASSERT_TRUE(st);
  auto lst = status(leader);
  ASSERT_TRUE(lst);
  // Equal commits while the backup is still open: the follower took the leader's writes without
  // waiting for its slow reader.
  EXPECT_EQ(st->commit(), lst->commit());
  // The flag ends the loop after its current read or sleep. Only after the join is the connection
  // dropped, since the thread uses the same client.
  reading = false;
  slow.join();
  reader.Disconnect();

  for (int i : {a, b, c}) stop(i);
  // Read from the follower, not the leader, so the three new enclaves must have reached its own
  // database.
  auto facts = factsOf(follower);
  EXPECT_EQ(facts.enclaves,
            (std::vector<std::string>{"alpha", "beta", "during-0", "during-1", "during-2"}));
}

}  // namespace
}  // namespace ostrel::kms::testing
