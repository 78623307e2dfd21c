// `ostrel server` itself on a temporary home and data directory: it starts,
// takes a write and a read over its peer endpoints, restarts in place, and
// stops on SIGTERM with status 0.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/cluster/client.h"
#include "internal/metrics/metrics.h"
#include "internal/protobuf/rpc.pb.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/tools.h"
#include "sdk/kms/client.h"
#include "internal/crypto/x5O9/cert_pool.h"
#include "internal/crypto/x5O9/certificate.h"

namespace ostrel::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
namespace testkit = internal::testkit;
namespace cluster = internal::cluster;

// The tests count this text in stdout to learn how many starts have completed. A restart in place
// prints it again in the same output.
constexpr std::string_view kUp = "=> Server is up and running...";

// Counts occurrences of part, overlapping ones included, because each search resumes one character
// after the last hit: "aa" is found twice in "aaa".
size_t count(const std::string& s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Lists /proc/PID/fd of the child. The descriptor that opendir takes belongs to the test process,
// so it does not distort the count. A directory that cannot be opened gives 0.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Waits (bounded) until stdout holds n banners.
bool waitForBanners(const testkit::Ostrel& node, size_t n) {
  // 200 polls with 50 ms between them bound the wait at about 10 seconds. Stdout is fetched again
  // on each poll, since it grows while the node runs.
  for (int i = 0; i < 200; ++i) {
    if (count(node.Stdout(), kUp) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The node as a peer sees it: the client holds the node key of the shared
// software HSM key.
struct Peer {
  // Declared before client so that it is destroyed after it: the client's configuration holds a
  // plain pointer to these metrics.
  std::unique_ptr<internal::metrics::Metrics> metrics;
  std::shared_ptr<cluster::Client> client;
  cluster::Addr addr;

  // key must be the HSM key the node was started with. The inter-node key is derived from it, so
  // any other key would give an identity the node does not know.
  Peer(hsm::Key& key, uint16_t port) : addr("127.0.0.1", std::to_string(port)) {
    metrics = std::move(*internal::metrics::Metrics::New());
    auto nodeKey = key.PrivateKey(base::Context::Background(), base::AsBytes(hsm::kInternodeLabel));
    cluster::PeerClientConfig pc;
    pc.Metrics = metrics.get();
    pc.PrivateKeys = {*nodeKey};
    // Nodes that share an HSM key derive the same node key, so the identity the client presents is
    // also the one it accepts from the other side.
    pc.Peers = {nodeKey->Identity()};
    pc.ElectionTimeout = std::chrono::seconds(2);
    client = *cluster::NewClient(std::move(pc));
  }
  // Each call gets a fresh 5 second deadline, so a late status check is not cut short by time
  // spent earlier in the test.
  base::Result<varrok::kms::ServerStatusResponse> status() {
    return client->Status(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)), addr);
  }
};

TEST(ServerProcess, StartWriteReadRestartAndStop) {
  auto key = hsm::GenerateKey();
  ASSERT_TRUE(key);
  // The node receives the key as text in its environment, which lets the test derive the same
  // admin and node keys on its side.
  const std::string hsmText = key->String();
  const uint16_t port = testkit::FreePort();
  const std::string addr = testkit::LoopbackAddr(port);

  testkit::Ostrel node;
  node.Start({"server", "--address", addr, "--host", addr, node.DataDir()},
             {{"VARROK_KMS_HSM_KEY", hsmText}});
  // Nothing may be read from the output or sent to the port before the first banner. On a timeout
  // the node's stderr is the useful clue, so it goes into the failure message.
  ASSERT_TRUE(waitForBanners(node, 1)) << node.Stderr();

  // The admin identity comes from the same HSM key with an empty label, while the peer key uses
  // kInternodeLabel. Both can be computed without asking the node.
  const std::string admin =
      key->PrivateKey(base::Context::Background(), {})->Identity().String();
  const std::string out = node.Stdout();
  EXPECT_THAT(out, HasSubstr("Endpoint       https://" + addr + "\n"));
  EXPECT_THAT(out, HasSubstr("Admin          " + admin + "\n"));
  EXPECT_THAT(out, HasSubstr("               Node 0: " + addr + " <-\n"));
  EXPECT_THAT(out + node.Stderr(), Not(HasSubstr("k4:")));
  EXPECT_THAT(node.Stderr(), HasSubstr("WARN  No redundancy enforced during writes."));
  // The check is skipped when the test itself was started with this variable, because the value
  // would then not have to come from the node.
  if (!std::getenv("TCMALLOC_SAMPLE_PARAMETER")) {
    // The node ran itself once more with the heap sampling rate set.
    std::string environ = testkit::ReadFile("/proc/" + std::to_string(node.Pid()) + "/environ");
    // The explicit length 33 is 32 visible characters plus the NUL that ends each entry in
    // /proc/PID/environ. With the NUL included, a longer number such as 5242880 would not match.
    EXPECT_THAT(environ, HasSubstr(std::string("TCMALLOC_SAMPLE_PARAMETER=524288\0", 33)));
  }

  Peer peer(*key, port);
  auto before = peer.status();
  ASSERT_TRUE(before) << before.error().Message();
  // The write below is forwarded to this node as the leader, so it must have won its election by
  // now.
  EXPECT_EQ(before->role(), "Leader");

  // A write: an enclave, forwarded to the leader as a peer would.
  pellmor::kms::rpc::CreateEnclave enclave;
  enclave.set_name("e2e");
  enclave.mutable_enclave()->mutable_key()->set_key(std::string(32, 'k'));
  enclave.mutable_enclave()->mutable_key()->set_type(1);
  enclave.mutable_enclave()->set_createdby(admin);
  pellmor::kms::rpc::ForwardRequest fwd;
  fwd.set_nodeid(1);
  fwd.set_type(3);
  // The change travels as serialized bytes inside the forward request, so the enclave must be
  // filled in completely before this line.
  fwd.set_change(enclave.SerializeAsString());
  // Forward returns an error value, and false means that there was none.
  ASSERT_FALSE(peer.client->Forward(base::Context::Background(), peer.addr, fwd));
  auto after = peer.status();
  ASSERT_TRUE(after);
  // One write adds exactly one commit. The comparison is relative to the status read before it
  // because start-up may have made commits of its own.
  EXPECT_EQ(after->commit(), before->commit() + 1);

  // A restart in place: same process, port and data, uptime from zero, no
  // descriptor left over from the first run.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Taken right before the restart, as the upper bound for the count after it.
  const size_t fds = openDescriptors(node.Pid());
  auto running = peer.status();
  ASSERT_TRUE(running);
  // Uptime is compared in whole seconds. Without the 1100 ms pause it could still be 0 here, and
  // the restarted node could not show less; with it, 1 or more now can be followed by 0.
  EXPECT_GE(running->uptime().seconds(), 1);
  ASSERT_FALSE(peer.client->Restart(base::Context::Background(), peer.addr));
  // Stdout keeps the first run's text, so the second start is complete at the second banner.
  ASSERT_TRUE(waitForBanners(node, 2)) << node.Stderr();
  auto restarted = peer.status();
  ASSERT_TRUE(restarted) << restarted.error().Message() << node.Stderr();
  // An equal commit shows both that the data survived and that the restart wrote nothing new.
  EXPECT_EQ(restarted->commit(), after->commit());
  EXPECT_LT(restarted->uptime().seconds(), running->uptime().seconds());
  // Fewer open descriptors are fine; more would mean that the first run left some behind.
  EXPECT_LE(openDescriptors(node.Pid()), fds);
  // The first start wrote a self-signed pair into the home. The second finds it and has no reason
  // to generate another, so the message stays at one.
  EXPECT_EQ(count(node.Stderr(), "no TLS certificates found"), 1u);

  auto status = node.Stop(SIGTERM);
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  // Matching the end of stdout also proves that nothing is printed after the farewell.
  EXPECT_THAT(node.Stdout(), EndsWith("\n\n=> Stopping server... Goodbye.\n"));
}

// A client as the tool builds it: the admin key, and the self-signed pair the
// launcher wrote into the home as the only root.
std::unique_ptr<sdk::kms::Client> apiClient(const testkit::Ostrel& node, const std::string& addr,
                                            const mtls::PrivateKey& key) {
  // The pair exists once the node has started, so call this after the first banner.
  auto leaf = internal::crypto::x5O9::ReadCertificate(node.Home() + "/.ostrel/public.crt",
                                                       node.Home() + "/.ostrel/private.key", "");
  EXPECT_TRUE(leaf);
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference to the certificate, so leaf may go out of scope when this
  // function returns.
  X509_STORE_add_cert(store.get(), leaf->Leaf.get());
  auto tls = std::make_shared<sdk::kms::TLSConfig>();
  tls->RootCAs = store;
  tls->MinVersion = TLS1_3_VERSION;
  sdk::kms::Config cfg;
  cfg.Endpoints = {addr};
  cfg.APIKey = key;
  cfg.TLS = tls;
  return std::move(*sdk::kms::NewClient(std::move(cfg)));
}

TEST(ServerProcess, APIWriteAndReadAsTheAdmin) {
  auto key = hsm::GenerateKey();
  const uint16_t port = testkit::FreePort();
  const std::string addr = testkit::LoopbackAddr(port);
  testkit::Ostrel node;
  node.Start({"server", "--address", addr, "--host", addr, node.DataDir()},
             {{"VARROK_KMS_HSM_KEY", key->String()}});
  ASSERT_TRUE(waitForBanners(node, 1)) << node.Stderr();

  auto admin = key->PrivateKey(base::Context::Background(), {});
  auto client = apiClient(node, addr, *admin);
  // This one 10 second budget covers the calls on both sides of the restart, including the wait
  // for the second banner.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_FALSE(client->CreateEnclave(ctx, {"e2e"}));
  std::vector<sdk::kms::EnclaveStatusRequest> reqs = {{"e2e"}};
  auto got = client->EnclaveStatus(ctx, reqs);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "e2e");
  // The request names just the enclave, so the creator must come from the key that the client
  // authenticated with.
  EXPECT_EQ((*got)[0].CreatedBy, admin->Identity());

  // Another key is no administrator.
  auto stranger = apiClient(node, addr, *mtls::GenerateKey());
  // The stranger trusts the same root and differs in its API key alone. Here true means that an
  // error came back, which is the wanted refusal.
  EXPECT_TRUE(stranger->CreateEnclave(ctx, {"e3"}));

  // The client library's restart: the same process comes back on the same
  // port with the same data.
  const pid_t pid = node.Pid();
  ASSERT_FALSE(client->Restart(ctx, {}));
  ASSERT_TRUE(waitForBanners(node, 2)) << node.Stderr();
  EXPECT_EQ(node.Pid(), pid);
  auto again = client->EnclaveStatus(ctx, reqs);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0].Name, "e2e");

  auto status = node.Stop(SIGTERM);
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
}

// The leaf certificate that openssl s_client is served when it offers only
// sigalgs; empty when the handshake gives none.
std::string servedLeaf(const std::string& addr, const std::string& sigalgs) {
  // The empty stdin lets s_client end after the handshake, and timeout limits a connection that
  // hangs to 10 seconds.
  const std::string cmd = "timeout 10 env " + testkit::OpenSSLCommand() + " s_client -connect " +
                          addr + " -servername localhost -sigalgs " + sigalgs +
                          " < /dev/null 2>/dev/null";
  std::string out;
  testkit::RunCommand(cmd, &out);
  const size_t begin = out.find("-----BEGIN CERTIFICATE-----");
  const std::string endMark = "-----END CERTIFICATE-----\n";
  // When begin is npos this search also yields npos, so the check below covers both.
  const size_t end = out.find(endMark, begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  // The length includes the end mark with its newline, so the result can be compared directly with
  // CertPEM().
  return out.substr(begin, end + endMark.size() - begin);
}

TEST(ServerProcess, ServedCertificateChosenByTheClientsSignatureSchemes) {
  if (testkit::OpenSSLCommand().empty()) GTEST_SKIP() << "no openssl 3.5 command";
  testkit::Ostrel node;
  testkit::Cert mldsa = testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::MLDSA44);
  testkit::Cert ecdsa = testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::EC);
  std::string yaml = "version: v1\ntls:\n  certs:\n";
  // The order matters: ML-DSA is listed first, which decides the case where the client accepts
  // both.
  for (auto [name, c] : {std::pair{"mldsa", &mldsa}, std::pair{"ecdsa", &ecdsa}}) {
    const std::string cert = node.Home() + "/" + name + ".crt", key = node.Home() + "/" + name + ".key";
    testkit::WriteFile(cert, c->CertPEM());
    testkit::WriteFile(key, c->KeyPEM());
    yaml += "    - key: " + key + "\n      cert: " + cert + "\n";
  }
  const std::string cfg = node.Home() + "/config.yaml";
  testkit::WriteFile(cfg, yaml);
  const std::string addr = testkit::LoopbackAddr(testkit::FreePort());
  node.Start({"server", "--config", cfg, "--address", addr, "--host", addr, node.DataDir()},
             {{"VARROK_KMS_HSM_KEY", hsm::GenerateKey()->String()}});
  ASSERT_TRUE(waitForBanners(node, 1)) << node.Stderr();

  // The first certificate in the list does not suit this client, so the choice must move on to the
  // second.
  EXPECT_EQ(servedLeaf(addr, "ecdsa_secp256r1_sha256"), ecdsa.CertPEM());
  EXPECT_EQ(servedLeaf(addr, "mldsa44"), mldsa.CertPEM());
  // Both certificates would do, and the earlier entry in the configuration wins.
  EXPECT_EQ(servedLeaf(addr, "mldsa44:ecdsa_secp256r1_sha256"), mldsa.CertPEM());
  EXPECT_THAT(node.Stderr(), HasSubstr("ecdsa.crt uses a weak cryptographic algorithm: P-256."));

  auto status = node.Stop(SIGTERM);
  EXPECT_EQ(status.Code, 0);
}

TEST(ServerProcess, InterruptStopsAndBusyPortFails) {
  const std::string hsmText = hsm::GenerateKey()->String();
  const uint16_t port = testkit::FreePort();
  const std::string addr = testkit::LoopbackAddr(port);
  testkit::Ostrel node;
  node.Start({"server", "--address", addr, node.DataDir()}, {{"VARROK_KMS_HSM_KEY", hsmText}});
  ASSERT_TRUE(waitForBanners(node, 1)) << node.Stderr();

  // A second node on the same port fails with the listener's error.
  testkit::Ostrel other;
  // The second node has its own home and data directory, so the port is what the two have in
  // common to collide on.
  other.Start({"server", "--address", addr, other.DataDir()}, {{"VARROK_KMS_HSM_KEY", hsmText}});
  // No signal is sent: the process has to end by itself.
  auto busy = other.Wait();
  EXPECT_TRUE(busy.Exited);
  EXPECT_EQ(busy.Code, 1);
  EXPECT_THAT(other.Stderr(), HasSubstr("Error: "));
  EXPECT_THAT(other.Stderr(), HasSubstr("in use"));

  // SIGINT must give the same farewell and status 0 as SIGTERM does in the first test.
  auto status = node.Stop(SIGINT);
  EXPECT_TRUE(status.Exited);
  EXPECT_EQ(status.Code, 0);
  EXPECT_THAT(node.Stdout(), EndsWith("\n\n=> Stopping server... Goodbye.\n"));
}

}  // namespace
}  // namespace ostrel::cmd
