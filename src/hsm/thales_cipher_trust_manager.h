// The Thales CipherTrust Manager kind: a named AES key of a CipherTrust
// Manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hsm/hsm.h"
#include "sdk/kms/config.h"

namespace ostrel::hsm {

// Fields in their documented order. Holds configuration only: no operation
// changes it, so any number of calls may run at once.
class ThalesCipherTrustManager final : public HSM {
 public:
  // Nodes of one cluster; "https://" is assumed without a scheme.
  std::vector<std::string> Endpoints{};
  std::string KeyName{};
  // Credentials of the password login.
  std::string Username{};
  std::string Password{};
  // Sent only when not empty.
  std::string Domain{};
  // A registered REST client: the login then uses client credentials and
  // the TLS client certificate.
  std::string ClientID{};
  // Paths of the PEM files of the client certificate and its key.
  std::string TLSClientCertificate{};
  std::string TLSClientKey{};
  std::shared_ptr<const sdk::kms::TLSConfig> TLS{};

  base::Error Close() override { return {}; }
  // "hsm:thales:ciphertrust".
  std::string Name() const override;
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override;
  base::Result<base::Bytes> Seal(const base::Context& ctx,
                                 std::span<const uint8_t> plaintext) override;
  base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                   std::span<const uint8_t> sealed) override;
};

}  // namespace ostrel::hsm
