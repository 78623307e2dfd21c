// The Entrust KeyControl kind: a key in a KeyControl vault.
#pragma once

#include <memory>
#include <string>

#include "hsm/hsm.h"
#include "sdk/kms/config.h"
#include "sdk/kms/internal/https/http.h"

namespace ostrel::hsm {

// Fields in their documented order. Holds configuration only: no operation
// changes it, so any number of calls may run at once.
class EntrustKeyControl final : public HSM {
 public:
  // URL, or host and port, of the one endpoint.
  std::string Endpoint{};
  // The vault the user logs in to.
  std::string VaultID{};
  std::string KeyName{};
  std::string Username{};
  std::string Password{};
  // Handed to the transport unchanged; may be null.
  std::shared_ptr<const sdk::kms::TLSConfig> TLS{};

  base::Error Close() override { return {}; }
  // "hsm:entrust:keycontrol".
  std::string Name() const override;
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override;
  base::Result<base::Bytes> Seal(const base::Context& ctx,
                                 std::span<const uint8_t> plaintext) override;
  base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                   std::span<const uint8_t> sealed) override;
};

// The error of a reply that is not 200: the service's "error" cleaned, or
// the status text when it is empty, or "failed to read [%s] response body:
// %v". Reads at most 1,000,000 bytes; the body is closed.
base::Error entrustReadErrorResponse(sdk::kms::internal::https::Response& res);

}  // namespace ostrel::hsm
