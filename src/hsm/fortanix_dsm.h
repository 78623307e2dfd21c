// The Fortanix DSM kind: an AES security object of a Data Security Manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hsm/hsm.h"
#include "sdk/kms/config.h"

namespace ostrel::hsm {

// Fields in their documented order. Holds configuration only: no operation
// changes it, so any number of calls may run at once.
class FortanixDSM final : public HSM {
 public:
  // Nodes of one DSM cluster; "https://" is assumed without a scheme.
  std::vector<std::string> Endpoints{};
  // The name of the AES security object.
  std::string KeyName{};
  // The app's API key as issued, sent unchanged.
  std::string APIKey{};
  std::shared_ptr<const sdk::kms::TLSConfig> TLS{};

  base::Error Close() override { return {}; }
  // "hsm:fortanix:dsm".
  std::string Name() const override;
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override;
  base::Result<base::Bytes> Seal(const base::Context& ctx,
                                 std::span<const uint8_t> plaintext) override;
  base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                   std::span<const uint8_t> sealed) override;
};

}  // namespace ostrel::hsm
