// A node in this process for the command tests: an administrator, API-key
// clients, state put in place with changes, and command batches over HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/db/change.h"
#include "internal/iam/policy.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "key/secret_key.h"
#include "kms/in_process_node_test.h"
#include "kms/server.h"
#include "kms/testnode/named_hsm.h"
#include "mtls/private_key.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/privilege.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms::testing {

namespace http = boost::beast::http;
using internal::api::testing::Client;
using internal::api::testing::ClientOptions;

// How a batch is sent: frames either way; the encoding decides the replies.
enum class Encoding { Binary, JSON };

// Holds what came back for one batch. A status of 0 means that no HTTP reply arrived, because
// connecting, sending or receiving failed, so a test can tell that from a refusal.
struct Answer {
  int status = 0;
  std::string body;
  // The message of an error reply, empty for a success.
  std::string message;
  bool closed = false;  // "Connection: close" was sent
};

// One API key and the client certificate that proves it.
struct APIKey {
  mtls::PrivateKey key;
  ClientOptions client;
  mtls::Identity Identity() const { return key.Identity(); }
};

// Issues a fresh certificate for key and puts it in the client options with its private key. The
// identity comes from the key, so two calls with the same key give clients with the same identity.
inline ClientOptions clientFor(const mtls::PrivateKey& key) {
  auto c = internal::cluster::generateCertificate(key).value();
  ClientOptions o;
  o.key = c.PrivateKey;
  o.cert = c.Leaf;
  return o;
}

// The client options are built before key is moved into the result; the other way round, the
// certificate would be made from a moved-from key.
inline APIKey newAPIKey() {
  auto key = mtls::GenerateKey().value();
  ClientOptions c = clientFor(key);
  return {std::move(key), std::move(c)};
}

// Appends one frame of value to body.
template <class M, class V>
void addFrame(std::string& body, sdk::kms::cmds::Command cmd, const V& value) {
  // The frame is encoded into its own buffer first, so body stays as it was when encoding fails.
  // Calling this repeatedly on one body builds a batch in call order.
  base::Bytes buf;
  ASSERT_FALSE(sdk::kms::cmds::Encode<M>(buf, cmd, value));
  body.append(buf.begin(), buf.end());
}

// A single node on 127.0.0.1, started for each test and leading.
class KMSNode : public InProcessNode {
 protected:
  // Fills in the server settings before start(), then derives the administrator's client. A failed
  // start returns early and leaves adminKey_ empty and admin_ without a certificate.
  void SetUp() override {
    using namespace std::chrono_literals;
    // The fixture keeps the HSM it gives to the node, because the administrator's key is derived
    // from it below.
    hsm_ = std::make_shared<testnode::NamedHSM>("hsm:varrok:soft", hsm::GenerateKey().value());
    s_.HSMs = {hsm_};
    internal::api::TLSConfig tls;
    tls.Certificates = {internal::testkit::SelfSigned({.CommonName = "kms.example"}).TLS()};
    s_.TLS = tls;
    // Short intervals let a single node elect itself quickly; the election timeout is three
    // heartbeats long.
    s_.HeartbeatInterval = 50ms;
    s_.ElectionTimeout = 150ms;
    lead_ = true;
    ASSERT_FALSE(start());
    // The administrator has no stored record here: the key comes from the node's own HSM, with an
    // empty derivation context.
    adminKey_ = hsm_->PrivateKey(base::Context::Background(), {}).value();
    admin_ = clientFor(*adminKey_);
  }

  // Posts body to path ("/v1/kms" or "/v1/kms/<enclave>") on a fresh
  // connection.
  Answer post(const ClientOptions& who, const std::string& path, std::string body,
              Encoding enc = Encoding::Binary) {
    Client c(who);
    // An empty Answer, with status 0, stands for every transport failure in this method.
    if (c.Connect(port_)) return {};
    http::request<http::string_body> req(http::verb::post, path, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type,
            enc == Encoding::Binary ? "application/octet-stream" : "application/json");
    req.body() = std::move(body);
    if (!c.Send(std::move(req))) return {};
    auto resp = c.Receive();
    if (!resp) return {};
    return answerOf(*resp);
  }

  // Turns a raw response into an Answer. A 200 body is left encoded for the test to read; any
  // other status is decoded for its message.
  static Answer answerOf(const http::response<http::string_body>& resp) {
    Answer a;
    a.status = resp.result_int();
    a.body = resp.body();
    // HTTP/1.1 connections persist by default, so this is true when the server announced that it
    // closes the connection.
    a.closed = !resp.keep_alive();
    if (a.status != 200) {
      varrok::kms::ErrResponse e;
      // The decoder follows the reply's own content type and not the encoding asked for, so an
      // error in the other encoding is still readable.
      const bool binary = resp[http::field::content_type] == "application/octet-stream";
      base::Error err = binary ? sdk::kms::protobuf::DecodeBinary(a.body, e)
                               : sdk::kms::protobuf::DecodeJSON(a.body, e);
      // A body that does not decode is put into the message, so that a failed comparison shows
      // what was received.
      a.message = err ? "undecodable: " + a.body : e.message();
    }
    return a;
  }

  // Applies a change through the cluster state, as a write command would.
  base::Error apply(const internal::db::Change& c) { return s_.clusterState().Apply(c); }

  // Gives the enclave a newly generated AES-256 key, so two enclaves made here do not share one. A
  // failed assertion ends only this helper, not the calling test.
  void createEnclave(const std::string& name) {
    internal::db::CreateEnclave c;
    c.Msg.set_name(name);
    auto k = key::GenerateSecretKey(key::SecretKeyType::AES256).value();
    ASSERT_FALSE(k.MarshalPB(*c.Msg.mutable_enclave()->mutable_key()));
    ASSERT_FALSE(apply(c));
  }
  // Applies the identity first and then, when policy is not empty, assigns the policy as a second
  // change.
  void createIdentity(const std::string& enclave, const mtls::Identity& id, sdk::kms::Privilege p,
                      const std::string& policy = "") {
    internal::db::CreateIdentity c;
    c.Msg.set_enclave(enclave);
    c.Msg.set_identity(id.String());
    c.Msg.set_privilege(static_cast<uint32_t>(p));
    ASSERT_FALSE(apply(c));
    if (!policy.empty()) assignPolicy(enclave, policy, id);
  }
  // The rules are marshalled into the change message, so later edits to p do not reach the stored
  // policy.
  void createPolicy(const std::string& enclave, const std::string& name,
                    const internal::iam::Policy& p) {
    internal::db::CreatePolicy c;
    c.Msg.set_enclave(enclave);
    c.Msg.set_name(name);
    ASSERT_FALSE(p.MarshalPB(*c.Msg.mutable_policy()));
    ASSERT_FALSE(apply(c));
  }
  void assignPolicy(const std::string& enclave, const std::string& policy,
                    const mtls::Identity& id) {
    internal::db::AssignPolicy c;
    c.Msg.set_enclave(enclave);
    c.Msg.set_policy(policy);
    c.Msg.set_identity(id.String());
    ASSERT_FALSE(apply(c));
  }
  void deletePolicy(const std::string& enclave, const std::string& name) {
    internal::db::DeletePolicy c;
    c.Msg.set_enclave(enclave);
    c.Msg.set_name(name);
    ASSERT_FALSE(apply(c));
  }

  const ClientOptions& admin() const { return admin_; }
  uint16_t port() const { return port_; }

  std::shared_ptr<hsm::HSM> hsm_;
  // Optional because the key exists only once SetUp has started the node.
  std::optional<mtls::PrivateKey> adminKey_;
  ClientOptions admin_;
};

}  // namespace ostrel::kms::testing
