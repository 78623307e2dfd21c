// `ostrel server` nodes on 127.0.0.1 for the tests of the commands: each with
// its own HOME, data directory and port; alone with a key of its own, or
// several sharing one software HSM key and one TLS pair, with a short
// heartbeat, so that they can form a cluster. The tool runs as a child with
// that HOME.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrel/run_test_util.h"
#include "hsm/key.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "internal/testkit/net.h"
#include "internal/crypto/x5O9/certificate.h"
#include "internal/testkit/process.h"
#include "mtls/private_key.h"
#include "sdk/kms/client.h"

namespace ostrel::cmd::testing {

namespace testkit = internal::testkit;

struct NodeOptions {
  std::optional<hsm::Key> key;     // a new one when absent
  const testkit::Cert* tls = nullptr;  // written as ~/.ostrel's pair
  std::string heartbeat;           // e.g. "100ms"; the default when empty
};

class Node {
 public:
  static constexpr std::string_view kUp = "=> Server is up and running";

  explicit Node(NodeOptions o = {})
      : key_(o.key ? *o.key : *hsm::GenerateKey()),
        port_(testkit::FreePort()),
        addr_(testkit::LoopbackAddr(port_)) {
    std::vector<std::string> args = {"server", "--address", addr_, "--host", addr_};
    if (o.tls) {
      std::filesystem::create_directories(proc_.Home() + "/.ostrel");
      testkit::WriteFile(proc_.Home() + "/.ostrel/public.crt", o.tls->CertPEM());
      testkit::WriteFile(proc_.Home() + "/.ostrel/private.key", o.tls->KeyPEM());
    }
    if (!o.heartbeat.empty()) {
      const std::string cfg = proc_.Home() + "/config.yaml";
      testkit::WriteFile(cfg, "version: v1\nheartbeat: " + o.heartbeat + "\n");
      args.insert(args.end(), {"--config", cfg});
    }
    args.push_back(proc_.DataDir());
    proc_.Start(args, {{"VARROK_KMS_HSM_KEY", key_.String()}});
    up_ = WaitForBanners(1);
    admin_ = key_.PrivateKey(base::Context::Background(), {})->String();
  }

  bool Up() const { return up_; }
  const std::string& Admin() const { return admin_; }
  const std::string& Addr() const { return addr_; }
  std::string DB() const { return proc_.DataDir() + "/kms.db"; }
  const std::string& DataDir() const { return proc_.DataDir(); }
  testkit::Ostrel& Process() { return proc_; }

  // Whether standard output holds n start banners by now (bounded wait): the
  // first start and each restart print one.
  bool WaitForBanners(size_t n) const {
    for (int i = 0; i < 200; ++i) {
      if (banners() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  size_t banners() const {
    const std::string out = proc_.Stdout();
    size_t n = 0;
    for (size_t at = out.find(kUp); at != std::string::npos; at = out.find(kUp, at + 1)) ++n;
    return n;
  }

  const std::string& Home() const { return proc_.Home(); }

  using Env = std::map<std::string, std::optional<std::string>>;
  // The tool's environment as this node's administrator (or as apiKey), sent
  // to this node, with no default enclave.
  Env ToolEnv(std::optional<std::string> apiKey = {}) const {
    return {{"HOME", proc_.Home()},
            {"VARROK_KMS_SERVER", addr_},
            {"VARROK_KMS_API_KEY", apiKey.value_or(admin_)},
            {"VARROK_KMS_ENCLAVE", std::nullopt}};
  }
  // The tool as this node's administrator (or as apiKey) sees it, sent to
  // this node.
  Run Tool(std::vector<std::string> args, std::optional<std::string> apiKey = {}) const {
    return RunTool(std::move(args), ToolEnv(std::move(apiKey)));
  }

  // A client of the client library as the administrator, trusting the
  // certificate in ~/.ostrel.
  std::unique_ptr<sdk::kms::Client> APIClient() const {
    auto leaf = internal::crypto::x5O9::ReadCertificate(
        proc_.Home() + "/.ostrel/public.crt", proc_.Home() + "/.ostrel/private.key", "");
    if (!leaf) return nullptr;
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(store.get(), leaf->Leaf.get());
    auto tls = std::make_shared<sdk::kms::TLSConfig>();
    tls->RootCAs = store;
    tls->MinVersion = TLS1_3_VERSION;
    sdk::kms::Config cfg;
    cfg.Endpoints = {addr_};
    cfg.APIKey = *mtls::ParsePrivateKey(admin_);
    cfg.TLS = tls;
    auto c = sdk::kms::NewClient(std::move(cfg));
    return c ? std::move(*c) : nullptr;
  }

 private:
  hsm::Key key_;
  uint16_t port_;
  std::string addr_;
  testkit::Ostrel proc_;
  bool up_ = false;
  std::string admin_;
};

}  // namespace ostrel::cmd::testing
