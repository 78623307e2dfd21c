// A single node in this process, served on loopback over TLS, with clients of
// the client library for its administrator and for identities made on the
// fly: the commands as their users meet them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "hsm/key.h"
#include "internal/db/change.h"
#include "internal/protobuf/marshal.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "kms/in_process_node_test.h"
#include "kms/server.h"
#include "kms/testnode/named_hsm.h"
#include "mtls/private_key.h"
#include "sdk/kms/client.h"
#include "sdk/kms/error.h"

namespace ostrel::kms::testing {

using namespace std::chrono_literals;

// "ok", or the status and text of the API error that err carries (a client's
// HostError around it), or the bare text of any other error.
inline std::string answerOf(const base::Error& err) {
  if (!err) return "ok";
  if (const sdk::kms::Error* e = sdk::kms::AsError(err))
    return std::to_string(e->Status()) + " " + e->Message();
  return err.Message();
}

template <class T>
std::string answerOf(const base::Result<T>& r) {
  return r ? "ok" : answerOf(r.error());
}

class OpsNode : public InProcessNode {
 protected:
  void SetUp() override {
    admin_ = mtls::GenerateKey().value();
    server_cert_ = internal::testkit::SelfSigned(internal::testkit::LoopbackServer());
    s_.HSMs = {std::make_shared<testnode::NamedHSM>("hsm:varrok:soft", hsm::GenerateKey().value())};
    s_.Admin = admin_.Identity();
    internal::api::TLSConfig tls;
    tls.Certificates = {server_cert_.TLS()};
    s_.TLS = tls;
    s_.HeartbeatInterval = 50ms;
    s_.ElectionTimeout = 150ms;
    lead_ = true;
    ASSERT_EQ(start().Message(), "");
    adminClient_ = clientFor(admin_);
  }

  // A client that proves key and trusts the node's certificate.
  std::unique_ptr<sdk::kms::Client> clientFor(const mtls::PrivateKey& key) {
    sdk::kms::Config cfg;
    cfg.Endpoints = {"127.0.0.1:" + std::to_string(port_)};
    cfg.APIKey = key;
    auto tls = std::make_shared<sdk::kms::TLSConfig>();
    tls->RootCAs = server_cert_.Roots();
    cfg.TLS = tls;
    return sdk::kms::NewClient(std::move(cfg)).value();
  }

  // The enclave, made directly through the cluster state.
  void makeEnclave(const std::string& name) {
    internal::db::CreateEnclave c;
    c.Msg.set_name(name);
    c.Msg.mutable_enclave()->mutable_key()->set_key(std::string(32, 'e'));
    c.Msg.mutable_enclave()->mutable_key()->set_type(1);
    *c.Msg.mutable_enclave()->mutable_createdat() =
        internal::protobuf::Time(base::Time::Now());
    ASSERT_EQ(s_.clusterState().Apply(c).Message(), "");
  }

  // The number of the latest commit: a refused write leaves it alone.
  uint64_t commitN() {
    std::shared_lock lock(s_.clusterState());
    return s_.clusterState().DB()->Commit().N;
  }

  const sdk::kms::Client& admin() const { return *adminClient_; }
  const base::Context& ctx() const { return ctx_; }

  mtls::PrivateKey admin_;
  internal::testkit::Cert server_cert_;
  std::unique_ptr<sdk::kms::Client> adminClient_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace ostrel::kms::testing
