// A stand-in for another cluster of this server as the in-cluster HSM uses
// it: one enclave with one versioned AES-256 key, answering batches of
// KEY:GENERATE, KEY:DECRYPT and KEY:MAC frames over TLS with client
// certificates, on the test kit's StandIn. It records every command with the
// caller's key identity and can be told to answer otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testkit/stand_in.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"
#include "mtls/identity.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::internal::testkit {

// Thread-safe. Starts with key version 1.
class ClusterStandIn {
 public:
  // One command as the stand-in decoded it; the message of its kind is set.
  struct Recorded {
    sdk::kms::cmds::Command Command{};
    std::string Enclave{};
    // The identity of the client certificate's key; zero without one.
    mtls::Identity Caller{};
    varrok::kms::GenerateKeyRequest Generate{};
    varrok::kms::DecryptRequest Decrypt{};
    varrok::kms::MACRequest MAC{};
  };

  // Serves POST "/v1/kms/" + enclave; opts.Cert picks the server's
  // certificate (a wrong-name one, say).
  ClusterStandIn(std::string enclave, std::string key, StandIn::Options opts = {});

  // "127.0.0.1:port".
  std::string Addr() const { return server_->Addr(); }
  std::shared_ptr<X509_STORE> Roots() const { return server_->Roots(); }

  // A new latest version of the key; its number.
  uint32_t AddVersion();
  void DeleteVersion(uint32_t n);
  // Every later batch fails with status and message.
  void FailWith(int status, std::string message);
  // Every later batch is answered 200 with an empty body.
  void AnswerEmpty();
  // MACs are cut to n bytes from now on.
  void CutMACs(size_t n);
  std::vector<Recorded> Requests() const;

 private:
  struct version {
    key::SecretKey key;
    key::HMACKey mac;
  };
  Reply answer(const RecordedRequest& r);

  const std::string enclave_, key_;
  mutable std::mutex mu_;
  std::map<uint32_t, version> versions_;
  uint32_t total_ = 0;
  std::optional<std::pair<int, std::string>> failure_;
  bool empty_ = false;
  size_t macLength_ = 32;
  std::vector<Recorded> requests_;
  // Last: it stops serving before the state above goes.
  std::unique_ptr<StandIn> server_;
};

}  // namespace ostrel::internal::testkit
