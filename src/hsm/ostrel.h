// The in-cluster kind: a secret key in an enclave of another cluster of this
// server, used through the client library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hsm/hsm.h"
#include "mtls/private_key.h"
#include "sdk/kms/config.h"

namespace ostrel::sdk::kms {
class Client;
}

namespace ostrel::hsm {

// Fields in their documented order. Holds configuration only: no operation
// changes it, so any number of calls may run at once.
class Ostrel final : public HSM {
 public:
  // The other cluster's nodes, host and port or URL, handed to the client
  // library as they are.
  std::vector<std::string> Endpoints{};
  // The enclave there that holds Key.
  std::string Enclave{};
  // The name of the secret key in that enclave.
  std::string Key{};
  // The API key with which this node authenticates to the other cluster.
  std::shared_ptr<const mtls::PrivateKey> APIKey{};
  // Client TLS settings, handed to the client library unchanged.
  std::shared_ptr<const sdk::kms::TLSConfig> TLS{};

  base::Error Close() override { return {}; }
  // "hsm:varrok:ostrel".
  std::string Name() const override;
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override;
  base::Result<base::Bytes> Seal(const base::Context& ctx,
                                 std::span<const uint8_t> plaintext) override;
  base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                   std::span<const uint8_t> sealed) override;

 private:
  // A client of its own for every call, with no custom transport.
  base::Result<std::unique_ptr<sdk::kms::Client>> newClient() const;
};

}  // namespace ostrel::hsm
