// Test support: a stand-in for another cluster of this server, one enclave
// with one versioned AES-256 key, answering KEY:GENERATE, KEY:DECRYPT and
// KEY:MAC over mutual TLS on 127.0.0.1. It records every command with the
// caller's key identity and can be told to answer otherwise.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/route.h"
#include "internal/api/server.h"
#include "internal/api/tls_config.h"
#include "internal/api/tls_test.h"
#include "internal/crypto/random.h"
#include "internal/testkit/certs.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"
#include "mtls/identity.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/internal/https/test_server.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::hsm::testing {

namespace cmds = sdk::kms::cmds;

class ClusterStandIn {
 public:
  // One command as the stand-in decoded it; the message of its kind is set.
  struct Recorded {
    cmds::Command Command;
    std::string Enclave;
    mtls::Identity Caller;
    varrok::kms::GenerateKeyRequest Generate;
    varrok::kms::DecryptRequest Decrypt;
    varrok::kms::MACRequest MAC;
  };

  // sans: the server certificate's subject alternative names.
  ClusterStandIn(std::string enclave, std::string key, const std::string& sans = "IP:127.0.0.1")
      : enclave_(std::move(enclave)), key_(std::move(key)), cert_(sans) {
    AddVersion();
    auto route = std::make_shared<internal::api::Route>();
    route->Method = "POST";
    route->MaxBody = 1 << 20;
    route->Handler =
        std::make_shared<internal::api::HandlerFunc>([this](internal::api::Request& r) {
          serve(r);
        });
    internal::api::TLSConfig tls;
    tls.Certificates = {internal::testkit::Cert{cert_.key, cert_.cert}.TLS()};
    tls.ClientAuth = internal::api::ClientAuth::RequireAny;
    auto ctx = internal::api::NewServerTLS(tls);
    EXPECT_TRUE(ctx.has_value());
    internal::api::ServerOptions opts;
    opts.TLS = ctx.value_or(nullptr);
    opts.Handler = route;
    opts.ReadTimeout = std::chrono::seconds(10);
    acceptor_.emplace(io_, boost::asio::ip::tcp::endpoint(
                               boost::asio::ip::make_address("127.0.0.1"), 0));
    server_ = std::make_unique<internal::api::Server>(std::move(opts));
    serving_ = std::thread([this] { server_->Serve(*acceptor_); });
  }

  ~ClusterStandIn() {
    server_->Close();
    serving_.join();
  }
  ClusterStandIn(const ClusterStandIn&) = delete;
  ClusterStandIn& operator=(const ClusterStandIn&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const {
    return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
  }
  // A trust store holding the server's certificate.
  std::shared_ptr<X509_STORE> Roots() const { return cert_.Roots(); }

  // A new latest version of the key; its number.
  uint32_t AddVersion() {
    std::lock_guard lock(mu_);
    version v{key::GenerateSecretKey(key::SecretKeyType::AES256).value(),
              key::GenerateHMACKey(key::Hash::SHA256).value()};
    versions_.emplace(++total_, std::move(v));
    return total_;
  }
  void DeleteVersion(uint32_t n) {
    std::lock_guard lock(mu_);
    versions_.erase(n);
  }
  // Every later request fails with status and message.
  void FailWith(int status, std::string message) {
    std::lock_guard lock(mu_);
    failure_ = {status, std::move(message)};
  }
  // Every later request is answered 200 with an empty body.
  void AnswerEmpty() {
    std::lock_guard lock(mu_);
    empty_ = true;
  }
  // MACs are cut to n bytes from now on.
  void CutMACs(size_t n) {
    std::lock_guard lock(mu_);
    macLength_ = n;
  }
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct version {
    key::SecretKey key;
    key::HMACKey mac;
  };

  void serve(internal::api::Request& r) {
    std::string body;
    uint8_t buf[4096];
    for (;;) {
      auto n = r->Body->Read(buf);
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(buf), *n);
    }
    const std::string prefix = "/v1/kms/";
    const std::string enclave =
        r->URL.Path.starts_with(prefix) ? r->URL.Path.substr(prefix.size()) : "";
    std::lock_guard lock(mu_);
    std::span<const uint8_t> rest = base::AsBytes(body);
    base::Bytes reply;
    while (!rest.empty()) {
      Recorded rec;
      rec.Command = cmds::Command(static_cast<uint16_t>(rest[0] << 8 | (rest.size() > 1 ? rest[1] : 0)));
      rec.Enclave = enclave;
      rec.Caller = r.Identity;
      google::protobuf::Message* msg = rec.Command == cmds::kKeyGenerate ? &rec.Generate
                                       : rec.Command == cmds::kKeyDecrypt
                                           ? static_cast<google::protobuf::Message*>(&rec.Decrypt)
                                       : rec.Command == cmds::kKeyMAC ? &rec.MAC
                                                                      : nullptr;
      if (msg == nullptr) return (void)r.Fail(400, "unexpected command " + rec.Command.String());
      auto next = cmds::DecodePB(rest, rec.Command, msg);
      if (!next) return (void)r.Fail(400, next.error().Message());
      rest = *next;
      requests_.push_back(rec);

      if (failure_) return (void)r.Fail(failure_->first, failure_->second);
      if (enclave != enclave_) return (void)r.Fail(404, "enclave does not exist");
      const auto* d = msg->GetDescriptor();
      const auto* refl = msg->GetReflection();
      if (refl->GetString(*msg, d->FindFieldByName("Name")) != key_ || versions_.empty())
        return (void)r.Fail(404, "key does not exist");
      const uint32_t n = refl->GetUInt32(*msg, d->FindFieldByName("Version"));
      auto it = n == 0 ? std::prev(versions_.end()) : versions_.find(n);
      if (it == versions_.end()) return (void)r.Fail(404, "key version does not exist");
      const auto& [number, v] = *it;

      if (rec.Command == cmds::kKeyGenerate) {
        base::Bytes plaintext(rec.Generate.length() == 0 ? 32 : rec.Generate.length(), 0);
        EXPECT_FALSE(internal::crypto::ReadRandom(plaintext));
        auto ct = v.key.Encrypt(plaintext, base::AsBytes(rec.Generate.associateddata()));
        varrok::kms::GenerateKeyResponse resp;
        resp.set_version(number);
        resp.set_plaintext(std::string(plaintext.begin(), plaintext.end()));
        resp.set_ciphertext(std::string(ct->begin(), ct->end()));
        EXPECT_FALSE(cmds::EncodePB(reply, rec.Command, &resp));
      } else if (rec.Command == cmds::kKeyDecrypt) {
        auto pt = v.key.Decrypt(base::AsBytes(rec.Decrypt.ciphertext()),
                                base::AsBytes(rec.Decrypt.associateddata()));
        if (!pt) return (void)r.Fail(400, "invalid ciphertext");
        varrok::kms::DecryptResponse resp;
        resp.set_plaintext(std::string(pt->begin(), pt->end()));
        EXPECT_FALSE(cmds::EncodePB(reply, rec.Command, &resp));
      } else {
        const auto sum = v.mac.Sum(base::AsBytes(rec.MAC.message()));
        varrok::kms::MACResponse resp;
        resp.set_version(number);
        resp.set_mac(std::string(sum.begin(), sum.begin() + std::min(macLength_, sum.size())));
        EXPECT_FALSE(cmds::EncodePB(reply, rec.Command, &resp));
      }
    }
    if (empty_) reply.clear();
    r.Reply(200, reply);
  }

  const std::string enclave_, key_;
  sdk::kms::internal::https::testing::ServerCert cert_;
  mutable std::mutex mu_;
  std::map<uint32_t, version> versions_;
  uint32_t total_ = 0;
  std::optional<std::pair<int, std::string>> failure_;
  bool empty_ = false;
  size_t macLength_ = 32;
  std::vector<Recorded> requests_;

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<internal::api::Server> server_;
  std::thread serving_;
};

}  // namespace ostrel::hsm::testing
